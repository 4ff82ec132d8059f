// The stored leak options of an ELDATA block, the command-line override and
// the per-process mapping names.
#include <gtest/gtest.h>

#include <cstring>

#include "EMemLeaksOptions.h"

namespace tolvane::errorreport {
namespace {

// Builds a zero-filled block with the signature in bytes 0 to 3 and the version in bytes 4 and 5,
// both in host byte order. Each is written only when the size can hold it, so a size of 4 gives a
// signature without a version.
std::vector<std::uint8_t> Block(std::uint32_t signature, std::uint16_t version, std::size_t size) {
    std::vector<std::uint8_t> block(size, 0);
    if (size >= 4) std::memcpy(block.data(), &signature, 4);
    if (size >= 6) std::memcpy(block.data() + 4, &version, 2);
    return block;
}

TEST(MemLeaksOptions, StoredOptionsOfBothLayoutsAndOfAnyOtherBlock) {
    // Version 7000 and later: options at 46, main-module flag at 62.
    auto current = Block(0x700FAB10, 7000, 71);
    // Option bit n lives in byte 46 + n / 8 under mask 1 << (n % 8): 0x31 is 0x20 + 0x10 + 0x01,
    // and bit 15 is the top bit of byte 47.
    current[46] = 0x31;  // bits 0, 4, 5
    current[47] = 0x80;  // bit 15
    current[62] = 1;
    TStoredLeakOptions stored = ReadLeakOptions(current);
    EXPECT_TRUE(stored.Options.Has(loCatchLeaks));
    EXPECT_TRUE(stored.Options.Has(loCatchLeaksExceptions));
    EXPECT_TRUE(stored.Options.Has(loAllowManualActivation));
    EXPECT_TRUE(stored.InstallFilter);
    EXPECT_TRUE(stored.UseMainModuleOptions);

    // The older layout: byte 14 gives bits 0, 4, 15 and the install decision.
    auto older = Block(0x100FAB10, 6000, 16);
    older[14] = 1;
    older[15] = 1;
    stored = ReadLeakOptions(older);
    TLeakOptions expected;
    // Comparing the whole set, 0x11 for bits 0 and 4 and 0x80 for bit 15, also fails if the older
    // layout switches on some further option.
    expected.Bytes[0] = 0x11;
    expected.Bytes[1] = 0x80;
    EXPECT_EQ(stored.Options, expected);
    EXPECT_TRUE(stored.InstallFilter);
    EXPECT_TRUE(stored.UseMainModuleOptions);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> block;
    };
    auto currentCut = current;
    // Sixty-two bytes end at index 61, so the option bytes from 46 on are still there and only the
    // flag is missing. The block must then be refused as a whole, not read in part.
    currentCut.resize(62);
    auto olderCut = older;
    olderCut.resize(15);
    const Case none[] = {
        {"empty", {}},
        {"signature only", Block(0x700FAB10, 0, 4)},
        {"version 6999 of the current signature", Block(0x700FAB10, 6999, 71)},
        {"version 5999 of the older signature", Block(0x100FAB10, 5999, 16)},
        {"other signature", Block(0x12345678, 7000, 71)},
        {"current layout cut before its flag", currentCut},
        {"older layout cut before its flag", olderCut},
    };
    for (const Case& c : none) {
        SCOPED_TRACE(c.name);
        // The variable still holds the set options and flags of the older-layout read, so the
        // defaults expected below can come only from this call.
        stored = ReadLeakOptions(c.block);
        EXPECT_EQ(stored.Options, TLeakOptions{});
        EXPECT_FALSE(stored.InstallFilter);
        EXPECT_FALSE(stored.UseMainModuleOptions);
    }
}

TEST(MemLeaksOptions, SwitchesOverrideCatchingOnlyWhenAllowed) {
    TLeakOptions catching;
    catching.Set(loCatchLeaks, true);
    TLeakOptions allowed = catching;
    allowed.Set(loAllowManualActivation, true);
    // The catching bit stays clear here, so a true result in the cases using this set can come
    // only from the enable switch.
    TLeakOptions allowedOff;
    allowedOff.Set(loAllowManualActivation, true);
    TLeakOptions debuggerOnly = catching;
    debuggerOnly.Set(loOnlyUnderDebugger, true);
    struct Case {
        const char* name;
        TLeakOptions options;
        std::vector<std::u16string> parameters;
        bool debugger;
        bool expected;
    };
    // The letter at the end of the non-ASCII case is U+017F, which Unicode upper-casing turns into
    // S. A matcher folding by Unicode rules would accept that switch, while one folding ASCII
    // letters alone does not.
    const Case cases[] = {
        {"plain bit", catching, {}, false, true},
        {"switch not allowed", catching, {u"/EL_DisableMemoryLeaks"}, false, true},
        {"disable", allowed, {u"-el_disablememoryleaks"}, false, false},
        {"enable", allowedOff, {u"/EL_ENABLEMEMORYLEAKS"}, false, true},
        {"both: enable wins", allowedOff, {u"/EL_EnableMemoryLeaks", u"-EL_DisableMemoryLeaks"}, false, true},
        {"both, other order", allowedOff, {u"-EL_DisableMemoryLeaks", u"/EL_EnableMemoryLeaks"}, false, true},
        {"no prefix", allowedOff, {u"EL_EnableMemoryLeaks"}, false, false},
        {"other prefix", allowedOff, {u"+EL_EnableMemoryLeaks"}, false, false},
        {"longer name", allowedOff, {u"/EL_EnableMemoryLeaksX"}, false, false},
        {"non-ASCII letters are not folded", allowedOff, {u"/EL_EnableMemoryLeakſ"}, false, false},
        {"only under a debugger, none", debuggerOnly, {}, false, false},
        {"only under a debugger, attached", debuggerOnly, {}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecideCatchLeaks(c.options, c.parameters, c.debugger), c.expected);
    }
}

// The process id is written in upper-case hexadecimal, padded with zeros to eight digits. An id
// with its top bit set, such as 0xFEDCBA98, must come out as an unsigned number.
TEST(MemLeaksOptions, MappingNamesCarryThePidInEightDigits) {
    EXPECT_EQ(OwnMappingName(0x1A2B), u"Local\\EmberLogMM_PID_00001A2B");
    EXPECT_EQ(OtherMappingName(0xFEDCBA98), u"Local\\FastMM_PID_FEDCBA98");
    EXPECT_EQ(OwnMappingName(0), u"Local\\EmberLogMM_PID_00000000");
}

}  // namespace
}  // namespace tolvane::errorreport
