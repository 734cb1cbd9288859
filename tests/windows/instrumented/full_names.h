#pragma once
// The instrumented DLL full_names.dll: functions that C++ names tell apart
// only by scope, parameter list or qualifiers.
#if defined(FULL_NAMES_BUILDING)
#define FULL_NAMES_API __declspec(dllexport)
#else
#define FULL_NAMES_API __declspec(dllimport)
#endif

// Calls every function of the DLL at least once.
FULL_NAMES_API int FullNamesWork(int value);
