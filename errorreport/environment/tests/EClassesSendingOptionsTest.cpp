// The sending and per-sender options against their transcription in
// SendingOptions.txt: keys, types, defaults and the compatibility mirrors
// with compatibility mode off and on; then the options whose accessors do
// more than read and write their key.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ECoreChecks.h"
#include "EClassesOptions.h"
#include "EStrConsts.h"
#include "FakeOptionsEnvironment.h"
#include "TranscribedTable.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// One line of the transcription. "-" in Key or Mirror means there is none, and a Mirror of "view"
// names no row; other mirrors must be the Property of another row, because the tests look them up
// with RowOf.
struct TRow {
    std::string Property, Key, Type, Default, Mirror;
};

// Parsed once, on first use, and kept until the program ends, so the pointers RowOf hands out stay
// valid.
const std::vector<TRow>& Rows() {
    static const std::vector<TRow> rows = [] {
        // The included file supplies the initializer itself, so it must hold nothing but string
        // literals.
        static constexpr const char* kTable =
#include "SendingOptionsText.inc"
            ;
        std::vector<TRow> result;
        for (auto& c : testing_tables::ReadTranscribedTable<5>(kTable))
            result.push_back({c[0], c[1], c[2], c[3], c[4]});
        return result;
    }();
    return rows;
}

// A linear search by property name, not by key; null when no row has that name.
const TRow* RowOf(const std::string& property) {
    for (const auto& r : Rows())
        if (r.Property == property) return &r;
    return nullptr;
}

std::u16string U16(const std::string& s) { return Utf8ToUtf16(s); }

// Secrets by their key: the general passwords and every per-sender
// password key.
bool SecretKey(const std::string& key) {
    // These are whole keys, compared exactly and in the stored spelling, "TrakerPassword"
    // included.
    for (auto k : {"SMTP Password", "ProxyPassword", "WebPassword", "TrakerPassword", "ZipPassword"})
        if (key == k) return true;
    // Both ends must match: "sndXPassw" would count as secret, "sndXPassword2" would not.
    return key.starts_with("snd") &&
           (key.ends_with("Password") || key.ends_with("Pass") || key.ends_with("Passw"));
}

// GoogleTest builds a new fixture for each test, so no environment or options object carries over
// from one test to the next.
class SendingOptions : public ::testing::Test {
protected:
    // Building the message table in a member's constructor makes it run before env is constructed,
    // since members are initialized in declaration order. Keep this member first.
    struct TMessageTable {
        TMessageTable() { BuildMessageTable(); }
    } table;
    TFakeOptionsEnvironment env;

    // The mode is written under its key before the caller touches any option, so every later read
    // and write already follows it.
    TOwned<TEmberModuleOptions> Fresh(bool compatibility) {
        auto options = CreateObject<TEmberModuleOptions>(u"");
        options->WriteOptionBool(u"CompatibilityMode", compatibility);
        return options;
    }

