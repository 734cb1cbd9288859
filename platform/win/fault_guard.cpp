#include "platform/win/fault_guard.h"

#include <windows.h>

#include <malloc.h>

#include "platform/compiler.h"

namespace {

// Faults of the processor in the code of a call, which its frames did not
// handle. Software exceptions (C++ throws, RaiseException) pass on: they
// are the caller's business, and a catch above this frame still sees them.
TUPO_NEVER_INSTRUMENT bool IsProcessorFault(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_STACK_OVERFLOW:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" char TupoFaultRecovery[];
extern "C" std::uint32_t TupoCallContainingFaults(void (*call)(void*), void* context);

// The exception handler of TupoCallContainingFaults's frame (fault_guard.S),
// called by the dispatcher's search for a handler. For a processor fault it
// unwinds to the frame and resumes it at TupoFaultRecovery, returning the
// code; it never returns then.
extern "C" TUPO_NEVER_INSTRUMENT EXCEPTION_DISPOSITION TupoFaultFrameHandler(EXCEPTION_RECORD* record, void* establisherFrame,
                                                       CONTEXT*, DISPATCHER_CONTEXT* dispatch) {
  if ((record->ExceptionFlags & EXCEPTION_UNWIND) != 0 || !IsProcessorFault(record->ExceptionCode))
    return ExceptionContinueSearch;
  RtlUnwindEx(establisherFrame, TupoFaultRecovery, record,
              reinterpret_cast<void*>(static_cast<std::uintptr_t>(record->ExceptionCode)),
              dispatch->ContextRecord, dispatch->HistoryTable);
  return ExceptionContinueSearch;
}

namespace platform {
namespace win {

TUPO_NEVER_INSTRUMENT std::uint32_t CallContainingFaults(void (*call)(void*), void* context) {
  const std::uint32_t fault = TupoCallContainingFaults(call, context);
  if (fault == EXCEPTION_STACK_OVERFLOW) _resetstkoflw();
  return fault;
}

}  // namespace win
}  // namespace platform
