// tupo's demo host: a small program with several threads, nested and
// recursive calls, a DLL of its own, a function with a non-ASCII name, long
// C++ names, and a hot loop in nested calls on the main thread for the
// sampler. It profiles itself with both modes and writes both reports, the
// call tree when it runs with tupo_options=tree=on, and the trace of its
// calls with trace=on (tools/run-demo sets both).
//
//   demo.exe [--quick] [report directory]
#include <windows.h>

#include <tupo.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "physics.h"

#define WORK __attribute__((noinline))

namespace demo {
namespace geometry {

template <typename Scalar, int Size>
struct Vector {
  Scalar v[Size];
};

// A long C++ name in the report.
template <typename Scalar, int Size>
class Mesh {
 public:
  explicit Mesh(int vertices) : vertices_(static_cast<std::size_t>(vertices)) {
    for (std::size_t i = 0; i < vertices_.size(); ++i)
      for (int k = 0; k < Size; ++k) vertices_[i].v[k] = static_cast<Scalar>(i * 0.001 + k);
  }
  template <typename Transform>
  WORK Scalar TransformAll(const Transform& transform) {
    Scalar sum = 0;
    for (auto& vertex : vertices_) sum += transform.Apply(vertex);
    return sum;
  }

 private:
  std::vector<Vector<Scalar, Size>> vertices_;
};

struct Rotation {
  double angle;
  WORK float Apply(Vector<float, 3>& vertex) const {
    const float c = static_cast<float>(std::cos(angle)), s = static_cast<float>(std::sin(angle));
    const float x = vertex.v[0] * c - vertex.v[1] * s;
    vertex.v[1] = vertex.v[0] * s + vertex.v[1] * c;
    vertex.v[0] = x;
    return x;
  }
};

}  // namespace geometry

// Direct recursion.
WORK int BuildOctree(int depth) {
  if (depth == 0) return 1;
  int nodes = 1;
  for (int child = 0; child < 2; ++child) nodes += BuildOctree(depth - 1);
  return nodes;
}

// Indirect recursion: a tiny expression parser over "(1+(2+(3+...)))".
WORK int ParseTerm(const char*& text);
WORK int ParseExpression(const char*& text) {
  int value = ParseTerm(text);
  while (*text == '+') {
    ++text;
    value += ParseTerm(text);
  }
  return value;
}
WORK int ParseTerm(const char*& text) {
  if (*text == '(') {
    ++text;
    int value = ParseExpression(text);
    ++text;  // ')'
    return value;
  }
  int value = 0;
  while (*text >= '0' && *text <= '9') value = value * 10 + (*text++ - '0');
  return value;
}

// A name outside 7-bit ASCII.
WORK double Fläche(double radius) { return 3.141592653589793 * radius * radius; }

WORK double ShadeFrame(int frame) {
  double light = 0;
  for (int i = 0; i < 2000; ++i) light += Fläche(0.001 * (frame + i));
  return light;
}

WORK double RenderFrame(geometry::Mesh<float, 3>& mesh, int frame) {
  const double moved = mesh.TransformAll(geometry::Rotation{0.01 * frame});
  return moved + ShadeFrame(frame);
}

WORK double RenderScene(int frames) {
  geometry::Mesh<float, 3> mesh(4000);
  double total = 0;
  for (int frame = 0; frame < frames; ++frame) total += RenderFrame(mesh, frame);
  return total;
}

WORK int ParseScripts(int scripts) {
  std::string text = "1";
  for (int i = 2; i <= 40; ++i) text = "(" + std::to_string(i) + "+" + text + ")";
  int sum = 0;
  for (int i = 0; i < scripts; ++i) {
    const char* at = text.c_str();
    sum += ParseExpression(at);
  }
  return sum;
}

WORK void Worker(int index, int scale, double* result) {
  double value = RenderScene(4 * scale);
  value += BuildOctree(10 + index % 3);
  value += ParseScripts(50 * scale);
  value += StepSimulation(60, 20 * scale);
  *result = value;
}

// The sampler's hot spot: it runs on the main thread, the one polling
// samples, in bursts of `milliseconds`.
WORK double HotLoop(int milliseconds) {
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(milliseconds);
  double x = 0.5;
  while (GetTickCount64() < end)
    for (int i = 0; i < 10000; ++i) x = 3.9 * x * (1 - x);
  return x;
}

WORK double Tonemap(double x) { return x / (1.0 + x); }

// One frame of the main thread: a burst of the hot loop, then a little
// work on its result.
WORK double MainFrame(int frame) {
  const double x = HotLoop(10);
  return Tonemap(x + frame * 1e-9);
}

// The main thread's work, in nested calls: a thread whose calls never nest
// gets no table in the report, only its share of the totals. Frames run
// for at least `milliseconds` and until the workers are done.
WORK double RunMainThread(int milliseconds, const std::atomic<int>& running) {
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(milliseconds);
  double total = 0;
  int frame = 0;
  do {
    total += MainFrame(frame++);
  } while (GetTickCount64() < end || running.load() > 0);
  return total;
}

// Runs before main: with tupo=startup in the environment its calls are
// captured too.
WORK int RegisterShaders() {
  int registered = 0;
  for (int i = 0; i < 8; ++i) registered += BuildOctree(3);
  return registered;
}

}  // namespace demo

