// The timed functions, built with gprof's -pg.
#define WORK_SUFFIX Gprof
#include "hook_workload.inc"
