// Profiles two nested functions of its own and checks the report names them.
#include <tupo.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

volatile int gSink;

__attribute__((noinline)) void Inner() { gSink = gSink + 1; }
__attribute__((noinline)) void Outer() {
  Inner();
  Inner();
}

int main() {
  InitProfiler(nullptr);
  if (StartCAP() != 1) return 2;
  for (int i = 0; i < 10; ++i) Outer();
  if (StopCAP() != 1) return 3;
  if (DumpCAP(L"consumer_report.txt") != 1) return 4;
  std::ifstream in("consumer_report.txt");
  std::stringstream text;
  text << in.rdbuf();
  const std::string report = text.str();
  const bool named = report.find("\tOuter") != std::string::npos && report.find("\tInner") != std::string::npos;
  std::printf("%s\n", named ? "report names Outer and Inner" : report.c_str());
  return named ? 0 : 5;
}
