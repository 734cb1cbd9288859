#pragma once
#include <cstddef>
#include <string>

namespace platform {

class OutputFile;

// Opens a file for writing in text mode (line feeds become CR LF on Windows),
// creating or truncating it, with deny-none sharing. Returns null when the
// file cannot be opened; nothing is then created or changed.
//
// At the process's end (platform/ending.h) the file is written under a
// temporary name beside it, `path` with ".tmp" added, through the system's
// own calls, and takes its own name only when CloseFile finds every byte
// written: a process killed meanwhile leaves the temporary file, never a
// part of a report under the report's name (a file already there keeps what
// it held).
OutputFile* OpenTextFileForWriting(const wchar_t* path);

// Each is false when the data did not reach the file: a short write, a
// failed flush, or a close whose last flush or release failed. The file is
// closed by CloseFile either way.
bool WriteBytes(OutputFile* file, const char* data, std::size_t size);
bool FlushFile(OutputFile* file);
bool CloseFile(OutputFile* file);
// Closes a file that is not to be finished: a file opened at the process's
// end is then removed, any other stays as written so far.
void AbandonFile(OutputFile* file);

// `path` made absolute against the current folder; empty when it cannot be.
std::wstring FullPath(const wchar_t* path);
// Makes the folder `path` unless it exists; its parent must exist. False
// when there is no such folder afterwards.
bool MakeFolder(const wchar_t* path);
// Whether `path` names a file or folder that exists.
bool PathExists(const wchar_t* path);
// The process's current folder, without a separator at its end (unless it
// is a root); empty when it cannot be read.
std::wstring CurrentFolder();
// The separator of a path's parts.
constexpr wchar_t kPathSeparator =
#ifdef _WIN32
    L'\\';
#else
    L'/';
#endif

}  // namespace platform
