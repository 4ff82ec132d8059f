// eldata-lookup: resolves code addresses of a module through its library
// data, the way the native debug-information source does, for the build's
// checks of the writer and for people reading a report.
//   eldata-lookup [--password P] [--raw] FILE
// FILE is a PE image whose "ELDATA" resource is read; with --raw it holds
// the container bytes themselves (a resource's bytes, or a ".eldbg" side
// file with its "JDBG" header). Each line of standard input is a
// hexadecimal RVA (relative to the image base, no prefix); each gives one
// line "RVA<TAB>unit<TAB>procedure<TAB>line<TAB>source" with "?" for what
// is not found. P is the name password (default empty). When the data
// cannot be loaded the loader's error text goes to standard error and the
// exit code is 2.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "EClassesOptions.h"
#include "EDebugEL.h"
#include "ELowLevelText.h"
#include "EPEImage.h"
#include "ETools.h"
#include "Exception.h"
#include "UnicodeText.h"
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "EPEImageWin.h"
#endif

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

int Fail(std::u16string_view text) {
    std::fprintf(stderr, "%s\n", Utf16ToUtf8(text).c_str());
    return 2;
}

std::string Field(std::u16string_view s) { return s.empty() ? "?" : Utf16ToUtf8(s); }

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    InstallWin32PeImageHost();
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    std::u16string password;
    bool raw = false;
    std::string file;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--password" && i + 1 < argc)
            password = Utf8ToUtf16(argv[++i]);
        else if (arg == "--raw")
            raw = true;
        else if (file.empty())
            file = arg;
        else
            file.clear(), i = argc;
    }
    if (file.empty()) {
        std::fprintf(stderr, "usage: eldata-lookup [--password P] [--raw] FILE\n");
        return 2;
    }

    std::string bytes;
    std::string appendedData;
    std::uint16_t appendedVersion = 0;
    if (raw) {
        std::ifstream in(file, std::ios::binary);
        if (!in) return Fail(u"Cannot open " + Utf8ToUtf16(file));
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    } else {
        TELPeImage image;
        image.SetFileName(Utf8ToUtf16(file));
        if (!image.StatusOK()) return Fail(u"Cannot read the PE image " + Utf8ToUtf16(file));
        if (!FindRCDataResource(image, u"ELDATA", bytes)) {
            // As the native source does: a block appended to the file, else
            // the side file beside it.
            bool appended = false;
            try {
                TFileStream in(file, fmOpenRead);
                TEmberModuleOptions scratch;
                double date = 0;
                appended = LoadAppendedELData(in, &scratch, appendedVersion, date, appendedData);
            } catch (const Exception&) {
                appended = false;
            }
            if (!appended) {
                const std::size_t dot = file.find_last_of('.');
                const std::size_t slash = file.find_last_of("/\\");
                const std::string side =
                    (dot != std::string::npos && (slash == std::string::npos || dot > slash) ? file.substr(0, dot) : file) +
                    ".eldbg";
                std::ifstream in(side, std::ios::binary);
                if (!in) return Fail(u"No \"ELDATA\" resource in " + Utf8ToUtf16(file));
                bytes.assign(std::istreambuf_iterator<char>(in), {});
            }
        }
    }

    TELDebugData data;
    try {
        if (!appendedData.empty()) {
            data.Stream = std::move(appendedData);
            data.EmberVersion = appendedVersion;
            data.HasModuleInfo = true;
            data.ModuleName = ExtractFileBaseName(Utf8ToUtf16(file));
        } else if (bytes.compare(0, 4, "JDBG") == 0) {
            data.Stream = std::move(bytes);
        } else {
            std::uint32_t magic = 0;
            if (bytes.size() >= 4) std::memcpy(&magic, bytes.data(), 4);
            if (!IsKnownDataMagic(magic)) return Fail(kInvalidDebugInformationText);
            TMemoryStream stream(std::move(bytes));
            TELDataHandlers handlers;
            // Old settings sit in front of the debug data: read past them.
            handlers.SetOptions = [](TStream& s, std::uint16_t version, bool) {
                if (version >= 500) return;
                TEmberModuleOptions scratch;
                scratch.LoadFromStream(s, version, nullptr);
            };
            handlers.AskPassword = [&](std::uintptr_t, std::uint32_t code) {
                data.EncryptPassword = password;
                return data.IsValidEncryptPassword = IsValidEncryptedMagic(code, password);
            };
            handlers.LoadDebugInfo = [&](TStream& s, std::int32_t size) {
                data.Stream.resize(static_cast<std::size_t>(size));
                s.ReadBuffer(data.Stream.data(), size);
            };
            double date = 0;
            bool useMain = false;
            LoadELData(stream, 1, handlers, data.EmberVersion, date, useMain);
            data.HasModuleInfo = true;
            data.ModuleName = ExtractFileBaseName(Utf8ToUtf16(file));
        }
    } catch (const Exception& e) {
        return Fail(e.Message());
    } catch (const std::exception& e) {
        return Fail(Utf8ToUtf16(e.what()));
    }
    TELDebugScanner scanner(data);
    if (!scanner.ValidFormat()) return Fail(kInvalidDebugInformationText);
    // The lookup table is built here, so damaged data is one error rather
    // than a "?" on every line.
    try {
        scanner.Find(0);
    } catch (const Exception& e) {
        return Fail(e.Message());
    }

    // Whole blocks in and out (a write per line is a system call, and under
    // Wine a round trip); the answers go out whenever no more input waits,
    // so a caller feeding one address at a time still gets each answer.
    std::ios::sync_with_stdio(false);
    static char outBuffer[1 << 16];
    std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);
    for (std::string line;;) {
        if (std::cin.rdbuf()->in_avail() <= 0) std::fflush(stdout);
        if (!std::getline(std::cin, line)) break;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        std::size_t start = line.find_first_not_of(" \t");
        const std::string rva = start == std::string::npos ? std::string() : line.substr(start);
        if (rva.empty()) continue;
        std::string unit = "?", proc = "?", number = "?", source = "?";
        std::size_t used = 0;
        unsigned long long value = 0;
        bool parsed = rva.size() <= 16;
        try {
            value = std::stoull(rva, &used, 16);
        } catch (const std::exception&) {
            parsed = false;
        }
        // Offsets of the format are 32-bit: an RVA beyond them is nowhere.
        if (parsed && used == rva.size() && value >= 4096 && value - 4096 <= 0xFFFFFFFFull) {
            const std::uint32_t offset = static_cast<std::uint32_t>(value - 4096);
            const TELFoundLocation found = scanner.Find(offset);
            if (found.HasUnit) {
                unit = Field(found.UnitName);
                source = Field(found.SourceName);
            }
            if (found.HasProc) proc = Field(found.ProcName);
            if (found.HasLine) number = std::to_string(found.LineNo);
        }
        std::printf("%s\t%s\t%s\t%s\t%s\n", rva.c_str(), unit.c_str(), proc.c_str(), number.c_str(), source.c_str());
    }
    std::fflush(stdout);
    return 0;
}
