// The PE image reader of the exception-reporting library (unit EPEImage):
// headers, sections, the export table with its forwards, and the debug
// directory of 32-bit and 64-bit Windows images. The module list checks
// every loaded module's headers here, the debug-information readers name
// addresses through the exports. An image is a bounded byte view, either a
// file's own layout or the loaded layout of a module; every offset, count
// and string read from it is checked against the view, so a malformed or
// hostile image gives fewer entries, never a fault. What needs the system
// (mapping a file, a loaded module's bytes, the search path, resources)
// goes through IPeImageHost; the Win32 adapter is win/EPEImageWin.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ELowLevelMemory.h"

namespace tolvane::errorreport {

enum TELPeImageStatus : std::uint8_t { stNotLoaded, stOk, stNotPE, stNotSupported, stNotFound, stError };
enum TELPeTarget : std::uint8_t { taUnknown, taWin32, taWin64 };
enum TELPeResolveCheck : std::uint8_t { icNotChecked, icResolved, icUnresolved };
enum TELPeExportSort : std::uint8_t { esName, esOrdinal, esHint, esAddress, esForwarded, esAddrOrFwd, esSection };
enum TELSmartCompOption : std::uint8_t { scSimpleCompare, scIgnoreCase };
// A set of TELSmartCompOption: bit n for element n.
using TELSmartCompOptions = std::uint8_t;
constexpr TELSmartCompOptions SmartOptions(std::initializer_list<TELSmartCompOption> options) {
    TELSmartCompOptions set = 0;
    for (auto o : options) set = static_cast<TELSmartCompOptions>(set | (1u << o));
    return set;
}

// The image's own records, byte for byte.
#pragma pack(push, 1)
struct TImageDosHeader {
    std::uint16_t e_magic;
    std::uint8_t e_rest[58];
    std::int32_t e_lfanew;
};
struct TImageFileHeader {
    std::uint16_t Machine;
    std::uint16_t NumberOfSections;
    std::uint32_t TimeDateStamp;
    std::uint32_t PointerToSymbolTable;
    std::uint32_t NumberOfSymbols;
    std::uint16_t SizeOfOptionalHeader;
    std::uint16_t Characteristics;
};
struct TImageDataDirectory {
    std::uint32_t VirtualAddress;
    std::uint32_t Size;
};
struct TImageOptionalHeader32 {
    std::uint16_t Magic;
    std::uint8_t MajorLinkerVersion, MinorLinkerVersion;
    std::uint32_t SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData;
    std::uint32_t AddressOfEntryPoint, BaseOfCode, BaseOfData;
    std::uint32_t ImageBase, SectionAlignment, FileAlignment;
    std::uint16_t MajorOperatingSystemVersion, MinorOperatingSystemVersion;
    std::uint16_t MajorImageVersion, MinorImageVersion;
    std::uint16_t MajorSubsystemVersion, MinorSubsystemVersion;
    std::uint32_t Win32VersionValue, SizeOfImage, SizeOfHeaders, CheckSum;
    std::uint16_t Subsystem, DllCharacteristics;
    std::uint32_t SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit;
    std::uint32_t LoaderFlags, NumberOfRvaAndSizes;
    TImageDataDirectory DataDirectory[16];
};
struct TImageOptionalHeader64 {
    std::uint16_t Magic;
    std::uint8_t MajorLinkerVersion, MinorLinkerVersion;
    std::uint32_t SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData;
    std::uint32_t AddressOfEntryPoint, BaseOfCode;
    std::uint64_t ImageBase;
    std::uint32_t SectionAlignment, FileAlignment;
    std::uint16_t MajorOperatingSystemVersion, MinorOperatingSystemVersion;
    std::uint16_t MajorImageVersion, MinorImageVersion;
    std::uint16_t MajorSubsystemVersion, MinorSubsystemVersion;
    std::uint32_t Win32VersionValue, SizeOfImage, SizeOfHeaders, CheckSum;
    std::uint16_t Subsystem, DllCharacteristics;
    std::uint64_t SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit;
    std::uint32_t LoaderFlags, NumberOfRvaAndSizes;
    TImageDataDirectory DataDirectory[16];
};
struct TImageSectionHeader {
    std::uint8_t Name[8];
    std::uint32_t VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData;
    std::uint32_t PointerToRelocations, PointerToLinenumbers;
    std::uint16_t NumberOfRelocations, NumberOfLinenumbers;
    std::uint32_t Characteristics;
};
struct TImageExportDirectory {
    std::uint32_t Characteristics, TimeDateStamp;
    std::uint16_t MajorVersion, MinorVersion;
    std::uint32_t Name, Base, NumberOfFunctions, NumberOfNames;
    std::uint32_t AddressOfFunctions, AddressOfNames, AddressOfNameOrdinals;
};
struct TImageDebugDirectory {
    std::uint32_t Characteristics, TimeDateStamp;
    std::uint16_t MajorVersion, MinorVersion;
    std::uint32_t Type, SizeOfData, AddressOfRawData, PointerToRawData;
};
#pragma pack(pop)
static_assert(sizeof(TImageDosHeader) == 64 && sizeof(TImageFileHeader) == 20);
static_assert(sizeof(TImageOptionalHeader32) == 224 && sizeof(TImageOptionalHeader64) == 240);
static_assert(sizeof(TImageSectionHeader) == 40 && sizeof(TImageExportDirectory) == 40);
static_assert(sizeof(TImageDebugDirectory) == 28);

inline constexpr std::uint16_t kMachineI386 = 0x014C;
inline constexpr std::uint16_t kMachineAmd64 = 0x8664;
inline constexpr std::uint32_t kImageFileSystem = 0x1000;
inline constexpr std::uint32_t kScnCntCode = 0x20;

// --- Module helpers over a process's memory (never fault) ---

// The address of the NT headers of the image at Base: readable "MZ" with
// a non-zero e_lfanew, then 248 (Wide: 264) readable bytes there starting
// with "PE\0\0"; 0 otherwise.
std::uintptr_t ModuleNtHeadersIn(const TMemoryReader& memory, std::uintptr_t base, bool wide) noexcept;
// 1 for an i386 image, 2 for an x86-64 image, 0 otherwise.
int ModuleTargetIn(const TMemoryReader& memory, std::uintptr_t base) noexcept;
// The first section header: the optional header's start + SizeOfOptionalHeader; 0 for 0.
std::uintptr_t SectionTableIn(const TMemoryReader& memory, std::uintptr_t ntHeaders) noexcept;
// The first section header whose 8-byte name equals Name's UTF-8 form
// (compared as null-terminated text over at most 8 bytes); 0 when none.
std::uintptr_t FindSectionHeaderIn(const TMemoryReader& memory, std::uintptr_t ntHeaders,
                                   std::u16string_view name) noexcept;
// FindSectionHeaderIn for the image at Base by its target; 0 for others.
std::uintptr_t ModuleSectionHeaderIn(const TMemoryReader& memory, std::uintptr_t base,
                                     std::u16string_view name) noexcept;

// --- The image's bytes ---

// A view of an image: the first Size bytes at Data, in the loaded layout
// (an RVA is an offset) or the file's layout (RVAs translate through the
// section table).
struct TPeView {
    const std::uint8_t* Data = nullptr;
    std::size_t Size = 0;
    bool ImageLayout = false;
};

// A file mapped for reading; Token belongs to the host that mapped it.
struct TPeMappedFile {
    TPeView View;
    std::uintptr_t Token = 0;
};

// What the reader asks of the system.
class IPeImageHost {
public:
    virtual ~IPeImageHost() = default;
    // Maps a file read-only; False with the system's last error (0 for a
    // file that is no image) when it cannot.
    virtual bool MapFile(std::u16string_view fileName, TPeMappedFile& file, std::uint32_t& lastError) = 0;
    virtual void UnmapFile(TPeMappedFile& file) = 0;
    // The readable bytes of the module loaded at Base, in the layout given.
    virtual bool ModuleView(std::uintptr_t base, bool imageLayout, TPeView& view) = 0;
    virtual std::u16string ModuleFileName(std::uintptr_t handle) = 0;
    virtual bool FileExists(std::u16string_view fileName) = 0;
    // The file a bare module name loads from by the default search order; empty when none.
    virtual std::u16string FindOnSearchPath(std::u16string_view moduleName) = 0;
    virtual bool HasRCDataResource(std::uintptr_t module, std::u16string_view name) = 0;
};

// The host images use unless given one: the installed one, else the
// platform-free one (files read whole; no loaded modules, no search path,
// no resources).
IPeImageHost& PeImageHost() noexcept;
void SetPeImageHost(IPeImageHost* host) noexcept;

class TELPeImage;
class TELPeExportFuncList;
class TELPeImagesCache;

// The loaded-image record of a view (ImageHlp's LOADED_IMAGE in this form).
struct TELLoadedImage {
    std::u16string ModuleName;
    const std::uint8_t* MappedAddress = nullptr;
    const std::uint8_t* FileHeader = nullptr;  // the NT headers ("PE\0\0")
    const TImageSectionHeader* LastRvaSection = nullptr;
    std::uint32_t NumberOfSections = 0;
    const TImageSectionHeader* Sections = nullptr;
    std::uint32_t Characteristics = 0;
    bool fSystemImage = false;
    bool fDOSImage = false;
    std::uint32_t SizeOfImage = 0;
};

// One named export.
class TELPeExportFuncItem {
public:
    std::uint32_t Address() const noexcept { return FAddress; }
    // The forward text, or the address as 8 upper-case hexadecimal digits.
    std::u16string AddressOrForwardStr() const;
    // Only 32-bit images: Address at or above BaseOfData.
    bool IsExportedVariable() const;
    bool IsForwarded() const noexcept { return !FForwardedName.empty(); }
    const std::u16string& ForwardedName() const noexcept { return FForwardedName; }
    // "NTDLL.RtlAllocateHeap" gives "ntdll.dll"; empty without a dot.
    std::u16string ForwardedLibName() const;
    // The number after "#" of the text after the dot; 0 without one.
    std::uint32_t ForwardedFuncOrdinal() const;
    // The text after the dot unless it starts with "#".
    std::u16string ForwardedFuncName() const;
    std::uint16_t Hint() const noexcept { return FHint; }
    // The export's address in the view; 0 when it lies outside.
    std::uintptr_t MappedAddress() const;
    const std::u16string& Name() const noexcept { return FName; }
    std::uint16_t Ordinal() const noexcept { return FOrdinal; }
    TELPeResolveCheck ResolveCheck() const noexcept { return FResolveCheck; }
    void SetResolveCheck(TELPeResolveCheck value) noexcept { FResolveCheck = value; }
    // Empty for a forward; else the section that holds the address.
    std::u16string SectionName() const;

private:
    friend class TELPeExportFuncList;
    std::uint32_t FAddress = 0;
    TELPeExportFuncList* FExportList = nullptr;
    std::u16string FForwardedName;
    std::u16string FForwardedDotPos;
    std::uint16_t FHint = 0;
    std::u16string FName;
    std::uint16_t FOrdinal = 0;
    TELPeResolveCheck FResolveCheck = icNotChecked;
};

// The named exports of an image, read when made.
class TELPeExportFuncList {
public:
    explicit TELPeExportFuncList(TELPeImage& image);
    TELPeImage& Image() const noexcept { return FImage; }
    std::int32_t Count() const noexcept { return static_cast<std::int32_t>(FItems.size()); }
    // The runtime's range error outside 0..Count-1.
    TELPeExportFuncItem& Items(std::int32_t index) const;
    bool AnyForwards() const noexcept { return FAnyForwards; }
    std::uint32_t Base() const noexcept { return FBase; }
    const TImageExportDirectory* ExportDir() const noexcept { return FExportDir; }
    std::uint32_t FunctionCount() const noexcept { return FFunctionCount; }
    // The DLL name of the export directory.
    std::u16string Name() const;
    TELPeResolveCheck TotalResolveCheck() const noexcept { return FTotalResolveCheck; }
    // The libraries the forwards name (lower case, ".dll"), sorted, each
    // once, with the result of CheckForwards.
    const std::map<std::u16string, TELPeResolveCheck>& ForwardedLibsList();

