// The timed function, built with tupo's hooks.
#define WORK_NAME WorkHooked
#include "hook_workload.inc"
