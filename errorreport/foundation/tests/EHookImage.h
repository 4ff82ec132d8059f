// A synthetic loaded image for the import walk's tests and fuzzing: a PE32
// (4-byte reader) or PE32+ (8-byte reader) image with two import descriptors,
// "KERNEL32.dll" (its slots at 0x2000: two others, then kProcedure) and
// "user32.DLL" (0x2100: kProcedure + 0x100).
#pragma once

#include <cctype>
#include <cstdint>
#include <string_view>

#include "EHookImports.h"
#include "SyntheticMemory.h"

namespace tolvane::errorreport::testing {

constexpr std::uintptr_t kBase = 0x400000;
constexpr std::uint32_t kImageSize = 0x3000;
constexpr std::uint32_t kNt = 0x80;
constexpr std::uintptr_t kProcedure = 0x77001234;

inline bool SameAsciiText(std::string_view name, const void* context) {
    const std::string_view wanted = *static_cast<const std::string_view*>(context);
    if (name.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(name[i])) != std::tolower(static_cast<unsigned char>(wanted[i]))) {
            return false;
        }
    }
    return true;
}

// An image with two import descriptors: "KERNEL32.dll" (its slots at
// 0x2000: two others, then the procedure) and "user32.DLL" (0x2100).
struct TImage {
    explicit TImage(int slotSize) : memory(slotSize) {
        memory.Add(kBase, kImageSize, kReadOnly);
        const bool is64 = slotSize == 8;
        memory.Put(kBase, {'M', 'Z'});
        memory.Put32(kBase + 0x3C, kNt);
        memory.Put(kBase + kNt, {'P', 'E', 0, 0});
        memory.Put(kBase + kNt + 24, {0x0B, is64 ? 0x02 : 0x01});
        memory.Put32(kBase + kNt + 24 + 56, kImageSize);
        memory.Put32(kBase + kNt + 24 + (is64 ? 108 : 92), 16);
        importDirectory = kBase + kNt + 24 + (is64 ? 120 : 104);
        memory.Put32(importDirectory, 0x1000);
        memory.Put32(importDirectory + 4, 60);
        Descriptor(0, 0x1800, 0x2000);
        Descriptor(1, 0x1810, 0x2100);
        memory.PutText(kBase + 0x1800, "KERNEL32.dll");
        memory.PutText(kBase + 0x1810, "user32.DLL");
        const int s = slotSize;
        memory.PutSlot(kBase + 0x2000, 0x77000010);
        memory.PutSlot(kBase + 0x2000 + s, 0x77000020);
        memory.PutSlot(kBase + 0x2000 + 2 * s, kProcedure);
        memory.PutSlot(kBase + 0x2100, kProcedure + 0x100);
    }
    void Descriptor(int index, std::uint32_t name, std::uint32_t firstThunk) {
        const std::uintptr_t at = kBase + 0x1000 + std::uintptr_t(index) * 20;
        memory.Put32(at + 12, name);
        memory.Put32(at + 16, firstThunk);
    }
    TImportSlotSearch Find(std::string_view library, std::uintptr_t procedure, std::uintptr_t& slot) const {
        return FindImportSlotIn(memory, kBase, procedure, &SameAsciiText, &library, slot);
    }
    TSyntheticMemory memory;
    std::uintptr_t importDirectory = 0;
};

}  // namespace tolvane::errorreport::testing
