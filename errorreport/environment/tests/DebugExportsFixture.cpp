// A library whose one export, f, is laid out byte by byte for the
// export-table source: 50 bytes of code, a return followed by three NOPs,
// then 20,100 more bytes of code (never run). In the 64-bit build the
// function table gives f the extent up to its return and the code after the
// NOPs a function of its own. A second copy of this file's output without
// the export serves as a module with no debug data at all.
#if defined(__i386__)
#define FIXTURE_SYMBOL "_f"
#define FIXTURE_PROC(name) ""
#define FIXTURE_END ""
#else
#define FIXTURE_SYMBOL "f"
#define FIXTURE_PROC(name) "    .seh_proc " name "\n    .seh_endprologue\n"
#define FIXTURE_END "    .seh_endproc\n"
#endif

__asm__(".text\n"
        ".globl " FIXTURE_SYMBOL "\n"
        FIXTURE_SYMBOL ":\n"
        FIXTURE_PROC(FIXTURE_SYMBOL)
        "    .fill 50, 1, 0x41\n"
        "    ret\n"
        FIXTURE_END
        "    nop\n"
        "    nop\n"
        "    nop\n"
        "fixture_rest:\n"
        FIXTURE_PROC("fixture_rest")
        "    .fill 20100, 1, 0x41\n"
        FIXTURE_END);

#ifndef FIXTURE_NO_EXPORT
__asm__(".section .drectve\n"
        "    .ascii \" -export:f\"\n"
        ".text\n");
#endif
