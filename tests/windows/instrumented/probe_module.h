#pragma once
// The instrumented DLL probe_module.dll.
#if defined(PROBE_MODULE_BUILDING)
#define PROBE_MODULE_API __declspec(dllexport)
#else
#define PROBE_MODULE_API __declspec(dllimport)
#endif

PROBE_MODULE_API void ModuleFunction();
// Calls ModuleFunction from inside the DLL.
PROBE_MODULE_API void ModuleCallsOwnFunction();
