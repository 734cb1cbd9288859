/*
 * Runs small fixed call patterns and records where each begins. Every function sits on one line
 * with a constant initialised from `__LINE__`, so the constant follows the function when lines
 * move, and kShapes joins that line with the function's name and entry address. Root reaches the
 * others except Worker and PollSpin, which are entered on their own.
 */
#include "shapes.h"

#define PROBE __attribute__((noinline))

// Volatile, so the compiler must perform each read and write and cannot fold the loops below into
// one addition.
volatile int gSink;
PROBE void Café();

// One function per line, so that the line of its entry is known.
PROBE void Leaf() { gSink = gSink + 1; } constexpr int kLeaf = __LINE__;
PROBE void Branch() { Leaf(); gSink = gSink + 2; Leaf(); } constexpr int kBranch = __LINE__;
// Trunk(3) enters Branch 3 times and Leaf 2 * 3 + 1 = 7 times.
PROBE void Trunk(int branches) { for (int i = 0; i < branches; ++i) Branch(); Leaf(); } constexpr int kTrunk = __LINE__;
PROBE int Recurse(int depth) { return depth == 0 ? 0 : 1 + Recurse(depth - 1); } constexpr int kRecurse = __LINE__;
// Ping(3) runs Ping(3), Pong(2), Ping(1), Pong(0): two entries each, result 3. A negative n never
// meets the zero test.
PROBE int Ping(int n) { return n == 0 ? 0 : 1 + Pong(n - 1); } constexpr int kPing = __LINE__;
PROBE int Pong(int n) { return n == 0 ? 0 : 1 + Ping(n - 1); } constexpr int kPong = __LINE__;
PROBE void Café() { gSink = gSink + 3; } constexpr int kCafe = __LINE__;
PROBE void Spin(std::uint64_t iterations) { for (std::uint64_t i = 0; i < iterations; ++i) gSink = gSink + 1; } constexpr int kSpin = __LINE__;
PROBE void Root(int branches, int depth, int pings, std::uint64_t spin) { Trunk(branches); gSink = gSink + Recurse(depth) + Ping(pings); Café(); Spin(spin); } constexpr int kRoot = __LINE__;
PROBE void Worker(int branches) { for (int i = 0; i < branches; ++i) Branch(); } constexpr int kWorker = __LINE__;
PROBE void PollSpin(const volatile bool* stop) { while (!*stop) gSink = gSink + 1; } constexpr int kPollSpin = __LINE__;

const Shape kShapes[] = {
    {"Leaf", reinterpret_cast<const void*>(&Leaf), kLeaf},
    {"Branch", reinterpret_cast<const void*>(&Branch), kBranch},
    {"Trunk", reinterpret_cast<const void*>(&Trunk), kTrunk},
    {"Recurse", reinterpret_cast<const void*>(&Recurse), kRecurse},
    {"Ping", reinterpret_cast<const void*>(&Ping), kPing},
    {"Pong", reinterpret_cast<const void*>(&Pong), kPong},
    {"Caf\xc3\xa9", reinterpret_cast<const void*>(&Café), kCafe},
    {"Spin", reinterpret_cast<const void*>(&Spin), kSpin},
    {"Root", reinterpret_cast<const void*>(&Root), kRoot},
    {"Worker", reinterpret_cast<const void*>(&Worker), kWorker},
    {"PollSpin", reinterpret_cast<const void*>(&PollSpin), kPollSpin},
};
const int kShapeCount = sizeof(kShapes) / sizeof(kShapes[0]);
