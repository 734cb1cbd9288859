#include "platform/file.h"

#include <windows.h>

#include <cstdio>
#include <share.h>
#include <string>

#include "platform/ending.h"

namespace platform {

// A report file: the C runtime's stream, or at the process's end a file of
// the system's own under a temporary name, with its text mode done here.
class OutputFile {
 public:
  FILE* stream = nullptr;
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::wstring temporary, path;
  std::string pending;  // written to the file when it fills up, and at the close
  bool failed = false;
};

namespace {

constexpr std::size_t kPendingBytes = 64 * 1024;

bool WritePending(OutputFile& file) {
  const char* data = file.pending.data();
  std::size_t left = file.pending.size();
  while (!file.failed && left > 0) {
    DWORD written = 0;
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    if (!WriteFile(file.handle, data, chunk, &written, nullptr) || written == 0) file.failed = true;
    data += written;
    left -= written;
  }
  file.pending.clear();
  return !file.failed;
}

// The end's way: through the system's calls alone, none of which takes the
// C runtime's locks.
OutputFile* OpenAtTheEnd(const wchar_t* path) {
  auto* file = new OutputFile;
  file->path = path;
  file->temporary = file->path + L".tmp";
  file->handle = CreateFileW(file->temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file->handle == INVALID_HANDLE_VALUE) {
    delete file;
    return nullptr;
  }
  return file;
}

}  // namespace

OutputFile* OpenTextFileForWriting(const wchar_t* path) {
  if (path == nullptr || path[0] == L'\0') return nullptr;
  // Windows refuses to write a read-only file to every account, but Wine run
  // by the superuser opens it all the same: refuse it here, on either.
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    return nullptr;
  if (ProcessEnding()) return OpenAtTheEnd(path);
  FILE* stream = _wfsopen(path, L"wt", _SH_DENYNO);
  if (stream == nullptr) return nullptr;
  auto* file = new OutputFile;
  file->stream = stream;
  return file;
}

bool WriteBytes(OutputFile* file, const char* data, std::size_t size) {
  if (file->stream != nullptr) return std::fwrite(data, 1, size, file->stream) == size;
  if (file->failed) return false;
  // Text mode: every line feed is written as CR LF.
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') file->pending.push_back('\r');
    file->pending.push_back(data[i]);
  }
  return file->pending.size() < kPendingBytes || WritePending(*file);
}

bool FlushFile(OutputFile* file) {
  if (file->stream != nullptr) return std::fflush(file->stream) == 0;
  // A file that takes its name only when it is whole shows no line early:
  // it is written when its buffer fills, and at the close.
  return !file->failed;
}

bool CloseFile(OutputFile* file) {
  bool closed = false;
  if (file->stream != nullptr) {
    // This runtime's fclose does not report a failure of the flush it makes
    // itself (seen under Wine: buffered text for a device that refuses it
    // closes with 0), so the last flush is made and judged here.
    const bool flushed = std::fflush(file->stream) == 0;
    closed = std::fclose(file->stream) == 0 && flushed;
  } else {
    const bool written = WritePending(*file);
    closed = CloseHandle(file->handle) != 0 && written &&
             MoveFileExW(file->temporary.c_str(), file->path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    if (!closed) DeleteFileW(file->temporary.c_str());
  }
  delete file;
  return closed;
}

void AbandonFile(OutputFile* file) {
  if (file->stream != nullptr) {
    CloseFile(file);
    return;
  }
  CloseHandle(file->handle);
  DeleteFileW(file->temporary.c_str());
  delete file;
}

std::wstring FullPath(const wchar_t* path) {
  if (path == nullptr || path[0] == L'\0') return std::wstring();
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFullPathNameW(path, static_cast<DWORD>(full.size()), &full[0], nullptr);
    if (length == 0) return std::wstring();
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.resize(length);
  }
}

bool MakeFolder(const wchar_t* path) {
  if (CreateDirectoryW(path, nullptr)) return true;
  const DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool PathExists(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

std::wstring CurrentFolder() {
  std::wstring folder(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), &folder[0]);
    if (length == 0) return std::wstring();
    if (length < folder.size()) {
      folder.resize(length);
      break;
    }
    folder.resize(length);
  }
  if (folder.size() > 3 && folder.back() == L'\\') folder.pop_back();
  return folder;
}

}  // namespace platform
