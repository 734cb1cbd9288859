// The hooks change no register but the flags, with capture off and running,
// entered from either stack alignment; and values pass through instrumented
// functions unchanged.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "instrumented/value_probes.h"
#include "tupo.h"

extern "C" void tupo_probe_aligned_call(void (*hook)(), std::uint64_t* out);
extern "C" void tupo_probe_shifted_call(void (*hook)(), std::uint64_t* out);

namespace {

constexpr int kGeneral = 15;  // rax rbx rcx rdx rsi rdi rbp r8-r15
constexpr int kWords = kGeneral + 2 * 16;

// The values the probes load (see register_probe.S).
std::uint64_t Loaded(int word) {
  if (word < kGeneral) {
    const std::uint64_t i = static_cast<std::uint64_t>(word);
    return 0xC0DE000000000000ull | ((i + 1) << 40) | (0x1111 * (i + 1));
  }
  const std::uint64_t vector = static_cast<std::uint64_t>(word - kGeneral) / 2;
  return (word - kGeneral) % 2 == 0 ? 0x5EC0000000000000ull + (vector << 8) + 1
                                    : 0x5EC1000000000000ull + (vector << 8) + 2;
}

const char* const kNames[kGeneral] = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "r8",
                                      "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};

class HookRegisters : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      ASSERT_EQ(StartCAP(), 1);
    }
  }
  void TearDown() override { ClearCAP(); }
};

TEST_P(HookRegisters, EveryRegisterSurvivesBothHooksFromBothAlignments) {
  struct Probe {
    const char* name;
    void (*call)(void (*)(), std::uint64_t*);
  };
  for (Probe probe : {Probe{"aligned", tupo_probe_aligned_call}, Probe{"shifted", tupo_probe_shifted_call}}) {
    // Entry then exit, so that with capture running the calls pair.
    for (void (*hook)() : {&_penter, &_pexit}) {
      SCOPED_TRACE(::testing::Message() << probe.name << (hook == &_penter ? " _penter" : " _pexit"));
      std::uint64_t out[kWords];
      std::memset(out, 0, sizeof(out));
      probe.call(hook, out);
      for (int word = 0; word < kWords; ++word) {
        EXPECT_EQ(out[word], Loaded(word))
            << (word < kGeneral ? kNames[word] : "xmm") << " " << (word < kGeneral ? 0 : (word - kGeneral) / 2);
      }
    }
  }
}

TEST_P(HookRegisters, ValuesPassThroughInstrumentedFunctions) {
  for (int i = 0; i < 3; ++i) {  // the first call of each function creates its statistics
    EXPECT_EQ(ReturnInt(-123456789), -123456789);
    EXPECT_EQ(ReturnDouble(2.718281828459045), 2.718281828459045);
    const __m128i vector = _mm_set_epi32(0x01234567, static_cast<int>(0x89ABCDEF), 0x0F1E2D3C, 0x4B5A6978);
    const __m128i back = ReturnVector(vector);
    EXPECT_EQ(std::memcmp(&back, &vector, sizeof(vector)), 0);
    EXPECT_EQ(MixIntegerRegisters(1, 2, 3, 4), 1u * 3 + 2 * 5 + 3 * 7 + 4 * 11);
    EXPECT_EQ(MixVectorRegisters(1.5, 2.5, 3.5, 4.5), 1.5 * 3 + 2.5 * 5 + 3.5 * 7 + 4.5 * 11);
    EXPECT_EQ(MixWithStackArguments(1, 2, 3, 4, 5, 6, 7, 8),
              1u * 3 + 2 * 5 + 3 * 7 + 4 * 11 + 5 * 13 + 6 * 17 + 7 * 19 + 8 * 23);
  }
}

// The hooks run inside the host's code: the thread's last-error value, which
// the host may set before a call or read after one, passes through them.
TEST_P(HookRegisters, LastErrorValuePassesThroughTheHooks) {
  for (int i = 0; i < 3; ++i) {
    SetLastError(1234 + i);
    EXPECT_EQ(LastErrorInside(), 1234u + i);
    EXPECT_EQ(GetLastError(), 1234u + i);
  }
}

INSTANTIATE_TEST_SUITE_P(Capture, HookRegisters, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Running" : "Off";
                         });

}  // namespace
