#pragma once
#include <cstddef>

namespace platform {

class OutputFile;

// Opens a file for writing in text mode (line feeds become CR LF on Windows),
// creating or truncating it, with deny-none sharing. Returns null when the
// file cannot be opened; nothing is then created or changed.
OutputFile* OpenTextFileForWriting(const wchar_t* path);

void WriteBytes(OutputFile* file, const char* data, std::size_t size);
void FlushFile(OutputFile* file);
void CloseFile(OutputFile* file);

}  // namespace platform
