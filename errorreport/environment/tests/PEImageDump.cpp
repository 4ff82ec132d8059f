// Prints what the PE image reader reads from images, one line a fact, for
// the checks against objdump and pefile (check_pe_images.py).
//   pe-image-dump [--mode file|datafile|imageres|loaded] FILE... | @LISTFILE
// Natively only "file" exists (the file read whole); on Windows "file" maps
// through ImageHlp, "datafile" and "imageres" attach to the module loaded
// as a data file or as an image resource, "loaded" to LoadLibrary's module.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "EPEImage.h"
#include "UnicodeText.h"
#ifdef _WIN32
#include <windows.h>

#include "EPEImageWin.h"
#endif

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// Collects the file names first, then handles them one by one with a new image object each, so no
// state passes from one file to the next. In "file" mode the image reads the file by name; in the
// other modes the system loads it and the image is attached to the module's address. Both ways
// lead to Dump, which prints tab-separated lines from "file" to "end".
std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

void Dump(TELPeImage& image, const std::string& label) {
    std::printf("file\t%s\n", label.c_str());
    std::printf("status\t%d\n", image.Status());
    // An image that failed to read still gets its closing "end" line, so the records stay
    // separate. None of the accessors below is asked in that case.
    if (!image.StatusOK()) {
        std::printf("end\n");
        return;
    }
    std::printf("target\t%d\n", image.Target());
    const TImageFileHeader coff = image.COFFHeader();
    std::printf("coff\t%04x\t%u\t%08x\t%04x\n", coff.Machine, coff.NumberOfSections, coff.TimeDateStamp,
                coff.Characteristics);
    // The two header types differ in layout, but both branches print the same eleven fields in the
    // same order. ImageBase is widened so that one format fits both sizes.
    if (image.Target() == taWin32) {
        const TImageOptionalHeader32 o = image.OptionalHeader32();
        std::printf("opt\t%04x\t%llx\t%08x\t%08x\t%08x\t%08x\t%08x\t%08x\t%04x\t%04x\t%08x\n", o.Magic,
                    static_cast<unsigned long long>(o.ImageBase), o.SizeOfImage, o.SizeOfHeaders,
                    o.AddressOfEntryPoint, o.BaseOfCode, o.SizeOfCode, o.CheckSum, o.Subsystem,
                    o.DllCharacteristics, o.NumberOfRvaAndSizes);
    } else {
        const TImageOptionalHeader64 o = image.OptionalHeader64();
        std::printf("opt\t%04x\t%llx\t%08x\t%08x\t%08x\t%08x\t%08x\t%08x\t%04x\t%04x\t%08x\n", o.Magic,
                    static_cast<unsigned long long>(o.ImageBase), o.SizeOfImage, o.SizeOfHeaders,
                    o.AddressOfEntryPoint, o.BaseOfCode, o.SizeOfCode, o.CheckSum, o.Subsystem,
                    o.DllCharacteristics, o.NumberOfRvaAndSizes);
    }
    // Asks for all 16 entries whatever count the header states, so each readable image has the
    // same number of "dir" lines.
    for (std::uint32_t i = 0; i < 16; ++i) {
        const TImageDataDirectory d = image.DirectoryEntry(i);
        std::printf("dir\t%u\t%08x\t%08x\n", i, d.VirtualAddress, d.Size);
    }
    for (const auto& [name, h] : image.ImageSections())
        std::printf("section\t%s\t%08x\t%08x\t%08x\t%08x\t%08x\n", U8(name).c_str(), h->VirtualAddress,
                    h->VirtualSize, h->SizeOfRawData, h->PointerToRawData, h->Characteristics);
    TELPeExportFuncList& exports = image.ExportList();
    if (exports.ExportDir())
        std::printf("exports\t%s\t%u\t%u\n", U8(exports.Name()).c_str(), exports.Base(), exports.FunctionCount());
    for (std::int32_t i = 0; i < exports.Count(); ++i) {
        const TELPeExportFuncItem& e = exports.Items(i);
        std::printf("export\t%u\t%u\t%s\t%s\n", e.Hint(), e.Ordinal(), U8(e.Name()).c_str(),
                    U8(e.AddressOrForwardStr()).c_str());
    }
    TELPeDebugList& debug = image.DebugList();
    for (std::int32_t i = 0; i < debug.Count(); ++i) {
        const TImageDebugDirectory* d = debug.Items(i);
        TImageDebugDirectory copy;
        // The entry may lie at an address not aligned for the structure, so it is copied before
        // its fields are read.
        std::memcpy(&copy, d, sizeof copy);
        std::printf("debug\t%u\t%08x\t%08x\t%08x\n", copy.Type, copy.SizeOfData, copy.AddressOfRawData,
                    copy.PointerToRawData);
    }
    std::printf("end\n");
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    InstallWin32PeImageHost();
    // Without this the system could show a message box for a file it cannot load and hold up an
    // unattended run.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
#endif
    std::string mode = "file";
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The mode applies to all files, also those named before it, since loading starts after
        // the arguments are read. As the last argument "--mode" has no value and is taken for a
        // file name.
        if (arg == "--mode" && i + 1 < argc) {
            mode = argv[++i];
        } else if (!arg.empty() && arg[0] == '@') {
            // One name a line, with empty lines skipped. Lines are plain file names, so an "@"
            // inside the list has no special meaning.
            std::ifstream list(arg.substr(1));
            for (std::string line; std::getline(list, line);)
                if (!line.empty()) files.push_back(line);
        } else {
            files.push_back(arg);
        }
    }
    for (const std::string& file : files) {
        TELPeImage image;
        if (mode == "file") {
            image.SetFileName(Utf8ToUtf16(file));
        } else {
#ifdef _WIN32
            const std::wstring wide = ToWide<wchar_t>(Utf8ToUtf16(file));
            // A mode other than the two named here gives 0, an ordinary load that also runs the
            // library's entry code.
            const DWORD flags = mode == "datafile"   ? LOAD_LIBRARY_AS_DATAFILE
                                : mode == "imageres" ? LOAD_LIBRARY_AS_IMAGE_RESOURCE
                                                     : 0;
            HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, flags);
            // A failed load gets a complete record of its own, and the run goes on with the next
            // file.
            if (!module) {
                std::printf("file\t%s\nstatus\tload-failed\nend\n", file.c_str());
                continue;
            }
            image.AttachLoadedModule(reinterpret_cast<std::uintptr_t>(module), Utf8ToUtf16(file));
            Dump(image, file);
            // The image refers to the module's memory, so it has to let go before FreeLibrary can
            // unmap it. In "loaded" mode the module is kept until the process ends.
            image.Clear();
            if (mode != "loaded") FreeLibrary(module);
            // Keeps the records printed so far if loading a later library ends the process.
            std::fflush(stdout);
            continue;
#else
            std::fprintf(stderr, "mode %s needs Windows\n", mode.c_str());
            return 2;
#endif
        }
        Dump(image, file);
    }
    return 0;
}
