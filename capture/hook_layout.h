/* Where the hooks' fast path of time=samples (hooks_x64.S) finds the fields
   it reads and writes, for the x86-64 Windows build. Plain numbers, since
   the assembler includes this file; hook_handlers.cpp checks every one
   against the structures (offsetof), so a field that moves stops the build
   there: set the number it names to the structure's new offset. */
#pragma once

/* ThreadProfile (capture/thread_table.h) */
#define TUPO_RECORD_FRAMES 96
#define TUPO_RECORD_TOP 56096
#define TUPO_RECORD_PUSHES 56104
#define TUPO_RECORD_UNBOOKED_DEPTH 56112
/* access.busy, and access.hookActive in the byte after it */
#define TUPO_RECORD_MARKS 56144
/* sites: the CallSiteIndex's verdictEpoch, slots_ and mask_ */
#define TUPO_RECORD_SITES_EPOCH 56168
#define TUPO_RECORD_SITES_SLOTS 56176
#define TUPO_RECORD_SITES_MASK 56184
/* frames[kFrameCount - 1], the deepest frame */
#define TUPO_RECORD_DEEPEST_FRAME (TUPO_RECORD_FRAMES + 999 * TUPO_FRAME_SIZE)

/* CallFrame */
#define TUPO_FRAME_SIZE 56
#define TUPO_FRAME_STATS 24
#define TUPO_FRAME_STACK_ADDRESS 32
#define TUPO_FRAME_NODE 40
#define TUPO_FRAME_SERIAL 48

/* CallSiteIndex::Slot: the two words, the statistics, the counter with the
   walk's verdict in its two low bits */
#define TUPO_SLOT_SIZE_SHIFT 5
#define TUPO_SLOT_FUNCTION_RETURN 0
#define TUPO_SLOT_CALL_SITE 8
#define TUPO_SLOT_STATS 16
#define TUPO_SLOT_COUNTER 24

/* CallSiteIndex's hash of a pair of words: (functionReturn ^ callSite) >>
   SHIFT, then masked to the table */
#define TUPO_INDEX_SHIFT 3

/* FunctionStats */
#define TUPO_STATS_COUNT 0
#define TUPO_STATS_OPEN_COUNT 4
#define TUPO_STATS_RECURSIONS 8

/* CaptureOptions (state/profiler_state.h): `hooks`, a HookPath */
#define TUPO_OPTIONS_HOOKS 0
#define TUPO_HOOKS_SAMPLED 1
#define TUPO_HOOKS_SAMPLED_FRAME_WORDS 2
#define TUPO_HOOKS_SAMPLED_WALKED 3

/* The walk's verdict kFrameWords in a slot's counter word (WalkVerdict) */
#define TUPO_VERDICT_FRAME_WORDS 1

/* FMT_CALLERS (include/tupo.h) */
#define TUPO_FMT_CALLERS 0x00200000
