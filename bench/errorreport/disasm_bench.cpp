// Disassembler throughput against objdump: the .text sections of the 64-bit
// and the 32-bit Midlark.exe are decoded to text, instruction after
// instruction (best of three passes), and in the same run objdump
// disassembles the same bytes in Intel syntax with its output sent to
// /dev/null (best of three runs). Prints instructions per second of both
// and their ratio.
// Usage: disasm_bench MIDLARK64.exe MIDLARK32.exe
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "EDisAsm.h"

using namespace tolvane::errorreport;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool Run(const std::string& command) {
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct TPass {
    long instructions = 0;
    double seconds = 0;
};

TPass DecodeAll(const std::vector<std::uint8_t>& code, bool longMode, std::size_t& checksum) {
    TDisAsm d;
    d.LongMode = longMode;
    TPass pass;
    const auto start = Clock::now();
    std::size_t at = 0;
    while (at < code.size()) {
        int size = 0;
        const std::string text = d.GetInstruction(std::span(code).subspan(at), 0x401000 + at, size);
        checksum += text.size();
        at += std::size_t(std::max(size, 1));
        ++pass.instructions;
    }
    pass.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return pass;
}

bool Bench(const char* name, const std::string& exe, const char* objcopy, const char* machine, bool longMode) {
    const std::string text = "/tmp/disasm_bench_" + std::string(name) + ".bin";
    if (!Run(std::string(objcopy) + " -O binary -j .text '" + exe + "' " + text)) {
        std::fprintf(stderr, "%s: cannot extract .text of %s\n", name, exe.c_str());
        return false;
    }
    const std::vector<std::uint8_t> code = ReadFile(text);
    std::size_t checksum = 0;
    TPass best;
    for (int round = 0; round < 3; ++round) {
        const TPass pass = DecodeAll(code, longMode, checksum);
        if (round == 0 || pass.seconds < best.seconds) best = pass;
    }
    const std::string objdump = std::string("objdump -D -b binary -m ") + machine + " -M intel " + text;
    double objdumpSeconds = 0;
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        if (!Run(objdump + " > /dev/null")) {
            std::fprintf(stderr, "%s: objdump failed\n", name);
            return false;
        }
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        if (round == 0 || s < objdumpSeconds) objdumpSeconds = s;
    }
    // objdump's instructions: the lines that start with an address.
    const std::string counted = "/tmp/disasm_bench_" + std::string(name) + ".count";
    Run(objdump + " | grep -cE '^ +[0-9a-f]+:' > " + counted);
    long objdumpInstructions = 0;
    std::ifstream(counted) >> objdumpInstructions;
    const double ours = best.instructions / best.seconds;
    const double theirs = objdumpInstructions / objdumpSeconds;
    std::printf("%s: .text %zu bytes\n", name, code.size());
    std::printf("  TDisAsm  %7ld instructions in %.3f s: %6.2f M instructions/s\n", best.instructions, best.seconds,
                ours / 1e6);
    std::printf("  objdump  %7ld instructions in %.3f s: %6.2f M instructions/s\n", objdumpInstructions,
                objdumpSeconds, theirs / 1e6);
    std::printf("  ratio TDisAsm/objdump %.2f   (text checksum %zu)\n", ours / theirs, checksum);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MIDLARK64.exe MIDLARK32.exe\n", argv[0]);
        return 2;
    }
    const bool ok64 = Bench("x86-64", argv[1], "x86_64-w64-mingw32-objcopy", "i386:x86-64", true);
    const bool ok32 = Bench("x86-32", argv[2], "i686-w64-mingw32-objcopy", "i386", false);
    return ok64 && ok32 ? 0 : 1;
}
