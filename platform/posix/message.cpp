/*
 * Writes the line and its end unbuffered to standard error.
 */
#include "platform/message.h"

#include <unistd.h>

#include <string>

namespace platform {

void TellUser(std::string_view line) {
  std::string text(line);
  text += '\n';
  const char* next = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // May take only part of the text; an error drops the rest.
    const ssize_t written = write(STDERR_FILENO, next, left);
    if (written <= 0) return;
    next += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace platform
