/*
 * Returns or combines arguments of several register classes, so that a caller can compare results
 * with expected values.
 */
#include "value_probes.h"

#include <windows.h>
#include <x86intrin.h>

// Kept out of line and apart, so each is a real call with its own hooks.
#define PROBE __attribute__((noinline))

PROBE int ReturnInt(int value) { return value; }
PROBE double ReturnDouble(double value) { return value; }
PROBE __m128i ReturnVector(__m128i value) { return value; }

// Distinct weights also expose swapped arguments: exchanging a and b shifts the sum by 2 * (a -
// b), modulo 2^64.
PROBE std::uint64_t MixIntegerRegisters(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
  return a * 3 + b * 5 + c * 7 + d * 11;
}

PROBE double MixVectorRegisters(double a, double b, double c, double d) { return a * 3 + b * 5 + c * 7 + d * 11; }

// In the Windows x64 convention the first four arguments take registers by position, integer and
// vector alternating here, and e to h go on the stack.
PROBE std::uint64_t MixWithStackArguments(std::uint64_t a, double b, std::uint64_t c, double d, std::uint64_t e,
                                          double f, std::uint64_t g, std::uint64_t h) {
  return a * 3 + static_cast<std::uint64_t>(b) * 5 + c * 7 + static_cast<std::uint64_t>(d) * 11 + e * 13 +
         static_cast<std::uint64_t>(f) * 17 + g * 19 + h * 23;
}

PROBE unsigned long LastErrorInside() { return GetLastError(); }

PROBE std::uint64_t StampInside() { return __rdtsc(); }
