#pragma once
// Built at -O2, where calls in tail position would become jumps.
int TailChain(int n);
