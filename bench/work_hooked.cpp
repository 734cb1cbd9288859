// The timed functions, built with tupo's hooks.
#define WORK_SUFFIX Hooked
#include "hook_workload.inc"
