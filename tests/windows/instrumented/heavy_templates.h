#pragma once
// The instrumented DLL heavy_templates.dll: a class template instantiated on
// a type whose name has some 2,000 characters (seven levels of pairs of
// std::pair<int, long>), on which Wine's debug-help library faults as soon
// as it reads the module's debug information.
#include <cstdint>

#if defined(HEAVY_TEMPLATES_BUILDING)
#define HEAVY_TEMPLATES_API __declspec(dllexport)
#else
#define HEAVY_TEMPLATES_API __declspec(dllimport)
#endif

// Calls the member of the seven-level instantiation, of the six-level one
// (a name of some 1,050 characters, which the library answers, cut) and a
// plain function, each from here.
HEAVY_TEMPLATES_API int HeavyWork(int value);
// The three functions HeavyWork calls, by their entry addresses.
HEAVY_TEMPLATES_API std::uint64_t HeavySevenLevels();
HEAVY_TEMPLATES_API std::uint64_t HeavySixLevels();
HEAVY_TEMPLATES_API std::uint64_t HeavyPlain();