namespace {

struct Registry {
  int shaders = demo::RegisterShaders();
};
Registry gRegistry;

std::wstring OwnDirectory() {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring text(path, length);
  return text.substr(0, text.find_last_of(L"\\/") + 1);
}

// Names a thread for the trace's timeline (SetThreadDescription, where the
// system has it). Without hooks, so that it is in no profile's rows.
__attribute__((no_instrument_function)) void NameThread(HANDLE thread, const wchar_t* name) {
  using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  FARPROC found = kernel != nullptr ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
  if (found != nullptr) reinterpret_cast<Describe>(reinterpret_cast<void*>(found))(thread, name);
}

std::wstring Widen(const char* text) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size - 1 : 0), L'\0');
  if (size > 1) MultiByteToWideChar(CP_UTF8, 0, text, -1, &wide[0], size);
  return wide;
}

}  // namespace

int main(int argc, char** argv) {
  int scale = 4;
  std::wstring reports = L"reports";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0)
      scale = 1;
    else
      reports = Widen(argv[i]);
  }
  CreateDirectoryW(reports.c_str(), nullptr);

  std::printf("tupo demo: state at start of main 0x%08X (call-attributed capture %s)\n",
              static_cast<unsigned>(QueryProfiler()),
              (QueryProfiler() & CAP_MASK) == CAP_RUNNING ? "already running" : "idle");
  std::printf("tupo demo: main thread %lu\n", static_cast<unsigned long>(GetCurrentThreadId()));
  NameThread(GetCurrentThread(), L"main");
  std::wstring symbols = OwnDirectory();
  InitProfiler(&symbols[0]);
  StartCAP();  // returns 0 when the environment started it at load
  StartPoll();

  constexpr int kWorkers = 4;
  std::vector<double> results(kWorkers);
  std::vector<std::thread> workers;
  std::atomic<int> running{kWorkers};
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&, i] {
      // The worker names itself: named from main after its start, a worker
      // could end first (on a busy machine), and tupo asks an ended thread's
      // name as it ends.
      static const wchar_t* const kNames[kWorkers] = {L"worker 1", L"worker 2", L"worker 3", L"worker 4"};
      NameThread(GetCurrentThread(), kNames[i]);
      demo::Worker(i, scale, &results[i]);
      --running;
    });
  }
  double hot = demo::RunMainThread(150 * scale, running);
  for (std::thread& worker : workers) worker.join();

  StopPoll();
  StopCAP();
  // Ticks beside the whole milliseconds: most of the demo's functions take
  // well under a millisecond, and tupo-report shows them to a hundredth.
  FormatProfiler(QueryProfiler() | FMT_TICKS);
  const std::wstring capReport = reports + L"\\call-attributed.txt";
  const std::wstring pollReport = reports + L"\\polling.txt";
  const std::wstring treeFile = reports + L"\\call-tree.txt";
  const std::wstring traceFile = reports + L"\\trace.json";
  // Before DumpCAP, which discards the data (FMT_CLEAR is in the defaults).
  const int treeWritten = DumpCAPTree(treeFile.c_str());
  const int traceWritten = DumpCAPTrace(traceFile.c_str());
  const int capWritten = DumpCAP(capReport.c_str());
  const int pollWritten = DumpPoll(pollReport.c_str());

  double checksum = hot + gRegistry.shaders;
  for (double value : results) checksum += value;
  std::printf("tupo demo: workload checksum %.3f\n", checksum);
  std::printf("tupo demo: DumpCAPTree %s, DumpCAPTrace %s, DumpCAP %s, DumpPoll %s\n",
              treeWritten ? "written" : "not written (no tree: tupo_options lacks tree=on)",
              traceWritten ? "written" : "not written (no trace: tupo_options lacks trace=on)",
              capWritten ? "written" : "FAILED", pollWritten ? "written" : "FAILED");
  return capWritten && pollWritten ? 0 : 1;
}
