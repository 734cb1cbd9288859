#include "platform/message.h"

#include <windows.h>

#include <string>

namespace platform {

void TellUser(std::string_view line) {
  std::string text(line);
  text += '\n';
  OutputDebugStringA(text.c_str());
  // A program without a console, started without redirection, has no
  // standard error: nothing more to do.
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  text.insert(text.size() - 1, 1, '\r');
  DWORD written = 0;
  WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace platform
