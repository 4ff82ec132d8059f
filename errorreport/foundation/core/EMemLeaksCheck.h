// The end check of the memory-leak filter (unit EMemLeaks): at the module's
// stop it takes the list of live blocks, hides the expected ones, those
// without a call stack and those beyond the limit, groups identical leaks,
// folds an object's child allocations into it, describes each block and
// hands it to the leak-report hooks that the exception manager installs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "EMemLeaksFilter.h"

namespace tolvane::errorreport {

// Limit of reported leaks (0 or less: no limit); the start-up sets it.
inline constinit std::atomic<std::int32_t> MemLeaksMaxCount{100};

using TLeaksBeginProc = void (*)();
using TLeakFoundProc = void (*)(void* p, TBlockType blockType, std::u16string_view text, std::uint32_t size,
                                std::uint32_t totalSize, std::uint16_t count, const std::uintptr_t* callStack);
using TLeaksEndProc = void (*)();
// (Object, Text): a description of a leaked object that has no info text.
using TLeakDescriptionProc = void (*)(void* object, std::u16string& text);
inline constinit std::atomic<TLeaksBeginProc> LeaksBeginHook{nullptr};
inline constinit std::atomic<TLeakFoundProc> LeakFoundHook{nullptr};
inline constinit std::atomic<TLeaksEndProc> LeaksEndHook{nullptr};
inline constinit std::atomic<TLeakDescriptionProc> LeakDescriptionHook{nullptr};

// What the check asks of the system; nil entries are done without.
struct TMemLeaksCheckPlatform {
    // The declared class name of a live object block.
    std::string_view (*ClassNameOf)(void* object) = nullptr;
    // The start of the call instruction that ends at a return address.
    std::uintptr_t (*CallInstructionStart)(std::uintptr_t returnAddress) = nullptr;
    // 8-bit text of a code page (0: the system code page) as UTF-16.
    std::u16string (*Decode)(std::string_view text, std::uint16_t codePage) = nullptr;
    // A box (caption, text), written to the debugger output first.
    void (*ShowBox)(std::u16string_view caption, std::u16string_view text) = nullptr;
    // Whether the runtime's debugger notifications are on.
    bool (*DebuggerNotifications)() = nullptr;
    // The call site inside the runtime's dynamic-array resize (none here).
    std::uintptr_t DynArrayCallSite = 0;
};
void SetMemLeaksCheckPlatform(const TMemLeaksCheckPlatform& platform) noexcept;

// The check over the filter's list (run by the unit's stop step). When it
// ends, every block of the taken chain is out of the list for good (a later
// free never touches the list).
void CheckMemoryLeaks();

// The string record test on a block's data: 16-bit code page, 16-bit
// character size, 32-bit reference count, 32-bit length, then the
// characters and a zero. Fills Text with the report's description.
bool DescribeStringRecord(const std::uint8_t* data, std::size_t blockSize, std::u16string& text);
// The report's form of a string's content: CR and LF as \r and \n, cut to
// 255 characters and "...", control characters as "?".
std::u16string LeakContentText(std::u16string_view content);
// The description of a block that is not an object or string: "Data at $"
// and the address in the build's pointer width.
std::u16string DataAtText(const void* data);

}  // namespace tolvane::errorreport
