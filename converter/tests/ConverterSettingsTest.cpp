/*
 * Tests loading and saving the converter's settings and reading a typed port number. TMemoryKey
 * takes the place of the registry: a test fills its values, or lets SaveSettings fill them, and
 * LoadSettings reads them back. The tests keep apart three cases with different results: no key at
 * all, a key without the value, and a key whose value is unusable.
 */
#include "ConverterSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <variant>
#include <vector>

using namespace tolvane::converter;

namespace {

// Value names compare without regard to case, as in the registry.
struct TNoCase {
    bool operator()(const std::u16string& a, const std::u16string& b) const {
        // Only A to Z are folded. That makes "UseMidiIn", as a test stores it, and "useMidiIn", as
        // SaveSettings writes it, the same entry.
        auto low = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [&](char16_t x, char16_t y) { return low(x) < low(y); });
    }
};

// An in-memory settings key. Values of the wrong type read as missing, as
// the registry reader does.
class TMemoryKey : public ISettingsReader, public ISettingsWriter {
public:
    std::map<std::u16string, std::variant<uint32_t, std::u16string>, TNoCase> values;
    // Names as they were passed, one entry per write, since the map itself keeps neither the order
    // nor repeated writes.
    std::vector<std::u16string> writeOrder;

    std::optional<uint32_t> ReadInteger(const std::u16string& name) const override {
        auto it = values.find(name);
        // Checking the held type first matters, because std::get throws when the variant holds the
        // other one.
        if (it == values.end() || !std::holds_alternative<uint32_t>(it->second)) return std::nullopt;
        return std::get<uint32_t>(it->second);
    }
    std::optional<std::u16string> ReadString(const std::u16string& name) const override {
        auto it = values.find(name);
        if (it == values.end() || !std::holds_alternative<std::u16string>(it->second)) return std::nullopt;
        return std::get<std::u16string>(it->second);
    }
    void WriteInteger(const std::u16string& name, uint32_t v) override {
        values[name] = v;
        writeOrder.push_back(name);
    }
    void WriteString(const std::u16string& name, const std::u16string& v) override {
        values[name] = v;
        writeOrder.push_back(name);
    }
};

}  // namespace

TEST(ConverterSettings, FirstStartWithoutKeyHasEverythingOffAndZero) {
    const TConverterSettings s = LoadSettings(nullptr);
    EXPECT_EQ(s.port, 14);
    EXPECT_EQ(s.rgcBase, 0);
    EXPECT_FALSE(s.start_zero || s.StateCheck || s.SyncOnConnect || s.useMidiIn || s.useSlave || s.useU1 ||
                 s.useU2 || s.useU3 || s.syncOnStart || s.syncFirst);
    EXPECT_TRUE(s.currentMidiDevice.empty());
    for (int ch = 1; ch <= 72; ++ch) {
        EXPECT_EQ(s.werte[ch], 0);
        EXPECT_EQ(s.mode[ch], 0);
        // Even without a key each channel is patched to the virtual channel of its own number, not
        // to 0.
        EXPECT_EQ(s.patch[ch], ch);
    }
    for (int n = 1; n <= 8; ++n) EXPECT_EQ(s.bank[n], n);
}

// A key that exists but holds nothing is not the same as no key: each value takes its own default,
// so rgcBase is 177 instead of 0 and the steps are 255 instead of 0.
TEST(ConverterSettings, EmptyKeyGivesTheValueDefaults) {
    TMemoryKey key;
    const TConverterSettings s = LoadSettings(&key);
    EXPECT_EQ(s.port, 14);
    EXPECT_EQ(s.rgcBase, 177);
    EXPECT_TRUE(s.start_zero && s.useMidiIn && s.useU1 && s.useU2 && s.useU3);
    EXPECT_FALSE(s.useSlave || s.StateCheck || s.SyncOnConnect || s.syncOnStart || s.syncFirst);
    for (int ch = 1; ch <= 72; ++ch) {
        EXPECT_EQ(s.werte[ch], 255);
        EXPECT_EQ(s.mode[ch], 1);
        EXPECT_EQ(s.patch[ch], ch);
    }
}

TEST(ConverterSettings, SavedPatchAndBankOnlyWithoutStartZero) {
    TMemoryKey key;
    key.values[u"Patch 5"] = 20u;
    key.values[u"Bank 2"] = 0x106u;  // low byte counts
    key.values[u"Werte 5"] = 7u;     // steps are never read
    key.values[u"Mode 5"] = 3u;
    // Start_Zero is missing here and so counts as true, which makes the load pass over the saved
    // patch and bank.
    TConverterSettings s = LoadSettings(&key);
    EXPECT_EQ(s.patch[5], 5);
    EXPECT_EQ(s.bank[2], 2);

    key.values[u"Start_Zero"] = 0u;
    s = LoadSettings(&key);
    EXPECT_FALSE(s.start_zero);
    EXPECT_EQ(s.patch[5], 20);
    // Patch 6 was never stored, so it keeps its own number although saved patches now count.
    EXPECT_EQ(s.patch[6], 6);
    // 0x106 is 256 + 6, and the low byte leaves 6.
    EXPECT_EQ(s.bank[2], 6);
    // The stored 7 and 3 stay unread with Start_Zero off too.
    EXPECT_EQ(s.werte[5], 255);
    EXPECT_EQ(s.mode[5], 1);
}

