// The JCL debug-information source (unit EDebugJCL): modules that carry
// their unit, procedure and line tables in the JCL format ("JDBG", version
// 1), in a section "JCLDEBUG" of the loaded module or in a side file with
// the extension ".jdbg". The scanner reads a block of that format within its
// bounds; the source finds the block through a host (the Win32 binding reads
// the module's section and the side file) and registers with the registry.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "EDebugInfo.h"

namespace tolvane::errorreport {

struct TELMapLineNumber {
    std::uint16_t Segment = 0;  // always 0 here
    std::uint32_t VA = 0;       // module offset
    std::int32_t LineNumber = 0;
};

struct TELBinDbgNameCache {
    std::uint32_t Addr = 0;
    std::int32_t FirstWord = 0;
    std::int32_t SecondWord = 0;
};

// Reads one JCL block (not owned). Every offset, list and name stays inside
// the block: a list that runs off its end ends there, a name that does so
// ends there too.
class TELJediDebugScanner {
public:
    TELJediDebugScanner(std::span<const std::uint8_t> stream, bool cacheData);

    bool ValidFormat() const noexcept { return FValidFormat; }
    // The module name stored in the block equals Name's file name without
    // folder and extension, ignoring case.
    bool IsModuleNameValid(std::u16string_view name) const;
    std::u16string ModuleNameFromAddr(std::uint32_t addr) const;
    // 0xFFFFFFFF when the offset lies before the first unit.
    std::uint32_t ModuleStartFromAddr(std::uint32_t addr) const;
    std::u16string SourceNameFromAddr(std::uint32_t addr) const;
    std::u16string ProcNameFromAddr(std::uint32_t addr, std::int32_t& offset);
    std::int32_t LineNumberFromAddr(std::uint32_t addr, std::int32_t& offset);

    // The name at name offset N (0: none).
    std::u16string NameAt(std::uint32_t n) const;

private:
    struct TListReader;
    std::uint32_t Field(std::size_t at) const;
    void Validate();
    void CacheLineNumbers(std::vector<TELMapLineNumber>& lines) const;
    void CacheProcNames(std::vector<TELBinDbgNameCache>& procs) const;

    bool FCacheData;
    std::span<const std::uint8_t> FStream;
    bool FValidFormat = false;
    bool FLinesCached = false, FProcsCached = false;
    std::vector<TELMapLineNumber> FLineNumbers;
    std::vector<TELBinDbgNameCache> FProcNames;
};

// Where the JCL source finds its block.
class IJediDebugHost {
public:
    virtual ~IJediDebugHost() = default;
    // The bytes of the loaded module's section Name (the smaller of its raw
    // and virtual size); False when the module has no such section.
    virtual bool ModuleSection(std::uintptr_t module, std::u16string_view name, std::span<const std::uint8_t>& bytes) = 0;
    // The whole file (opened for reading, others may read and write); False
    // when it does not exist. A file that exists but cannot be read gives
    // True with no bytes.
    virtual bool ReadSideFile(std::u16string_view fileName, std::vector<std::uint8_t>& bytes) = 0;
};
IJediDebugHost& JediDebugHost() noexcept;
void SetJediDebugHost(IJediDebugHost* host) noexcept;

class TELDebugInfoJedi final : public TELDebugInfoSource {
public:
    using TELDebugInfoSource::TELDebugInfoSource;
    bool InitializeSource() override;
    bool GetLocationInfo(std::uintptr_t addr, TELLocationInfo& info) override;
    std::u16string GetUnitInfoByAddr(std::uintptr_t addr) override;

private:
    // The module offset of Addr; a negative one is a range error.
    std::uint32_t OffsetOf(std::uintptr_t addr) const;

    std::unique_ptr<TELJediDebugScanner> FScanner;
    std::vector<std::uint8_t> FFileData;  // a side file's bytes; a section is read in place
};

inline constexpr TELDebugInfoSourceClass kDebugInfoJediClass{
    "TELDebugInfoJedi", false, [](std::uintptr_t module) -> std::unique_ptr<TELDebugInfoSource> {
        return std::make_unique<TELDebugInfoJedi>(module);
    }};

}  // namespace tolvane::errorreport
