/*
 * Calls one function directly or from within its own module.
 */
#include "probe_module.h"

volatile int gModuleSink;

__attribute__((noinline)) void ModuleFunction() { gModuleSink = gModuleSink + 1; }

__attribute__((noinline)) void ModuleCallsOwnFunction() { ModuleFunction(); }
