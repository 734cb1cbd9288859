// The timed functions, built without hooks.
#define WORK_SUFFIX Plain
#include "hook_workload.inc"
