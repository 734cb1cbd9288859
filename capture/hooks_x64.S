# Entry and exit hooks for code compiled with function hooks (MSVC /Gh /GH,
# GCC -mfentry -mfentry-name=_penter -minstrument-return=call).
#
# Both hooks preserve every register but the flags. While call-attributed
# capture is not running (bit 0 of ProfilerState clear) they return at once,
# having touched nothing else. Otherwise they save the registers a handler
# may change (rax, rcx, rdx, r8-r11 and xmm0-xmm5) and r12, which they use
# themselves, and call their handler; the handlers keep every other
# register (rbx, rbp, rsi, rdi, r12-r15, xmm6-xmm15) as the calling
# convention asks of any callee. Every save is a store on the event path,
# and those before the first counter reading are booked to the functions.
#
# Each hook has two variants, chosen by bit 3 of the stack pointer at entry,
# whose reserved areas differ by 8 bytes so that the stack is 16-byte aligned
# for the aligned vector saves and for the call. Every variant carries unwind
# information for its pushes, its area and its vector saves: the entry
# handler walks the stack through it into the instrumented function and on
# into that function's caller.
#
# Reserved area, from the bottom: the handler's 32-byte home area (never
# written here), then six 16-byte slots for xmm0-xmm5.
#
# The counter readings that bound the hook's own time are taken here, as
# close to the instrumented code as the saves allow: the first right after
# the two registers rdtsc writes are saved, the last after everything but
# the release of the area and the pops. The handler gets the first and
# returns where the last goes (rax; 0 for none). What runs outside the two
# is booked to the instrumented functions.
#
# The host's last-error value (the thread block's LastErrorValue, gs:0x68)
# is kept in r12, which the handler preserves, and put back after the
# handler, which may change it.

#include "capture/hook_layout.h"

	.text

# The first two saves, which free rax and rdx for the counter reading.
.macro SAVE_FIRST
	pushq %rax
	.seh_pushreg %rax
	pushq %rdx
	.seh_pushreg %rdx
.endm

# The other registers a handler may change (the calling convention's
# volatile ones), and r12, which keeps the last-error value here. The
# handlers keep every other register, as any called function does.
.macro SAVE_REST
	pushq %rcx
	.seh_pushreg %rcx
	pushq %r8
	.seh_pushreg %r8
	pushq %r9
	.seh_pushreg %r9
	pushq %r10
	.seh_pushreg %r10
	pushq %r11
	.seh_pushreg %r11
	pushq %r12
	.seh_pushreg %r12
.endm

.macro RESTORE_GENERAL
	popq %r12
	popq %r11
	popq %r10
	popq %r9
	popq %r8
	popq %rcx
	popq %rdx
	popq %rax
.endm

.macro SAVE_VECTORS
	movaps %xmm0, 0x20(%rsp)
	.seh_savexmm %xmm0, 0x20
	movaps %xmm1, 0x30(%rsp)
	.seh_savexmm %xmm1, 0x30
	movaps %xmm2, 0x40(%rsp)
	.seh_savexmm %xmm2, 0x40
	movaps %xmm3, 0x50(%rsp)
	.seh_savexmm %xmm3, 0x50
	movaps %xmm4, 0x60(%rsp)
	.seh_savexmm %xmm4, 0x60
	movaps %xmm5, 0x70(%rsp)
	.seh_savexmm %xmm5, 0x70
.endm

.macro RESTORE_VECTORS
	movaps 0x20(%rsp), %xmm0
	movaps 0x30(%rsp), %xmm1
	movaps 0x40(%rsp), %xmm2
	movaps 0x50(%rsp), %xmm3
	movaps 0x60(%rsp), %xmm4
	movaps 0x70(%rsp), %xmm5
.endm

# rax := the time-stamp counter (rdx is lost).
.macro READ_COUNTER
	rdtsc
	shlq $32, %rdx
	orq %rdx, %rax
.endm

# One variant of a hook: saves, the handler call, restores. `area` is the
# reserved area; the instrumented function's stack pointer at its call of
# the hook lies above it, the 8 saves (0x40 bytes) and the return address.
# The entry handler gets the stack pointer at the call, the frame-pointer
# register, that stack pointer and the first reading; the exit handler the
# stack pointer and the first reading.
.macro HOOK_VARIANT name, area, handler, entry, stamps=1
	.def \name; .scl 3; .type 32; .endef
	.p2align 4
