// The frame that contains processor faults inside a call (Windows only):
// which exceptions it contains, that the call's own handlers see them first,
// and that the thread goes on normally afterwards.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/win/fault_guard.h"

namespace {

using platform::win::ContainFaults;

volatile int* volatile gNowhere = nullptr;
volatile int gZero = 0;

__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  return depth == 0 ? frame[0] : Recurse(depth - 1) + frame[0];
}

TEST(FaultGuard, ContainsProcessorFaultsAndReportsTheirCode) {
  auto read = [] { (void)*gNowhere; };
  auto write = [] { *gNowhere = 1; };
  auto divide = [] { gZero = 7 / gZero; };
  auto illegal = [] { __asm__ volatile("ud2"); };
  auto overflow = [] { Recurse(1 << 30); };
  EXPECT_EQ(ContainFaults(read), static_cast<std::uint32_t>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_EQ(ContainFaults(write), static_cast<std::uint32_t>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_EQ(ContainFaults(divide), static_cast<std::uint32_t>(EXCEPTION_INT_DIVIDE_BY_ZERO));
  EXPECT_EQ(ContainFaults(illegal), static_cast<std::uint32_t>(EXCEPTION_ILLEGAL_INSTRUCTION));
  // Twice: the thread's guard page is put back after the first.
  EXPECT_EQ(ContainFaults(overflow), static_cast<std::uint32_t>(EXCEPTION_STACK_OVERFLOW));
  EXPECT_EQ(ContainFaults(overflow), static_cast<std::uint32_t>(EXCEPTION_STACK_OVERFLOW));
}

TEST(FaultGuard, ACallThatReturnsKeepsItsResults) {
  int result = 0;
  auto work = [&result] { result = 42; };
  EXPECT_EQ(ContainFaults(work), 0u);
  EXPECT_EQ(result, 42);
  // What the caller keeps in its registers across the call (the loop's
  // counter and sum, here) survives faults: the frames a fault removes are
  // unwound by the system, which restores what they saved.
  auto fault = [] { *gNowhere = 2; };
  int sum = 0, faults = 0;
  for (int i = 0; i < 100; ++i) {
    sum += i;
    faults += ContainFaults(fault) != 0 ? 1 : 0;
  }
  EXPECT_EQ(sum, 4950);
  EXPECT_EQ(faults, 100);
}

TEST(FaultGuard, FaultsTheCallHandlesItselfStayItsOwn) {
  // An inner containment, as a library's own handler: it sees the fault
  // first, and the outer one sees a call that returned.
  std::uint32_t inner = 0;
  auto nested = [&inner] {
    auto fault = [] { (void)*gNowhere; };
    inner = ContainFaults(fault);
  };
  EXPECT_EQ(ContainFaults(nested), 0u);
  EXPECT_EQ(inner, static_cast<std::uint32_t>(EXCEPTION_ACCESS_VIOLATION));
  // The system's own probe of memory handles its fault itself.
  BOOL bad = FALSE;
  auto probe = [&bad] { bad = IsBadReadPtr(const_cast<int*>(gNowhere), sizeof(int)); };
  EXPECT_EQ(ContainFaults(probe), 0u);
  EXPECT_TRUE(bad);
}

TEST(FaultGuard, SoftwareExceptionsPassToTheCaller) {
  // A C++ exception is no fault: a catch above the containment gets it.
  auto throws = [] { throw std::runtime_error("passes"); };
  EXPECT_THROW(ContainFaults(throws), std::runtime_error);
}

}  // namespace