    // The value of an option as text: Booleans "1"/"0", numbers in decimal.
    static std::string Read(TEmberModuleOptions& o, const TRow& r) {
        // Access goes by property name rather than key, so mirrors and views take effect. Integers
        // and enums share GetInt.
        const std::u16string p = U16(r.Property);
        if (r.Type == "Boolean") return o.GetBool(p) ? "1" : "0";
        if (r.Type == "string") return Utf16ToUtf8(o.GetString(p));
        if (r.Type == "unsigned") return std::to_string(o.GetUnsigned(p));
        return std::to_string(o.GetInt(p));
    }
    // The inverse of Read, taking the same text forms. Only "1" sets a Boolean, and a numeric
    // option needs text that std::stoi or std::stoul can parse, otherwise they throw.
    static void Write(TEmberModuleOptions& o, const TRow& r, const std::string& value) {
        const std::u16string p = U16(r.Property);
        if (r.Type == "Boolean") o.SetBool(p, value == "1");
        else if (r.Type == "string") o.SetString(p, U16(value));
        else if (r.Type == "unsigned") o.SetUnsigned(p, static_cast<std::uint32_t>(std::stoul(value)));
        else o.SetInt(p, std::stoi(value));
    }
    // The table's default column mixes literal values with words for a kind of value. Placeholders
    // are tested by their shape, so their exact text can change without breaking the table.
    static void CheckDefault(const std::string& got, const std::string& expected) {
        if (expected == "placeholder e-mail") {
            EXPECT_TRUE(IsPlaceholderEMail(U16(got))) << got;
        } else if (expected == "placeholder web address") {
            // "/folder/" is 8 characters long, so a longer text must have something in front of
            // it.
            EXPECT_TRUE(got.ends_with("/folder/") && got.size() > 8) << got;
        } else if (expected == "placeholder mail host") {
            EXPECT_TRUE(!got.empty() && got.find('@') == std::string::npos && got.find('.') != std::string::npos)
                << got;
        } else if (expected == "True" || expected == "False") {
            EXPECT_EQ(got, expected == "True" ? "1" : "0");
        } else if (expected == "empty") {
            EXPECT_EQ(got, "");
        } else if (expected.size() >= 2 && expected.front() == '"') {
            // Strips the quotes, so "\"ab\"" with 4 characters compares as the 2 in the middle.
            // The length test above keeps a lone quote out of this branch, where the count would
            // wrap.
            EXPECT_EQ(got, expected.substr(1, expected.size() - 2));
        } else {
            // What remains is compared as text, so numbers in the table must be plain decimals as
            // std::to_string writes them.
            EXPECT_EQ(got, expected);
        }
    }
};

}  // namespace

TEST_F(SendingOptions, EveryRowIsADescriptorWithItsKeyTypeAndSecrecy) {
    // Without a lower bound, a table that parsed to nothing would let the loops over its rows pass
    // unnoticed.
    ASSERT_GT(Rows().size(), 150u);
    std::size_t sending = 0;
    bool after = false;
    for (const auto& d : OptionTable()) {
        // Counting comes before the flag is set, so WebSendMode itself is left out and everything
        // after it in the option table counts. A new option there needs a row in the transcription
        // too.
        if (after) ++sending;
        if (d.Property == u"WebSendMode") after = true;
    }
    EXPECT_EQ(sending, Rows().size());
    for (const auto& r : Rows()) {
        SCOPED_TRACE(r.Property);
        const TOptionDescriptor* d = FindOptionProperty(U16(r.Property));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(Utf16ToUtf8(d->Key), r.Key == "-" ? "" : r.Key);
        if (r.Key != "-") {
            // The secret flag is taken from the descriptor the key lookup finds, which need not be
            // d when several properties share a key.
            const TOptionDescriptor* byKey = FindOptionKey(d->Key);
            ASSERT_NE(byKey, nullptr);
            EXPECT_EQ((byKey->Flags & ofSecret) != 0, SecretKey(r.Key));
        }
        // Any type word not listed counts as an enum.
        const TOptionType expectedType = r.Type == "Boolean"    ? otBoolean
                                         : r.Type == "string"   ? otString
                                         : r.Type == "integer"  ? otInteger
                                         : r.Type == "unsigned" ? otUnsigned
                                                                : otEnum;
        EXPECT_EQ(d->Type, expectedType);
    }
}

TEST_F(SendingOptions, DefaultsWithCompatibilityModeOffAndOn) {
    for (bool compatibility : {false, true}) {
        SCOPED_TRACE(compatibility);
        auto options = Fresh(compatibility);
        for (const auto& r : Rows()) {
            SCOPED_TRACE(r.Property);
            // Views and rows without a mirror keep their own default in both modes.
            std::string expected = r.Default;
            // A mirror reads the general option, with that option's default;
            // the FTP port mirrors the web port only when it is not 80.
            if (compatibility && r.Mirror != "-" && r.Mirror != "view" && r.Property != "SendFTPPort")
                expected = RowOf(r.Mirror)->Default;
            CheckDefault(Read(*options, r), expected);
        }
    }
}

