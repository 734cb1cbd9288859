// A test program that ends in each of the ways a test program can end: it
// passes, it crashes on its main thread, it crashes on a second thread, or it
// ends with status 0 without its runner's summary. Each case says it has
// been reached before it ends, so that a check of how it ended knows the
// program got that far.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

void Reached(const char* what) {
  std::printf("harness_probe: %s reached\n", what);
  std::fflush(stdout);
}

void Crash() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

TEST(Harness, Passes) {
  Reached("Passes");
  SUCCEED();
}

TEST(Harness, CrashesOnTheMainThread) {
  Reached("CrashesOnTheMainThread");
  Crash();
}

TEST(Harness, CrashesOnASecondThread) {
  Reached("CrashesOnASecondThread");
  std::thread(Crash).join();
}

TEST(Harness, EndsWithoutAWord) {
  Reached("EndsWithoutAWord");
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A fault on the main thread must end the program as it would outside a
  // test, not become a test failure that GoogleTest reports and survives.
  GTEST_FLAG_SET(catch_exceptions, false);
  return RUN_ALL_TESTS();
}
