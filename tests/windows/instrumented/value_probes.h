#pragma once
// Functions built with the entry and exit hooks, to check that values pass
// through the hooks unchanged.
#include <immintrin.h>

#include <cstdint>

int ReturnInt(int value);
double ReturnDouble(double value);
__m128i ReturnVector(__m128i value);
// The thread's last-error value as the function's body sees it.
unsigned long LastErrorInside();
// The processor's counter as the function's body reads it.
std::uint64_t StampInside();
// Each mixes its arguments so that any one that arrived changed shows.
std::uint64_t MixIntegerRegisters(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d);
double MixVectorRegisters(double a, double b, double c, double d);
std::uint64_t MixWithStackArguments(std::uint64_t a, double b, std::uint64_t c, double d, std::uint64_t e,
                                    double f, std::uint64_t g, std::uint64_t h);
