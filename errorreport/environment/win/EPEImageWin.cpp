/*
 * Gives the PE image reader its access to Windows: bytes of image files, bytes of loaded modules,
 * and lookups of files and resources. MapFile and UnmapFile form a pair, with the ImageHlp record
 * travelling between them as the token inside TPeMappedFile. ModuleView measures a loaded module
 * with VirtualQuery after the header helpers have recognised it. Those helpers read through a
 * TProcessMemoryReader, and one static host object serves the reader once InstallWin32PeImageHost
 * has registered it.
 */
#include "EPEImageWin.h"

#include <atomic>
#include <memory>

#include "EDLLs.h"
#include "EEncoding.h"
#include "ELastingValue.h"
#include "ELowLevelModules.h"
#include "ELowLevelProbes.h"
#include "EToolsWin.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// ImageHlp's LOADED_IMAGE as MapAndLoad fills it.
struct TLoadedImageRecord {
    PSTR ModuleName;
    HANDLE hFile;
    PUCHAR MappedAddress;
    void* FileHeader;
    void* LastRvaSection;
    ULONG NumberOfSections;
    void* Sections;
    ULONG Characteristics;
    BOOLEAN fSystemImage;
    BOOLEAN fDOSImage;
    BOOLEAN fReadOnly;
    UCHAR Version;
    LIST_ENTRY Links;
    ULONG SizeOfImage;
};
// ImageHlp writes into this record by offset, so a changed field would corrupt memory. On 64 bits
// the seven pointer-sized slots, the padding after NumberOfSections, the 16-byte Links and the
// tail padding add up to 88.
static_assert(sizeof(void*) == 8 ? sizeof(TLoadedImageRecord) == 88 : sizeof(TLoadedImageRecord) == 48);

using TMapAndLoad = BOOL(WINAPI*)(PCSTR, PCSTR, TLoadedImageRecord*, BOOL, BOOL);
using TUnMapAndLoad = BOOL(WINAPI*)(TLoadedImageRecord*);

// The ImageHlp entries, resolved once (a failed lookup is not repeated).
struct TImageHlpEntries {
    TMapAndLoad MapAndLoad = nullptr;
    TUnMapAndLoad UnMapAndLoad = nullptr;
};
const TImageHlpEntries& ImageHlpEntries() {
    static const TImageHlpEntries entries = [] {
        TImageHlpEntries e;
        // Without the library both pointers stay null, which MapFile reports as
        // ERROR_PROC_NOT_FOUND.
        if (HMODULE lib = ImageHlpHandle()) {
            e.MapAndLoad = reinterpret_cast<TMapAndLoad>(reinterpret_cast<void*>(LoaderProcAddress(lib, "MapAndLoad")));
            e.UnMapAndLoad = reinterpret_cast<TUnMapAndLoad>(reinterpret_cast<void*>(LoaderProcAddress(lib, "UnMapAndLoad")));
        }
        return e;
    }();
    return entries;
}

// Still asked by the units' stop steps, which run after the static destructors.
TLastingValue<TWin32PeImageHost> gWin32Host;

}  // namespace

// On failure a zero lastError means "not a PE file", while another value is a real system error.
bool TWin32PeImageHost::MapFile(std::u16string_view fileName, TPeMappedFile& file, std::uint32_t& lastError) {
    const TImageHlpEntries& entries = ImageHlpEntries();
    if (!entries.MapAndLoad || !entries.UnMapAndLoad) {
        lastError = ERROR_PROC_NOT_FOUND;
        return false;
    }
    // Lives on the heap because UnMapAndLoad needs the same record later, long after this call has
    // returned.
    auto record = std::make_unique<TLoadedImageRecord>();
    const std::string ansi = TextToAnsi(fileName);
    // Clears any code left by an earlier call, so a failure that sets none is not reported with a
    // stale error.
    SetLastError(0);
    if (!entries.MapAndLoad(ansi.c_str(), nullptr, record.get(), TRUE, TRUE)) {
        lastError = GetLastError();
        // The system's answers for a file that is no image count as "not PE".
        if (lastError == ERROR_BAD_FORMAT || lastError == ERROR_BAD_EXE_FORMAT ||
            lastError == ERROR_INVALID_EXE_SIGNATURE)
            lastError = 0;
        return false;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(record->hFile, &size)) size.QuadPart = record->SizeOfImage;
    file.View = {record->MappedAddress, static_cast<std::size_t>(size.QuadPart), false};
    // Ownership of the record moves into the token here; UnmapFile has to be called to get it back
    // and free it.
    file.Token = reinterpret_cast<std::uintptr_t>(record.release());
    return true;
}

