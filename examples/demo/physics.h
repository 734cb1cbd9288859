#pragma once
// The demo's instrumented DLL.
#if defined(PHYSICS_BUILDING)
#define PHYSICS_API __declspec(dllexport)
#else
#define PHYSICS_API __declspec(dllimport)
#endif

// Advances `bodies` bodies by `steps` steps; returns a checksum.
PHYSICS_API double StepSimulation(int bodies, int steps);
