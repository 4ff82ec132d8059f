// A library whose one export, f, is laid out byte by byte for the
// export-table source: 50 bytes of code, a return followed by three NOPs,
// then 20,100 more bytes of code (never run). A second copy of this file's
// output without the export serves as a module with no debug data at all.
#if defined(__i386__)
#define FIXTURE_SYMBOL "_f"
#else
#define FIXTURE_SYMBOL "f"
#endif

__asm__(".text\n"
        ".globl " FIXTURE_SYMBOL "\n"
        FIXTURE_SYMBOL ":\n"
        "    .fill 50, 1, 0x41\n"
        "    ret\n"
        "    nop\n"
        "    nop\n"
        "    nop\n"
        "    .fill 20100, 1, 0x41\n");

#ifndef FIXTURE_NO_EXPORT
__asm__(".section .drectve\n"
        "    .ascii \" -export:f\"\n"
        ".text\n");
#endif