\name:
	.seh_proc \name
	SAVE_FIRST
.if \stamps
	READ_COUNTER
.endif
	SAVE_REST
	subq $\area, %rsp
	.seh_stackalloc \area
	SAVE_VECTORS
	.seh_endprologue
	movl %gs:0x68, %r12d
.if \entry
	movq %rsp, %rcx
	movq %rbp, %rdx
	leaq \area+0x48(%rsp), %r8
	movq %rax, %r9
.else
	leaq \area+0x48(%rsp), %rcx
	movq %rax, %rdx
.endif
	call \handler
	movl %r12d, %gs:0x68
	RESTORE_VECTORS
.if \stamps
	testq %rax, %rax
	jz 1f
	movq %rax, %rcx
	READ_COUNTER
	movq %rax, (%rcx)
1:
.endif
	addq $\area, %rsp
	RESTORE_GENERAL
	ret
	.seh_endproc
.endm

# After the 8 pushes (0x40 bytes) the stack is 8 off 16-byte alignment when
# bit 3 was set at entry, aligned when it was clear; the area (0x80: home
# area and vector slots) makes up the difference.
	HOOK_VARIANT tupo_penter_sp8, 0x88, PenterHandler, 1
	HOOK_VARIANT tupo_penter_sp0, 0x80, PenterHandler, 1
	HOOK_VARIANT tupo_pexit_sp8, 0x88, PexitHandler, 0
	HOOK_VARIANT tupo_pexit_sp0, 0x80, PexitHandler, 0

# With time=samples the hooks read no counter: the same saves and the
# handlers that only count (the sampler takes the times).
	HOOK_VARIANT tupo_sampled_penter_sp8, 0x88, SampledPenterHandler, 1, 0
	HOOK_VARIANT tupo_sampled_penter_sp0, 0x80, SampledPenterHandler, 1, 0
	HOOK_VARIANT tupo_sampled_pexit_sp8, 0x88, SampledPexitHandler, 0, 0
	HOOK_VARIANT tupo_sampled_pexit_sp0, 0x80, SampledPexitHandler, 0, 0

# The exported hooks test the state first and only then dispatch; they
# touch no stack, so they need no unwind codes of their own. Typed as
# functions, or the linker would export them as data and the host's direct
# calls would need pseudo-relocations.
	.globl _penter
	.def _penter; .scl 2; .type 32; .endef
	.p2align 4
_penter:
	.seh_proc _penter
	.seh_endprologue
	testb $1, ProfilerState(%rip)
	jnz 1f
	ret
1:
	cmpb $0, gCaptureOptions+TUPO_OPTIONS_HOOKS(%rip)
	jne 2f
	testl $8, %esp
	jnz tupo_penter_sp8
	jmp tupo_penter_sp0
2:
	cmpb $TUPO_HOOKS_SAMPLED_FRAME_WORDS, gCaptureOptions+TUPO_OPTIONS_HOOKS(%rip)
	je tupo_sampled_penter_frame_words
	ja tupo_sampled_penter_walked
	testl $8, %esp
	jnz tupo_sampled_penter_sp8
	jmp tupo_sampled_penter_sp0
	.seh_endproc

# The fast paths' start: rax saved, then the calling thread's record in
# it, with its marks (busy, and inside a hook) set; on to the local label
# 9 ahead, with only rax to restore, when the thread has no record yet or
# an event of its own is being booked.
.macro MARK_RECORD
	pushq %rax
	.seh_pushreg %rax
	movl tupo_record_slot_offset(%rip), %eax
	movq %gs:(%rax), %rax
	cmpq $2, %rax
	jbe 9f
	cmpw $0, TUPO_RECORD_MARKS(%rax)
	jne 9f
	movw $0x0101, TUPO_RECORD_MARKS(%rax)
.endm

