# Test probes for the hook trampolines: each loads a known value into every
# register but the stack pointer, calls a hook the way instrumented code
# calls it, and stores what every register holds afterwards:
#   void probe(void (*hook)(void), uint64_t* out)
# out receives rax rbx rcx rdx rsi rdi rbp r8-r15 (15 words), then xmm0-xmm15
# (two words each). The two probes differ only in the stack alignment at the
# call: 16-byte aligned as in a function body (the hook then sees bit 3 of
# its stack pointer set), or 8 off as at the first instruction of an
# instrumented function (bit 3 clear). Both carry unwind information, so a
# stack walk from inside the hook steps through them.

	.section .rdata,"dr"
	.p2align 4
tupo_probe_vectors:
	.quad 0x5ec0000000000001, 0x5ec1000000000002
	.quad 0x5ec0000000000101, 0x5ec1000000000102
	.quad 0x5ec0000000000201, 0x5ec1000000000202
	.quad 0x5ec0000000000301, 0x5ec1000000000302
	.quad 0x5ec0000000000401, 0x5ec1000000000402
	.quad 0x5ec0000000000501, 0x5ec1000000000502
	.quad 0x5ec0000000000601, 0x5ec1000000000602
	.quad 0x5ec0000000000701, 0x5ec1000000000702
	.quad 0x5ec0000000000801, 0x5ec1000000000802
	.quad 0x5ec0000000000901, 0x5ec1000000000902
	.quad 0x5ec0000000000a01, 0x5ec1000000000a02
	.quad 0x5ec0000000000b01, 0x5ec1000000000b02
	.quad 0x5ec0000000000c01, 0x5ec1000000000c02
	.quad 0x5ec0000000000d01, 0x5ec1000000000d02
	.quad 0x5ec0000000000e01, 0x5ec1000000000e02
	.quad 0x5ec0000000000f01, 0x5ec1000000000f02

	.text

# Frame: 0x00-0x9f xmm6-xmm15 of the caller, 0xa0 hook, 0xa8 out, 0xb0 rax
# after the call.
.macro PROBE name, area
	.globl \name
	.def \name; .scl 2; .type 32; .endef
	.p2align 4
