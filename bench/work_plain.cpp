// The timed function, built without hooks.
#define WORK_NAME WorkPlain
#include "hook_workload.inc"
