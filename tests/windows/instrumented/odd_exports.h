#pragma once
// odd_exports.dll: instrumented functions without debug information, known
// to the debug-help library only by their export names, which hold control
// characters or 8-bit text. The tests find them by those names
// (GetProcAddress).

// Calls the inner function once.
constexpr char kOddOuterName[] = "Bad\tName\nProfile for thread\t999";
constexpr char kOddInnerName[] = "Inner\r\nName\001\177";
// An 8-bit name in code page 1252, as a Windows DLL's export table may hold
// it ("Gr\u00FC\u00DFe"), not UTF-8.
constexpr char kOddAnsiName[] = "Gr\374\337e";
// void (volatile int* flag): spins while *flag is not 0, in a loop of two
// instructions, each exported under a name of its own, so that every sample
// of the loop lands on a named address. The first is the entry.
constexpr char kSpinTestName[] = "Spin\tTest\r\n 9999\tFake\t!@\t";
constexpr char kSpinBranchName[] = "Spin\rBranch\033";