# The entry hook's fast path of time=samples. It books an entry whose two
# stack words the thread has booked before, as the C++ booking would
# (capture/attribution.cpp, BookEntry), in registers it saves itself: the
# record from the thread's slot in its information block; the marks (busy,
# and inside a hook) set, then the state read; the index's first slot for
# the words (with the walk: with the walk's verdict that they are the
# entry, as of the current unloads); the frame written (its number first)
# before it becomes the top, and the push counted after. Everything else (a
# thread without a record yet, an event from inside one, an unwind to see
# to, the deepest frame, words not seen yet or not in their first slot, a
# call site not counted yet) goes the slow way: the marks cleared, every
# saved register restored, on into the variant that calls the handler.
#
# The marks are set as soon as the record is known, before the other saves,
# and cleared before the last restore: the sampler books the time between
# to no function, and only the few instructions outside it go to the
# functions' times. (Nothing unwinds from inside the fast path, which calls
# nothing: its unwind information describes only its saves.)
#
# Its stack words: above its 5 saves (0x28 bytes) the return address into
# the function (0x28), and the function's stack pointer at its call of the
# hook (0x30), which holds the function's own return address: its call
# site.
.macro SAMPLED_ENTRY name, walked
	.def \name; .scl 3; .type 32; .endef
	.p2align 4
\name:
	.seh_proc \name
	MARK_RECORD
	pushq %rcx
	.seh_pushreg %rcx
	pushq %rdx
	.seh_pushreg %rdx
	pushq %r8
	.seh_pushreg %r8
	pushq %r9
	.seh_pushreg %r9
	.seh_endprologue
	testb $1, ProfilerState(%rip)
	jz 6f
	cmpl $0, TUPO_RECORD_UNBOOKED_DEPTH(%rax)
	jne 7f
	# An unwind may have left the top: its stack address (less 1, so that
	# an unknown 0 passes) must lie above the function's.
	movq TUPO_RECORD_TOP(%rax), %rcx
	movq TUPO_FRAME_STACK_ADDRESS(%rcx), %rdx
	subq $1, %rdx
	leaq 0x30(%rsp), %r8
	cmpq %r8, %rdx
	jb 7f
	leaq TUPO_RECORD_DEEPEST_FRAME(%rax), %rdx
	cmpq %rdx, %rcx
	je 7f
	# The index's first slot for the two words.
	movq 0x30(%rsp), %rdx
	xorq 0x28(%rsp), %rdx
	shrq $TUPO_INDEX_SHIFT, %rdx
	andq TUPO_RECORD_SITES_MASK(%rax), %rdx
	shlq $TUPO_SLOT_SIZE_SHIFT, %rdx
	addq TUPO_RECORD_SITES_SLOTS(%rax), %rdx
	movq 0x28(%rsp), %r8
	cmpq %r8, TUPO_SLOT_FUNCTION_RETURN(%rdx)
	jne 7f
	movq 0x30(%rsp), %r8
	cmpq %r8, TUPO_SLOT_CALL_SITE(%rdx)
	jne 7f
	movq TUPO_SLOT_STATS(%rdx), %r8
	testq %r8, %r8
	jz 7f
	movq TUPO_SLOT_COUNTER(%rdx), %r9
.if \walked
	# The walk said these words are the entry's, with its call site, as
	# of the unloads seen now: the verdict in the low bits taken off.
	subq $TUPO_VERDICT_FRAME_WORDS, %r9
	testb $3, %r9b
	jnz 7f
	movl TUPO_RECORD_SITES_EPOCH(%rax), %edx
	cmpl tupo_module_unloads(%rip), %edx
	jne 7f
.endif
	# The call site's counter, when calls are counted per call site; one
	# not made yet (or a call site of 0, which has none) goes the slow way.
	testl $TUPO_FMT_CALLERS, FormatFlags(%rip)
	jz 1f
	testq %r9, %r9
	jnz 2f
	jmp 7f
1:
	xorl %r9d, %r9d
2:
	addq $TUPO_FRAME_SIZE, %rcx
	movq TUPO_RECORD_PUSHES(%rax), %rdx
	addq $1, %rdx
	movq %rdx, TUPO_FRAME_SERIAL(%rcx)
	movq %r8, TUPO_FRAME_STATS(%rcx)
	addl $1, TUPO_STATS_OPEN_COUNT(%r8)
	leaq 0x30(%rsp), %r8
	movq %r8, TUPO_FRAME_STACK_ADDRESS(%rcx)
	movq %rcx, TUPO_RECORD_TOP(%rax)
	movq %rdx, TUPO_RECORD_PUSHES(%rax)
	testq %r9, %r9
	jz 6f
	addl $1, (%r9)
