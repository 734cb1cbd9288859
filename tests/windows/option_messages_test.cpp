// What tupo.dll tells the user of tupo_options at load, where a Windows
// program's user looks: on the standard error of the host (here a file the
// starter gave it) and as debug output (read here as the program's
// debugger). Each test runs this program again as a child, which only loads
// the DLL, with the options in its environment.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tupo.h"

namespace {

std::wstring OwnPath() {
  wchar_t path[MAX_PATH];
  return std::wstring(path, GetModuleFileNameW(nullptr, path, MAX_PATH));
}

struct Child {
  long exitCode = -1;
  std::string standardError;          // the bytes, as written
  std::vector<std::string> debugOutput;  // one string per OutputDebugString
};

// Runs this program as the child with `options` in tupo_options, its
// standard error (and output) sent to a file, and as its debugger when
// `debug` is set.
Child RunChild(const char* options, bool debug) {
  Child child;
  const std::filesystem::path errorFile =
      std::filesystem::temp_directory_path() /
      ("tupo_option_messages_" + std::to_string(GetCurrentProcessId()) + ".txt");
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE error = CreateFileW(errorFile.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (error == INVALID_HANDLE_VALUE) return child;

  std::wstring command = L"\"" + OwnPath() + L"\" --child";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = error;
  startup.hStdError = error;
  PROCESS_INFORMATION process{};
  SetEnvironmentVariableA("tupo_options", options);
  const BOOL started = CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE,
                                      debug ? DEBUG_ONLY_THIS_PROCESS : 0, nullptr, nullptr, &startup, &process);
  SetEnvironmentVariableA("tupo_options", nullptr);
  CloseHandle(error);
  if (!started) return child;

  if (debug) {
    for (bool running = true; running;) {
      DEBUG_EVENT event{};
      if (!WaitForDebugEvent(&event, 60000)) break;
      DWORD status = DBG_CONTINUE;
      switch (event.dwDebugEventCode) {
        case OUTPUT_DEBUG_STRING_EVENT: {
          const OUTPUT_DEBUG_STRING_INFO& info = event.u.DebugString;
          std::string text(info.nDebugStringLength, '\0');
          SIZE_T read = 0;
          ReadProcessMemory(process.hProcess, info.lpDebugStringData, &text[0], text.size(), &read);
          text.resize(read);
          if (!info.fUnicode) {
            const std::size_t end = text.find('\0');
            if (end != std::string::npos) text.resize(end);
            child.debugOutput.push_back(text);
          }
          break;
        }
        case CREATE_PROCESS_DEBUG_EVENT:
          if (event.u.CreateProcessInfo.hFile != nullptr) CloseHandle(event.u.CreateProcessInfo.hFile);
          break;
        case LOAD_DLL_DEBUG_EVENT:
          if (event.u.LoadDll.hFile != nullptr) CloseHandle(event.u.LoadDll.hFile);
          break;
        case EXCEPTION_DEBUG_EVENT:
          // The loader's breakpoint is the debugger's to pass over; any
          // other exception is the child's own.
          if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT)
            status = DBG_EXCEPTION_NOT_HANDLED;
          break;
        case EXIT_PROCESS_DEBUG_EVENT:
          running = false;
          break;
        default:
          break;
      }
      ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    }
  }
  WaitForSingleObject(process.hProcess, 60000);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  child.exitCode = static_cast<long>(code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);

  std::ifstream in(errorFile, std::ios::binary);
  child.standardError.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  in.close();
  std::filesystem::remove(errorFile);
  return child;
}

const char kFram[] = "tupo: tupo_options item \"entry=fram\" ignored: entry takes walk or frame; entry stays walk";

std::vector<std::string> Lines(const std::string& text, const char* end) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, next; (next = text.find(end, at)) != std::string::npos; at = next + std::strlen(end))
    lines.push_back(text.substr(at, next - at));
  return lines;
}

TEST(OptionMessages, ABadItemIsToldOnStandardErrorAndAsDebugOutputOnce) {
  const Child child = RunChild("entry=fram:tree=on", true);
  ASSERT_EQ(child.exitCode, 0);
  EXPECT_EQ(child.standardError, std::string(kFram) + "\r\n");
  EXPECT_EQ(child.debugOutput, std::vector<std::string>{std::string(kFram) + "\n"});
}

TEST(OptionMessages, GoodOptionsTellNothing) {
  for (const char* options : {static_cast<const char*>(nullptr), "entry=frame:tree=on:tree_nodes=5"}) {
    const Child child = RunChild(options, true);
    ASSERT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.standardError, "");
    EXPECT_TRUE(child.debugOutput.empty()) << child.debugOutput.front();
  }
}

// The complaint of an unknown name lists the options the DLL knows; the
// help has a values line and a help line for each of them.
TEST(OptionMessages, HelpListsEveryOption) {
  const Child child = RunChild("colors=on:help", false);
  ASSERT_EQ(child.exitCode, 0);
  const std::vector<std::string> lines = Lines(child.standardError, "\r\n");
  ASSERT_GE(lines.size(), 2u) << child.standardError;
  const std::string listed = "; the options are ";
  const std::size_t from = lines[0].find(listed);
  const std::size_t to = lines[0].find(" (tupo_options=help describes them)");
  ASSERT_NE(from, std::string::npos) << lines[0];
  ASSERT_NE(to, std::string::npos) << lines[0];
  std::string names = lines[0].substr(from + listed.size(), to - from - listed.size());
  names.replace(names.rfind(" and "), 5, ", ");
  std::vector<std::string> options = Lines(names + ", ", ", ");
  EXPECT_GE(options.size(), 6u) << names;
  ASSERT_EQ(lines.size(), 1 + 1 + 2 * options.size()) << child.standardError;
  EXPECT_NE(lines[1].find("name=value items separated by colons"), std::string::npos) << lines[1];
  for (std::size_t i = 0; i < options.size(); ++i) {
    const std::string& values = lines[2 + 2 * i];
    EXPECT_EQ(values.rfind("tupo: " + options[i] + ": ", 0), 0u) << values;
    EXPECT_NE(values.find("; default "), std::string::npos) << values;
    EXPECT_EQ(lines[3 + 2 * i].rfind("tupo:     ", 0), 0u) << lines[3 + 2 * i];
    EXPECT_GT(lines[3 + 2 * i].size(), 20u);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The child: tupo.dll has read its options on loading; nothing more.
  if (argc == 2 && std::strcmp(argv[1], "--child") == 0) return QueryProfiler() == TUPO_DEFAULT_FORMAT ? 0 : 3;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
