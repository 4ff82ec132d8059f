#include "EAppTypeModule.h"

#include <array>
#include <string_view>

namespace tolvane::errorreport {

namespace {

template <class T>
bool ReadValue(IImageReader& image, std::uint64_t offset, T& value) {
    return image.Read(offset, &value, sizeof value);
}

constexpr std::uint16_t kDllCharacteristic = 0x2000;  // IMAGE_FILE_DLL
constexpr std::uint32_t kRcData = 10;                 // RT_RCDATA
constexpr std::uint32_t kHighBit = 0x80000000u;

// Where the NT headers start (the "PE" signature), 0 when the image has none.
bool NtHeaders(IImageReader& image, std::uint64_t& at, bool& valid) {
    valid = false;
    std::array<char, 2> mz;
    std::int32_t lfanew = 0;
    std::array<char, 4> pe;
    if (!ReadValue(image, 0, mz)) return false;
    if (mz != std::array<char, 2>{'M', 'Z'}) return true;
    if (!ReadValue(image, 0x3C, lfanew)) return false;
    if (lfanew <= 0) return true;
    at = static_cast<std::uint64_t>(lfanew);
    if (!ReadValue(image, at, pe)) return false;
    valid = pe == std::array<char, 4>{'P', 'E', 0, 0};
    return true;
}

// One entry of a resource directory: its name or id, and its data or
// subdirectory offset.
struct TResourceEntry {
    std::uint32_t Name;
    std::uint32_t Offset;
};

// Whether the resource directory at Dir (an offset from the resource
// section's start Base) has an entry for Id (Name empty) or for Name
// (compared as resource names are: without regard to ASCII case). Its
// offset goes to Found. False when a read fails.
bool FindEntry(IImageReader& image, std::uint64_t base, std::uint64_t dir, std::u16string_view name,
               std::uint32_t id, bool& found, std::uint32_t& offset) {
    found = false;
    std::uint16_t counts[2];  // named entries, then id entries
    if (!ReadValue(image, base + dir + 12, counts)) return false;
    const std::uint32_t total = std::uint32_t{counts[0]} + counts[1];
    for (std::uint32_t i = 0; i < total; ++i) {
        TResourceEntry entry;
        if (!ReadValue(image, base + dir + 16 + std::uint64_t{i} * 8, entry)) return false;
        const bool named = entry.Name & kHighBit;
        if (name.empty()) {
            if (named || entry.Name != id) continue;
        } else {
            if (!named) continue;
            const std::uint64_t at = base + (entry.Name & ~kHighBit);
            std::uint16_t length;
            if (!ReadValue(image, at, length)) return false;
            if (length != name.size()) continue;
            bool same = true;
            for (std::size_t c = 0; c < length && same; ++c) {
                char16_t ch;
                if (!ReadValue(image, at + 2 + 2 * c, ch)) return false;
                if (ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - u'a' + u'A');
                same = ch == name[c];
            }
            if (!same) continue;
        }
        found = true;
        offset = entry.Offset;
        return true;
    }
    return true;
}

// Whether the image's resources hold both package entries. False when a read
// fails; a DLL without resources or with an optional header of another kind
// has none.
bool HasPackageResources(IImageReader& image, std::uint64_t nt, bool& package) {
    package = false;
    std::uint16_t optionalSize, magic;
    if (!ReadValue(image, nt + 20, optionalSize) || !ReadValue(image, nt + 24, magic)) return false;
    // PE32 and PE32+ put the directory count and the directories at their own places.
    std::uint64_t countAt, directoriesAt;
    if (magic == 0x10B) {
        countAt = 92;
        directoriesAt = 96;
    } else if (magic == 0x20B) {
        countAt = 108;
        directoriesAt = 112;
    } else {
        return true;
    }
    std::uint32_t count;
    if (!ReadValue(image, nt + 24 + countAt, count)) return false;
    if (count <= 2 || optionalSize < directoriesAt + 3 * 8) return true;
    std::uint32_t resources[2];  // address, size
    if (!ReadValue(image, nt + 24 + directoriesAt + 2 * 8, resources)) return false;
    if (resources[0] == 0) return true;
    const std::uint64_t base = resources[0];
    bool found;
    std::uint32_t rcdata;
    if (!FindEntry(image, base, 0, {}, kRcData, found, rcdata)) return false;
    if (!found || !(rcdata & kHighBit)) return true;
    std::uint32_t ignored;
    bool info, options;
    if (!FindEntry(image, base, rcdata & ~kHighBit, u"PACKAGEINFO", 0, info, ignored)) return false;
    if (!FindEntry(image, base, rcdata & ~kHighBit, u"PACKAGEOPTIONS", 0, options, ignored)) return false;
    package = info && options;
    return true;
}

}  // namespace

TModuleType ImageModuleType(IImageReader& image) {
    std::uint64_t nt = 0;
    bool valid;
    if (!NtHeaders(image, nt, valid) || !valid) return mtUnknown;
    std::uint16_t characteristics;
    if (!ReadValue(image, nt + 22, characteristics)) return mtUnknown;
    if (!(characteristics & kDllCharacteristic)) return mtProgram;
    bool package;
    if (!HasPackageResources(image, nt, package)) return mtUnknown;
    return package ? mtPackage : mtLibrary;
}

std::uint16_t ImageSubsystem(IImageReader& image) {
    std::uint64_t nt = 0;
    bool valid;
    std::uint16_t magic, subsystem;
    if (!NtHeaders(image, nt, valid) || !valid) return 0;
    // The subsystem sits at the same offset in PE32 and PE32+ headers.
    if (!ReadValue(image, nt + 24, magic) || (magic != 0x10B && magic != 0x20B)) return 0;
    if (!ReadValue(image, nt + 24 + 68, subsystem)) return 0;
    return subsystem;
}

}  // namespace tolvane::errorreport