6:
	popq %r9
	popq %r8
	popq %rdx
	popq %rcx
	movw $0, TUPO_RECORD_MARKS(%rax)
	popq %rax
	ret
7:
	popq %r9
	popq %r8
	popq %rdx
	popq %rcx
	movw $0, TUPO_RECORD_MARKS(%rax)
9:
	popq %rax
	testl $8, %esp
	jnz tupo_sampled_penter_sp8
	jmp tupo_sampled_penter_sp0
	.seh_endproc
.endm

	SAMPLED_ENTRY tupo_sampled_penter_frame_words, 0
	SAMPLED_ENTRY tupo_sampled_penter_walked, 1

# GCC's -minstrument-return=call names the exit hook __return__: the same
# code answers to both names, so GCC-built modules need no renaming.
	.globl _pexit
	.def _pexit; .scl 2; .type 32; .endef
	.globl __return__
	.def __return__; .scl 2; .type 32; .endef
	.p2align 4
_pexit:
__return__:
	.seh_proc _pexit
	.seh_endprologue
	testb $1, ProfilerState(%rip)
	jnz 1f
	ret
1:
	cmpb $0, gCaptureOptions+TUPO_OPTIONS_HOOKS(%rip)
	jne 2f
	testl $8, %esp
	jnz tupo_pexit_sp8
	jmp tupo_pexit_sp0
2:
	cmpb $TUPO_HOOKS_SAMPLED, gCaptureOptions+TUPO_OPTIONS_HOOKS(%rip)
	jne tupo_sampled_pexit
	testl $8, %esp
	jnz tupo_sampled_pexit_sp8
	jmp tupo_sampled_pexit_sp0
	.seh_endproc

# The exit hook's fast path of time=samples, as the entry's: it pops the
# innermost call and counts it (BookExit), the pop first. The rest (no
# record, an event from inside one, capture not running, unbooked calls
# open, an unwind to see to) goes the slow way. An exit that finds no open
# call books nothing, as the booking would.
#
# Its stack words: above its 3 saves (0x18 bytes) the return address, and
# the function's stack pointer at its call of the hook (0x20).
	.def tupo_sampled_pexit; .scl 3; .type 32; .endef
	.p2align 4
tupo_sampled_pexit:
	.seh_proc tupo_sampled_pexit
	MARK_RECORD
	pushq %rcx
	.seh_pushreg %rcx
	pushq %rdx
	.seh_pushreg %rdx
	.seh_endprologue
	testb $1, ProfilerState(%rip)
	jz 7f
	cmpl $0, TUPO_RECORD_UNBOOKED_DEPTH(%rax)
	jne 7f
	movq TUPO_RECORD_TOP(%rax), %rcx
	leaq TUPO_RECORD_FRAMES(%rax), %rdx
	cmpq %rdx, %rcx
	je 6f
	# Frames below the function's stack address were left by an unwind:
	# the top's must lie at or above it. Compared less 0x20, so that the
	# function's address is the stack pointer itself, and an unknown 0
	# passes (it wraps).
	movq TUPO_FRAME_STACK_ADDRESS(%rcx), %rdx
	subq $0x20, %rdx
	cmpq %rsp, %rdx
	jb 7f
	movq TUPO_FRAME_STATS(%rcx), %rdx
	subq $TUPO_FRAME_SIZE, %rcx
	movq %rcx, TUPO_RECORD_TOP(%rax)
	addl $1, TUPO_STATS_COUNT(%rdx)
	subl $1, TUPO_STATS_OPEN_COUNT(%rdx)
	jz 6f
	addl $1, TUPO_STATS_RECURSIONS(%rdx)
6:
	popq %rdx
	popq %rcx
	movw $0, TUPO_RECORD_MARKS(%rax)
	popq %rax
	ret
7:
	popq %rdx
	popq %rcx
	movw $0, TUPO_RECORD_MARKS(%rax)
