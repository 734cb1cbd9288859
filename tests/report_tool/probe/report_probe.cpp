// Writes call-attributed and polling reports of known content under several
// option sets and both text policies of the host, the call trees of the same
// capture in every layout (run it with tupo_options=tree=on), its trace
// (with trace=on as well), and expected.json with what it knows they must
// hold, for test_dll_reports.py and test_traces.py.
//   report_probe.exe OUTPUT_DIR
// This file is not instrumented: main and the thread procedures only call
// into shapes.cpp.
#include <windows.h>

#include <tupo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shapes.h"

namespace {

constexpr int kBranches = 3;
constexpr int kDepth = 5;
constexpr int kPings = 4;
// Long enough that Spin's whole milliseconds and one-decimal share, from which
// a reader estimates the counted time of a report without a header, are
// within about 1 % of its time.
constexpr std::uint64_t kSpin = 200000000;
constexpr int kWorkerBranches = 2;
constexpr int kFlatLeaves = 5;
constexpr std::uint64_t kFlatSpin = 40000000;
constexpr unsigned kPollMillis = 300;

struct OptionSet {
  const char* name;
  int flags;
};

constexpr int kDefault = TUPO_DEFAULT_FORMAT & ~FMT_CLEAR;
constexpr int kEverything = FMT_TIME | FMT_TICKS | FMT_PERCENT | FMT_HIER | FMT_RECURSIONS | FMT_CALLERS |
                            FMT_ADDRESS | FMT_MODULE | FMT_HEADER | FMT_MODULES | FMT_DEPTH;

constexpr OptionSet kCapSets[] = {
    {"default", kDefault},
    {"everything", kEverything},
    {"names", 0},
    {"ticks-address", kDefault | FMT_TICKS | FMT_ADDRESS},
    {"ticks-bare", FMT_TICKS | FMT_CALLERS},
    {"time-percent", FMT_TIME | FMT_PERCENT | FMT_HIER | FMT_CALLERS | FMT_MODULE | FMT_DEPTH},
    {"percent-only", FMT_PERCENT | FMT_HIER | FMT_RECURSIONS | FMT_CALLERS | FMT_MODULE},
    {"modules-no-header", FMT_MODULES | FMT_TIME | FMT_HIER | FMT_CALLERS | FMT_ADDRESS | FMT_DEPTH},
};
constexpr OptionSet kPollSets[] = {
    {"default", kDefault},
    {"everything", kEverything},
    {"names", 0},
};

// The bits that shape a call-tree file; each combination is written.
constexpr int kTreeLayoutBits[] = {FMT_HEADER, FMT_MODULES, FMT_ADDRESS, FMT_MODULE};
constexpr const char* kTreeLayoutNames[] = {"header", "modules", "address", "module"};
constexpr int kTreeLayouts = 1 << 4;

// A tree file's flags: its layout bits, the other bits all set where an odd
// number of them is (else all clear), which must change nothing in the file.
int TreeFlags(int layout) {
  const bool odd = ((layout ^ (layout >> 1) ^ (layout >> 2) ^ (layout >> 3)) & 1) != 0;
  int flags = odd ? kEverything : 0;
  for (int bit = 0; bit < 4; ++bit) {
    flags &= ~kTreeLayoutBits[bit];
    if (layout & (1 << bit)) flags |= kTreeLayoutBits[bit];
  }
  return flags;
}

std::string TreeFileName(int layout, const char* policy) {
  std::string name = "tree";
  for (int bit = 0; bit < 4; ++bit)
    if (layout & (1 << bit)) name += std::string("-") + kTreeLayoutNames[bit];
  if (layout == 0) name += "-bare";
  return name + "-" + policy + ".txt";
}

struct Policy {
  const char* name;
  const char* utf8;  // ARDO_TEXT_UTF8, or null for none
};
constexpr Policy kPolicies[] = {{"cp1252", nullptr}, {"utf8", "1"}};

DWORD gWorkerId = 0;
DWORD gFlatId = 0;

}  // namespace

// Global, so that the report names them plainly as callers.
DWORD WINAPI WorkerThread(void*) {
  gWorkerId = GetCurrentThreadId();
  Worker(kWorkerBranches);
  return 0;
}

// Its instrumented calls never nest: the report gives it no table.
DWORD WINAPI FlatThread(void*) {
  gFlatId = GetCurrentThreadId();
  for (int i = 0; i < kFlatLeaves; ++i) Leaf();
  Spin(kFlatSpin);
  return 0;
}

namespace {

std::wstring Widen(const std::string& text) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size - 1 : 0), L'\0');
  if (size > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &wide[0], size);
  return wide;
}

