#include "ardo/ArdoCore.h"

#include <windows.h>

#include <cstdlib>

namespace {

// The stand-in's text policy is configuration: it is read from the
// environment at every query, so a test or a user can change it at run time.
bool ReadNumber(const char* name, unsigned long& value) {
  char buffer[64];
  DWORD length = GetEnvironmentVariableA(name, buffer, sizeof(buffer));
  if (length == 0 || length >= sizeof(buffer)) return false;
  char* end = nullptr;
  unsigned long parsed = std::strtoul(buffer, &end, 0);  // decimal or 0x hex
  if (end == buffer || *end != '\0') return false;
  value = parsed;
  return true;
}

class StandInInterface final : public ArdoInterface {
 public:
  std::uint16_t GetTextLanguageId() override {
    unsigned long value = 0x0409;
    ReadNumber("ARDO_TEXT_LANGUAGE", value);
    return static_cast<std::uint16_t>(value);
  }
  std::uint16_t GetUserInterfaceLanguageId() override { return GetTextLanguageId(); }
  std::uint32_t GetCodePageOfLanguage(std::uint16_t) override {
    unsigned long value = 1252;
    ReadNumber("ARDO_LANGUAGE_CODEPAGE", value);
    return static_cast<std::uint32_t>(value);
  }
  bool IsUtf8Text() override {
    char buffer[8];
    DWORD length = GetEnvironmentVariableA("ARDO_TEXT_UTF8", buffer, sizeof(buffer));
    return length == 1 && buffer[0] == '1';
  }
};

StandInInterface gInterface;

}  // namespace

ArdoInterface* GetArdoInterface() { return &gInterface; }
