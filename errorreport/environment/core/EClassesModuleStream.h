// A read-only stream over a block of a loaded module's memory (unit
// EClasses), read in place and never copied or freed. The debug-information
// readers open a module's data through it. Every read goes through the
// memory reader's no-fault copy, so a stream over an address that is no
// module (its size is then 0x7FFFFFFF) reads zeros and fails instead of
// faulting. The Win32 binding supplies the own process's reader and the
// module-file size.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "ELowLevelMemory.h"
#include "Streams.h"

namespace tolvane::errorreport {

class THModuleStream : public TStream {
    TOLVANE_CLASS(THModuleStream, TStream)

public:
    // The file size of the module at an address; nullopt when the address
    // is no module.
    using TModuleFileSize = std::function<std::optional<std::uint64_t>(std::uintptr_t module)>;
    static constexpr std::int64_t kUnknownModuleSize = 0x7FFFFFFF;

    // ASize 0: the module file's size (a range error from 2 GB on), or
    // 0x7FFFFFFF when HModule is no module.
    THModuleStream(const TMemoryReader& reader, std::uintptr_t hModule, std::int32_t aSize,
                   const TModuleFileSize& fileSize);
    ~THModuleStream() override;

    std::int64_t Read(void* buffer, std::int64_t count) override;
    // Writing is refused (the memory is the module's): 0 bytes written.
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    // Count bytes at the position into a zero-filled Buffer; False for
    // Count <= 0, for an unreadable block or a short read. Never raises.
    bool SecureRead(void* buffer, std::int64_t count) noexcept;

    std::uintptr_t Memory() const noexcept { return FMemory; }

private:
    const TMemoryReader& FReader;
    std::uintptr_t FMemory = 0;
    std::int64_t FSize = 0;
    std::int64_t FPosition = 0;
};

}  // namespace tolvane::errorreport
