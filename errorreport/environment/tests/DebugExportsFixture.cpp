// A library whose two exports, f and g, are laid out byte by byte for the
// export-table source: f has 50 bytes of code, a return followed by three
// NOPs, then 20,100 more bytes of code (never run) of a function without
// export; g has 30 bytes of code and a return, and right after it, with no
// filler between, a function without export of 40 bytes and a return. Each
// function has its function-table entry in the 64-bit build and its
// call-frame description in the 32-bit build. A second copy of this file's
// output without the exports serves as a module with no debug data at all.
#if defined(__i386__)
#define FIXTURE_SYMBOL(name) "_" name
#define FIXTURE_PROC(name) "    .cfi_startproc\n"
#define FIXTURE_END "    .cfi_endproc\n"
#else
#define FIXTURE_SYMBOL(name) name
#define FIXTURE_PROC(name) "    .seh_proc " name "\n    .seh_endprologue\n"
#define FIXTURE_END "    .seh_endproc\n"
#endif

__asm__(".text\n"
        ".globl " FIXTURE_SYMBOL("f") "\n"
        FIXTURE_SYMBOL("f") ":\n"
        FIXTURE_PROC(FIXTURE_SYMBOL("f"))
        "    .fill 50, 1, 0x41\n"
        "    ret\n"
        FIXTURE_END
        "    nop\n"
        "    nop\n"
        "    nop\n"
        "fixture_rest:\n"
        FIXTURE_PROC("fixture_rest")
        "    .fill 20100, 1, 0x41\n"
        FIXTURE_END
        ".globl " FIXTURE_SYMBOL("g") "\n"
        FIXTURE_SYMBOL("g") ":\n"
        FIXTURE_PROC(FIXTURE_SYMBOL("g"))
        "    .fill 30, 1, 0x41\n"
        "    ret\n"
        FIXTURE_END
        "fixture_after_g:\n"
        FIXTURE_PROC("fixture_after_g")
        "    .fill 40, 1, 0x41\n"
        "    ret\n"
        FIXTURE_END);

#ifndef FIXTURE_NO_EXPORT
__asm__(".section .drectve\n"
        "    .ascii \" -export:f -export:g\"\n"
        ".text\n");
#endif
