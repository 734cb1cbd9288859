#include "platform/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/ending.h"
#include "platform/posix/utf8.h"

namespace platform {

// A report file: a stream, under a temporary name at the process's end.
class OutputFile {
 public:
  std::FILE* stream = nullptr;
  std::string temporary, path;  // set for a file written at the end
};

namespace {

// Wide paths become UTF-8 file names.
std::string Utf8(const wchar_t* text) {
  std::string out;
  for (; *text; ++text) AppendUtf8(out, static_cast<std::uint32_t>(*text));
  return out;
}

}  // namespace

OutputFile* OpenTextFileForWriting(const wchar_t* path) {
  if (path == nullptr || path[0] == L'\0') return nullptr;
  const std::string name = Utf8(path);
  // A file without any write permission stands for a read-only file, which
  // Windows refuses to every account; the superuser would write it here.
  struct stat status;
  if (stat(name.c_str(), &status) == 0 && (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    return nullptr;
  auto* file = new OutputFile;
  if (ProcessEnding()) {
    file->path = name;
    file->temporary = name + ".tmp";
  }
  file->stream = std::fopen((ProcessEnding() ? file->temporary : name).c_str(), "w");
  if (file->stream == nullptr) {
    delete file;
    return nullptr;
  }
  return file;
}

bool WriteBytes(OutputFile* file, const char* data, std::size_t size) {
  return std::fwrite(data, 1, size, file->stream) == size;
}

bool FlushFile(OutputFile* file) { return std::fflush(file->stream) == 0; }

bool CloseFile(OutputFile* file) {
  bool closed = std::fclose(file->stream) == 0;
  if (!file->temporary.empty()) {
    closed = closed && std::rename(file->temporary.c_str(), file->path.c_str()) == 0;
    if (!closed) std::remove(file->temporary.c_str());
  }
  delete file;
  return closed;
}

void AbandonFile(OutputFile* file) {
  std::fclose(file->stream);
  if (!file->temporary.empty()) std::remove(file->temporary.c_str());
  delete file;
}

std::wstring FullPath(const wchar_t* path) {
  if (path == nullptr || path[0] == L'\0') return std::wstring();
  if (path[0] == L'/') return path;
  const std::wstring here = CurrentFolder();
  return here.empty() ? here : here + L'/' + path;
}

bool MakeFolder(const wchar_t* path) {
  const std::string name = Utf8(path);
  if (mkdir(name.c_str(), 0777) == 0) return true;
  struct stat status;
  return stat(name.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool PathExists(const wchar_t* path) {
  struct stat status;
  return stat(Utf8(path).c_str(), &status) == 0;
}

std::wstring CurrentFolder() {
  char here[PATH_MAX];
  if (getcwd(here, sizeof(here)) == nullptr) return std::wstring();
  std::wstring folder;
  // Byte by byte: a stand-in for the native tests, which run in ASCII folders.
  for (const char* at = here; *at; ++at) folder.push_back(static_cast<unsigned char>(*at));
  return folder;
}

}  // namespace platform
