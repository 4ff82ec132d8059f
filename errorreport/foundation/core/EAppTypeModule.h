// The test whether a module is a program, a library or a runtime package
// (GetModuleType of unit EAppType), over a reader of the module's mapped
// image, so that malformed or unreadable headers and resource directories
// give mtUnknown instead of a fault. The Win32 binding reads the loaded
// module through the process's own memory; tests read byte fixtures.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ETypes.h"

namespace tolvane::errorreport {

// Reads Size bytes at Offset from the start of a mapped image; False when
// any of them cannot be read.
class IImageReader {
public:
    virtual bool Read(std::uint64_t offset, void* buffer, std::size_t size) = 0;

protected:
    ~IImageReader() = default;
};

// No "MZ" at the start, a zero offset of the NT headers or no "PE"
// signature there: mtUnknown. Without the DLL characteristic: mtProgram. A
// DLL whose resources hold both RCDATA entries "PACKAGEINFO" and
// "PACKAGEOPTIONS": mtPackage; another DLL: mtLibrary. A read that fails on
// the way: mtUnknown.
TModuleType ImageModuleType(IImageReader& image);

// The subsystem field of the image's optional header (2 a window program,
// 3 a console program); 0 when it cannot be read.
std::uint16_t ImageSubsystem(IImageReader& image);

}  // namespace tolvane::errorreport
