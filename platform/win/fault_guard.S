# The frame that contains processor faults inside a call (fault_guard.h).
#
#   std::uint32_t TupoCallContainingFaults(void (*call)(void*), void* context)
#
# calls call(context) and returns 0. Its unwind information names
# TupoFaultFrameHandler (fault_guard.cpp) as the frame's exception handler:
# the system's dispatcher asks it about every exception that reaches this
# frame unhandled, after every frame inside the call has had its own say.
# For a processor fault it unwinds the call's frames and resumes at
# TupoFaultRecovery with the exception code in rax, which is then returned.
# The frame keeps rbp as its frame register, so the unwind finds it whatever
# the call did to the stack pointer.

	.text
	.p2align 4
	.globl TupoCallContainingFaults
	.def TupoCallContainingFaults; .scl 2; .type 32; .endef
	.seh_proc TupoCallContainingFaults
TupoCallContainingFaults:
	pushq %rbp
	.seh_pushreg %rbp
	movq %rsp, %rbp
	.seh_setframe %rbp, 0
	subq $32, %rsp
	.seh_stackalloc 32
	.seh_handler TupoFaultFrameHandler, @except
	.seh_endprologue
	movq %rcx, %rax
	movq %rdx, %rcx
	callq *%rax
	xorl %eax, %eax
	.globl TupoFaultRecovery
TupoFaultRecovery:
	addq $32, %rsp
	popq %rbp
	ret
	.seh_endproc
