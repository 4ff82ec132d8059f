// A synthetic process for the exception readers' tests: byte regions at
// chosen addresses behind a memory reader of either pointer width, modules
// with their list entries, and builders of class descriptors of the three
// 32-bit header layouts (self pointer, name, instance size, parent).
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "EExceptionInfo.h"
#include "UnicodeText.h"

namespace tolvane::errorreport::testing_readers {

class TFakeMemory final : public TMemoryReader {
public:
    explicit TFakeMemory(int slotSize) : TMemoryReader(slotSize) {}

    // A region of Size bytes, filled with a non-zero pattern.
    void AddRegion(std::uintptr_t base, std::size_t size, std::uint8_t fill = 0xCC) {
        regions_[base] = std::vector<std::uint8_t>(size, fill);
    }
    std::uint8_t* At(std::uintptr_t address) {
        auto it = regions_.upper_bound(address);
        if (it == regions_.begin()) return nullptr;
        --it;
        if (address - it->first >= it->second.size()) return nullptr;
        return &it->second[address - it->first];
    }
    void Put(std::uintptr_t address, const void* bytes, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) *At(address + i) = static_cast<const std::uint8_t*>(bytes)[i];
    }
    void Put32(std::uintptr_t address, std::uint32_t v) { Put(address, &v, 4); }
    void PutSlot(std::uintptr_t address, std::uint64_t v) { Put(address, &v, std::size_t(SlotSize())); }
    void PutShortString(std::uintptr_t address, const std::string& s) {
        const auto n = static_cast<std::uint8_t>(s.size());
        Put(address, &n, 1);
        Put(address + 1, s.data(), s.size());
    }

    bool Read(std::uintptr_t address, void* out, std::size_t size) const noexcept override {
        auto* bytes = static_cast<std::uint8_t*>(out);
        for (std::size_t i = 0; i < size; ++i) {
            const std::uint8_t* b = const_cast<TFakeMemory*>(this)->At(Offset(address, std::intptr_t(i)));
            if (!b) return false;
            bytes[i] = *b;
        }
        return true;
    }
    bool IsReadable(std::uintptr_t address, std::size_t size) const noexcept override {
        for (std::size_t i = 0; i < size; ++i)
            if (!const_cast<TFakeMemory*>(this)->At(Offset(address, std::intptr_t(i)))) return false;
        return true;
    }
    // Code: ranges that the executable test takes (nothing else is code).
    void AddExecutable(std::uintptr_t base, std::size_t size) { executable_.emplace_back(base, size); }
    bool IsExecutable(std::uintptr_t address, std::size_t size) const noexcept override {
        for (const auto& [base, length] : executable_)
            if (address >= base && address - base < length && length - (address - base) >= size) return true;
        return false;
    }

private:
    std::map<std::uintptr_t, std::vector<std::uint8_t>> regions_;
    std::vector<std::pair<std::uintptr_t, std::size_t>> executable_;
};

struct TFakeModule {
    std::uintptr_t Base = 0;
    std::size_t Size = 0;
    std::u16string FileName;
    bool Listed = true;
    std::int32_t DelphiVersion = 0;
    const void* ClassReader = nullptr;
};

class TFakeEnvironment final : public TExceptionReaderEnvironment {
public:
    explicit TFakeEnvironment(int slotSize) : memory(slotSize) {}

    TFakeMemory memory;
    std::vector<TFakeModule> modules;
    bool listExists = true;
    std::u16string executable = u"C:\\Programs\\Midlark.exe";
    // Objects of the "own runtime" and their facts.
    std::map<std::uintptr_t, TNativeExceptionFacts> natives;
    std::map<std::uintptr_t, std::vector<std::u16string>> nativeChains;
    // Regions the access-violation text sees as committed (with a module).
    std::map<std::uintptr_t, std::u16string> committed;

    TFakeModule& AddModule(std::uintptr_t base, std::size_t size, std::u16string fileName) {
        memory.AddRegion(base, size);
        modules.push_back({base, size, std::move(fileName)});
        return modules.back();
    }

