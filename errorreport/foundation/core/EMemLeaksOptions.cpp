/*
 * Turns the raw bytes of a stored option block, the command-line parameters and the debugger state
 * into a yes or no on catching leaks. A reader first yields the option bits, which a Decide
 * function then weighs against the switches, so the two stages share nothing but TLeakOptions. No
 * state is kept between calls.
 */
#include "EMemLeaksOptions.h"

#include <cstring>

namespace tolvane::errorreport {

namespace {

template <class T>
T Read(std::span<const std::uint8_t> data, std::size_t offset) noexcept {
    T value;
    // Copied bytewise because an offset into the block need not be aligned for T. The bounds are
    // the caller's duty: offset + sizeof(T) must lie within data.
    std::memcpy(&value, data.data() + offset, sizeof value);
    return value;
}

bool SwitchIs(std::u16string_view parameter, std::u16string_view name) noexcept {
    // The length test comes first: once it holds, the parameter has at least one character, so an
    // empty argument never reaches parameter[0].
    if (parameter.size() != name.size() + 1 || (parameter[0] != u'/' && parameter[0] != u'-')) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
        if (fold(parameter[i + 1]) != fold(name[i])) return false;
    }
    return true;
}

std::u16string WithPid(std::u16string_view prefix, std::uint32_t pid) {
    std::u16string name(prefix);
    // Shifts 28 down to 0 give eight digits with leading zeros: 0x1A2C becomes 00001A2C.
    for (int shift = 28; shift >= 0; shift -= 4) name += u"0123456789ABCDEF"[(pid >> shift) & 15];
    return name;
}

}  // namespace

TStoredLeakOptions ReadLeakOptions(std::span<const std::uint8_t> data) noexcept {
    TStoredLeakOptions stored;
    // Four bytes of signature and two of version must be present before either is read.
    if (data.size() < 6) return stored;
    const auto signature = Read<std::uint32_t>(data, 0);
    const auto version = Read<std::uint16_t>(data, 4);
    // The last byte used is 62, hence 63 bytes at least: options in 46 to 61, the main-module flag
    // in 62.
    if (signature == 0x700FAB10 && version >= 7000 && data.size() >= 63) {
        std::memcpy(stored.Options.Bytes.data(), data.data() + 46, 16);
        stored.UseMainModuleOptions = data[62] != 0;
        stored.InstallFilter = stored.Options.Has(loEnableMMDebugMode);
    } else if (signature == 0x100FAB10 && version >= 6000 && data.size() >= 16) {
        // This layout has one flag instead of option bits, so it is spread over three of them.
        // With the flag at 0, manual activation stays off too and DecideCatchLeaks ignores the
        // switches.
        if (data[14] != 0) {
            stored.Options.Set(loCatchLeaks, true);
            stored.Options.Set(loCatchLeaksExceptions, true);
            stored.Options.Set(loAllowManualActivation, true);
        }
        stored.UseMainModuleOptions = data[15] != 0;
        stored.InstallFilter = data[14] != 0;
    }
    return stored;
}

TStoredLeakOptions ReadResourceLeakOptions(std::span<const std::uint8_t> data) noexcept {
    TStoredLeakOptions stored;
    if (data.size() < 63 || Read<std::uint32_t>(data, 0) != 0x700FAB10 || Read<std::uint16_t>(data, 4) < 7000)
        return stored;
    std::memcpy(stored.Options.Bytes.data(), data.data() + 46, 16);
    stored.UseMainModuleOptions = data[62] != 0;
    stored.InstallFilter = stored.Options.Has(loResCatchLeaks);
    return stored;
}

int LeakSwitchOverride(const std::vector<std::u16string>& parameters, std::u16string_view enable,
                       std::u16string_view disable) noexcept {
    int result = -1;
    for (const auto& parameter : parameters) {
        if (SwitchIs(parameter, enable)) return 1;
        // No return here, since a later enable switch must still win: disable followed by enable
        // gives 1.
        if (SwitchIs(parameter, disable)) result = 0;
    }
    return result;
}

int LeakSwitchOverride(const std::vector<std::u16string>& parameters) noexcept {
    return LeakSwitchOverride(parameters, u"EL_EnableMemoryLeaks", u"EL_DisableMemoryLeaks");
}

bool DecideCatchLeaks(const TLeakOptions& options, const std::vector<std::u16string>& parameters,
                      bool debuggerAttached) noexcept {
    bool catchLeaks = options.Has(loCatchLeaks);
    const int forced = options.Has(loAllowManualActivation) ? LeakSwitchOverride(parameters) : -1;
    // A switch decides alone and skips the debugger rule: forced on, leaks are caught even without
    // a debugger.
    if (forced >= 0) return forced == 1;
    if (catchLeaks && options.Has(loOnlyUnderDebugger)) catchLeaks = debuggerAttached;
    return catchLeaks;
}

bool DecideCatchResourceLeaks(const TLeakOptions& options, const std::vector<std::u16string>& parameters,
                              bool debuggerAttached) noexcept {
    const int forced =
        options.Has(loResAllowManualOverride)
            ? LeakSwitchOverride(parameters, u"EL_EnableResourceLeaks", u"EL_DisableResourceLeaks")
            : -1;
    if (forced >= 0) return forced == 1;
    // Reached only when no permitted switch was given; the debugger rule can then turn catching
    // off, never on.
    bool catchLeaks = options.Has(loResCatchLeaks);
    if (catchLeaks && options.Has(loResOnlyUnderDebugger)) catchLeaks = debuggerAttached;
    return catchLeaks;
}

std::u16string OwnMappingName(std::uint32_t processId) { return WithPid(u"Local\\EmberLogMM_PID_", processId); }
std::u16string OtherMappingName(std::uint32_t processId) { return WithPid(u"Local\\FastMM_PID_", processId); }

}  // namespace tolvane::errorreport
