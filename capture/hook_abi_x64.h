#pragma once
// Facts of the x86-64 hook calls that the handlers rely on, for hooks_x64.S
// and for the code compilers emit with /Gh /GH or -mfentry.
#include <cstdint>

#include "platform/compiler.h"

// Every instrumented function begins with a 5-byte call of the entry hook,
// so the return address into it is its entry address plus this.
constexpr std::uint64_t kHookCallLength = 5;

// The trampolines reach their handler with a 5-byte call.
constexpr std::uint64_t kHandlerCallLength = 5;

// In a handler: the address of the trampoline's call instruction to it,
// which lies inside the trampoline's unwind range (the return address may
// not). A macro, because it reads the handler's own return address.
#define TUPO_HANDLER_CALL_INSTRUCTION() \
  (reinterpret_cast<std::uint64_t>(__builtin_return_address(0)) - kHandlerCallLength)

// At the entry hook the instrumented function has not run its prologue yet:
// just below its stack pointer (as it was when it called the hook) lies the
// return address into it, at the stack pointer its own return address into
// its caller. These are what a stack walk's second and third steps yield.
struct HookEntryWords {
  std::uint64_t functionReturn;
  std::uint64_t callSite;
};
TUPO_NEVER_INSTRUMENT inline HookEntryWords WordsAtEntry(std::uint64_t functionStack) {
  const auto* words = reinterpret_cast<const std::uint64_t*>(functionStack);
  return HookEntryWords{words[-1], words[0]};
}
