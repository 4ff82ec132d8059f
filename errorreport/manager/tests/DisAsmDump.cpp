// Oracle and benchmark helper: disassembles a flat code file and prints one
// line per instruction, "offset size text", moving on by the size; with
// "every", one line for every byte position. The file's first byte lies at
// address BASE (hexadecimal, default 0).
// Usage: disasm_dump 32|64 FILE [every] [BASE]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "EDisAsm.h"

using namespace tolvane::errorreport;

int main(int argc, char** argv) {
    if (argc < 3 || (std::strcmp(argv[1], "32") != 0 && std::strcmp(argv[1], "64") != 0)) {
        std::fprintf(stderr, "usage: %s 32|64 FILE [every] [BASE]\n", argv[0]);
        return 2;
    }
    TDisAsm d;
    d.LongMode = std::strcmp(argv[1], "64") == 0;
    bool every = false;
    TCodeAddress base = 0;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "every") == 0) every = true;
        else base = std::strtoull(argv[i], nullptr, 16);
    }
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<std::uint8_t> code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    while (at < code.size()) {
        int size = 0;
        const std::string text = d.GetInstruction(std::span(code).subspan(at), base + at, size);
        std::printf("%zu %d %s\n", at, size, text.c_str());
        at += every ? 1 : std::size_t(size > 0 ? size : 1);
    }
    return 0;
}