TEST_F(SendingOptions, WritesGoToTheOwnKeyAndInCompatibilityModeToTheMirror) {
    for (bool compatibility : {false, true}) {
        for (const auto& r : Rows()) {
            if (r.Key == "-") continue;
            SCOPED_TRACE(r.Property + (compatibility ? " (compatibility)" : ""));
            // A new object for each row, as a mirror key stored by an earlier row would spoil the
            // check that it is absent.
            auto options = Fresh(compatibility);
            // Booleans get the opposite of their default, so a lost write shows. For SendFTPPort,
            // 4321 also reaches the web port in compatibility mode; as that is not 80, the read
            // follows it and still gives 4321.
            const std::string value = r.Type == "Boolean" ? (r.Default == "True" ? "0" : "1")
                                      : r.Type == "string" ? "value of " + r.Property
                                                           : "4321";
            Write(*options, r, value);
            EXPECT_EQ(Utf16ToUtf8(options->GetStorage().GetValueByName(U16(r.Key))), value);
            EXPECT_EQ(Read(*options, r), value);
            if (r.Mirror == "-") continue;
            // Relies on views having no key: they were skipped above, so the mirror here names a
            // real row.
            const TRow& mirror = *RowOf(r.Mirror);
            if (compatibility) {
                EXPECT_EQ(Read(*options, mirror), value);
                EXPECT_EQ(Utf16ToUtf8(options->GetStorage().GetValueByName(U16(mirror.Key))), value);
            } else {
                // A negative index means the name is not stored: with the mode off the general
                // option stays untouched.
                EXPECT_LT(options->GetStorage().IndexOfName(U16(mirror.Key)), 0);
            }
        }
    }
}

TEST_F(SendingOptions, CompatibilityModeReadsTheGeneralOptionWhateverTheOwnKeyHolds) {
    auto options = Fresh(true);
    // Written by key, because SetString would store the value in the mirror as well and the two
    // could not differ.
    options->WriteOptionString(u"sndBugZillaURL", u"own.example.org/folder/");
    options->SetString(u"WebURL", u"shared.example.org/folder/");
    for (const auto& r : Rows())
        if (r.Mirror == "WebURL") {
            EXPECT_EQ(options->GetString(U16(r.Property)), u"shared.example.org/folder/") << r.Property;
        }

    // The write lands in the general user ID, from which the Mantis login then reads.
    options->SetString(u"SendJIRALogin", u"jira-user");
    EXPECT_EQ(options->GetString(u"TrakerUserID"), u"jira-user");
    EXPECT_EQ(options->GetString(u"SendMantisLogin"), u"jira-user");

    options->SetString(u"SendShellTarget", u"someone@example.net");
    EXPECT_EQ(options->GetStorage().GetValueByName(u"sndShellRecepient"), u"someone@example.net");
    EXPECT_EQ(options->GetStorage().GetValueByName(u"Email Address"), u"someone@example.net");
    // Setting the shell target has a side effect on a third key.
    EXPECT_EQ(options->GetStorage().GetValueByName(u"Append to Log"), u"1");

    // The server port follows the general server port, which follows the
    // SMTP port until it is stored itself.
    options->SetInt(u"SMTPPort", 2525);
    EXPECT_EQ(options->GetInt(u"SendSMTPServerPort"), 2525);
    options->SetInt(u"SMTPServerPort", 465);
    EXPECT_EQ(options->GetInt(u"SendSMTPServerPort"), 465);
    // Storing the server port ends the fallback without changing the SMTP port it came from.
    EXPECT_EQ(options->GetInt(u"SMTPPort"), 2525);

    // The FTP port mirrors the web port only while that is not 80.
    options->WriteOptionInt(u"sndFTPPort", 2121);
    options->SetInt(u"WebPort", 80);
    EXPECT_EQ(options->GetInt(u"SendFTPPort"), 2121);
    options->SetInt(u"WebPort", 8080);
    EXPECT_EQ(options->GetInt(u"SendFTPPort"), 8080);
}

