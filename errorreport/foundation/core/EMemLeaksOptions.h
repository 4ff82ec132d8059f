// The memory-leak filter's start-up inputs (unit EMemLeaks): the stored leak
// options of a module's ELDATA resource, the command-line switches that
// override catching, and the per-process names under which a module
// publishes its filter. The Windows unit reads the resource and the command
// line and hands the bytes here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "EMemLeaksFilter.h"

namespace tolvane::errorreport {

struct TStoredLeakOptions {
    TLeakOptions Options;
    bool UseMainModuleOptions = false;
    // The install decision (bit 5, or the older layout's flag).
    bool InstallFilter = false;
};

// Reads an ELDATA block of any size: too short or of another layout gives
// no options.
TStoredLeakOptions ReadLeakOptions(std::span<const std::uint8_t> data) noexcept;

// The stored options of the resource-leak filter: only the current layout
// counts; the install decision is bit 9.
TStoredLeakOptions ReadResourceLeakOptions(std::span<const std::uint8_t> data) noexcept;

// The command line's override of catching: 1 forces it on, 0 off, -1 none.
// A switch is "/" or "-" and the name, ASCII letters compared without case;
// with both switches, enable wins. Without names, the memory filter's
// "EL_EnableMemoryLeaks" and "EL_DisableMemoryLeaks".
int LeakSwitchOverride(const std::vector<std::u16string>& parameters, std::u16string_view enable,
                       std::u16string_view disable) noexcept;
int LeakSwitchOverride(const std::vector<std::u16string>& parameters) noexcept;

// Whether leaks are caught (bit 0 after the overrides).
bool DecideCatchLeaks(const TLeakOptions& options, const std::vector<std::u16string>& parameters,
                      bool debuggerAttached) noexcept;
// Whether resource leaks are caught (bit 9 after "EL_EnableResourceLeaks"
// and "EL_DisableResourceLeaks", allowed by bit 16, and the debugger rule of
// bit 14).
bool DecideCatchResourceLeaks(const TLeakOptions& options, const std::vector<std::u16string>& parameters,
                              bool debuggerAttached) noexcept;

// "Local\EmberLogMM_PID_" and "Local\FastMM_PID_" with the process id as 8
// upper-case hexadecimal digits.
std::u16string OwnMappingName(std::uint32_t processId);
std::u16string OtherMappingName(std::uint32_t processId);

}  // namespace tolvane::errorreport