// Takes the record back from the token, unmaps the file while the record still exists, then clears
// the caller's struct so no stale view or token remains. A zero token unmaps nothing.
void TWin32PeImageHost::UnmapFile(TPeMappedFile& file) {
    std::unique_ptr<TLoadedImageRecord> record(reinterpret_cast<TLoadedImageRecord*>(file.Token));
    if (record && ImageHlpEntries().UnMapAndLoad) ImageHlpEntries().UnMapAndLoad(record.get());
    file = {};
}

bool TWin32PeImageHost::ModuleView(std::uintptr_t base, bool imageLayout, TPeView& view) {
    const void* p = reinterpret_cast<const void*>(base);
    const int target = ModuleTarget(p);
    if (target == 0) {
        // Headers of another machine still make a view (the reader refuses them).
        if (!ModuleNtHeaders32(p)) return false;
    }
    // The readable regions of the module's allocation, from its base on.
    std::uintptr_t end = base;
    // Each region starts where the last one ended. With base 0x400000 and readable regions of
    // 0x1000 and 0x5000 bytes, end reaches 0x406000 and the view is 0x6000 bytes long. The first
    // unreadable, guarded or foreign region ends the view, even if readable ones follow.
    MEMORY_BASIC_INFORMATION info;
    while (VirtualQuery(reinterpret_cast<const void*>(end), &info, sizeof info) == sizeof info &&
           reinterpret_cast<std::uintptr_t>(info.AllocationBase) == base && info.State == MEM_COMMIT &&
           (info.Protect & ReadableMask()) && !(info.Protect & (PAGE_GUARD | PAGE_NOACCESS))) {
        end = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
    }
    // Also reached when base lies inside an allocation instead of at its start, since
    // AllocationBase then differs at once.
    if (end == base) return false;
    view = {reinterpret_cast<const std::uint8_t*>(base), end - base, imageLayout};
    return true;
}

// Asked of the process's module list: an image is attached under the
// debug-information list's lock, which comes after the loader lock.
std::u16string TWin32PeImageHost::ModuleFileName(std::uintptr_t handle) {
    return ProcessModuleFileName(reinterpret_cast<HMODULE>(handle));
}

bool TWin32PeImageHost::FileExists(std::u16string_view fileName) {
    const DWORD attributes = GetFileAttributesW(ToWide(fileName).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::u16string TWin32PeImageHost::FindOnSearchPath(std::u16string_view moduleName) {
    wchar_t buffer[261];
    const DWORD n = SearchPathW(nullptr, ToWide(moduleName).c_str(), nullptr, 261, buffer, nullptr);
    // When the buffer is too small SearchPathW returns the size it needs, so a result of 261 or
    // more means the buffer holds no usable path. The longest path accepted is 260 characters.
    return n == 0 || n >= 261 ? std::u16string() : FromWide(std::wstring_view(buffer, n));
}

bool TWin32PeImageHost::HasRCDataResource(std::uintptr_t module, std::u16string_view name) {
    // Resource type 10 is RT_RCDATA. FindResourceW reads a name starting with "#" as a decimal
    // resource id.
    return FindResourceW(reinterpret_cast<HMODULE>(module), ToWide(name).c_str(), MAKEINTRESOURCEW(10)) != nullptr;
}

void InstallWin32PeImageHost() noexcept { SetPeImageHost(&gWin32Host.Value); }

// Shares ModuleNtHeadersIn with the 64-bit variant; the last argument selects which header form is
// accepted.
const void* ModuleNtHeaders32(const void* base) noexcept {
    TProcessMemoryReader memory;
    return reinterpret_cast<const void*>(ModuleNtHeadersIn(memory, reinterpret_cast<std::uintptr_t>(base), false));
}

const void* ModuleNtHeaders64(const void* base) noexcept {
    TProcessMemoryReader memory;
    return reinterpret_cast<const void*>(ModuleNtHeadersIn(memory, reinterpret_cast<std::uintptr_t>(base), true));
}

int ModuleTarget(const void* base) noexcept {
    TProcessMemoryReader memory;
    return ModuleTargetIn(memory, reinterpret_cast<std::uintptr_t>(base));
}

const TImageSectionHeader* ModuleSectionHeader(const void* base, std::u16string_view name) noexcept {
    TProcessMemoryReader memory;
    return reinterpret_cast<const TImageSectionHeader*>(
        ModuleSectionHeaderIn(memory, reinterpret_cast<std::uintptr_t>(base), name));
}

}  // namespace tolvane::errorreport
