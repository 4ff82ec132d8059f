// Disassembler throughput against objdump: the .text sections of the 64-bit
// and the 32-bit Midlark.exe are decoded to text, instruction after
// instruction, each line written to /dev/null, and objdump disassembles the
// same bytes in Intel syntax without addresses and raw bytes (the same work:
// the instruction's text only), its output sent to /dev/null; the two take
// turns (bench/common/BenchTurns.h), best pass of each. Prints instructions
// per second of both and their ratio, then compares our text with objdump's
// through the rules of the disassembler's oracle (disasm_text_compare.py). The files live in
// a private temporary folder removed at the end.
// Usage: disasm_bench MIDLARK64.exe MIDLARK32.exe
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BenchTempFolder.h"
#include "BenchTurns.h"
#include "EDisAsm.h"

using namespace tolvane::errorreport;
using namespace tolvane::bench;

namespace {

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool Run(const std::string& command) {
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A path for the shell (the folder's names hold no quote).
std::string Quoted(const std::string& path) { return "'" + path + "'"; }

volatile std::size_t gSink;

struct TListing {
    long Instructions = 0;
    std::string Text;  // "offset size text" lines, as the disassembler's oracle reads them
};

// Decodes the section to text from its start to its end, the section's
// first byte at address 0 as objdump's flat listing places it (so that
// RIP-relative and branch targets compare). Each instruction's line goes to
// Out (/dev/null while timed, as objdump's listing does); with Keep, the
// lines are kept for the comparison.
TListing DecodeAll(const std::vector<std::uint8_t>& code, bool longMode, std::FILE* out, bool keep) {
    TDisAsm d;
    d.LongMode = longMode;
    TListing listing;
    std::size_t at = 0;
    while (at < code.size()) {
        int size = 0;
        const std::string text = d.GetInstruction(std::span(code).subspan(at), at, size);
        gSink = gSink + text.size();
        if (out) {
            std::fputs(text.c_str(), out);
            std::fputc('\n', out);
        }
        if (keep) listing.Text += std::to_string(at) + " " + std::to_string(size) + " " + text + "\n";
        at += std::size_t(std::max(size, 1));
        ++listing.Instructions;
    }
    return listing;
}

bool Bench(const TTempFolder& folder, const char* name, const std::string& exe, const char* objcopy,
           const char* machine, bool longMode) {
    const std::string text = folder.File(std::string(name) + ".bin");
    if (!Run(std::string(objcopy) + " -O binary -j .text " + Quoted(exe) + " " + Quoted(text))) {
        std::fprintf(stderr, "%s: cannot extract .text of %s\n", name, exe.c_str());
        return false;
    }
    const std::vector<std::uint8_t> code = ReadFile(text);
    const std::string objdump = std::string("objdump -D -b binary -m ") + machine + " -M intel " + Quoted(text);
    // The timed listing: the instructions' text alone, as ours.
    const std::string textOnly = std::string("objdump -D --no-show-raw-insn --no-addresses -b binary -m ") + machine +
                                 " -M intel " + Quoted(text);
    std::FILE* const null = std::fopen("/dev/null", "w");
    if (!null) {
        std::fprintf(stderr, "%s: cannot open /dev/null\n", name);
        return false;
    }
    bool objdumpRan = true;
    long timedInstructions = 0;
    const auto [ourSeconds, objdumpSeconds] = BestInTurns(
        Once([&] {
            timedInstructions = DecodeAll(code, longMode, null, false).Instructions;
            std::fflush(null);
        }),
        Once([&] { objdumpRan = Run(textOnly + " > /dev/null") && objdumpRan; }), 3);
    std::fclose(null);
    if (!objdumpRan) {
        std::fprintf(stderr, "%s: objdump failed\n", name);
        return false;
    }
    const TListing listing = DecodeAll(code, longMode, nullptr, true);
    // objdump's instructions: the lines of its full listing that start with
    // an address.
    const std::string counted = folder.File(std::string(name) + ".count");
    Run(objdump + " | grep -cE '^ +[0-9a-f]+:' > " + Quoted(counted));
    long objdumpInstructions = 0;
    std::ifstream(counted) >> objdumpInstructions;
    if (code.empty() || timedInstructions != listing.Instructions || objdumpInstructions <= 0) {
        std::fprintf(stderr, "%s: the timed work did not happen (%ld instructions timed of ours, %ld of objdump's)\n",
                     name, timedInstructions, objdumpInstructions);
        return false;
    }
    const double ours = double(listing.Instructions) / ourSeconds;
    const double theirs = double(objdumpInstructions) / objdumpSeconds;
    std::printf("%s: .text %zu bytes\n", name, code.size());
    std::printf("  TDisAsm  %7ld instructions in %.3f s: %6.2f M instructions/s\n", listing.Instructions, ourSeconds,
                ours / 1e6);
    std::printf("  objdump  %7ld instructions in %.3f s: %6.2f M instructions/s\n", objdumpInstructions,
                objdumpSeconds, theirs / 1e6);
    std::printf("  ratio TDisAsm/objdump %.2f (goal: at least 1, %s)\n", ours / theirs,
                ours >= theirs ? "ok" : "BELOW GOAL");
    std::fflush(stdout);
    // The text, compared with objdump's by the oracle's rules (the
    // system's python3, which has capstone).
    const std::string lines = folder.File(std::string(name) + ".ours");
    std::ofstream(lines, std::ios::binary) << listing.Text;
    return Run(std::string("/usr/bin/python3 ") + Quoted(TOLVANE_DISASM_TEXT_COMPARE) + " " +
               (longMode ? "64 " : "32 ") + Quoted(text) + " " + Quoted(lines));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MIDLARK64.exe MIDLARK32.exe\n", argv[0]);
        return 2;
    }
    const TTempFolder folder("tolvane-disasm-bench");
    const bool ok64 = Bench(folder, "x86-64", argv[1], "x86_64-w64-mingw32-objcopy", "i386:x86-64", true);
    const bool ok32 = Bench(folder, "x86-32", argv[2], "i686-w64-mingw32-objcopy", "i386", false);
    return ok64 && ok32 ? 0 : 1;
}
