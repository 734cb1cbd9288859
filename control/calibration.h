#pragma once

// Microseconds per tick (16 time-stamp counter units); set once at load.
extern double gMicroSecsPerTick;

// Measures gMicroSecsPerTick against the millisecond clock with a busy wait
// of at least one second.
double CalibrateTicks();