9:
	popq %rax
	testl $8, %esp
	jnz tupo_sampled_pexit_sp8
	jmp tupo_sampled_pexit_sp0
	.seh_endproc

# The load's measurement of what the hooks leave inside the functions (see
# capture/residue.h): probe hooks made as the hooks are, with handlers that
# book into a record of the measurement's own, and probe functions shaped as
# compilers make instrumented ones. The probe hooks test a byte that is
# always set, as the hooks test the state.
	HOOK_VARIANT tupo_probe_penter_sp8, 0x88, ProbePenterHandler, 1
	HOOK_VARIANT tupo_probe_penter_sp0, 0x80, ProbePenterHandler, 1
	HOOK_VARIANT tupo_probe_pexit_sp8, 0x88, ProbePexitHandler, 0
	HOOK_VARIANT tupo_probe_pexit_sp0, 0x80, ProbePexitHandler, 0

	.data
tupo_probe_running:
	.byte 1
	.text

	.def tupo_probe_penter; .scl 3; .type 32; .endef
	.p2align 4
tupo_probe_penter:
	testb $1, tupo_probe_running(%rip)
	jnz 1f
	ret
1:
	testl $8, %esp
	jnz tupo_probe_penter_sp8
	jmp tupo_probe_penter_sp0

	.def tupo_probe_pexit; .scl 3; .type 32; .endef
	.p2align 4
tupo_probe_pexit:
	testb $1, tupo_probe_running(%rip)
	jnz 1f
	ret
1:
	testl $8, %esp
	jnz tupo_probe_pexit_sp8
	jmp tupo_probe_pexit_sp0

# A caller whose body is only `ecx` calls of \callee, with an exit hook
# after its epilogue (\inside 0) or inside its frame (\inside 1).
.macro PROBE_CALLER name, callee, hooked, inside
	.globl \name
	.def \name; .scl 2; .type 32; .endef
	.p2align 4
\name:
.if \hooked
	call tupo_probe_penter
.endif
	pushq %rbx
	subq $32, %rsp
	movl %ecx, %ebx
	testl %ebx, %ebx
	jle 2f
1:
	call \callee
	subl $1, %ebx
	jnz 1b
2:
.if \hooked && \inside
	call tupo_probe_pexit
.endif
	addq $32, %rsp
	popq %rbx
.if \hooked && !\inside
	call tupo_probe_pexit
.endif
	ret
.endm

# GCC's shape (-mfentry, -minstrument-return=call): the entry hook before
# the prologue, the exit hook after the epilogue, both with the stack
# 16-byte aligned.
	.globl tupo_probe_empty_gcc
	.def tupo_probe_empty_gcc; .scl 2; .type 32; .endef
	.p2align 4
tupo_probe_empty_gcc:
	call tupo_probe_penter
	call tupo_probe_pexit
	ret
	PROBE_CALLER tupo_probe_caller_gcc, tupo_probe_empty_gcc, 1, 0

# The exit hook inside the function's frame, before its epilogue, so that it
# finds the stack 8 bytes off and runs the other variant: code built to call
# it there (as an MSVC-built function may) leaves its own amounts.
	.globl tupo_probe_empty_msvc
	.def tupo_probe_empty_msvc; .scl 2; .type 32; .endef
	.p2align 4
tupo_probe_empty_msvc:
	call tupo_probe_penter
	subq $40, %rsp
	call tupo_probe_pexit
	addq $40, %rsp
	ret
	PROBE_CALLER tupo_probe_caller_msvc, tupo_probe_empty_msvc, 1, 1

# The same caller and callee without hooks.
	.globl tupo_probe_empty_plain
	.def tupo_probe_empty_plain; .scl 2; .type 32; .endef
	.p2align 4
tupo_probe_empty_plain:
	ret
	PROBE_CALLER tupo_probe_caller_plain, tupo_probe_empty_plain, 0, 0

# -pg makes GCC's main call the profiler start-up of gprof; tupo is the
# profiler here, and that call does nothing.
	.globl _monstartup
	.def _monstartup; .scl 2; .type 32; .endef
	.p2align 4
_monstartup:
	ret

	.section .drectve
	.ascii " -export:_penter"
	.ascii " -export:_pexit"
	.ascii " -export:__return__"
	.ascii " -export:_monstartup"