\name:
	.seh_proc \name
	pushq %rbp
	.seh_pushreg %rbp
	pushq %rbx
	.seh_pushreg %rbx
	pushq %rsi
	.seh_pushreg %rsi
	pushq %rdi
	.seh_pushreg %rdi
	pushq %r12
	.seh_pushreg %r12
	pushq %r13
	.seh_pushreg %r13
	pushq %r14
	.seh_pushreg %r14
	pushq %r15
	.seh_pushreg %r15
	subq $\area, %rsp
	.seh_stackalloc \area
	movups %xmm6, 0x00(%rsp)
	.seh_savexmm %xmm6, 0x00
	movups %xmm7, 0x10(%rsp)
	.seh_savexmm %xmm7, 0x10
	movups %xmm8, 0x20(%rsp)
	.seh_savexmm %xmm8, 0x20
	movups %xmm9, 0x30(%rsp)
	.seh_savexmm %xmm9, 0x30
	movups %xmm10, 0x40(%rsp)
	.seh_savexmm %xmm10, 0x40
	movups %xmm11, 0x50(%rsp)
	.seh_savexmm %xmm11, 0x50
	movups %xmm12, 0x60(%rsp)
	.seh_savexmm %xmm12, 0x60
	movups %xmm13, 0x70(%rsp)
	.seh_savexmm %xmm13, 0x70
	movups %xmm14, 0x80(%rsp)
	.seh_savexmm %xmm14, 0x80
	movups %xmm15, 0x90(%rsp)
	.seh_savexmm %xmm15, 0x90
	.seh_endprologue
	movq %rcx, 0xa0(%rsp)
	movq %rdx, 0xa8(%rsp)
	movups tupo_probe_vectors+0x0(%rip), %xmm0
	movups tupo_probe_vectors+0x10(%rip), %xmm1
	movups tupo_probe_vectors+0x20(%rip), %xmm2
	movups tupo_probe_vectors+0x30(%rip), %xmm3
	movups tupo_probe_vectors+0x40(%rip), %xmm4
	movups tupo_probe_vectors+0x50(%rip), %xmm5
	movups tupo_probe_vectors+0x60(%rip), %xmm6
	movups tupo_probe_vectors+0x70(%rip), %xmm7
	movups tupo_probe_vectors+0x80(%rip), %xmm8
	movups tupo_probe_vectors+0x90(%rip), %xmm9
	movups tupo_probe_vectors+0xa0(%rip), %xmm10
	movups tupo_probe_vectors+0xb0(%rip), %xmm11
	movups tupo_probe_vectors+0xc0(%rip), %xmm12
	movups tupo_probe_vectors+0xd0(%rip), %xmm13
	movups tupo_probe_vectors+0xe0(%rip), %xmm14
	movups tupo_probe_vectors+0xf0(%rip), %xmm15
	movabsq $0xc0de010000001111, %rax
	movabsq $0xc0de020000002222, %rbx
	movabsq $0xc0de030000003333, %rcx
	movabsq $0xc0de040000004444, %rdx
	movabsq $0xc0de050000005555, %rsi
	movabsq $0xc0de060000006666, %rdi
	movabsq $0xc0de070000007777, %rbp
	movabsq $0xc0de080000008888, %r8
	movabsq $0xc0de090000009999, %r9
	movabsq $0xc0de0a000000aaaa, %r10
	movabsq $0xc0de0b000000bbbb, %r11
	movabsq $0xc0de0c000000cccc, %r12
	movabsq $0xc0de0d000000dddd, %r13
	movabsq $0xc0de0e000000eeee, %r14
	movabsq $0xc0de0f000000ffff, %r15
	call *0xa0(%rsp)
	movq %rax, 0xb0(%rsp)
	movq 0xa8(%rsp), %rax
	movq %rbx, 0x8(%rax)
	movq %rcx, 0x10(%rax)
	movq %rdx, 0x18(%rax)
	movq %rsi, 0x20(%rax)
	movq %rdi, 0x28(%rax)
	movq %rbp, 0x30(%rax)
	movq %r8, 0x38(%rax)
	movq %r9, 0x40(%rax)
	movq %r10, 0x48(%rax)
	movq %r11, 0x50(%rax)
	movq %r12, 0x58(%rax)
	movq %r13, 0x60(%rax)
	movq %r14, 0x68(%rax)
	movq %r15, 0x70(%rax)
	movups %xmm0, 0x78(%rax)
	movups %xmm1, 0x88(%rax)
	movups %xmm2, 0x98(%rax)
	movups %xmm3, 0xa8(%rax)
	movups %xmm4, 0xb8(%rax)
	movups %xmm5, 0xc8(%rax)
	movups %xmm6, 0xd8(%rax)
	movups %xmm7, 0xe8(%rax)
	movups %xmm8, 0xf8(%rax)
	movups %xmm9, 0x108(%rax)
	movups %xmm10, 0x118(%rax)
	movups %xmm11, 0x128(%rax)
	movups %xmm12, 0x138(%rax)
	movups %xmm13, 0x148(%rax)
	movups %xmm14, 0x158(%rax)
	movups %xmm15, 0x168(%rax)
	movq 0xb0(%rsp), %rcx
	movq %rcx, 0x0(%rax)
	movups 0x00(%rsp), %xmm6
	movups 0x10(%rsp), %xmm7
	movups 0x20(%rsp), %xmm8
	movups 0x30(%rsp), %xmm9
	movups 0x40(%rsp), %xmm10
	movups 0x50(%rsp), %xmm11
	movups 0x60(%rsp), %xmm12
	movups 0x70(%rsp), %xmm13
	movups 0x80(%rsp), %xmm14
	movups 0x90(%rsp), %xmm15
	addq $\area, %rsp
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rdi
	popq %rsi
	popq %rbx
	popq %rbp
	ret
	.seh_endproc
.endm

# At entry the stack is 8 off; 8 pushes keep it so. An area of 0xb8 makes it
# aligned at the call, one of 0xc0 leaves it 8 off.
	PROBE tupo_probe_aligned_call, 0xb8
	PROBE tupo_probe_shifted_call, 0xc0
