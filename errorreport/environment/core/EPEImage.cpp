/*
 * Opens PE images from a file, a given view or a loaded module, and answers questions about their
 * headers, sections, debug entries and named exports. Every way of opening ends in OpenLoadedView,
 * which checks the headers, fills FLoadedImage and sets the status that the accessors test first.
 * Later reads of image data go through AvailableAt and RvaToPtr, which keep them inside the view.
 * The debug and export lists are built on first request and point into the view, so Clear drops
 * them before the file is unmapped. The free functions do the header and section lookups over a
 * memory reader instead, and a replaceable host supplies files and modules.
 */
#include "EPEImage.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "EEncoding.h"
#include "ETools.h"
#include "Exception.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

constexpr std::uint16_t kMZ = 0x5A4D;
constexpr std::uint32_t kPESignature = 0x00004550;
constexpr std::uint16_t kMagic32 = 0x10B;
constexpr std::uint16_t kMagic64 = 0x20B;
// The distance from the PE signature to the optional header: 4 signature bytes plus the file
// header.
constexpr std::size_t kNtFixed = 4 + sizeof(TImageFileHeader);

// Copies the bytes instead of casting the pointer, since a structure in an image may start at an
// unaligned address.
template <class T>
T Load(const std::uint8_t* p) noexcept {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

// Only a-z change, so comparisons and cache keys do not depend on a locale.
char16_t FoldAscii(char16_t c) noexcept { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool SameTextAscii(std::u16string_view a, std::u16string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

// When one text is the beginning of the other, the shorter sorts first.
int CompareTextAscii(std::u16string_view a, std::u16string_view b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t x = FoldAscii(a[i]), y = FoldAscii(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

std::u16string UpperAscii(std::u16string_view s) {
    std::u16string r(s);
    for (auto& c : r) c = FoldAscii(c);
    return r;
}

// The 8 name bytes of a section cut at the first #0, strict UTF-8 else ANSI.
std::u16string SectionNameText(const std::uint8_t (&name)[8]) {
    std::size_t n = 0;
    while (n < 8 && name[n]) ++n;
    return DecodeUTF8OrAnsi(std::string_view(reinterpret_cast<const char*>(name), n));
}

// A bare module name: no folder, drive or stream part.
bool IsBareModuleName(std::u16string_view name) noexcept {
    if (name.empty()) return false;
    return name.find_first_of(u"\\/:") == std::u16string_view::npos;
}

// The platform-free host: files read whole, nothing loaded.
class TStdPeImageHost final : public IPeImageHost {
public:
    bool MapFile(std::u16string_view fileName, TPeMappedFile& file, std::uint32_t& lastError) override {
        std::ifstream in(Utf16ToUtf8(fileName), std::ios::binary);
        if (!in) {
            lastError = 2;  // the file is not there
            return false;
        }
        // Read in blocks: a byte at a time takes seconds for a large image.
        auto* bytes = new std::vector<std::uint8_t>();
        // The last read is usually short and sets the fail state, so gcount decides whether bytes
        // still count. A file of 70000 bytes arrives as 65536 and 4464, and the next read yields 0
        // and ends the loop.
        char block[1 << 16];
        while (in.read(block, sizeof block) || in.gcount() > 0) bytes->insert(bytes->end(), block, block + in.gcount());
        // The token owns the vector until UnmapFile deletes it. The view is taken only after the
        // last insert, because growing the vector would move its bytes.
        file.Token = reinterpret_cast<std::uintptr_t>(bytes);
        file.View = {bytes->data(), bytes->size(), false};
        return true;
    }
    void UnmapFile(TPeMappedFile& file) override {
        delete reinterpret_cast<std::vector<std::uint8_t>*>(file.Token);
        file = {};
    }
    // Under this host a module cannot be attached: AttachLoadedModule ends with stNotPE.
    bool ModuleView(std::uintptr_t, bool, TPeView&) override { return false; }
    std::u16string ModuleFileName(std::uintptr_t) override { return {}; }
    bool FileExists(std::u16string_view fileName) override {
        return static_cast<bool>(std::ifstream(Utf16ToUtf8(fileName), std::ios::binary));
    }
    std::u16string FindOnSearchPath(std::u16string_view) override { return {}; }
    bool HasRCDataResource(std::uintptr_t, std::u16string_view) override { return false; }
};

// Constant initialisation lets a host be set from another unit's static initialiser without being
// overwritten later.
constinit std::atomic<IPeImageHost*> gHost{nullptr};

}  // namespace

IPeImageHost& PeImageHost() noexcept {
    if (IPeImageHost* host = gHost.load()) return *host;
    static TStdPeImageHost stdHost;
    return stdHost;
}

// The host is not owned. An image binds its host at construction, so a change here affects only
// images made afterwards, and the old host must outlive the images that use it.
void SetPeImageHost(IPeImageHost* host) noexcept { gHost.store(host); }

// ---- module helpers over a process ----

std::uintptr_t ModuleNtHeadersIn(const TMemoryReader& memory, std::uintptr_t base, bool wide) noexcept {
    TImageDosHeader dos;
    if (!memory.IsReadable(base, sizeof dos) || !memory.Read(base, &dos, sizeof dos)) return 0;
    if (dos.e_magic != kMZ || dos.e_lfanew == 0) return 0;
    const std::uintptr_t nt = memory.Offset(base, static_cast<std::uint32_t>(dos.e_lfanew));
    // The whole header of the requested width must be readable, so a nonzero result also covers
    // the file header that the callers read next.
    const std::size_t need = kNtFixed + (wide ? sizeof(TImageOptionalHeader64) : sizeof(TImageOptionalHeader32));
    std::uint32_t signature = 0;
    if (!memory.IsReadable(nt, need) || !memory.Read(nt, &signature, 4)) return 0;
    return signature == kPESignature ? nt : 0;
}

int ModuleTargetIn(const TMemoryReader& memory, std::uintptr_t base) noexcept {
    // The machine field sits at the same place for both widths, so the shorter 32-bit check is
    // enough before the width is known.
    const std::uintptr_t nt = ModuleNtHeadersIn(memory, base, false);
    std::uint16_t machine = 0;
    if (!nt || !memory.Read(memory.Offset(nt, 4), &machine, 2)) return 0;
    // 1 stands for a 32-bit x86 module and 2 for a 64-bit one; 0 covers another machine as well as
    // unreadable headers.
    return machine == kMachineI386 ? 1 : machine == kMachineAmd64 ? 2 : 0;
}

std::uintptr_t SectionTableIn(const TMemoryReader& memory, std::uintptr_t ntHeaders) noexcept {
    if (!ntHeaders) return 0;
    TImageFileHeader file;
    if (!memory.Read(memory.Offset(ntHeaders, 4), &file, sizeof file)) return 0;
    // The table starts where the file header says the optional header ends, which need not match
    // the size of the structure declared here.
    return memory.Offset(ntHeaders, static_cast<std::intptr_t>(kNtFixed + file.SizeOfOptionalHeader));
}

std::uintptr_t FindSectionHeaderIn(const TMemoryReader& memory, std::uintptr_t ntHeaders,
                                   std::u16string_view name) noexcept {
    TImageFileHeader file;
    if (!ntHeaders || !memory.Read(memory.Offset(ntHeaders, 4), &file, sizeof file)) return 0;
    std::string wanted;
    // The conversion may throw, and an exception leaving this noexcept function would end the
    // process.
    try {
        wanted = Utf16ToUtf8(name);
    } catch (...) {
        return 0;
    }
    // Section headers hold at most 8 name bytes, so a longer name is looked up by its first eight:
    // ".eh_frame" is searched as ".eh_fram". Without a #0, find gives npos and the minimum is 8.
    wanted = wanted.substr(0, std::min<std::size_t>(wanted.find('\0'), 8));
    std::uintptr_t header = SectionTableIn(memory, ntHeaders);
    for (std::uint32_t i = 0; i < file.NumberOfSections; ++i, header = memory.Offset(header, 40)) {
        std::uint8_t raw[8];
        if (!memory.Read(header, raw, 8)) return 0;
        std::size_t n = 0;
        while (n < 8 && raw[n]) ++n;
        // Bytes are compared exactly, case included, unlike TELPeImage::GetSectionHeader, which
        // ignores ASCII case.
        if (std::string_view(reinterpret_cast<const char*>(raw), n) == wanted) return header;
    }
    return 0;
}

std::uintptr_t ModuleSectionHeaderIn(const TMemoryReader& memory, std::uintptr_t base,
                                     std::u16string_view name) noexcept {
    switch (ModuleTargetIn(memory, base)) {
        case 1: return FindSectionHeaderIn(memory, ModuleNtHeadersIn(memory, base, false), name);
        case 2: return FindSectionHeaderIn(memory, ModuleNtHeadersIn(memory, base, true), name);
        default: return 0;
    }
}

// ---- TELPeImage ----

TELPeImage::TELPeImage(bool aNoExceptions, IPeImageHost* host) : FHost(host ? *host : PeImageHost()) {
    if (!aNoExceptions) AssertionFailure(u"EPEImage", 0, u"Only the form without exceptions is supported");
}

// During destruction the call reaches this class's Clear even if the object was of a derived
// class.
TELPeImage::~TELPeImage() { Clear(); }

// Lists and sections go first because they hold pointers into the view that UnmapFile takes away.
// FFileName stays; the callers that open something set it themselves.
void TELPeImage::Clear() {
    FImageSections.clear();
    FDebugList.reset();
    FExportList.reset();
    if (FFileMapped) {
        FHost.UnmapFile(FMapped);
        FFileMapped = false;
    }
    FLoadedImage = {};
    FView = {};
    FStatus = stNotLoaded;
    FTarget = taUnknown;
    FAttachedImage = false;
    FLibHandle = 0;
}

void TELPeImage::SetFileName(std::u16string_view value) {
    // The same name returns at once, whatever the status, so a file that has changed on disk is
    // not reread. Setting an empty name in between forces a new opening.
    if (value == FFileName) return;
    Clear();
    FFileName = value;
    if (value.empty()) return;
    std::uint32_t lastError = 0;
    TPeMappedFile mapped;
    // Files are only ever mapped read-only: an image object never writes.
    if (!FHost.MapFile(value, mapped, lastError)) {
        // The host's error picks the status: 0 means the file was reached but is no image, 2 that
        // it does not exist, and other codes give stError.
        FStatus = lastError == 0 ? stNotPE : lastError == 2 ? stNotFound : stError;
        return;
    }
    // Recorded before the headers are checked, so Clear also unmaps a file that turns out not to
    // be an image.
    FMapped = mapped;
    FFileMapped = true;
    FLoadedImage.ModuleName = value;
    OpenLoadedView(mapped.View, false);
}

void TELPeImage::OpenView(const TPeView& view, std::u16string_view fileName) {
    Clear();
    FFileName = fileName;
    FLoadedImage.ModuleName = fileName;
    OpenLoadedView(view, false);
}

void TELPeImage::AttachLoadedModule(std::uintptr_t handle, std::u16string_view aFileName) {
    Clear();
    FFileName.clear();
    // Set before the view is opened, because TELPeBorImage::AfterOpen looks up resources by this
    // handle.
    FLibHandle = handle;
    if (handle == 0) return;
    // Module bases are aligned well above 4 bytes, so the two low bits can carry flags and are
    // removed to get the address.
    const std::uintptr_t base = handle & ~std::uintptr_t{3};
    // A data-file handle (low bit 1) is the file's own layout mapped flat.
    TPeView view;
    if (!FHost.ModuleView(base, (handle & 1) == 0, view)) {
        FStatus = stNotPE;
        return;
    }
    FFileName = aFileName.empty() ? FHost.ModuleFileName(handle) : std::u16string(aFileName);
    OpenLoadedView(view, true);
    FLibHandle = handle;
}

void TELPeImage::OpenLoadedView(const TPeView& view, bool attached) {
    FView = view;
    const std::uint8_t* d = view.Data;
    const std::size_t size = view.Size;
    // The early returns below leave this status in place unless they set another one.
    FStatus = stNotPE;
    if (!d || size < sizeof(TImageDosHeader)) return;
    const auto dos = Load<TImageDosHeader>(d);
    if (dos.e_magic != kMZ || dos.e_lfanew <= 0) return;
    const std::size_t nt = static_cast<std::uint32_t>(dos.e_lfanew);
    // The target is still unknown, so only the smaller 32-bit header is demanded here; the size is
    // checked again once the target is known. Subtracting after the first test cannot wrap.
    if (nt > size || size - nt < kNtFixed + sizeof(TImageOptionalHeader32)) return;
    if (Load<std::uint32_t>(d + nt) != kPESignature) return;
    const auto file = Load<TImageFileHeader>(d + nt + 4);
    const std::uint16_t magic = Load<std::uint16_t>(d + nt + kNtFixed);
    FTarget = file.Machine == kMachineI386 ? taWin32 : file.Machine == kMachineAmd64 ? taWin64 : taUnknown;
    // The machine and the optional header's magic must agree, as the magic decides which of the
    // two header structures the bytes form.
    if (FTarget == taUnknown || magic != (FTarget == taWin32 ? kMagic32 : kMagic64)) {
        FTarget = taUnknown;
        FStatus = stNotSupported;
        return;
    }
    const std::size_t optSize = FTarget == taWin32 ? sizeof(TImageOptionalHeader32) : sizeof(TImageOptionalHeader64);
    if (size - nt < kNtFixed + optSize) {
        FTarget = taUnknown;
        return;
    }
    const std::uint32_t sizeOfImage =
        FTarget == taWin32 ? Load<TImageOptionalHeader32>(d + nt + kNtFixed).SizeOfImage
                           : Load<TImageOptionalHeader64>(d + nt + kNtFixed).SizeOfImage;
    // A loaded layout never reaches past the image.
    if (view.ImageLayout && FView.Size > sizeOfImage) FView.Size = std::max<std::size_t>(sizeOfImage, nt + kNtFixed + optSize);

    const std::size_t table = nt + kNtFixed + file.SizeOfOptionalHeader;
    // The count is cut to the whole headers that fit in the view: with 100 bytes left after the
    // table's start, a claimed 5 becomes 2 at 40 bytes each.
    std::uint32_t sections = file.NumberOfSections;
    if (table > FView.Size) sections = 0;
    else sections = static_cast<std::uint32_t>(std::min<std::size_t>(sections, (FView.Size - table) / sizeof(TImageSectionHeader)));

    // Set before the steps that follow, since accessors such as DirectoryEntry and RvaToPtr give
    // nothing until the status is stOk.
    FStatus = stOk;
    FAttachedImage = attached;
    FLoadedImage.MappedAddress = d;
    FLoadedImage.FileHeader = d + nt;
    FLoadedImage.NumberOfSections = sections;
    FLoadedImage.Sections = sections ? reinterpret_cast<const TImageSectionHeader*>(d + table) : nullptr;
    FLoadedImage.LastRvaSection = FLoadedImage.Sections;
    FLoadedImage.Characteristics = file.Characteristics;
    FLoadedImage.fSystemImage = (file.Characteristics & kImageFileSystem) != 0;
    FLoadedImage.fDOSImage = false;
    FLoadedImage.SizeOfImage = sizeOfImage;
    ReadSections();
    AfterOpen();
}

void TELPeImage::ReadSections() {
    FImageSections.clear();
    for (std::uint32_t i = 0; i < FLoadedImage.NumberOfSections; ++i) {
        const TImageSectionHeader* h = FLoadedImage.Sections + i;
        std::uint8_t name[8];
        std::memcpy(name, h->Name, 8);
        FImageSections.emplace_back(SectionNameText(name), h);
    }
}

std::uintptr_t TELPeImage::MappedAddress() const noexcept {
    return FStatus == stOk ? reinterpret_cast<std::uintptr_t>(FLoadedImage.MappedAddress) : 0;
}

TImageDataDirectory TELPeImage::DirectoryEntry(std::uint32_t index) const {
    // An index outside 0 to 15 throws even when no image is open, whereas DirectoryEntryToData
    // answers nil for it.
    if (index >= 16) throw ERangeError();
    if (FStatus != stOk) return {0, 0};
    return FTarget == taWin32 ? OptionalHeader32().DataDirectory[index] : OptionalHeader64().DataDirectory[index];
}

const std::uint8_t* TELPeImage::DirectoryEntryToData(std::uint32_t directory) const {
    if (directory >= 16) return nullptr;
    const TImageDataDirectory entry = DirectoryEntry(directory);
    if (entry.VirtualAddress == 0) return nullptr;
    // Only the first byte is checked to be present; the caller has to check the directory's size
    // before reading further.
    return RvaToPtr(entry.VirtualAddress, 1);
}

// The first section of that name wins, and header is left untouched when there is none.
bool TELPeImage::GetSectionHeader(std::u16string_view sectionName, const TImageSectionHeader*& header) const {
    for (const auto& [name, h] : FImageSections)
        if (SameTextAscii(name, sectionName)) {
            header = h;
            return true;
        }
    return false;
}

const TImageSectionHeader* TELPeImage::RvaToSection(std::uint32_t rva) const {
    if (FStatus != stOk) return nullptr;
    // Sections that really hold the address are tried first. The looser second pass also accepts
    // the offset just past a section, so without this order an address at the start of one section
    // could be credited to its neighbour.
    for (const auto& [name, h] : FImageSections)
        if (rva >= h->VirtualAddress && rva - h->VirtualAddress < h->SizeOfRawData) return h;
    for (const auto& [name, h] : FImageSections) {
        // A section without raw data, such as one for uninitialised variables, is measured by its
        // virtual size.
        const std::uint64_t size = h->SizeOfRawData ? h->SizeOfRawData : h->VirtualSize;
        if (rva >= h->VirtualAddress && rva - h->VirtualAddress <= size) return h;
    }
    return nullptr;
}

// Gives the number of bytes that can be read from rva on, or 0. Every bounds check on image data
// rests on this figure.
std::size_t TELPeImage::AvailableAt(std::uint32_t rva) const {
    if (FStatus != stOk) return 0;
    // In a loaded layout the RVA is the offset itself, and the run goes on to the end of the view,
    // across section borders.
    if (FView.ImageLayout) return rva < FView.Size ? FView.Size - rva : 0;
    const std::uint32_t headers =
        FTarget == taWin32 ? OptionalHeader32().SizeOfHeaders : OptionalHeader64().SizeOfHeaders;
    // In a file the headers lie at offsets equal to their RVAs, and the run stops where the
    // headers end.
    if (rva < headers) return rva < FView.Size ? std::min<std::size_t>(headers, FView.Size) - rva : 0;
    for (const auto& [name, h] : FImageSections) {
        // Addresses past a section's raw data exist only once the image is loaded; the file has no
        // bytes for them.
        if (rva < h->VirtualAddress || rva - h->VirtualAddress >= h->SizeOfRawData) continue;
        // With a section at RVA $1000 whose $200 raw bytes start at $400, RVA $1010 maps to offset
        // $410, the end is $600 and $1F0 bytes remain. The sums are 64-bit because both header
        // fields can be large.
        const std::uint64_t offset = std::uint64_t{h->PointerToRawData} + (rva - h->VirtualAddress);
        // A file cut short ends the run at its last byte instead of the section's.
        const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{h->PointerToRawData} + h->SizeOfRawData, FView.Size);
        return offset < end ? static_cast<std::size_t>(end - offset) : 0;
    }
    return 0;
}

const std::uint8_t* TELPeImage::RvaToPtr(std::uint32_t rva, std::size_t len) const {
    // A length of 0 is checked as 1, so a pointer that is returned has at least one readable byte.
    // The cases below must stay in the same order as in AvailableAt, or the pointer could belong
    // to another run than the one measured.
    if (FStatus != stOk || AvailableAt(rva) < std::max<std::size_t>(len, 1)) return nullptr;
    if (FView.ImageLayout) return FView.Data + rva;
    const std::uint32_t headers =
        FTarget == taWin32 ? OptionalHeader32().SizeOfHeaders : OptionalHeader64().SizeOfHeaders;
    if (rva < headers) return FView.Data + rva;
    for (const auto& [name, h] : FImageSections)
        if (rva >= h->VirtualAddress && rva - h->VirtualAddress < h->SizeOfRawData)
            return FView.Data + h->PointerToRawData + (rva - h->VirtualAddress);
    return nullptr;
}

std::uintptr_t TELPeImage::RvaToVa(std::uint32_t rva) const { return reinterpret_cast<std::uintptr_t>(RvaToPtr(rva, 1)); }

bool TELPeImage::ReadText(std::uint32_t rva, std::u16string& text) const {
    text.clear();
    const std::size_t available = AvailableAt(rva);
    const std::uint8_t* p = RvaToPtr(rva, 1);
    if (!p) return false;
    // The search for the terminator is limited to the available bytes; text that runs into the end
    // without a #0 is refused, and text stays empty.
    const void* end = std::memchr(p, 0, available);
    if (!end) return false;
    text = DecodeUTF8OrAnsi(std::string_view(reinterpret_cast<const char*>(p),
                                             static_cast<const std::uint8_t*>(end) - p));
    return true;
}

std::u16string TELPeImage::ExpandBySearchPath(std::u16string_view moduleName, std::u16string_view basePath) const {
    // The folder of the importing side comes first, then the host's search path. A module found in
    // neither place is returned by its bare name, so the failure shows up as a status when it is
    // opened.
    const std::u16string candidate = AddTrailingBackslash(basePath) + std::u16string(moduleName);
    if (FHost.FileExists(candidate)) return candidate;
    std::u16string found = FHost.FindOnSearchPath(moduleName);
    return found.empty() ? std::u16string(moduleName) : found;
}

TImageDosHeader TELPeImage::DOSHeader() const {
    TImageDosHeader h{};
    if (FStatus == stOk) h = Load<TImageDosHeader>(FLoadedImage.MappedAddress);
    return h;
}

TImageFileHeader TELPeImage::COFFHeader() const {
    TImageFileHeader h{};
    if (FStatus == stOk) h = Load<TImageFileHeader>(FLoadedImage.FileHeader + 4);
    return h;
}

// The header comes back all zero when no image is open or the target is the other width, so
// callers test Target before they trust a field.
TImageOptionalHeader32 TELPeImage::OptionalHeader32() const {
    TImageOptionalHeader32 h{};
    if (FStatus == stOk && FTarget == taWin32) h = Load<TImageOptionalHeader32>(FLoadedImage.FileHeader + kNtFixed);
    return h;
}

TImageOptionalHeader64 TELPeImage::OptionalHeader64() const {
    TImageOptionalHeader64 h{};
    if (FStatus == stOk && FTarget == taWin64) h = Load<TImageOptionalHeader64>(FLoadedImage.FileHeader + kNtFixed);
    return h;
}

// The reference is valid until the next Clear, and every opening begins with one; the list is then
// built anew on request.
TELPeDebugList& TELPeImage::DebugList() {
    if (!FDebugList) FDebugList = std::make_unique<TELPeDebugList>(*this);
    return *FDebugList;
}

TELPeExportFuncList& TELPeImage::ExportList() {
    if (!FExportList) FExportList = std::make_unique<TELPeExportFuncList>(*this);
    return *FExportList;
}

// ---- TELPeBorImage ----

void TELPeBorImage::AfterOpen() {
    if (!StatusOK()) return;
    const bool info = Host().HasRCDataResource(LibHandle(), u"PACKAGEINFO");
    const bool options = Host().HasRCDataResource(LibHandle(), u"PACKAGEOPTIONS");
    // A package must carry both resources. Being one already settles the second flag, so DVCLAL is
    // asked for only when this test fails.
    FIsPackage = info && options;
    FIsBorlandImage = FIsPackage || Host().HasRCDataResource(LibHandle(), u"DVCLAL");
}

// AfterOpen runs only after a successful opening, so without this reset the flags of the previous
// image would survive a failed one.
void TELPeBorImage::Clear() {
    TELPeImage::Clear();
    FIsPackage = false;
    FIsBorlandImage = false;
}

// ---- TELPeDebugList ----

TELPeDebugList::TELPeDebugList(TELPeImage& image) {
    if (!image.StatusOK()) return;
    const TImageDataDirectory dir = image.DirectoryEntry(6);
    if (dir.VirtualAddress == 0 || dir.Size < sizeof(TImageDebugDirectory)) return;
    // The entries must lie in the section that holds them (or the headers).
    const std::uint8_t* p = image.RvaToPtr(dir.VirtualAddress, dir.Size);
    if (!p) return;
    // In a file, RvaToPtr has already kept the range inside the section's raw data. In a loaded
    // layout it checks only the end of the view, so the section's own end is tested here.
    if (image.View().ImageLayout) {
        if (const TImageSectionHeader* s = image.RvaToSection(dir.VirtualAddress)) {
            const std::uint64_t size = std::max(s->VirtualSize, s->SizeOfRawData);
            if (std::uint64_t{dir.VirtualAddress} + dir.Size > s->VirtualAddress + size) return;
        }
    }
    // Only whole entries count: a directory of 60 bytes holds two of 28, and the 4 left over are
    // ignored.
    for (std::uint32_t i = 0; i < dir.Size / sizeof(TImageDebugDirectory); ++i)
        FItems.push_back(reinterpret_cast<const TImageDebugDirectory*>(p + i * sizeof(TImageDebugDirectory)));
}

const TImageDebugDirectory* TELPeDebugList::Items(std::int32_t index) const {
    // Negative indexes are refused before the cast, which would turn them into huge ones.
    if (index < 0 || index >= Count()) throw ERangeError();
    return FItems[static_cast<std::size_t>(index)];
}

// ---- TELPeExportFuncList ----

TELPeExportFuncList::TELPeExportFuncList(TELPeImage& image) : FImage(image) {
    if (!image.StatusOK()) return;
    const TImageDataDirectory range = image.DirectoryEntry(0);
    const std::uint8_t* dirBytes = range.VirtualAddress ? image.RvaToPtr(range.VirtualAddress, sizeof(TImageExportDirectory)) : nullptr;
    if (!dirBytes) return;
    // Set before the tables are checked, so Name and OrdinalValid also work for a module whose
    // exports have no names.
    FExportDir = reinterpret_cast<const TImageExportDirectory*>(dirBytes);
    const auto dir = Load<TImageExportDirectory>(dirBytes);
    FBase = dir.Base;
    // This keeps the count the directory states, for OrdinalValid; the loop below uses the count
    // limited to the table's bytes.
    FFunctionCount = dir.NumberOfFunctions;
    // Counts are trusted only as far as their tables lie in the image.
    const std::size_t names = static_cast<std::size_t>(std::min<std::uint64_t>(
        {std::uint64_t{dir.NumberOfNames}, std::uint64_t{image.AvailableAt(dir.AddressOfNames) / 4},
         std::uint64_t{image.AvailableAt(dir.AddressOfNameOrdinals) / 2}}));
    const std::uint64_t functions =
        std::min<std::uint64_t>(dir.NumberOfFunctions, std::uint64_t{image.AvailableAt(dir.AddressOfFunctions) / 4});
    // Items are made from names, so a module that exports by ordinal alone ends here with an empty
    // list.
    if (names == 0 || functions == 0) return;
    const std::uint8_t* nameTable = image.RvaToPtr(dir.AddressOfNames, names * 4);
    const std::uint8_t* ordinalTable = image.RvaToPtr(dir.AddressOfNameOrdinals, names * 2);
    const std::uint8_t* functionTable = image.RvaToPtr(dir.AddressOfFunctions, static_cast<std::size_t>(functions) * 4);
    if (!nameTable || !ordinalTable || !functionTable) return;
    const std::uint32_t sizeOfImage = image.SizeOfImage();
    FItems.reserve(names);
    for (std::size_t i = 0; i < names; ++i) {
        const std::uint16_t k = Load<std::uint16_t>(ordinalTable + i * 2);
        // The ordinal table holds indexes into the function table, without the base added. An
        // index beyond the readable part of that table drops the name.
        if (k >= functions) continue;
        const std::uint32_t rva = Load<std::uint32_t>(functionTable + std::size_t{k} * 4);
        // With a base of 1, index 4 is ordinal 5 but still slot 4 of the function table. The sum
        // is 64-bit so that a huge base cannot wrap into the valid range.
        const std::uint64_t ordinal = std::uint64_t{k} + dir.Base;
        // Hint and ordinal are stored in 16 bits, so larger values are skipped here instead of
        // being cut.
        if (i > 0xFFFF || ordinal > 0xFFFF || rva >= sizeOfImage) continue;
        // A name never lies at RVA 0 (the DOS header).
        const std::uint32_t nameRva = Load<std::uint32_t>(nameTable + i * 4);
        auto item = std::make_unique<TELPeExportFuncItem>();
        if (nameRva == 0 || !image.ReadText(nameRva, item->FName)) continue;
        // An address inside the export directory itself is not code but the text of a forward,
        // such as "NTDLL.RtlAllocateHeap".
        if (rva >= range.VirtualAddress && rva - range.VirtualAddress < range.Size) {
            if (!image.ReadText(rva, item->FForwardedName) || item->FForwardedName.empty()) continue;
            const std::size_t dot = item->FForwardedName.find(u'.');
            // The part behind the first dot is kept, here "RtlAllocateHeap", or "#12" for a
            // forward by ordinal.
            if (dot != std::u16string::npos) item->FForwardedDotPos = item->FForwardedName.substr(dot + 1);
            FAnyForwards = true;
        }
        item->FAddress = rva;
        item->FHint = static_cast<std::uint16_t>(i);
        item->FOrdinal = static_cast<std::uint16_t>(ordinal);
        // Items reach the image through this pointer, so they must not be used after the list is
        // gone.
        item->FExportList = this;
        FItems.push_back(std::move(item));
    }
}

TELPeExportFuncItem& TELPeExportFuncList::Items(std::int32_t index) const {
    if (index < 0 || index >= Count()) throw ERangeError();
    return *FItems[static_cast<std::size_t>(index)];
}

std::u16string TELPeExportFuncList::Name() const {
    std::u16string text;
    if (FExportDir) FImage.ReadText(Load<TImageExportDirectory>(reinterpret_cast<const std::uint8_t*>(FExportDir)).Name, text);
    return text;
}

bool TELPeExportFuncList::OrdinalValid(std::uint32_t ordinal) const noexcept {
    // Tests the stated range, not the items, so an ordinal without a name passes too. The 64-bit
    // sum keeps a base near the top of 32 bits from wrapping.
    return FExportDir && ordinal >= FBase && std::uint64_t{ordinal} < std::uint64_t{FBase} + FFunctionCount;
}

const std::map<std::u16string, TELPeResolveCheck>& TELPeExportFuncList::ForwardedLibsList() {
    if (!FForwardedLibsList) {
        FForwardedLibsList = std::make_unique<std::map<std::u16string, TELPeResolveCheck>>();
        for (const auto& item : FItems)
            if (item->IsForwarded()) {
                // Names are lower-cased by ForwardedLibName and emplace ignores a repeated key, so
                // each library has one entry however many forwards lead to it.
                const std::u16string lib = item->ForwardedLibName();
                if (!lib.empty()) FForwardedLibsList->emplace(lib, icNotChecked);
            }
    }
    return *FForwardedLibsList;
}

TELPeExportFuncItem* TELPeExportFuncList::FindByName(std::u16string_view name) const {
    // Binary search is right only in ascending name order, and its comparison by code units must
    // match the one in SortList. In other orders the list is searched from the front.
    if (FSorted && FLastSortType == esName && !FLastSortDescending) {
        auto it = std::lower_bound(FItems.begin(), FItems.end(), name,
                                   [](const auto& item, std::u16string_view n) { return std::u16string_view(item->FName) < n; });
        return it != FItems.end() && (*it)->FName == name ? it->get() : nullptr;
    }
    for (const auto& item : FItems)
        if (item->FName == name) return item.get();
    return nullptr;
}

// Finds a name also by its form with an A or W at the end: "CreateFile" matches "CreateFileA"
// unless scSimpleCompare is set. Both forms are tested item by item, so the first match in the
// current order wins.
TELPeExportFuncItem* TELPeExportFuncList::SmartFindName(std::u16string_view compareName,
                                                        TELSmartCompOptions options) const {
    const bool ignoreCase = options & (1u << scIgnoreCase);
    const bool simple = options & (1u << scSimpleCompare);
    const auto same = [ignoreCase](std::u16string_view a, std::u16string_view b) {
        return ignoreCase ? SameTextAscii(a, b) : a == b;
    };
    for (const auto& item : FItems) {
        std::u16string_view name = item->FName;
        if (same(name, compareName)) return item.get();
        // The character before the suffix must belong to an identifier, which keeps the A or W
        // from being split off after some other sign.
        if (!simple && name.size() >= 2 && (name.back() == u'A' || name.back() == u'W') &&
            IsIdentifierChar(name[name.size() - 2]) && same(name.substr(0, name.size() - 1), compareName))
            return item.get();
    }
    return nullptr;
}

void TELPeExportFuncList::SortList(TELPeExportSort sortType, bool descending) {
    if (FSorted && FLastSortType == sortType && FLastSortDescending == descending) return;
    using P = std::unique_ptr<TELPeExportFuncItem>;
    auto compare = [sortType](const TELPeExportFuncItem& a, const TELPeExportFuncItem& b) -> int {
        auto cmp = [](auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; };
        auto names = [&] { return a.FName.compare(b.FName) < 0 ? -1 : a.FName == b.FName ? 0 : 1; };
        int r = 0;
        switch (sortType) {
            case esName: return names();
            case esOrdinal: return cmp(a.FOrdinal, b.FOrdinal);
            case esHint: return cmp(a.FHint, b.FHint);
            case esAddress: r = cmp(a.FAddress, b.FAddress); break;
            // Exports that are not forwarded have an empty text here, so they come first in
            // ascending order, sorted among themselves by name.
            case esForwarded: r = a.FForwardedName.compare(b.FForwardedName); r = r < 0 ? -1 : r > 0; break;
            case esAddrOrFwd: return CompareTextAscii(a.AddressOrForwardStr(), b.AddressOrForwardStr());
            case esSection: r = CompareTextAscii(a.SectionName(), b.SectionName()); break;
        }
        // Equal keys are ordered by name, for example all exports of one section.
        return r != 0 ? r : names();
    };
    // Sorting moves only the owning pointers, so item addresses stay valid while indexes change.
    std::stable_sort(FItems.begin(), FItems.end(), [&](const P& a, const P& b) {
        // Descending order swaps the operands. Negating the result instead would make equal items
        // less than each other, which the sort does not permit.
        return descending ? compare(*b, *a) < 0 : compare(*a, *b) < 0;
    });
    FLastSortType = sortType;
    FLastSortDescending = descending;
    FSorted = true;
}

void TELPeExportFuncList::PrepareForFastNameSearch() { SortList(esName, false); }

void TELPeExportFuncList::CheckForwards(TELPeImagesCache* cache) {
    if (!FAnyForwards) return;
    // Starts as resolved and is lowered by the first library that fails; a module without forwards
    // has already returned and keeps its earlier value.
    FTotalResolveCheck = icResolved;
    std::unique_ptr<TELPeImage> privateImage;
    // Without a cache one image serves all libraries in turn. Each new file name closes the
    // previous library, so nothing from its export list may be kept beyond its round.
    if (!cache) privateImage = std::make_unique<TELPeImage>(true, &FImage.Host());
    // Called for its effect: it creates the map that the loop below dereferences.
    ForwardedLibsList();
    const std::u16string folder = ExtractFilePath(FImage.FileName());
    for (auto& [lib, result] : *FForwardedLibsList) {
        // Assumed to fail until the library has been opened, so a refused name or a missing file
        // needs no branch of its own.
        result = icUnresolved;
        // A forward names a module, never a path: nothing else is searched or mapped.
        if (IsBareModuleName(lib)) {
            const std::u16string file = FImage.ExpandBySearchPath(lib, folder);
            TELPeImage* target = nullptr;
            if (cache) {
                target = &cache->Images(file);
            } else {
                privateImage->SetFileName(file);
                target = privateImage.get();
            }
            if (target->StatusOK()) {
                TELPeExportFuncList& exports = target->ExportList();
                // With a cache the target may be this very module, so the sort has to be finished
                // before FItems is walked.
                exports.PrepareForFastNameSearch();
                result = icResolved;
                for (const auto& item : FItems) {
                    if (!item->IsForwarded() || item->FResolveCheck != icNotChecked || item->ForwardedLibName() != lib)
                        continue;
                    const std::u16string func = item->ForwardedFuncName();
                    // A forward by ordinal has an empty function name and counts as unresolved. A
                    // name that is found counts as resolved even if the target forwards it again.
                    item->FResolveCheck = !func.empty() && exports.FindByName(func) ? icResolved : icUnresolved;
                    if (item->FResolveCheck == icUnresolved) result = icUnresolved;
                }
            }
        }
        if (result == icUnresolved) {
            FTotalResolveCheck = icUnresolved;
            // Reaches the forwards that were not looked up because their library did not open;
            // those already decided keep their result.
            for (const auto& item : FItems)
                if (item->IsForwarded() && item->FResolveCheck == icNotChecked && item->ForwardedLibName() == lib)
                    item->FResolveCheck = icUnresolved;
        }
    }
}

// ---- TELPeExportFuncItem ----

std::u16string TELPeExportFuncItem::AddressOrForwardStr() const {
    if (IsForwarded()) return FForwardedName;
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string text(8, u'0');
    // Digits are filled from the right, lowest four bits first: $1A2B becomes "00001A2B". The
    // fixed width makes text order equal to address order.
    for (int i = 7, v = 0; i >= 0; --i, ++v) text[static_cast<std::size_t>(i)] = kDigits[(FAddress >> (4 * v)) & 15];
    return text;
}

bool TELPeExportFuncItem::IsExportedVariable() const {
    const TELPeImage& image = FExportList->Image();
    // Only the 32-bit optional header has BaseOfData, so for a 64-bit image the answer is False.
    // An export at or above that address counts as data.
    return image.Target() == taWin32 && FAddress >= image.OptionalHeader32().BaseOfData;
}

std::u16string TELPeExportFuncItem::ForwardedLibName() const {
    const std::size_t dot = FForwardedName.find(u'.');
    if (dot == std::u16string::npos) return {};
    std::u16string lib = FForwardedName.substr(0, dot);
    // Lower case gives "NTDLL.x" and "ntdll.y" the same key, "ntdll.dll", in the library map.
    for (auto& c : lib) c = LowerCaseChar(c);
    return lib + u".dll";
}

std::uint32_t TELPeExportFuncItem::ForwardedFuncOrdinal() const {
    // Reads "#12" as 12. A forward by name, a lone "#", a character that is no digit and a number
    // too large all give 0.
    if (FForwardedDotPos.size() < 2 || FForwardedDotPos[0] != u'#') return 0;
    std::uint32_t value = 0;
    for (std::size_t i = 1; i < FForwardedDotPos.size(); ++i) {
        const char16_t c = FForwardedDotPos[i];
        // Stopping above $FFFFFFF keeps the next step in 32 bits: 268435455 * 10 + 9 is
        // 2684354559, which still fits.
        if (c < u'0' || c > u'9' || value > 0xFFFFFFF) return 0;
        value = value * 10 + (c - u'0');
    }
    return value;
}

std::u16string TELPeExportFuncItem::ForwardedFuncName() const {
    return !FForwardedDotPos.empty() && FForwardedDotPos[0] == u'#' ? std::u16string() : FForwardedDotPos;
}

std::uintptr_t TELPeExportFuncItem::MappedAddress() const { return FExportList->Image().RvaToVa(FAddress); }

std::u16string TELPeExportFuncItem::SectionName() const {
    if (IsForwarded()) return {};
    const TELPeImage& image = FExportList->Image();
    const TImageSectionHeader* h = image.RvaToSection(FAddress);
    // Compares header addresses to reuse the decoded name; when no section holds the address, h is
    // nil and the result is empty.
    for (const auto& [name, header] : image.ImageSections())
        if (header == h) return name;
    return {};
}

// ---- TELPeImagesCache ----

TELPeImage& TELPeImagesCache::Images(std::u16string_view fileName) {
    // Names that differ only in ASCII case share an image, but two different paths to one file are
    // opened separately.
    const std::u16string key = UpperAscii(fileName);
    auto it = FList.find(key);
    if (it == FList.end()) {
        auto image = MakeImage();
        // A failed opening is stored as well, so later requests get the same status without
        // another try. The images are held by pointer, so references stay valid as the cache
        // grows.
        image->SetFileName(fileName);
        it = FList.emplace(key, std::move(image)).first;
    }
    return *it->second;
}

}  // namespace tolvane::errorreport
