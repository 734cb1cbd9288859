#pragma once

// Measures how many microseconds one tick (16 time-stamp counter units)
// lasts, against the millisecond clock, with a busy wait of at least one
// second. The load handler stores the result in gMicroSecsPerTick.
double CalibrateTicks();
