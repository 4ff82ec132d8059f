// Prints the call-frame rule at each address read from the input (hex, one
// a line) of a 32-bit image's .eh_frame, found through the section's index
// (status 1 where reading the section in order disagrees), in the notation
// of objdump's --dwarf=frames-interp: "ADDRESS CFA eax ecx edx ebx esp ebp esi edi ra",
// "s" for a register left as it was, "u" lost, "c-8" at the CFA - 8, "exp"
// at an address computed, a register's name where it is kept; "none" where
// no rule is given.
// Usage: frame_rules_dump SECTION-FILE SECTION-ADDRESS IMAGE-BASE
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "EFrameRules.h"

using namespace tolvane::errorreport;

namespace {

const char* const kNames[kDwarfRegisters32] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "eip"};

std::string Place(const TRegisterRule32& r) {
    switch (r.Place) {
        case TRegisterPlace::Same: return "s";
        case TRegisterPlace::Undefined: return "u";
        case TRegisterPlace::AtCfa: return "c" + std::string(r.Offset >= 0 ? "+" : "") + std::to_string(r.Offset);
        case TRegisterPlace::AtRegister: return "exp";
        case TRegisterPlace::InRegister: return r.Register < kDwarfRegisters32 ? kNames[r.Register] : "?";
    }
    return "?";
}

bool Same(const TFrameRule32& a, const TFrameRule32& b) {
    if (a.CfaRegister != b.CfaRegister || a.CfaOffset != b.CfaOffset || a.CfaDeref != b.CfaDeref ||
        a.ReturnRegister != b.ReturnRegister)
        return false;
    for (int reg = 0; reg < kDwarfRegisters32; ++reg) {
        const TRegisterRule32 &x = a.Registers[reg], &y = b.Registers[reg];
        if (x.Place != y.Place || x.Register != y.Register || x.Offset != y.Offset) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: frame_rules_dump SECTION-FILE SECTION-ADDRESS IMAGE-BASE\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::uint64_t sectionAddress = std::strtoull(argv[2], nullptr, 16);
    const std::uint64_t base = std::strtoull(argv[3], nullptr, 16);
    const TFrameSection section{{bytes.data(), bytes.size()}, std::uint32_t(sectionAddress - base), base, 0x7FFFFFFF, 4};
    std::vector<TFrameIndexEntry32> index(CountFrameDescriptions32(section));
    index.resize(IndexFrameDescriptions32(section, index));
    std::string line;
    int disagreements = 0;
    while (std::getline(std::cin, line)) {
        const std::uint64_t address = std::strtoull(line.c_str(), nullptr, 16);
        TFrameRule32 rule, inOrder;
        std::printf("%08llx", static_cast<unsigned long long>(address));
        const bool found = FindIndexedFrameRule32(section, index, address, rule);
        if (found != FindFrameRule32(section, address, inOrder) ||
            (found && !Same(rule, inOrder))) {
            std::fprintf(stderr, "%08llx: the index and the reading in order disagree\n",
                         static_cast<unsigned long long>(address));
            ++disagreements;
        }
        if (!found) {
            std::printf(" none\n");
            continue;
        }
        if (rule.CfaDeref) std::printf(" exp");
        else std::printf(" %s%+d", kNames[rule.CfaRegister], int(rule.CfaOffset));
        for (int reg = 0; reg < kDwarfRegisters32; ++reg)
            if (reg != kDwarfEip) std::printf(" %s", Place(rule.Registers[reg]).c_str());
        std::printf(" %s\n", Place(rule.Registers[rule.ReturnRegister]).c_str());
    }
    return disagreements ? 1 : 0;
}
