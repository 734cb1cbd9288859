#pragma once
// Scratch directories and byte-exact reading of report files.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#define TUPO_TEST_PID _getpid()
#else
#include <unistd.h>
#define TUPO_TEST_PID getpid()
#endif

namespace report_files {

namespace fs = std::filesystem;

// A device that opens like a file and refuses every byte written to it
// (Linux's /dev/full, which Wine reaches through its Z: drive).
#ifdef _WIN32
inline const wchar_t kRefusingDevice[] = L"Z:\\dev\\full";
#else
inline const wchar_t kRefusingDevice[] = L"/dev/full";
#endif

// A fresh, empty directory of the test's own, removed with everything in it
// at the end (read-only files included).
class Scratch {
 public:
  Scratch() {
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("tupo-test-" + std::to_string(TUPO_TEST_PID) + "-" + std::to_string(counter++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(dir_, ignored))
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const fs::path& Dir() const { return dir_; }
  fs::path File(const std::wstring& name) const { return dir_ / name; }

  // Everything in the directory, for "nothing was created" checks.
  int EntryCount() const {
    return static_cast<int>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

 private:
  fs::path dir_;
};

// The file's bytes as they are on disk.
inline std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// `text` with each line feed as the platform's text mode writes it: CR LF on
// Windows, LF natively.
inline std::string OnDisk(const std::string& text) {
#ifdef _WIN32
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
#else
  return text;
#endif
}

// Replaces every `from` in `text` with `to`.
inline std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace report_files
