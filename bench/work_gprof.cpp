// The timed function, built with gprof's -pg.
#define WORK_NAME WorkGprof
#include "hook_workload.inc"
