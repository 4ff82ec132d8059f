// The Win32 side of the PE image reader (unit EPEImage): files mapped
// read-only through ImageHlp's MapAndLoad, the readable bytes of modules
// loaded in this process, the search path and resources, and the header
// helpers that the module list applies to any address of the process. The
// module list installs the host at its start; the reader itself is
// core/EPEImage.h.
#pragma once

#include <windows.h>

#include "EPEImage.h"

namespace tolvane::errorreport {

class TWin32PeImageHost final : public IPeImageHost {
public:
    bool MapFile(std::u16string_view fileName, TPeMappedFile& file, std::uint32_t& lastError) override;
    void UnmapFile(TPeMappedFile& file) override;
    bool ModuleView(std::uintptr_t base, bool imageLayout, TPeView& view) override;
    std::u16string ModuleFileName(std::uintptr_t handle) override;
    bool FileExists(std::u16string_view fileName) override;
    std::u16string FindOnSearchPath(std::u16string_view moduleName) override;
    bool HasRCDataResource(std::uintptr_t module, std::u16string_view name) override;
};

// Makes the Win32 host the one images use by default.
void InstallWin32PeImageHost() noexcept;

// The NT headers of the image at Base (nil unless "MZ", a non-zero
// e_lfanew and "PE\0\0" with 248, or 264, readable bytes).
const void* ModuleNtHeaders32(const void* base) noexcept;
const void* ModuleNtHeaders64(const void* base) noexcept;
// 1 for an i386 image, 2 for an x86-64 image, 0 otherwise.
int ModuleTarget(const void* base) noexcept;
// The first section header of the image at Base named Name (its UTF-8
// form compared over at most 8 bytes); nil for another target or no such
// section. Callers read its virtual address and sizes.
const TImageSectionHeader* ModuleSectionHeader(const void* base, std::u16string_view name) noexcept;

}  // namespace tolvane::errorreport