void RunThread(LPTHREAD_START_ROUTINE procedure) {
  HANDLE thread = CreateThread(nullptr, 0, procedure, nullptr, 0, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

// expected.json, written by hand: a function's callers are its call sites
// as [caller, calls], one entry per site.
class Json {
 public:
  explicit Json(FILE* file) : file_(file) {}
  void Raw(const char* text) { std::fputs(text, file_); }
  void String(const char* text) {
    std::fputc('"', file_);
    for (const char* p = text; *p; ++p) {
      if (*p == '"' || *p == '\\') std::fputc('\\', file_);
      std::fputc(*p, file_);
    }
    std::fputc('"', file_);
  }
  void Function(const char* name, int count, int recursions,
                std::vector<std::pair<const char*, int>> callers, bool last = false) {
    String(name);
    std::fprintf(file_, ": {\"count\": %d, \"recursions\": %d, \"callers\": [", count, recursions);
    for (std::size_t i = 0; i < callers.size(); ++i) {
      std::fputs(i ? ", [" : "[", file_);
      String(callers[i].first);
      std::fprintf(file_, ", %d]", callers[i].second);
    }
    std::fputs(last ? "]}\n" : "]},\n", file_);
  }

 private:
  FILE* file_;
};

const char* CafeName() {
  for (int i = 0; i < kShapeCount; ++i)
    if (kShapes[i].name[0] == 'C') return kShapes[i].name;
  return "?";
}

void WriteExpected(const std::string& directory, DWORD mainId) {
  FILE* file = std::fopen((directory + "\\expected.json").c_str(), "wb");
  if (file == nullptr) return;
  Json out(file);
  const int pings = kPings / 2 + 1, pongs = (kPings + 1) / 2;
  out.Raw("{\n\"module\": \"report_probe\",\n\"source\": \"shapes.cpp\",\n");
  std::fprintf(file,
               "\"shape\": {\"branches\": %d, \"depth\": %d, \"pings\": %d, \"worker_branches\": %d, "
               "\"flat_leaves\": %d},\n",
               kBranches, kDepth, kPings, kWorkerBranches, kFlatLeaves);
  out.Raw("\"functions\": {\n");
  for (int i = 0; i < kShapeCount; ++i) {
    out.String(kShapes[i].name);
    std::fprintf(file, ": {\"address\": \"%016llX\", \"line\": %d}%s\n",
                 static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(kShapes[i].address)),
                 kShapes[i].line, i + 1 < kShapeCount ? "," : "");
  }
  out.Raw("},\n\"threads\": [\n");
  std::fprintf(file, "{\"id\": %lu, \"tabled\": true, \"depth\": %d, \"functions\": {\n",
               static_cast<unsigned long>(mainId), 2 + kDepth > 2 + kPings ? 2 + kDepth : 2 + kPings);
  out.Function("Root", 1, 0, {{"main", 1}});
  out.Function("Trunk", 1, 0, {{"Root", 1}});
  out.Function("Branch", kBranches, 0, {{"Trunk", kBranches}});
  out.Function("Leaf", 2 * kBranches + 1, 0, {{"Branch", kBranches}, {"Branch", kBranches}, {"Trunk", 1}});
  out.Function("Recurse", kDepth + 1, kDepth, {{"Root", 1}, {"Recurse", kDepth}});
  out.Function("Ping", pings, pings - 1, {{"Root", 1}, {"Pong", pings - 1}});
  out.Function("Pong", pongs, pongs - 1, {{"Ping", pongs}});
  out.Function(CafeName(), 1, 0, {{"Root", 1}});
  out.Function("Spin", 1, 0, {{"Root", 1}}, true);
  std::fprintf(file, "}},\n{\"id\": %lu, \"tabled\": true, \"depth\": 3, \"functions\": {\n",
               static_cast<unsigned long>(gWorkerId));
  out.Function("Worker", 1, 0, {{"WorkerThread", 1}});
  out.Function("Branch", kWorkerBranches, 0, {{"Worker", kWorkerBranches}});
  out.Function("Leaf", 2 * kWorkerBranches, 0, {{"Branch", kWorkerBranches}, {"Branch", kWorkerBranches}}, true);
  std::fprintf(file, "}},\n{\"id\": %lu, \"tabled\": false, \"depth\": 1, \"functions\": {\n",
               static_cast<unsigned long>(gFlatId));
  out.Function("Leaf", kFlatLeaves, 0, {{"FlatThread", kFlatLeaves}});
  out.Function("Spin", 1, 0, {{"FlatThread", 1}}, true);
  out.Raw("}}\n],\n\"cap_reports\": [\n");
  bool first = true;
  for (const Policy& policy : kPolicies)
    for (const OptionSet& set : kCapSets) {
      std::fprintf(file, "%s{\"file\": \"cap-%s-%s.txt\", \"flags\": %d, \"utf8\": %s}", first ? "" : ",\n",
                   set.name, policy.name, set.flags, policy.utf8 ? "true" : "false");
      first = false;
    }
  out.Raw("\n],\n\"poll_reports\": [\n");
  first = true;
  for (const Policy& policy : kPolicies)
    for (const OptionSet& set : kPollSets) {
      std::fprintf(file, "%s{\"file\": \"poll-%s-%s.txt\", \"flags\": %d, \"utf8\": %s}", first ? "" : ",\n",
                   set.name, policy.name, set.flags, policy.utf8 ? "true" : "false");
      first = false;
    }
  out.Raw("\n],\n\"tree_files\": [\n");
  first = true;
  for (const Policy& policy : kPolicies)
    for (int layout = 0; layout < kTreeLayouts; ++layout) {
      std::fprintf(file, "%s{\"file\": \"%s\", \"flags\": %d, \"utf8\": %s}", first ? "" : ",\n",
                   TreeFileName(layout, policy.name).c_str(), TreeFlags(layout), policy.utf8 ? "true" : "false");
      first = false;
    }
  out.Raw("\n]\n}\n");
  std::fclose(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: report_probe OUTPUT_DIR\n");
    return 2;
  }
  const std::string directory = argv[1];
  CreateDirectoryA(directory.c_str(), nullptr);
  SetEnvironmentVariableA("ARDO_TEXT_UTF8", nullptr);
  SetEnvironmentVariableA("ARDO_LANGUAGE_CODEPAGE", nullptr);

  wchar_t own[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH);
  std::wstring symbols(own, length);
  symbols = symbols.substr(0, symbols.find_last_of(L"\\/") + 1);
  InitProfiler(&symbols[0]);

  FormatProfiler(kDefault);
  if (StartCAP() != 1) return 1;
  Root(kBranches, kDepth, kPings, kSpin);
  RunThread(WorkerThread);
  RunThread(FlatThread);
  StopCAP();

  // The stop comes from a thread started before polling, so that the
  // sampled thread makes no system call while it is sampled.
  static volatile bool pollDone = false;
  HANDLE timer = CreateThread(
      nullptr, 0,
      [](void*) -> DWORD {
        Sleep(kPollMillis);
        pollDone = true;
        return 0;
      },
      nullptr, 0, nullptr);
  if (timer == nullptr) return 1;
  StartPoll();
  PollSpin(&pollDone);
  StopPoll();
  WaitForSingleObject(timer, INFINITE);
  CloseHandle(timer);

  int failed = 0;
  // With trace=on in tupo_options: the trace, addresses and modules in it
  // (UTF-8 whatever the host's policy).
  const char* options = std::getenv("tupo_options");
  if (options != nullptr && std::strstr(options, "trace=on") != nullptr) {
    FormatProfiler(kEverything);
    if (DumpCAPTrace(Widen(directory + "\\trace.json").c_str()) != 1) ++failed;
  }
  for (const Policy& policy : kPolicies) {
    SetEnvironmentVariableA("ARDO_TEXT_UTF8", policy.utf8);
    // The trees first, as a program that clears after its report would.
    for (int layout = 0; layout < kTreeLayouts; ++layout) {
      FormatProfiler(TreeFlags(layout));
      const std::string path = directory + "\\" + TreeFileName(layout, policy.name);
      if (DumpCAPTree(Widen(path).c_str()) != 1) ++failed;
    }
    for (const OptionSet& set : kCapSets) {
      FormatProfiler(set.flags);
      const std::string path = directory + "\\cap-" + set.name + "-" + policy.name + ".txt";
      if (DumpCAP(Widen(path).c_str()) != 1) ++failed;
    }
    for (const OptionSet& set : kPollSets) {
      FormatProfiler(set.flags);
      const std::string path = directory + "\\poll-" + set.name + "-" + policy.name + ".txt";
      if (DumpPoll(Widen(path).c_str()) != 1) ++failed;
    }
  }
  SetEnvironmentVariableA("ARDO_TEXT_UTF8", nullptr);
  WriteExpected(directory, GetCurrentThreadId());
  std::printf("report_probe: %d reports or trees not written\n", failed);
  return failed == 0 ? 0 : 1;
}
