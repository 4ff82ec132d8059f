// Writes a "Settings.tvc" for a demo test host: the plug-in's default block
// with the converter's address and port, a block assignment that mixes S-16
// and RGC channels, and a window position of its own.
//
//   demo-settings OUT.tvc --port N [--left X --top Y] [--label CH=TEXT ...]
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "gainVars.h"

using namespace tolvane::plugin;

namespace {

// Block k (1..8) takes assignment a (0..7): S-16 inputs 1-8, 9-16, 17-24 or
// 25-32 for 0..3, RGC inputs 1-8 .. 25-32 for 4..7.
constexpr int kDemoAssignment[kBlocks] = {0, 1, 4, 5, 2, 3, 6, 7};

void FillBlock(TGainSettings& s, int block, int assignment) {
    s.BlockAssign[block - 1].Set(assignment);
    for (int i = 0; i < 8; ++i) {
        const int ch = 8 * (block - 1) + i;  // index of channel 8k-7+i
        s.UnitTypes[ch].Set(assignment < 4 ? 2 : 3);
        s.VirtualChannels[ch] = static_cast<uint8_t>(8 * (assignment % 4) + 1 + i);
    }
}

bool ParseInt(std::string_view text, int& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

int Usage() {
    std::fprintf(stderr, "usage: demo-settings OUT.tvc --port N [--left X --top Y] [--label CH=TEXT ...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    TPluginState st;
    LoadDefaults(st, 0);
    TGainSettings& s = st.Settings;
    for (int k = 1; k <= kBlocks; ++k) FillBlock(s, k, kDemoAssignment[k - 1]);
    s.WindowVisible = 1;

    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) return Usage();
        const std::string_view value = argv[++i];
        int n = 0;
        if (arg == "--port" && ParseInt(value, n) && n >= 1 && n <= 65535) {
            s.Port.Set(n);
        } else if (arg == "--left" && ParseInt(value, n)) {
            s.WindowRect.Left.Set(n);
        } else if (arg == "--top" && ParseInt(value, n)) {
            s.WindowRect.Top.Set(n);
        } else if (arg == "--label") {
            const auto eq = value.find('=');
            if (eq == std::string_view::npos || !ParseInt(value.substr(0, eq), n) || !IsChannel(n)) return Usage();
            s.Labels[n - 1].Set(std::string(value.substr(eq + 1)));
        } else {
            return Usage();
        }
    }

    std::vector<uint8_t> block(kBlockSize);
    if (SaveBlock(st, 0, block.data()) != kBlockSize) return 1;
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    if (!out) {
        std::fprintf(stderr, "demo-settings: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