TEST(ConverterSettings, ValuesAreReadAndBadOnesCountAsMissing) {
    struct Case {
        const char* name;
        std::variant<uint32_t, std::u16string> portValue;
        int32_t port;
    } cases[] = {
        {"valid", 40000u, 40000},   {"lowest", 1u, 1},         {"highest", 65535u, 65535},
        {"zero", 0u, 14},           {"above 65535", 65536u, 14}, {"negative", 0xFFFFFFFFu, 14},
        {"string", std::u16string(u"40000"), 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh key for each case, so that no port is left over from the one before.
        TMemoryKey key;
        key.values[u"PORT"] = c.portValue;
        EXPECT_EQ(LoadSettings(&key).port, c.port);
    }

    TMemoryKey key;
    key.values[u"Device"] = u"S-16 Sim Out";
    key.values[u"InDevice"] = 5u;  // wrong type: missing
    key.values[u"UseMidiIn"] = 0u;
    key.values[u"StateCheck"] = 2u;  // any non-zero is true
    key.values[u"RGCBase"] = 0x1B4u;
    key.values[u"UseU2"] = std::u16string(u"0");  // wrong type: default true
    key.values[u"SyncOnStart"] = 1u;
    key.values[u"SyncFirst"] = 1u;
    const TConverterSettings s = LoadSettings(&key);
    EXPECT_EQ(s.currentMidiDevice, u"S-16 Sim Out");
    EXPECT_EQ(s.currentMidiInDevice, u"");
    EXPECT_FALSE(s.useMidiIn);
    EXPECT_TRUE(s.StateCheck);
    // 0x1B4 is 256 + 180, so the low byte 0xB4 remains.
    EXPECT_EQ(s.rgcBase, 0xB4);
    // Reading the text "0" as a number would give false; true shows that the type alone decides.
    EXPECT_TRUE(s.useU2);
    EXPECT_TRUE(s.syncOnStart);
    EXPECT_TRUE(s.syncFirst);
}

TEST(ConverterSettings, SaveWritesEveryValueInShutdownOrder) {
    // Starting without a key leaves every flag off, so the flags that are on by default in an
    // empty key are saved as off.
    TConverterSettings s = LoadSettings(nullptr);
    s.currentMidiDevice = u"Out";
    s.werte[3] = 9;
    s.mode[72] = 3;
    s.patch[1] = 30;
    s.port = 4000;
    s.rgcBase = 183;
    s.useU3 = true;
    TMemoryKey key;
    SaveSettings(key, s);

    // The expected list has 2 devices, 3 times 72 channel values, 8 banks and 11 single values:
    // 237 writes.
    std::vector<std::u16string> expected = {u"Device", u"InDevice"};
    for (const char* prefix : {"Werte", "Mode", "Patch"})
        for (int n = 1; n <= 72; ++n) expected.push_back(IndexedName(prefix, n));
    for (int n = 1; n <= 8; ++n) expected.push_back(IndexedName("Bank", n));
    for (const char16_t* name : {u"PORT", u"StateCheck", u"SyncOnConnect", u"useMidiIn", u"SyncOnStart", u"SyncFirst",
                                 u"RGCBase", u"useSlave", u"useU1", u"useU2", u"useU3"})
        expected.push_back(name);
    // This comparison is exact, so the upper and lower case of the written names counts here,
    // unlike in the key's lookups.
    EXPECT_EQ(key.writeOrder, expected);

    // What was written reads back (Start_Zero is not saved: the key then
    // starts with virtual channels 1..72 again).
    key.values[u"Start_Zero"] = 0u;
    const TConverterSettings back = LoadSettings(&key);
    EXPECT_EQ(back.currentMidiDevice, u"Out");
    EXPECT_EQ(back.patch[1], 30);
    EXPECT_EQ(back.port, 4000);
    EXPECT_EQ(back.rgcBase, 183);
    EXPECT_TRUE(back.useU3);
    // The default for a missing value is true, so false shows that it was really written and read.
    EXPECT_FALSE(back.useU1);
    // Looked up in the key directly, because LoadSettings does not return saved steps and modes.
    EXPECT_EQ(std::get<uint32_t>(key.values[u"Werte 3"]), 9u);
    EXPECT_EQ(std::get<uint32_t>(key.values[u"Mode 72"]), 3u);
}

// A leading blank or plus sign is accepted, while a trailing letter refuses the whole entry. The
// longest number does not fit 64 bits and must be refused rather than wrap into the valid range.
TEST(ConverterSettings, PortEntriesOutsideOneTo65535AreRefused) {
    struct Case {
        const char16_t* text;
        std::optional<int32_t> port;
    } cases[] = {
        {u"15", 15},     {u"65535", 65535}, {u"1", 1},        {u" 80", 80},           {u"+81", 81},
        {u"", std::nullopt},     {u"abc", std::nullopt}, {u"0", std::nullopt},  {u"-5", std::nullopt},
        {u"65536", std::nullopt}, {u"70000", std::nullopt}, {u"12a", std::nullopt}, {u"-", std::nullopt},
        {u"99999999999999999999", std::nullopt},
    };
    // The row number, counted from 0, names the failing case.
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(ParsePortEntry(cases[i].text), cases[i].port) << i;
}
