// A program of one's own that never calls tupo: two nested functions, a
// lambda on a second thread, an exception caught.
#include <cstdio>
#include <stdexcept>
#include <thread>

volatile int gSink;

__attribute__((noinline)) void Inner(int i) {
  if (i == 3) throw std::runtime_error("three");
  gSink = gSink + i;
}

__attribute__((noinline)) void Outer() {
  for (int i = 0; i < 10; ++i) {
    try {
      Inner(i);
    } catch (const std::runtime_error&) {
      gSink = gSink - 1;
    }
  }
}

int main() {
  std::thread worker([] { Outer(); });
  Outer();
  worker.join();
  std::printf("consumer: done\n");
  return 0;
}
