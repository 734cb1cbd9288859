#pragma once
#include <cstddef>

namespace platform {

class OutputFile;

// Opens a file for writing in text mode (line feeds become CR LF on Windows),
// creating or truncating it, with deny-none sharing. Returns null when the
// file cannot be opened; nothing is then created or changed.
OutputFile* OpenTextFileForWriting(const wchar_t* path);

// Each is false when the data did not reach the file: a short write, a
// failed flush, or a close whose last flush or release failed. The file is
// closed by CloseFile either way.
bool WriteBytes(OutputFile* file, const char* data, std::size_t size);
bool FlushFile(OutputFile* file);
bool CloseFile(OutputFile* file);

}  // namespace platform
