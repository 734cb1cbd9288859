#pragma once
// Instrumented functions whose names lie outside 7-bit ASCII, with DWARF
// debug information, where GCC writes them in UTF-8.

// Spins for about `millis` milliseconds, reading the clock only every few
// million steps, so that nearly every sample lands in it.
void Fläche(int millis);
void Жук();
// Fläche(millis), then Жук.
void CallNonAscii(int millis);
