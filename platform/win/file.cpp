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

bool WriteBytes(OutputFile* file, const char* data, std::size_t size) {
  return std::fwrite(data, 1, size, reinterpret_cast<FILE*>(file)) == size;
}

bool FlushFile(OutputFile* file) { return std::fflush(reinterpret_cast<FILE*>(file)) == 0; }

bool CloseFile(OutputFile* file) {
  // This runtime's fclose does not report a failure of the flush it makes
  // itself (seen under Wine: buffered text for a device that refuses it
  // closes with 0), so the last flush is made and judged here.
  const bool flushed = std::fflush(reinterpret_cast<FILE*>(file)) == 0;
  return std::fclose(reinterpret_cast<FILE*>(file)) == 0 && flushed;
}

}  // namespace platform
