#pragma once
// Stand-in for the host application's core library: its text-encoding policy.
#include <cstdint>

#if defined(ARDO_CORE_BUILDING)
#define ARDO_CORE_API __declspec(dllexport)
#else
#define ARDO_CORE_API __declspec(dllimport)
#endif

class ArdoInterface {
 public:
  virtual std::uint16_t GetTextLanguageId() = 0;
  // The host has more to say than the profiler asks; this one is never called.
  virtual std::uint16_t GetUserInterfaceLanguageId() = 0;
  virtual std::uint32_t GetCodePageOfLanguage(std::uint16_t languageId) = 0;
  virtual bool IsUtf8Text() = 0;

 protected:
  ~ArdoInterface() = default;
};

// The host's interface; never null, never to be released by the caller.
ARDO_CORE_API ArdoInterface* GetArdoInterface();
