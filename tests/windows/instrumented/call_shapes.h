#pragma once
// Instrumented functions with known call shapes, built at -O1.
#include <cstdint>

void Leaf();
void CallLeafTwice();  // calls Leaf from two call sites
int Recurse(int depth);
int Ping(int n);  // Ping and Pong call each other: indirect recursion
void CallIntoModule();  // calls ModuleFunction in the instrumented DLL
// Calls `code` (which may lie in no module at all), then Leaf.
void CallsThenLeaf(void (*code)());
// Catches what Thrower throws through Passer.
bool Catcher();
void Spin(std::uint64_t iterations);
// An empty function, and a caller whose body is only `calls` calls of it.
void Empty();
void CallsEmpty(int calls);