    TELPeExportFuncItem* FindByName(std::u16string_view name) const;
    TELPeExportFuncItem* SmartFindName(std::u16string_view compareName, TELSmartCompOptions options) const;
    void SortList(TELPeExportSort sortType, bool descending);
    void PrepareForFastNameSearch();
    bool OrdinalValid(std::uint32_t ordinal) const noexcept;
    static std::u16string ItemName(const TELPeExportFuncItem* item) { return item ? item->Name() : std::u16string(); }
    // Finds the target of every forward in its library (through Cache when
    // given) and marks the items and the libraries.
    void CheckForwards(TELPeImagesCache* cache);

private:
    TELPeImage& FImage;
    std::vector<std::unique_ptr<TELPeExportFuncItem>> FItems;
    bool FAnyForwards = false;
    std::uint32_t FBase = 0;
    const TImageExportDirectory* FExportDir = nullptr;
    std::unique_ptr<std::map<std::u16string, TELPeResolveCheck>> FForwardedLibsList;
    std::uint32_t FFunctionCount = 0;
    TELPeExportSort FLastSortType = esName;
    bool FLastSortDescending = false;
    bool FSorted = false;
    TELPeResolveCheck FTotalResolveCheck = icNotChecked;
};

// The debug directory's 28-byte entries inside the image (not owned).
class TELPeDebugList {
public:
    explicit TELPeDebugList(TELPeImage& image);
    std::int32_t Count() const noexcept { return static_cast<std::int32_t>(FItems.size()); }
    const TImageDebugDirectory* Items(std::int32_t index) const;

private:
    std::vector<const TImageDebugDirectory*> FItems;
};

class TELPeImage {
public:
    // Only ANoExceptions True is supported (an assertion failure otherwise).
    explicit TELPeImage(bool aNoExceptions = true, IPeImageHost* host = nullptr);
    virtual ~TELPeImage();
    TELPeImage(const TELPeImage&) = delete;
    TELPeImage& operator=(const TELPeImage&) = delete;

