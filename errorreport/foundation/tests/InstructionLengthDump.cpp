// Oracle helper: prints the instruction boundaries that a length decoder
// finds in a flat code file, one line per position "offset length" (length
// 0 where the decoder refused), moving on by the length or by one byte;
// with "every", one line for every byte position.
// Usage: elowlevel_length_dump 32|64 FILE [every]
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "ELowLevelInstructionLength.h"

using namespace tolvane::errorreport;

int main(int argc, char** argv) {
    if ((argc != 3 && argc != 4) || (std::strcmp(argv[1], "32") != 0 && std::strcmp(argv[1], "64") != 0)) {
        std::fprintf(stderr, "usage: %s 32|64 FILE [every]\n", argv[0]);
        return 2;
    }
    const bool every = argc == 4 && std::strcmp(argv[3], "every") == 0;
    const bool longMode = std::strcmp(argv[1], "64") == 0;
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<std::uint8_t> code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    while (at < code.size()) {
        const std::span<const std::uint8_t> view(code.data() + at, code.size() - at);
        int length = 0;
        bool ok;
        if (longMode) {
            TInstructionLength64 info;
            ok = InstructionLength64(view, info);
            length = info.Length;
            if (ok) std::printf("%zu %d %d\n", at, length, info.RipOffset);
        } else {
            ok = InstructionLength(view, length);
            if (ok) std::printf("%zu %d 0\n", at, length);
        }
        if (!ok) std::printf("%zu 0 0\n", at);
        at += every ? 1 : std::size_t(length);
    }
    return 0;
}