TEST_F(SendingOptions, AccessorsThatDoMoreThanReadTheirKey) {
    auto options = Fresh(false);
    // Views over the screenshot kind.
    EXPECT_TRUE(options->GetBool(u"sndSendScreenshot"));
    EXPECT_TRUE(options->GetBool(u"sndUseOnlyActiveWindow"));
    options->SetBool(u"sndSendScreenshot", false);
    EXPECT_EQ(options->GetInt(u"sndScreenshot"), 0);
    options->SetBool(u"sndUseOnlyActiveWindow", true);  // no screenshot: nothing changes
    EXPECT_EQ(options->GetInt(u"sndScreenshot"), 0);
    options->SetBool(u"sndSendScreenshot", true);
    // Switching back on from 0 gives 3, not the kind held before; the active window has to be
    // chosen again, which gives 2.
    EXPECT_EQ(options->GetInt(u"sndScreenshot"), 3);
    options->SetBool(u"sndUseOnlyActiveWindow", true);
    EXPECT_EQ(options->GetInt(u"sndScreenshot"), 2);
    // The view over both messages.
    options->SetBool(u"sndShowSuccessFailureMsg", false);
    EXPECT_FALSE(options->GetBool(u"sndShowSuccessMsg"));
    EXPECT_FALSE(options->GetBool(u"sndShowFailureMsg"));
    options->SetBool(u"sndShowFailureMsg", true);
    // One message switched on is enough for the combined view to read true.
    EXPECT_TRUE(options->GetBool(u"sndShowSuccessFailureMsg"));
    // The web port by SSL; one option under two names.
    options->SetBool(u"WebSSL", true);
    // No web port has been set in this test, so the value comes from the SSL setting.
    EXPECT_EQ(options->GetInt(u"WebPort"), 443);
    options->SetBool(u"SendHTTPTLS", true);
    EXPECT_TRUE(options->GetBool(u"SendHTTPSSL"));
    options->SetBool(u"SendHTTPSSL", false);
    EXPECT_FALSE(options->GetBool(u"SendHTTPTLS"));
    // SSL and TLS of the SMTP senders exclude each other.
    options->SetBool(u"SendSMTPClientSSL", true);
    options->SetBool(u"SendSMTPClientTLS", true);
    EXPECT_FALSE(options->GetBool(u"SendSMTPClientSSL"));
    // Clearing one of the pair does not touch the other; only switching one on clears its partner.
    options->SetBool(u"SendSMTPClientSSL", false);
    EXPECT_TRUE(options->GetBool(u"SendSMTPClientTLS"));
    options->SetBool(u"SendSMTPServerTLS", true);
    options->SetBool(u"SendSMTPServerSSL", true);
    EXPECT_FALSE(options->GetBool(u"SendSMTPServerTLS"));
    EXPECT_TRUE(options->GetBool(u"SendSMTPServerSSL"));
    // The time-out's range test.
    options->SetUnsigned(u"SendTimeout", 0);
    EXPECT_EQ(options->GetUnsigned(u"SendTimeout"), 0u);
    // 0x80000000 is 2147483648, one more than the largest signed 32-bit value.
    EXPECT_THROW(options->SetUnsigned(u"SendTimeout", 0x80000000u), ERangeError);
    // Stored as text because an unsigned argument cannot carry a negative number; the range is
    // tested on reading as well as on writing.
    options->WriteOptionString(u"sndTimeout", u"-1");
    EXPECT_THROW(options->GetUnsigned(u"SendTimeout"), ERangeError);
}
