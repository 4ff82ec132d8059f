// The option table against its transcription in OptionTable.txt (kept
// beside the tests), and every option of a fresh object at its default.
#include <gtest/gtest.h>

#include <sstream>
#include <map>
#include <string>
#include <vector>

#include "EClassesOptions.h"
#include "EStrConsts.h"
#include "FakeOptionsEnvironment.h"
#include "TranscribedTable.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// Compares the program's option table, row by row and in order, with a transcription kept as text,
// and then reads the same options from a fresh object. A TExpectedRow holds one transcribed row as
// strings. StoredDefault turns the wording of its default into the text the store would hold, and
// KindOf reduces a descriptor's flags to the word used in the Kind column. Both tests go through
// these helpers, so a new wording in the transcription must be taught to them first.
struct TExpectedRow {
    std::string Property, Key, Type, Default, Kind;
};

std::vector<TExpectedRow> ExpectedRows() {
    // The included file supplies the string literal itself, so it must hold nothing but an
    // expression that can initialise this pointer.
    static constexpr const char* kTable =
#include "OptionTableText.inc"
        ;
    std::vector<TExpectedRow> rows;
    // The columns are matched by position; their order in the text must stay that of the struct's
    // fields.
    for (auto& c : testing_tables::ReadTranscribedTable<5>(kTable)) rows.push_back({c[0], c[1], c[2], c[3], c[4]});
    return rows;
}

std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

// The stored text of a default as the option descriptions word it.
std::string StoredDefault(const TExpectedRow& r) {
    // Enumerators are stored as their numbers. Names from several enumerations share this one map,
    // so they have to differ from each other.
    static const std::map<std::string, std::string> enums = {
        {"tbNone", "0"},   {"tbTerminate", "1"}, {"tbRestart", "2"},  {"sekCustom", "0"}, {"sekMerge", "1"},
        {"sekFirst", "2"}, {"sekLast", "3"},     {"ftGeneral", "0"},  {"ftCallStack", "1"}, {"WerDumpTypeUnknown", "0"}};
    if (r.Default == "True") return "1";
    if (r.Default == "False") return "0";
    if (r.Default == "empty") return "";
    // Bit 31 alone is 0x80000000, which is stored as a signed 32-bit decimal and so becomes
    // -2147483648.
    if (r.Default == "bit 31 alone") return "-2147483648";
    if (auto it = enums.find(r.Default); it != enums.end()) return it->second;
    // Strips the quotes around a literal text. The length check keeps a lone quote character from
    // being cut to a negative size.
    if (r.Default.size() >= 2 && r.Default.front() == '"') return r.Default.substr(1, r.Default.size() - 2);
    return r.Default;
}

// The order of the tests is a ranking: a descriptor with several flags gets the word of the first
// one that matches, so moving a line can change the expected kind.
std::string KindOf(const TOptionDescriptor& d) {
    if (d.Flags & ofField) return "field";
    if (d.Flags & ofView) return "view";
    if (d.Flags & ofAlias) return "alias";
    if (d.Flags & ofConstant) return "constant";
    if (d.Flags & ofComputed) return "computed";
    if (d.Flags & ofKeyOnly) return "key-only";
    if (d.Flags & ofDerivedDefault) return "derived";
    if (d.Flags & ofSystemDefault) return "system";
    if (d.Flags & ofClamped) return "clamped";
    if (d.Flags & ofRangeTest) return "range";
    return "plain";
}

}  // namespace

