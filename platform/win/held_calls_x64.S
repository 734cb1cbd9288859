# tupo.dll's ClearPoll and DumpPoll (their C++ names; the MSVC names are
# aliases of them): each holds a reference to the library around its body,
# and gives it back by a jump to FreeLibrary, which then returns straight to
# the host. Should it be the last reference (the host has freed the library,
# and the body ended the sampler thread, which held the other one), the
# library is unloaded inside FreeLibrary, with no code of it left to run.
# See control/poll_control.h.

	.text

# void ClearPoll()
	.globl _Z9ClearPollv
	.def _Z9ClearPollv; .scl 2; .type 32; .endef
	.p2align 4
_Z9ClearPollv:
	.seh_proc _Z9ClearPollv
	pushq %rbx
	.seh_pushreg %rbx
	subq $32, %rsp
	.seh_stackalloc 32
	.seh_endprologue
	call tupo_HoldLibrary
	movq %rax, %rbx
	call _Z13ClearPollBodyv
	movq %rbx, %rcx
	addq $32, %rsp
	popq %rbx
	testq %rcx, %rcx
	jz 1f
	jmp *__imp_FreeLibrary(%rip)
1:
	ret
	.seh_endproc

# int DumpPoll(const wchar_t* path). Only a 1 can follow the end of the
# sampler thread, and FreeLibrary's TRUE is that 1; after a 0 the Sampler
# is still there, its thread holds the library, and the reference is given
# back by a plain call.
	.globl _Z8DumpPollPKw
	.def _Z8DumpPollPKw; .scl 2; .type 32; .endef
	.p2align 4
_Z8DumpPollPKw:
	.seh_proc _Z8DumpPollPKw
	pushq %rbx
	.seh_pushreg %rbx
	pushq %rsi
	.seh_pushreg %rsi
	subq $40, %rsp
	.seh_stackalloc 40
	.seh_endprologue
	movq %rcx, %rsi
	call tupo_HoldLibrary
	movq %rax, %rbx
	movq %rsi, %rcx
	call _Z12DumpPollBodyPKw
	testq %rbx, %rbx
	jz 2f
	testl %eax, %eax
	jz 3f
	movq %rbx, %rcx
	addq $40, %rsp
	popq %rsi
	popq %rbx
	jmp *__imp_FreeLibrary(%rip)
3:
	movq %rbx, %rcx
	call *__imp_FreeLibrary(%rip)
	xorl %eax, %eax
2:
	addq $40, %rsp
	popq %rsi
	popq %rbx
	ret
	.seh_endproc

	.section .drectve
	.ascii " -export:_Z9ClearPollv"
	.ascii " -export:_Z8DumpPollPKw"
