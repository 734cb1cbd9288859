#include "platform/file.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/posix/utf8.h"

namespace platform {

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
  return reinterpret_cast<OutputFile*>(std::fopen(name.c_str(), "w"));
}

bool WriteBytes(OutputFile* file, const char* data, std::size_t size) {
  return std::fwrite(data, 1, size, reinterpret_cast<FILE*>(file)) == size;
}

bool FlushFile(OutputFile* file) { return std::fflush(reinterpret_cast<FILE*>(file)) == 0; }

bool CloseFile(OutputFile* file) { return std::fclose(reinterpret_cast<FILE*>(file)) == 0; }

}  // namespace platform
