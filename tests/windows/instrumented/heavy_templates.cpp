/*
 * Instantiates one member function on two deeply nested pair types and reports the code addresses,
 * so that a caller can match them with what HeavyWork runs.
 */
#include "heavy_templates.h"

#include <cstring>
#include <utility>

namespace {

using Level0 = std::pair<int, long>;
using Level1 = std::pair<Level0, Level0>;
using Level2 = std::pair<Level1, Level1>;
using Level3 = std::pair<Level2, Level2>;
using Level4 = std::pair<Level3, Level3>;
using Level5 = std::pair<Level4, Level4>;
using Level6 = std::pair<Level5, Level5>;

volatile int gSink;

template <typename T>
struct Holder {
  // Using sizeof(T) ties the body to the type; the pairs' sizes are even, so the term adds 0.
  __attribute__((noinline)) int Get(int value) { return value + gSink + static_cast<int>(sizeof(T) & 1); }
};

template <typename Member>
std::uint64_t AddressOf(Member member) {
  std::uint64_t address = 0;
  // A member pointer can't be cast to an integer, and in the Itanium C++ ABI it is wider than one,
  // so only its first eight bytes are copied.
  std::memcpy(&address, &member, sizeof(address));  // a non-virtual member: its code address
  return address;
}

}  // namespace

__attribute__((noinline)) int HeavyPlainFunction(int value) { return value * 2 + gSink; }

int HeavyWork(int value) {
  Holder<Level6> seven;
  Holder<Level5> six;
  return seven.Get(value) + six.Get(value) + HeavyPlainFunction(value);
}

std::uint64_t HeavySevenLevels() { return AddressOf(&Holder<Level6>::Get); }
std::uint64_t HeavySixLevels() { return AddressOf(&Holder<Level5>::Get); }
std::uint64_t HeavyPlain() { return reinterpret_cast<std::uint64_t>(&HeavyPlainFunction); }
