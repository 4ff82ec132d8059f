// Answers of the JCL scanner and of the debug-information registry, one
// line per module offset, for the independent checks in
// check_debug_sources.py (UTF-8, fields separated by "|"):
//   debug-info-probe scan BLOCK MODULEFILE OFFSET...   the scanner over a block file
//   debug-info-probe load DLL OFFSET...                (Windows) the registry over a loaded DLL
//   debug-info-probe export DLL NAME DELTA...          (Windows) addresses after an export
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "EDebugJCL.h"
#include "UnicodeText.h"
#ifdef _WIN32
#include <windows.h>

#include "EDebugInfoWin.h"
#endif

using namespace tolvane::errorreport;
using tolvane::Utf16ToUtf8;

namespace {

// Writes eleven fields, also when nothing was found, so that each key gets its line. Only the
// Windows commands call it, hence maybe_unused for other builds. The converted strings live until
// printf returns, which keeps their c_str pointers valid.
[[maybe_unused]] void PrintLocation(const char* key, bool found, const TELLocationInfo& info) {
    std::printf("%s|%d|%s|%s|%s|%d|%d|%d|%d|%s|%d\n", key, found ? 1 : 0, Utf16ToUtf8(info.UnitName).c_str(),
                Utf16ToUtf8(info.ClassName).c_str(), Utf16ToUtf8(info.ProcedureName).c_str(), info.OffsetFromProcName,
                info.LineNumber, info.OffsetFromLineNumber, info.ProcOffsetLine, Utf16ToUtf8(info.SourceName).c_str(),
                int(info.DebugDetail));
}

int Scan(int argc, char** argv) {
    // Binary mode keeps Windows from translating line ends inside the block. A file that cannot be
    // opened gives an empty block.
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<std::uint8_t> block{std::istreambuf_iterator<char>(in), {}};
    TELJediDebugScanner scanner(block, true);
    std::printf("valid|%d|%d\n", scanner.ValidFormat() ? 1 : 0,
                scanner.IsModuleNameValid(tolvane::Utf8ToUtf16(argv[3])) ? 1 : 0);
    // Runs whatever the validity line above said; with no offsets given, that line is the whole
    // output.
    for (int i = 4; i < argc; ++i) {
        const std::uint32_t offset = std::uint32_t(std::strtoul(argv[i], nullptr, 16));
        std::int32_t procOffset = 0, lineOffset = 0;
        // Both lookups come before the printf because they fill procOffset and lineOffset, and the
        // evaluation order of call arguments is unspecified.
        const std::u16string proc = scanner.ProcNameFromAddr(offset, procOffset);
        const std::int32_t line = scanner.LineNumberFromAddr(offset, lineOffset);
        std::printf("%s|%s|%08X|%s|%s|%d|%d|%d\n", argv[i], Utf16ToUtf8(scanner.ModuleNameFromAddr(offset)).c_str(),
                    unsigned(scanner.ModuleStartFromAddr(offset)),
                    Utf16ToUtf8(scanner.SourceNameFromAddr(offset)).c_str(), Utf16ToUtf8(proc).c_str(), procOffset,
                    line, lineOffset);
    }
    return 0;
}

#ifdef _WIN32
// Sets up the binding and both debug sources before the DLL is loaded. The module is never freed,
// so its addresses stay valid for the lookups; on failure the result is null and the callers
// return 2.
HMODULE Load(const char* name) {
    InstallDebugInfoBinding();
    EDebugExportsStart();
    EDebugJCLStart();
    const std::u16string wide = tolvane::Utf8ToUtf16(name);
    const HMODULE module = LoadLibraryW(reinterpret_cast<const wchar_t*>(wide.c_str()));
    if (!module) std::printf("cannot load %s: %lu\n", name, GetLastError());
    return module;
}

int LoadAndLookUp(int argc, char** argv) {
    const HMODULE module = Load(argv[2]);
    if (!module) return 2;
    for (int i = 3; i < argc; ++i) {
        const std::uintptr_t offset = std::strtoul(argv[i], nullptr, 16);
        TELLocationInfo info;
        // Offsets are hexadecimal and count from 4096 bytes past the module base: with a base of
        // 0x10000000, "10" looks up 0x10001010. Scan passes its offsets on unchanged.
        const bool found = FindLocationInfo(reinterpret_cast<std::uintptr_t>(module) + 4096 + offset, info);
        PrintLocation(argv[i], found, info);
    }
    return 0;
}

int Export(int argc, char** argv) {
    const HMODULE module = Load(argv[2]);
    if (!module) return 2;
    const FARPROC start = GetProcAddress(module, argv[3]);
    if (!start) {
        std::printf("no export %s\n", argv[3]);
        return 2;
    }
    for (int i = 4; i < argc; ++i) {
        // Unlike the offsets of the other commands, a delta is decimal: "16" means 0x10 bytes past
        // the export's address.
        const std::uintptr_t delta = std::strtoul(argv[i], nullptr, 10);
        TELLocationInfo info;
        const bool found = FindLocationInfo(reinterpret_cast<std::uintptr_t>(start) + delta, info);
        PrintLocation(argv[i], found, info);
    }
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    // The argument count is tested first, so argv[1] and the fixed arguments of each command exist
    // when read. Outside Windows, load and export end in the usage text and exit code 2.
    if (argc >= 4 && std::string(argv[1]) == "scan") return Scan(argc, argv);
#ifdef _WIN32
    if (argc >= 3 && std::string(argv[1]) == "load") return LoadAndLookUp(argc, argv);
    if (argc >= 4 && std::string(argv[1]) == "export") return Export(argc, argv);
#endif
    std::fputs("usage: debug-info-probe scan BLOCK MODULEFILE OFFSET... | load DLL OFFSET... | export DLL NAME DELTA...\n",
               stderr);
    return 2;
}
