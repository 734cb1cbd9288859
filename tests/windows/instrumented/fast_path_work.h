#pragma once
// Instrumented functions for the hooks' fast path test: a leaf, a caller of
// it from one call site, and a function that calls the leaf from one call
// site after, if asked, an exception has left four frames open.
extern "C" int FastLeaf(int x);
extern "C" int FastCaller(int calls);
extern "C" int FastLeafAfterThrow(bool doThrow);
