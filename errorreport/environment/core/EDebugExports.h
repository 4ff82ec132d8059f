// The export-table source (unit EDebugExports): the source of last resort
// for modules without debug tables that export functions (system libraries,
// plug-ins). It names an address after the nearest export at or below it,
// or marks the name "(possible ...)" when the address may lie beyond the
// export's function. The extents of the functions come from a 64-bit
// image's function table or a 32-bit image's call-frame data: the name is
// plain only when the address lies in the extent that holds the export.
// Without either, a function end between marks it. The image comes from
// the PE reader's host, code bytes through a memory reader that the Win32
// binding sets to the process's own; tests give both.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "EDebugInfo.h"
#include "EFrameExtents.h"
#include "ELowLevelMemory.h"
#include "EPEImage.h"
#include "EUnmangling.h"

namespace tolvane::errorreport {

// The code bytes the inside-function test reads (nil: none readable) and
// the undecorator of Microsoft names handed to the unmangler.
inline constinit const TMemoryReader* DebugExportsMemory = nullptr;
inline constinit environment::TUnDecorateName DebugExportsUnDecorate = nullptr;

// False unless Start..Addr is executable; then False when a function end
// (ret n, ret, jmp near, jmp short) followed by three filler bytes (all
// 0x90 or all 0xCC) lies between, or when the bytes cannot be read.
// GCC pads between functions with multi-byte NOPs (66 90, 0F 1F ..., 66 2E
// 0F 1F ...), which are no filler here: in modules built by GCC fewer ends
// are seen, so more addresses keep the plain export name. Accepted: the
// test is the one the reports of other modules were made with; it decides
// only for images without a function table or call-frame data.
bool AddressMayBeInFunction(const TMemoryReader& memory, std::uintptr_t start, std::uintptr_t addr);

class TELDebugInfoExports final : public TELDebugInfoSource {
public:
    using TELDebugInfoSource::TELDebugInfoSource;
    bool InitializeSource() override;
    bool GetLocationInfo(std::uintptr_t addr, TELLocationInfo& info) override;

private:
    struct TExportName {
        std::uint32_t Offset = 0;
        std::u16string UnitName;
        std::u16string ProcName;
    };
    void BuildNames();
    void ReadFunctionTable();
    void ReadFrameData();
    // Whether the extent that holds Rva also holds Start.
    bool SameFunction(std::uint32_t start, std::uint32_t rva) const noexcept;
    // Whether Rva lies in the function exported at Start.
    bool InExportedFunction(std::uint32_t start, std::uint32_t rva) const noexcept;

    std::unique_ptr<TELPeBorImage> FBorImage;
    std::vector<TExportName> FNames;
    std::vector<TRoutineExtent> FFunctions;  // sorted by Begin
    bool FFrameData = false;                 // FFunctions come from call-frame data (32-bit code)
    bool FCached = false;
};

inline constexpr TELDebugInfoSourceClass kDebugInfoExportsClass{
    "TELDebugInfoExports", true, [](std::uintptr_t module) -> std::unique_ptr<TELDebugInfoSource> {
        return std::make_unique<TELDebugInfoExports>(module);
    }};

}  // namespace tolvane::errorreport
