// Look-ups in a running program through a module's "ELDATA" resource: reads
// the image's data as the native source does, builds the lookup table on the
// first look-up and answers the RVAs of a file (one hexadecimal RVA a line),
// timing each step inside the process. eldata_bench.py runs it beside
// addr2line on the same addresses.
//   eldata_bench IMAGE RVA-FILE
// Prints "read <s>", "build <s>", "first <s>" (the first pass over the
// addresses), "new <us>" (the first pass per address: one look-up with its
// names of an address not asked before, when the file's addresses are
// distinct), "lookup <us>" (one look-up with its names, once built: the mean
// of repeated passes over the same addresses, best of five) and "answered
// <n>" (addresses with a unit).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "EDebugEL.h"
#include "EPEImage.h"
#include "Exception.h"
#include "Streams.h"
#include "UnicodeText.h"
#ifdef _WIN32
#include "EPEImageWin.h"
#endif

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

using TClock = std::chrono::steady_clock;

double Seconds(TClock::time_point from) { return std::chrono::duration<double>(TClock::now() - from).count(); }

bool LoadData(const std::string& file, TELDebugData& data) {
    TELPeImage image;
    image.SetFileName(Utf8ToUtf16(file));
    std::string bytes;
    if (!image.StatusOK() || !FindRCDataResource(image, u"ELDATA", bytes)) return false;
    TMemoryStream stream(std::move(bytes));
    TELDataHandlers handlers;
    handlers.AskPassword = [&](std::uintptr_t, std::uint32_t code) {
        data.EncryptPassword.clear();
        return data.IsValidEncryptPassword = IsValidEncryptedMagic(code, u"");
    };
    handlers.LoadDebugInfo = [&](TStream& s, std::int32_t size) {
        data.Stream.resize(static_cast<std::size_t>(size));
        s.ReadBuffer(data.Stream.data(), size);
    };
    double date = 0;
    bool useMain = false;
    LoadELData(stream, 1, handlers, data.EmberVersion, date, useMain);
    data.HasModuleInfo = true;
    data.ModuleName = u"Midlark";
    return true;
}

// One pass over the offsets, answering each as a report line needs it.
std::size_t Pass(TELDebugScanner& scanner, const std::vector<std::uint32_t>& offsets) {
    std::size_t answered = 0;
    for (const std::uint32_t offset : offsets) {
        const TELFoundLocation found = scanner.Find(offset);
        answered += found.HasUnit && !found.UnitName.empty();
    }
    return answered;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    InstallWin32PeImageHost();
#endif
    if (argc != 3) {
        std::fprintf(stderr, "usage: eldata_bench IMAGE RVA-FILE\n");
        return 2;
    }
    std::vector<std::uint32_t> offsets;
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) offsets.push_back(static_cast<std::uint32_t>(std::stoull(line, nullptr, 16) - 4096));
    if (offsets.empty()) {
        std::fprintf(stderr, "no addresses in %s\n", argv[2]);
        return 2;
    }
    try {
        TClock::time_point start = TClock::now();
        TELDebugData data;
        if (!LoadData(argv[1], data)) {
            std::fprintf(stderr, "no \"ELDATA\" resource in %s\n", argv[1]);
            return 2;
        }
        std::printf("read %.6f\n", Seconds(start));
        start = TClock::now();
        TELDebugScanner scanner(data);
        if (!scanner.ValidFormat()) return 2;
        scanner.Find(0, kFoundNoNames);
        std::printf("build %.6f\n", Seconds(start));
        start = TClock::now();
        const std::size_t answered = Pass(scanner, offsets);
        const double first = Seconds(start);
        std::printf("first %.6f\nnew %.3f\n", first, first * 1e6 / double(offsets.size()));
        double best = 1e9;
        for (int round = 0; round < 5; ++round) {
            start = TClock::now();
            std::size_t passes = 0;
            do {
                Pass(scanner, offsets);
                ++passes;
            } while (Seconds(start) < 0.1);
            best = std::min(best, Seconds(start) * 1e6 / double(passes * offsets.size()));
        }
        std::printf("lookup %.3f\nanswered %zu\n", best, answered);
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s\n", Utf16ToUtf8(e.Message()).c_str());
        return 2;
    }
    return 0;
}
