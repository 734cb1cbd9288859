#include "platform/file.h"

#include <windows.h>

#include <cstdio>
#include <share.h>

namespace platform {

OutputFile* OpenTextFileForWriting(const wchar_t* path) {
  if (path == nullptr || path[0] == L'\0') return nullptr;
  // Windows refuses to write a read-only file to every account, but Wine run
  // by the superuser opens it all the same: refuse it here, on either.
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    return nullptr;
  FILE* file = _wfsopen(path, L"wt", _SH_DENYNO);
  return reinterpret_cast<OutputFile*>(file);
}

void WriteBytes(OutputFile* file, const char* data, std::size_t size) {
  std::fwrite(data, 1, size, reinterpret_cast<FILE*>(file));
}

void FlushFile(OutputFile* file) { std::fflush(reinterpret_cast<FILE*>(file)); }

void CloseFile(OutputFile* file) { std::fclose(reinterpret_cast<FILE*>(file)); }

}  // namespace platform