    // Opens a file image; the same name again does nothing, an empty name
    // only clears.
    void SetFileName(std::u16string_view value);
    const std::u16string& FileName() const noexcept { return FFileName; }
    // Reads the module loaded at Handle in place; a handle with its low bit
    // set is a module loaded as a data file (the file's layout).
    virtual void AttachLoadedModule(std::uintptr_t handle, std::u16string_view aFileName);
    // Opens the given bytes as a file image (FileName is only a label).
    void OpenView(const TPeView& view, std::u16string_view fileName);
    virtual void Clear();

    TELPeImageStatus Status() const noexcept { return FStatus; }
    bool StatusOK() const noexcept { return FStatus == stOk; }
    TELPeTarget Target() const noexcept { return FTarget; }
    std::uintptr_t LibHandle() const noexcept { return FLibHandle; }
    bool AttachedImage() const noexcept { return FAttachedImage; }
    // The base of the view; 0 unless stOk.
    std::uintptr_t MappedAddress() const noexcept;
    const TELLoadedImage& LoadedImage() const noexcept { return FLoadedImage; }
    const TPeView& View() const noexcept { return FView; }

    // (VirtualAddress, Size) of a data directory; (0, 0) unless stOk; the
    // runtime's range error for an index of 16 or more.
    TImageDataDirectory DirectoryEntry(std::uint32_t index) const;
    // The directory's data in the view, at least one byte of it; nil when absent.
    const std::uint8_t* DirectoryEntryToData(std::uint32_t directory) const;
    // The section named so (without regard to case).
    bool GetSectionHeader(std::u16string_view sectionName, const TImageSectionHeader*& header) const;
    const TImageSectionHeader* RvaToSection(std::uint32_t rva) const;
    // The address of Rva in the view; 0 when it lies outside.
    std::uintptr_t RvaToVa(std::uint32_t rva) const;
    // Len bytes at Rva, all inside the view (and, in the file's layout,
    // inside one section's raw data or the headers); nil otherwise.
    const std::uint8_t* RvaToPtr(std::uint32_t rva, std::size_t len) const;
    // The bytes from Rva to the end of what holds it; 0 when outside.
    std::size_t AvailableAt(std::uint32_t rva) const;
    // A zero-terminated text at Rva (strict UTF-8, else ANSI); False when
    // it does not end inside the view.
    bool ReadText(std::uint32_t rva, std::u16string& text) const;
    std::u16string ExpandBySearchPath(std::u16string_view moduleName, std::u16string_view basePath) const;