TEST(OptionTable, EveryDescriptorEqualsItsTranscription) {
    const auto expected = ExpectedRows();
    const auto table = OptionTable();
    // The sending options follow these rows (EClassesSendingOptionsTest.cpp).
    ASSERT_LE(expected.size(), table.size());
    // Pins the place where the transcribed rows end. A row added or dropped on one side only would
    // shift the positions and show up here.
    EXPECT_EQ(table[expected.size() - 1].Property, u"WebSendMode");
    static const std::map<std::string, TOptionType> types = {
        {"Boolean", otBoolean}, {"string", otString}, {"integer", otInteger}, {"mask", otMask},
        {"unsigned", otUnsigned}, {"word", otWord},   {"TEmberDebugDetails", otSet},
        {"TEmberExceptionsFilters", otObject}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& d = table[i];
        const auto& r = expected[i];
        SCOPED_TRACE(r.Property + " / " + r.Key);
        // A dash in the transcription means that the descriptor has no property name, or no key in
        // the next check.
        EXPECT_EQ(U8(d.Property), r.Property == "-" ? "" : r.Property);
        EXPECT_EQ(U8(d.Key), r.Key == "-" ? "" : r.Key);
        const auto type = types.find(r.Type);
        // Type names missing from the map are taken for enumerations, so a new type that is not
        // one has to be added there.
        EXPECT_EQ(d.Type, type == types.end() ? otEnum : type->second);
        EXPECT_EQ(KindOf(d), r.Kind);
        EXPECT_EQ(d.Flags & ofSecret, 0);
        if (r.Default == "template") {
            // The layout is checked against its constant, since the transcription only says
            // "template" for it.
            EXPECT_EQ(d.Default, kCurrentHtmlLayout);
        } else if (r.Kind != "field" && r.Kind != "computed" && r.Kind != "system" && r.Default != "by version" &&
                   r.Default != "none") {
            // Left out above are rows without a fixed default text: fields, computed and system
            // values, and defaults given as "by version" or "none".
            EXPECT_EQ(U8(d.Default), StoredDefault(r));
        }
        // Keys are unique but for an alias and the property it stands for.
        if (!d.Key.empty() && !(d.Flags & ofAlias)) {
            // Compares addresses: the search must return this very row, not another with equal
            // contents. An alias shares its key with another row, so it would fail here.
            EXPECT_EQ(FindOptionKey(d.Key), &d);
        }
    }
}

TEST(OptionTable, AFreshObjectReadsEveryOptionWithItsDefault) {
    BuildMessageTable();
    // Set up before the options object, because options with a system default get their value from
    // the environment.
    TFakeOptionsEnvironment env;
    auto options = CreateObject<TEmberModuleOptions>(u"");
    for (const auto& r : ExpectedRows()) {
        if (r.Property == "-" || r.Kind == "computed" || r.Kind == "field") continue;
        SCOPED_TRACE(r.Property);
        const std::u16string property = Utf8ToUtf16(r.Property);
        if (r.Type == "Boolean") {
            EXPECT_EQ(options->GetBool(property), r.Default == "True");
        } else if (r.Type == "integer" || r.Type.starts_with("T") || r.Type.starts_with("_")) {
            // Besides plain integers this takes the enumeration and set types, recognised by names
            // that begin with T or an underscore; all of them are read as numbers.
            EXPECT_EQ(std::to_string(options->GetInt(property)), StoredDefault(r));
        } else if (r.Type == "mask" || r.Type == "unsigned" || r.Type == "word") {
            // The cast to signed makes 0x80000000 print as -2147483648, the form StoredDefault
            // returns for bit 31.
            EXPECT_EQ(std::to_string(static_cast<std::int32_t>(options->GetUnsigned(property))), StoredDefault(r));
        } else if (r.Kind == "system") {
            // The value depends on the environment, so only its presence is checked.
            EXPECT_FALSE(options->GetString(property).empty());
        } else if (r.Property == "OutputPath") {
            // The default is a folder and is read with a closing backslash that the table's text
            // does not have.
            EXPECT_EQ(U8(options->GetString(property)), StoredDefault(r) + "\\");
        } else if (r.Property != "HTMLLayout") {
            EXPECT_EQ(U8(options->GetString(property)), StoredDefault(r));
        }
    }
    EXPECT_TRUE(options->GetBool(u"Active"));
    EXPECT_FALSE(options->GetBool(u"Loaded"));
    EXPECT_EQ(options->GetUnsigned(u"Version"), 7001u);
}
