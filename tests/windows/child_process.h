#pragma once
// Tests whose captures each need a process of their own (tupo_options is
// read when tupo.dll loads): the test program runs itself again with
// "--child" and the child's arguments, and the options in its environment.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

namespace child_process {

inline std::wstring OwnPath() {
  wchar_t path[MAX_PATH];
  return std::wstring(path, GetModuleFileNameW(nullptr, path, MAX_PATH));
}

// Runs this program as the child with `options` in tupo_options (only the
// child's), waits for its end and returns its exit status; -1 when it could
// not be started.
inline long RunWithOptions(const char* options, const std::vector<std::wstring>& arguments) {
  std::wstring command = L"\"" + OwnPath() + L"\" --child";
  for (const std::wstring& argument : arguments) command += L" \"" + argument + L"\"";
  SetEnvironmentVariableA("tupo_options", options);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  const BOOL started =
      CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
  SetEnvironmentVariableA("tupo_options", nullptr);
  if (!started) return -1;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return static_cast<long>(code);
}

// In main: the child's arguments when this process is a child with `count`
// of them, else none (then it is the test itself).
inline bool IsChild(int argc, char** argv, int count, std::vector<std::wstring>& arguments) {
  if (argc != count + 2 || std::strcmp(argv[1], "--child") != 0) return false;
  for (int i = 2; i < argc; ++i) {
    const int size = MultiByteToWideChar(CP_ACP, 0, argv[i], -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size - 1 : 0), L'\0');
    MultiByteToWideChar(CP_ACP, 0, argv[i], -1, &wide[0], size);
    arguments.push_back(wide);
  }
  return true;
}

}  // namespace child_process