    TImageDosHeader DOSHeader() const;
    TImageFileHeader COFFHeader() const;
    TImageOptionalHeader32 OptionalHeader32() const;
    TImageOptionalHeader64 OptionalHeader64() const;
    std::uint32_t SizeOfImage() const noexcept { return FLoadedImage.SizeOfImage; }

    // The sections in header order: name and header.
    const std::vector<std::pair<std::u16string, const TImageSectionHeader*>>& ImageSections() const noexcept {
        return FImageSections;
    }
    TELPeDebugList& DebugList();
    TELPeExportFuncList& ExportList();
    IPeImageHost& Host() const noexcept { return FHost; }

protected:
    virtual void AfterOpen() {}

private:
    void OpenLoadedView(const TPeView& view, bool attached);
    void ReadSections();

    IPeImageHost& FHost;
    std::uintptr_t FLibHandle = 0;
    bool FAttachedImage = false;
    std::unique_ptr<TELPeDebugList> FDebugList;
    std::u16string FFileName;
    TELLoadedImage FLoadedImage;
    std::unique_ptr<TELPeExportFuncList> FExportList;
    TELPeImageStatus FStatus = stNotLoaded;
    TELPeTarget FTarget = taUnknown;
    std::vector<std::pair<std::u16string, const TImageSectionHeader*>> FImageSections;
    TPeView FView;
    TPeMappedFile FMapped;
    bool FFileMapped = false;
};

// An image that also knows whether it is a runtime package or carries the
// runtime's licence resource.
class TELPeBorImage : public TELPeImage {
public:
    using TELPeImage::TELPeImage;
    bool IsPackage() const noexcept { return FIsPackage; }
    bool IsBorlandImage() const noexcept { return FIsBorlandImage; }
    void Clear() override;

protected:
    void AfterOpen() override;

private:
    bool FIsPackage = false;
    bool FIsBorlandImage = false;
};

// File images by name (without regard to case), made on first request;
// failed opens are kept with their status.
class TELPeImagesCache {
public:
    explicit TELPeImagesCache(IPeImageHost* host = nullptr) : FHost(host) {}
    virtual ~TELPeImagesCache() = default;
    std::int32_t Count() const noexcept { return static_cast<std::int32_t>(FList.size()); }
    TELPeImage& Images(std::u16string_view fileName);
    void Clear() { FList.clear(); }

protected:
    virtual std::unique_ptr<TELPeImage> MakeImage() { return std::make_unique<TELPeImage>(true, FHost); }

private:
    IPeImageHost* FHost;
    std::map<std::u16string, std::unique_ptr<TELPeImage>> FList;
};

}  // namespace tolvane::errorreport
