// Plans trampolines for the code hooks' oracle check (ehook_plan_oracle.py):
// reads lines "<32|64> <entry> <trampoline> <handler> <code>" (addresses and
// code in hexadecimal) and answers each with "PLAN <saved size> <trampoline
// bytes>" or "REFUSED".
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "EHookPlan.h"

using namespace tolvane::errorreport;

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        int bits = 0;
        std::uint64_t entry = 0, trampoline = 0, handler = 0;
        std::string hex;
        in >> bits >> std::hex >> entry >> trampoline >> handler >> hex;
        std::vector<std::uint8_t> code;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) code.push_back(std::uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
        TTrampolinePlan plan;
        if (!PlanTrampoline(code, entry, trampoline, handler, bits == 64, plan)) {
            std::cout << "REFUSED\n";
            continue;
        }
        std::cout << "PLAN " << plan.SavedSize << ' ';
        for (int i = 0; i < plan.Size; ++i) {
            char b[3];
            std::snprintf(b, sizeof b, "%02x", plan.Bytes[std::size_t(i)]);
            std::cout << b;
        }
        std::cout << '\n';
    }
    return 0;
}
