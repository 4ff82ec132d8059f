// Import-table walk of the code hooks (see the header).
#include "EHookImports.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tolvane::errorreport {
namespace {

// Searches a loaded PE image for the import slot that currently holds a given procedure address.
// The image is read only through the memory reader, whose Is64 selects the header layout and whose
// SlotSize gives the stride between slots. Control passes from the DOS header to the NT headers,
// then to the import descriptors, and for each library name the callback accepts, to that
// library's slots.
constexpr std::size_t kDosHeaderSize = 64;
constexpr std::size_t kNewHeaderOffset = 0x3C;
constexpr std::size_t kNtHeaders32Size = 248;
constexpr std::size_t kNtHeaders64Size = 264;
constexpr std::size_t kOptionalHeader = 24;   // after the signature and the file header
constexpr std::size_t kSizeOfImage = kOptionalHeader + 56;
constexpr std::uint16_t kMagic32 = 0x10B;
constexpr std::uint16_t kMagic64 = 0x20B;
constexpr std::size_t kDescriptorSize = 20;
constexpr std::size_t kDescriptorName = 12;
constexpr std::size_t kDescriptorFirstThunk = 16;
// Library names are read up to this many bytes (a path's length).
constexpr std::size_t kMaxNameLength = 260;

// Copied bytewise because header fields may lie at unaligned addresses.
std::uint32_t UInt32At(const std::uint8_t* p) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

std::uint16_t UInt16At(const std::uint8_t* p) {
    std::uint16_t v = 0;
    std::memcpy(&v, p, 2);
    return v;
}

}  // namespace

// Slot stays 0 unless the answer is Found. Bad headers or a missing import directory give
// BadFormat; an unreadable descriptor merely ends the walk, giving NotFound.
TImportSlotSearch FindImportSlotIn(const TMemoryReader& memory, std::uintptr_t module, std::uintptr_t procedure,
                                   TImportNameMatch match, const void* context, std::uintptr_t& slot) noexcept {
    slot = 0;
    std::array<std::uint8_t, kNtHeaders64Size> buffer{};
    if (module == 0 || !memory.Read(module, buffer.data(), kDosHeaderSize) || buffer[0] != 'M' || buffer[1] != 'Z') {
        return TImportSlotSearch::BadFormat;
    }
    // Taken out now, since the NT headers are read into the same buffer.
    const std::uint32_t ntOffset = UInt32At(&buffer[kNewHeaderOffset]);
    if (ntOffset == 0) return TImportSlotSearch::BadFormat;
    const bool is64 = memory.Is64();
    const std::size_t ntSize = is64 ? kNtHeaders64Size : kNtHeaders32Size;
    const std::uintptr_t nt = memory.Offset(module, std::intptr_t(ntOffset));
    // An address below the module means the offset wrapped around.
    if (nt < module || !memory.Read(nt, buffer.data(), ntSize) || std::memcmp(buffer.data(), "PE\0\0", 4) != 0 ||
        UInt16At(&buffer[kOptionalHeader]) != (is64 ? kMagic64 : kMagic32)) {
        return TImportSlotSearch::BadFormat;
    }
    // Directory entries take 8 bytes and imports are entry 1: in 32-bit headers the count is at 24
    // + 92 = 116, the entries start at 120, and imports are at 128.
    const std::size_t directoryCount = kOptionalHeader + (is64 ? 108 : 92);
    const std::size_t importDirectory = kOptionalHeader + (is64 ? 120 : 104);
    const std::uint64_t imageSize = UInt32At(&buffer[kSizeOfImage]);
    const std::uint64_t importRva = UInt32At(&buffer[importDirectory]);
    const std::uint64_t importSize = UInt32At(&buffer[importDirectory + 4]);
    if (UInt32At(&buffer[directoryCount]) < 2 || importRva == 0 || importSize == 0 || importRva >= imageSize) {
        return TImportSlotSearch::BadFormat;
    }
    const std::size_t slotSize = std::size_t(memory.SlotSize());
    // The directory's size does not bound the walk; a zero name or the image's end does. The
    // 64-bit sum cannot wrap: with an image of 0x5000 bytes, a descriptor at 0x4FF0 would end at
    // 0x5004 and is not read.
    for (std::uint64_t at = importRva; at + kDescriptorSize <= imageSize; at += kDescriptorSize) {
        std::array<std::uint8_t, kDescriptorSize> descriptor{};
        if (!memory.Read(memory.Offset(module, std::intptr_t(at)), descriptor.data(), descriptor.size())) break;
        const std::uint64_t nameRva = UInt32At(&descriptor[kDescriptorName]);
        if (nameRva == 0) break;
        if (nameRva >= imageSize) continue;
        std::array<std::uint8_t, kMaxNameLength> name{};
        const std::size_t room = std::size_t(std::min<std::uint64_t>(kMaxNameLength, imageSize - nameRva));
        const std::size_t read = memory.ReadUpTo(memory.Offset(module, std::intptr_t(nameRva)), {name.data(), room});
        // A name without a terminator in the bytes read is skipped, so the view passed to the
        // callback stays inside the array.
        const auto* end = static_cast<const std::uint8_t*>(std::memchr(name.data(), 0, read));
        if (end == nullptr) continue;
        if (!match(std::string_view(reinterpret_cast<const char*>(name.data()), std::size_t(end - name.data())),
                   context)) {
            continue;
        }
        // Slots are compared by the address they hold, so imports by ordinal are found too. A zero
        // slot ends this library's list, and the search goes on with the next descriptor.
        for (std::uint64_t thunk = UInt32At(&descriptor[kDescriptorFirstThunk]);
             thunk != 0 && thunk + slotSize <= imageSize; thunk += slotSize) {
            const std::uintptr_t address = memory.Offset(module, std::intptr_t(thunk));
            std::uintptr_t value = 0;
            if (!memory.ReadSlot(address, value) || value == 0) break;
            if (value == procedure) {
                slot = address;
                return TImportSlotSearch::Found;
            }
        }
    }
    return TImportSlotSearch::NotFound;
}

}  // namespace tolvane::errorreport