    const TMemoryReader& Memory() const noexcept override { return memory; }
    std::uintptr_t ModuleOfAddress(std::uintptr_t address) const noexcept override {
        for (const auto& m : modules)
            if (address >= m.Base && address - m.Base < m.Size) return m.Base;
        return 0;
    }
    TReaderModuleEntry ModuleEntry(std::uintptr_t module) const noexcept override {
        const TFakeModule* m = Listed(module);
        return m ? TReaderModuleEntry{true, m->DelphiVersion, m->ClassReader} : TReaderModuleEntry{};
    }
    void SetModuleDelphiVersion(std::uintptr_t module, std::int32_t generation) const noexcept override {
        if (TFakeModule* m = Listed(module)) m->DelphiVersion = generation;
    }
    void SetModuleClassReader(std::uintptr_t module, const void* readerClass) const noexcept override {
        if (TFakeModule* m = Listed(module)) m->ClassReader = readerClass;
    }
    TFakeModule* Listed(std::uintptr_t module) const noexcept {
        if (!listExists) return nullptr;
        for (auto& m : const_cast<std::vector<TFakeModule>&>(modules))
            if (m.Base == module && m.Listed) return &m;
        return nullptr;
    }
    std::u16string ModuleFileName(std::uintptr_t module) const override {
        if (module == 0) return executable;
        for (const auto& m : modules)
            if (m.Base == module) return m.FileName;
        return {};
    }
    bool CommittedModuleFileName(std::uintptr_t address, std::u16string& name) const override {
        for (const auto& m : modules)
            if (address >= m.Base && address - m.Base < m.Size) {
                name = m.FileName;
                return true;
            }
        return false;
    }
    // Latin-1 stands for the ANSI code page.
    std::u16string AnsiToText(std::string_view bytes) const override {
        std::u16string text;
        for (const char ch : bytes) text.push_back(static_cast<unsigned char>(ch));
        return text;
    }
    bool ReadNativeException(std::uintptr_t object, std::uintptr_t, TNativeExceptionFacts& facts) const override {
        const auto it = natives.find(object);
        if (it == natives.end()) return false;
        facts = it->second;
        return true;
    }
    // Readers described in the leak tracker, in order.
    mutable std::vector<std::pair<const void*, std::u16string>> described;
    void DescribeReader(const void* reader, std::u16string_view message) const override {
        described.emplace_back(reader, message);
    }
    bool NativeInheritsFrom(std::uintptr_t object, std::u16string_view className) const override {
        const auto it = nativeChains.find(object);
        if (it == nativeChains.end()) return false;
        for (const auto& name : it->second)
            if (name == className) return true;
        return false;
    }
};

// Descriptor builder for 32-bit classes: each class gets 256 bytes with the
// class pointer at +128 and its name behind it.
struct TClassShape {
    std::uint32_t Layout;       // 17, 11 or 2: the header layout written
    std::string Name;
    std::uint32_t InstanceSize = 12;
    std::uintptr_t Parent = 0;  // class pointer of the parent, 0 for none
};

inline std::uintptr_t BuildClass(TFakeMemory& memory, std::uintptr_t block, const TClassShape& shape) {
    const std::uintptr_t c = block + 128;
    std::uint32_t start, name, size, parent;
    switch (shape.Layout) {
        case 17: start = 88, name = 56, size = 52, parent = 48; break;
        case 11: start = 76, name = 44, size = 40, parent = 36; break;
        case 3: start = 64, name = 32, size = 28, parent = 24; break;
        default: start = 48, name = 28, size = 24, parent = 20; break;
    }
    // Every field of the header that is not written stays at the fill
    // pattern, and the field that the newer layouts test for 0 is 0 in them.
    memory.Put32(c - start, std::uint32_t(c));
    if (shape.Layout == 17) memory.Put32(c - 80, 0);
    if (shape.Layout == 11) memory.Put32(c - 68, 0);
    const std::uintptr_t text = c + 64;
    memory.PutShortString(text, shape.Name);
    memory.Put32(c - name, std::uint32_t(text));
    memory.Put32(c - size, shape.InstanceSize);
    // The parent field points to the parent's self pointer.
    std::uint32_t parentStart = 0;
    if (shape.Parent) {
        const std::uint32_t back = shape.Layout == 17 ? 88 : shape.Layout == 11 ? 76 : shape.Layout == 3 ? 64 : 48;
        parentStart = std::uint32_t(shape.Parent - back);
    }
    memory.Put32(c - parent, parentStart);
    return c;
}

}  // namespace tolvane::errorreport::testing_readers
