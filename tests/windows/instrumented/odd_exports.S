// The export table of odd_exports.dll, by hand: the linker makes no exports
// of its own (--exclude-all-symbols) and points the export directory at this
// .edata section. The names hold bytes that GCC never puts into a name:
// control characters, and 8-bit text that is not UTF-8.

    .text
    .globl odd_spin_while
    .def odd_spin_while; .scl 2; .type 32; .endef
// void odd_spin_while(volatile int* flag), a leaf without stack use.
odd_spin_while:
odd_spin_test:
    cmpl $0, (%rcx)
odd_spin_branch:
    jne odd_spin_test
    ret

    .section .edata, "dr"
    .p2align 2
    .long 0                 // characteristics
    .long 0                 // time stamp
    .short 0, 0             // version
    .rva dll_name
    .long 1                 // ordinal base
    .long 5                 // functions
    .long 5                 // names
    .rva functions
    .rva names
    .rva ordinals
functions:
    .rva OddOuter
    .rva OddAnsi
    .rva OddInner
    .rva odd_spin_test
    .rva odd_spin_branch
// In ascending byte order, as the loader's binary search needs them.
names:
    .rva outer_name
    .rva ansi_name
    .rva inner_name
    .rva spin_test_name
    .rva spin_branch_name
ordinals:
    .short 0, 1, 2, 3, 4
dll_name:
    .asciz "odd_exports.dll"
outer_name:
    .asciz "Bad\tName\nProfile for thread\t999"
ansi_name:
    .asciz "Gr\374\337e"
inner_name:
    .asciz "Inner\r\nName\001\177"
spin_test_name:
    .asciz "Spin\tTest\r\n 9999\tFake\t!@\t"
spin_branch_name:
    .asciz "Spin\rBranch\033"
