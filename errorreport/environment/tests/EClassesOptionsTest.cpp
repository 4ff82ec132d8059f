// The module options object: defaults, the store kept in step with texts
// and filters, typed accessors, derived options and file names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "EClassesOptions.h"
#include "EStrConsts.h"
#include "FakeOptionsEnvironment.h"
#include "Format.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// Drives the options object through its string list form, its typed accessors and its store, with
// a fake environment in place of the system. Each test starts with a fresh object, and Load
// replaces everything the object holds by the given lines. Customised texts live beside the store
// and enter it only when it is handed out or shown, so a test that inspects stored keys must go
// through GetStorage or ToString first.
class ModuleOptions : public ::testing::Test {
protected:
    // Its constructor runs BuildMessageTable while the fixture's members are being initialised. As
    // members are built in the order of declaration, the table is ready before the options below
    // are created.
    struct TMessageTable {
        TMessageTable() { BuildMessageTable(); }
    } table;
    // Declared before the options so that it exists when they are created and is still there when
    // they are destroyed.
    TFakeOptionsEnvironment env;
    TOwned<TEmberModuleOptions> options = CreateObject<TEmberModuleOptions>(u"");
    TNameValueStorage& Store() { return options->GetStorage(); }
    // Nothing of an earlier Load survives: a key missing from the text falls back to its default,
    // even if the previous text set it.
    void Load(std::u16string_view text) {
        TStringListLowLevel lines;
        lines.SetTextValue(text);
        options->Assign(&lines);
    }
};

}  // namespace

TEST_F(ModuleOptions, AFreshObjectHoldsItsDefaults) {
    EXPECT_EQ(options->Version(), 7001);
    EXPECT_TRUE(options->Active());
    EXPECT_FALSE(options->Loaded());
    EXPECT_EQ(options->ExceptionsFilters().Count(), 0);
    EXPECT_EQ(options->GetStorage().GetValueByName(u"CompatibilityMode"), u"0");
    EXPECT_FALSE(options->GetCompatibilityMode());
    EXPECT_FALSE(options->GetBool(u"ActivateEmberLog"));
    for (std::size_t i = 0; i < kMessageTypeCount; ++i)
        EXPECT_EQ(options->GetCustomizedText(static_cast<TMessageType>(i)), DefaultMessageText(static_cast<TMessageType>(i)));
    // Without this the loop above would also pass if the message table had never been filled and
    // both sides were empty.
    EXPECT_FALSE(DefaultMessageText(mtDialog_Caption).empty());

    LeakCheckOptionSet set;
    options->GetLeakCheckOptions(set);
    // The 13 bytes not listed are zero, and the comparison covers all 16, so a stray bit in any of
    // them fails the test.
    const std::uint8_t expected[16] = {0x77, 0x7C, 0x00};
    EXPECT_EQ(0, std::memcmp(set.Bytes, expected, 16));
}

TEST_F(ModuleOptions, ConstructionNamesAndFindsTheModule) {
    auto named = CreateObject<TEmberModuleOptions>(u"Midlark.exe");
    // The handle 0x400000 is 4194304 in decimal, the number that shows up in the debug names
    // below.
    EXPECT_EQ(named->ModuleHandle(), 0x400000u);
    EXPECT_EQ(named->DebugName().View(), "TEmberModuleOptions for 4194304: Midlark.exe");
    EXPECT_EQ(named->ExceptionsFilters().DebugName().View(), "TEmberExceptionsFilters for 4194304: Midlark.exe");
}

TEST_F(ModuleOptions, TypedReadsOfStoredText) {
    // A text that is no number gives the default, so "yes" reads True and 60; only a number equal
    // to zero reads False. A leading blank is accepted, a trailing one is not. Hexadecimal may use
    // all 32 bits, which makes $FFFFFFFF equal to -1, but $1FFFFFFFF and the decimal 2147483648
    // are too large and give 60.
    struct {
        const char16_t* stored;
        bool asBool;  // default True
        std::int32_t asInt;  // default 60
    } cases[] = {
        {u"2", true, 2},       {u"-1", true, -1},      {u"0", false, 0},      {u"yes", true, 60},
        {u"True", true, 60},   {u"", true, 60},        {u" 7", true, 7},      {u"7 ", true, 60},
        {u"$10", true, 16},    {u"0x7FFFFFFF", true, 0x7FFFFFFF}, {u"$FFFFFFFF", true, -1},
        {u"$1FFFFFFFF", true, 60}, {u"2147483648", true, 60}, {u"-2147483648", true, -2147483647 - 1},
    };
    for (auto& c : cases) {
        options->WriteOptionString(u"loCatchLeaks", c.stored);
        // Written under the stored key, which has a blank, but read below under the property name,
        // which has none.
        options->WriteOptionString(u"Freeze Timeout", c.stored);
        EXPECT_EQ(options->GetBool(u"loCatchLeaks"), c.asBool) << std::u16string_view(c.stored).size();
        EXPECT_EQ(options->GetInt(u"FreezeTimeout"), c.asInt);
    }
    // A text set empty reads empty, not its default.
    options->SetString(u"ExceptionDialogType", u"");
    EXPECT_EQ(options->GetString(u"ExceptionDialogType"), u"");
    // Only removing the key brings the default back; an empty text counts as a value.
    options->GetStorage().DeleteName(u"Dialog Class");
    EXPECT_EQ(options->GetString(u"ExceptionDialogType"), u"TMSClassicDialog");
}

TEST_F(ModuleOptions, CompatibilityModeFollowsTheVersionUnlessStored) {
    // Without a stored CompatibilityMode the version decides: 6999 turns the mode on, 7000 does
    // not, and 0 does not either. A stored 0 or 1 overrides this both ways, as with 500 and 7001.
    // A version of 601 reads as 6001, and a text without a version counts as 400.
    struct {
        const char16_t* text;
        bool compatibility;
        std::uint16_t version;
    } cases[] = {
        {u"EmberLog Version=6999", true, 6999}, {u"EmberLog Version=0", false, 0},
        {u"EmberLog Version=7000", false, 7000}, {u"EmberLog Version=500\r\nCompatibilityMode=0", false, 500},
        {u"EmberLog Version=601", true, 6001},   {u"", true, 400},
        {u"EmberLog Version=7001\r\nCompatibilityMode=1", true, 7001},
    };
    for (auto& c : cases) {
        Load(c.text);
        EXPECT_EQ(options->Version(), c.version);
        EXPECT_EQ(options->GetCompatibilityMode(), c.compatibility) << c.version;
    }
    // The version is a 16-bit number, so 70000 lies beyond its limit of 65535 and raises an error
    // instead of being cut off.
    EXPECT_THROW(Load(u"EmberLog Version=70000"), ERangeError);
}

TEST_F(ModuleOptions, TextsReachTheStoreOnlyThroughTheWriteBack) {
    options->SetCustomizedText(mtDialog_Caption, u"My caption");
    EXPECT_TRUE(options->NeedUpdate());
    // The store read directly still holds the old text...
    EXPECT_NE(options->ReadOptionString(u"mtDialog_Caption", u""), u"My caption");
    // ...and handed out, the new one.
    EXPECT_NE(options->GetStorage().Text().find(u"\r\nmtDialog_Caption=\"My caption\"\r\n"), std::u16string::npos);
    // Handing out the store on the line above wrote the pending text and cleared the mark.
    EXPECT_FALSE(options->NeedUpdate());
    EXPECT_EQ(options->GetCustomizedText(mtDialog_Caption), u"My caption");
}

TEST_F(ModuleOptions, MultiLineTextsAreReadRawAndAStaleCountFormGoes) {
    Load(u"EmberLog Version=7001\r\nCount mtDialog_Caption=2\r\nmtDialog_Caption0=\"a \\\\ \"\"q\"\" --\"\r\n"
         u"mtDialog_Caption1=b\r\n");
    // The two backslashes in the first line become one and each doubled quote a single one. The
    // lines are joined with a line break, with none after the last.
    EXPECT_EQ(options->GetCustomizedText(mtDialog_Caption), u"a \\ \"q\" --\r\nb");

    // A count beyond the lines present gives the default.
    Load(u"Count mtDialog_Caption=1000000\r\nmtDialog_Caption0=x\r\n");
    // The one line that is present is not used: an incomplete text is dropped as a whole.
    EXPECT_EQ(options->GetCustomizedText(mtDialog_Caption), DefaultMessageText(mtDialog_Caption));

    Load(u"Count mtDialog_Caption=1\r\nmtDialog_Caption0=old\r\n");
    options->SetCustomizedText(mtDialog_Caption, u"new");
    // Handing out the store writes the new text and removes the count and numbered lines of the
    // old one, which the next two checks confirm.
    TNameValueStorage& store = options->GetStorage();
    EXPECT_EQ(store.IndexOfName(u"Count mtDialog_Caption"), -1);
    EXPECT_EQ(store.IndexOfName(u"mtDialog_Caption0"), -1);
    // A re-read of the store keeps the new text.
    auto copy = CreateObject<TEmberModuleOptions>(u"");
    copy->Assign(options.get());
    EXPECT_EQ(copy->GetCustomizedText(mtDialog_Caption), u"new");
}

TEST_F(ModuleOptions, OlderSendDialogKeysBelowVersion500) {
    // Both texts carry both spellings of the key, so the version alone picks one: 450 takes the
    // SMTP name, and 500 is the first value tested that takes the newer name.
    Load(u"EmberLog Version=450\r\nmtSMTPDialog_Caption=Sending mail\r\nmtSendDialog_Caption=ignored\r\n");
    EXPECT_EQ(options->GetCustomizedText(mtSendDialog_Caption), u"Sending mail");
    Load(u"EmberLog Version=500\r\nmtSMTPDialog_Caption=ignored\r\nmtSendDialog_Caption=Sending\r\n");
    EXPECT_EQ(options->GetCustomizedText(mtSendDialog_Caption), u"Sending");
}

TEST_F(ModuleOptions, FiltersFollowTheStoreAndTheirSetterWritesBack) {
    Load(u"FiltersCount=1\r\nFilters_0_Type=EOne\r\nFilters_0_BugID=4294967295\r\n");
    ASSERT_EQ(options->ExceptionsFilters().Count(), 1);
    // 4294967295 is the largest unsigned 32-bit number; a signed conversion on the way would
    // refuse or change it.
    EXPECT_EQ(options->ExceptionsFilters().Item(0).ExpectedBugID, 0xFFFFFFFFu);
    auto filters = CreateObject<TEmberExceptionsFilters>(nullptr);
    filters->AddIgnoredException(u"ETwo");
    filters->AddIgnoredException(u"EThree");
    // Takes effect in the store at once: the count goes from 1 to 2. Filters are numbered from 0,
    // so EThree, the second one, is stored under Filters_1.
    options->SetExceptionsFilters(*filters);
    EXPECT_EQ(options->GetStorage().GetValueByName(u"FiltersCount"), u"2");
    EXPECT_EQ(options->GetStorage().GetValueByName(u"Filters_1_Type"), u"EThree");
}

TEST_F(ModuleOptions, CopiesTakeTheStoreAndAMissingModuleName) {
    auto named = CreateObject<TEmberModuleOptions>(u"Midlark.exe");
    named->SetBool(u"ActivateEmberLog", true);
    named->SetNamedString(u"_BugID", u"1234");
    options->Assign(named.get());
    EXPECT_TRUE(options->GetBool(u"ActivateEmberLog"));
    EXPECT_EQ(options->GetNamedString(u"_BugID"), u"1234");
    // The target had no module name, so it takes the source's. The handle is not copied with it
    // and stays 0.
    EXPECT_EQ(options->ModuleName(), u"Midlark.exe");
    EXPECT_EQ(options->ModuleHandle(), 0u);

    auto other = CreateObject<TEmberModuleOptions>(u"Fadrel.dll");
    other->Assign(named.get());
    // A target that already has a module name keeps it, although the options themselves are
    // copied.
    EXPECT_EQ(other->ModuleName(), u"Fadrel.dll");

    TEmberFunctionsList wrong;
    EXPECT_THROW(options->Assign(&wrong), EConvertError);
    // Null resets the options, so the flag copied from the source reads False again.
    options->Assign(nullptr);
    EXPECT_FALSE(options->GetBool(u"ActivateEmberLog"));
}

TEST_F(ModuleOptions, DerivedViewsConstantsAndClamps) {
    // loHideRTLLeaks defaults to the older key.
    Load(u"loHide=0");
    // No value is stored for loHideRTLLeaks itself, so it follows loHide. In the next text its own
    // key is present and wins over the older one.
    EXPECT_FALSE(options->GetBool(u"loHideRTLLeaks"));
    Load(u"loHide=0\r\nloHideRTLLeaks=1");
    EXPECT_TRUE(options->GetBool(u"loHideRTLLeaks"));
    Load(u"loZeroFreedMemory=0\r\nNestedExceptionStack=3\r\nSupportURL=x\r\nloSaveModulesSection=0");
    // A constant option ignores what is stored: this one stays True despite the 0, and
    // NestedExceptionStack stays sekFirst despite the 3.
    EXPECT_TRUE(options->GetBool(u"loZeroFreedMemory"));
    EXPECT_EQ(options->GetInt(u"NestedExceptionStack"), sekFirst);
    EXPECT_EQ(options->GetString(u"SupportURL"), u"");
    // This option is no constant, as it can be switched off through the combined view further
    // down. The line stored under its property name just does not reach it.
    EXPECT_TRUE(options->GetBool(u"loSaveModulesSection"));

    // Setting a constant raises no error, but it changes nothing and leaves no key in the store.
    options->SetBool(u"soExcMessage", false);
    EXPECT_TRUE(options->GetBool(u"soExcMessage"));
    EXPECT_EQ(options->GetStorage().IndexOfName(u"soExcMessage"), -1);

    // Two names for one value: a change through either is seen through the other.
    options->SetBool(u"edoRestartChecked", false);
    EXPECT_FALSE(options->GetBool(u"TerminateBtnChecked"));
    options->SetBool(u"TerminateBtnChecked", true);
    EXPECT_TRUE(options->GetBool(u"edoRestartChecked"));

    options->SetInt(u"ErrorsNumberToSave", -5);
    // The two counters have different lower limits, so the same -5 becomes 1 here and 0 for the
    // next one.
    EXPECT_EQ(options->GetInt(u"ErrorsNumberToSave"), 1);
    options->SetInt(u"ErrorsNumberToShowTerminateBtn", -5);
    EXPECT_EQ(options->GetInt(u"ErrorsNumberToShowTerminateBtn"), 0);

    EXPECT_TRUE(options->GetBool(u"loSaveModulesAndProcessesSections"));
    // Writing the combined view switches both of the sections it covers.
    options->SetBool(u"loSaveModulesAndProcessesSections", false);
    EXPECT_FALSE(options->GetBool(u"loSaveModulesSection"));
    EXPECT_FALSE(options->GetBool(u"loSaveProcessesSection"));

    EXPECT_EQ(options->csoDebugInfo(), (1u << ddUnit) | (1u << ddProcedure) | (1u << ddSourceCode));
    for (auto p : {u"csoShowInvalid", u"csoShowPointers", u"csoShowDLLs", u"csoShowBPLs"}) options->SetBool(p, false);
    // The four switches govern the unit and procedure bits only; with all of them off the source
    // code bit remains.
    EXPECT_EQ(options->csoDebugInfo(), 1u << ddSourceCode);

    Load(u"AutoCrashOperation=2\r\nForeground Tab=0");
    EXPECT_EQ(options->GetInt(u"AutoCrashOperation"), tbRestart);
    EXPECT_EQ(options->GetInt(u"ForegroundTab"), ftGeneral);
    Load(u"AutoCrashOperation=x");
    // A text that is no number falls back to the default instead of raising an error.
    EXPECT_EQ(options->GetInt(u"AutoCrashOperation"), tbNone);
}

TEST_F(ModuleOptions, RangeTests) {
    // Bit masks are stored as signed decimals, so -2147483648 is bit 31 alone, which
    // csoDisabledRenderMethods accepts. The other two masks refuse -1 when read, and 65536 is one
    // too many for the 16-bit category.
    Load(u"csoDisabledRenderMethods=-2147483648\r\nMiniDumpOptions=-1\r\nEventLog_Category=65536\r\n"
         u"csoAllowedRenderMethods=-1\r\nEventLog_EventID=5");
    EXPECT_EQ(options->GetUnsigned(u"csoDisabledRenderMethods"), 0x80000000u);
    EXPECT_THROW(options->GetUnsigned(u"MiniDumpOptions"), ERangeError);
    EXPECT_THROW(options->GetUnsigned(u"EventLogCategory"), ERangeError);
    EXPECT_THROW(options->GetUnsigned(u"csoAllowedRenderMethods"), ERangeError);
    EXPECT_EQ(options->GetUnsigned(u"EventLogEventID"), 5u);
    // For these two options the setter checks the range as well, so the value never gets in; for
    // csoAllowedRenderMethods the check comes with the read.
    EXPECT_THROW(options->SetUnsigned(u"MiniDumpOptions", 0x80000000u), ERangeError);
    EXPECT_THROW(options->SetUnsigned(u"EventLogEventID", 0xFFFFFFFFu), ERangeError);
    options->SetUnsigned(u"csoAllowedRenderMethods", 0x80000000u);  // accepted, refused when read
    EXPECT_THROW(options->GetUnsigned(u"csoAllowedRenderMethods"), ERangeError);
    options->SetUnsigned(u"csoAllowedRenderMethods", 96);
    EXPECT_EQ(options->GetUnsigned(u"csoAllowedRenderMethods"), 96u);
    EXPECT_THROW(options->GetBool(u"NoSuchOption"), EOptionsError);
    // A known option read through the accessor of another type is an error too; the value is not
    // converted.
    EXPECT_THROW(options->GetInt(u"ActivateEmberLog"), EOptionsError);
}

TEST_F(ModuleOptions, ParentWindowKeepsHandlesWithBit31) {
    // As a signed 32-bit number 0x80001234 is -2147478988, and that decimal text is what gets
    // stored. Reading it back must extend the sign again, or on a 64-bit system the upper half of
    // the handle would be lost.
    options->SetParentWnd(static_cast<std::uintptr_t>(static_cast<std::intptr_t>(std::int32_t(0x80001234))));
    EXPECT_EQ(options->GetNamedString(u"_ParentWnd"), u"-2147478988");
    EXPECT_EQ(options->GetParentWnd(),
              static_cast<std::uintptr_t>(static_cast<std::intptr_t>(std::int32_t(0x80001234))));
    options->SetParentWnd(0x10020);
    EXPECT_EQ(options->GetParentWnd(), 0x10020u);
}

TEST_F(ModuleOptions, HtmlLayoutAndOutputPath) {
    EXPECT_EQ(options->GetString(u"HTMLLayout"), kCurrentHtmlLayout);
    Load(u"EmberLog Version=7001\r\nHTMLLayout Count=2\r\nHTMLLine0=a\r\nHTMLLine1=b");
    // The layout has its own stored form, a count and lines numbered from 0, joined with line
    // breaks when read.
    EXPECT_EQ(options->GetString(u"HTMLLayout"), u"a\r\nb");
    Load(u"EmberLog Version=6000");
    // With no layout stored, the version chooses between the older and the current default.
    EXPECT_EQ(options->GetString(u"HTMLLayout"), kOlderHtmlLayout);

    Load(u"EmberLog Version=7001");
    EXPECT_EQ(options->GetString(u"OutputPath"), std::u16string(kDefaultOutputPath) + u"\\");
    Load(u"EmberLog Version=7001\r\nCompatibilityMode=1");
    // Compatibility mode changes the default folder to an empty text, and no backslash is added to
    // it.
    EXPECT_EQ(options->GetString(u"OutputPath"), u"");
    Load(u"Output Path=C:\\Logs\\report.el");
    // A stored path that names a file is returned as it is, without a closing backslash.
    EXPECT_EQ(options->GetString(u"OutputPath"), u"C:\\Logs\\report.el");
}

TEST_F(ModuleOptions, LogFileNamesTakeTheirSuffixesInOrder) {
    Load(u"EmberLog Version=7001\r\nloAddBugIDInLogFileName=1\r\nloAddComputerNameInLogFileName=1\r\n"
         u"loAddDateInLogFileName=1");
    options->SetString(u"OverrideComputerName", u"PC:1");
    // The suffixes follow the base name in a fixed order: bug ID, computer name, time. The ID is
    // still the placeholder %BUGID% here, and the colon in PC:1, which Windows does not allow in
    // file names, has become an underscore.
    EXPECT_EQ(options->OutputLogFile(u""),
              u"C:\\Users\\fake\\AppData\\Roaming\\RudaveRiz u.r.i\\EmberLog\\Bug Reports\\Midlark.exe\\"
              u"Midlark_%BUGID%_PC_1_20261212213000.el");
    ASSERT_FALSE(env.Created.empty());
    // Asking for the file name has a side effect: the folder is created through the environment.
    EXPECT_EQ(env.Created.back(), u"C:\\Users\\fake\\AppData\\Roaming\\RudaveRiz u.r.i\\EmberLog\\Bug Reports\\Midlark.exe\\");

    // A relative folder lies beside the module that holds the library.
    Load(u"Output Path=logs\r\nSave Log File=0");
    // Only the file name is taken from the argument; its folder X:\any is dropped.
    EXPECT_EQ(options->OutputFile(u"X:\\any\\report.el"), u"C:\\Program Files\\Midlark\\logs\\report.el");
    env.InsideIDE = true;
    // Inside the IDE the relative folder is resolved against the folder of the given file instead.
    EXPECT_EQ(options->OutputFile(u"X:\\any\\report.el"), u"X:\\any\\logs\\report.el");
}

TEST_F(ModuleOptions, OverridesAskTheSystemUntilSet) {
    EXPECT_EQ(options->GetString(u"OverrideUserName"), u"fakeuser");
    EXPECT_EQ(options->GetString(u"OverrideCompanyName"), u"Fake Company");
    // An empty text set on purpose counts as a value, so the system is no longer asked.
    options->SetString(u"OverrideUserName", u"");
    EXPECT_EQ(options->GetString(u"OverrideUserName"), u"");
}

TEST_F(ModuleOptions, AnEmptySecretTakesThePasswordKeptForTheUser) {
    env.Passwords[u"ZipPassword"] = u"kept pw";
    env.Passwords[u"SMTPPassword"] = u"kept smtp";
    EXPECT_EQ(options->GetString(u"ZipPassword"), u"kept pw");
    EXPECT_EQ(options->GetString(u"SMTPPassword"), u"kept smtp");
    EXPECT_EQ(options->GetString(u"ProxyPassword"), u"");  // none kept
    // A value the options hold wins; the kept one never reaches the store or
    // the options' text.
    options->SetString(u"ZipPassword", u"own");
    EXPECT_EQ(options->GetString(u"ZipPassword"), u"own");
    // For a secret, in contrast to the overrides above, an empty text means "not set", and the
    // kept password applies again.
    options->SetString(u"ZipPassword", u"");
    EXPECT_EQ(options->GetString(u"ZipPassword"), u"kept pw");
    // Both kept passwords contain the word "kept", so this one search would find either of them.
    EXPECT_EQ(options->ToString().find(u"kept"), std::u16string::npos);
    // Only secret options ask for a kept password.
    env.PasswordsAsked.clear();
    options->GetString(u"SMTPUserID");
    options->GetString(u"SendShellTarget");
    EXPECT_TRUE(env.PasswordsAsked.empty());
}

TEST_F(ModuleOptions, AKeptPasswordThatCannotBeReadIsToldApartFromNone) {
    struct Case {
        const char* Name;
        const char16_t* Own;  // the options' own value
        bool KeptUnreadable;
        bool Told;
    };
    const Case cases[] = {
        {"none kept", u"", false, false},
        {"kept and unreadable", u"", true, true},
        {"the options' own password wins", u"own", true, false},
    };
    for (const Case& c : cases) {
        env.Unreadable.clear();
        if (c.KeptUnreadable) env.Unreadable.insert(u"ZipPassword");
        options->SetString(u"ZipPassword", c.Own);
        // A kept password that cannot be read raises no error here: the read gives the empty text,
        // just as if none were kept. Only KeptPasswordUnreadable tells the two cases apart.
        EXPECT_EQ(options->GetString(u"ZipPassword"), c.Own) << c.Name;
        EXPECT_EQ(options->KeptPasswordUnreadable(u"ZipPassword"), c.Told) << c.Name;
    }
    // A text option that is no secret never has a kept password.
    env.Unreadable = {u"SMTPUserID"};
    EXPECT_FALSE(options->KeptPasswordUnreadable(u"SMTPUserID"));
    // For sndPack the question itself is an error and is not answered with False.
    EXPECT_THROW(options->KeptPasswordUnreadable(u"sndPack"), EOptionsError);
}

TEST_F(ModuleOptions, SenderListAndItsViews) {
    options->SetString(u"SenderClasses", u"TELMailSMTPSender; TELHTTPSender");
    // The list entry TELMailSMTPSender stands for two modes; _SMTPServerMode decides whether it
    // reads as the client or the server sender.
    EXPECT_EQ(options->GetString(u"EMailSendMode"), u"TELMailSMTPClientSender");
    options->SetNamedBool(u"_SMTPServerMode", true);
    EXPECT_EQ(options->GetString(u"EMailSendMode"), u"TELMailSMTPServerSender");
    EXPECT_EQ(options->GetString(u"WebSendMode"), u"TELHTTPSender");
    // Replaces the mail entry in its place and leaves the web entry alone. The list is written
    // back without the blank after the semicolon.
    options->SetString(u"EMailSendMode", u"TELMailMAPISender");
    EXPECT_EQ(options->GetString(u"SenderClasses"), u"TELMailMAPISender;TELHTTPSender");
    // Setting a view to an empty text removes its entry from the list.
    options->SetString(u"WebSendMode", u"");
    EXPECT_EQ(options->GetString(u"SenderClasses"), u"TELMailMAPISender");

    options->AddSenderClass(u"TELFTPSender");
    // Without an index a class is added at the end; index 0 puts it in front. MAPI alone thus
    // becomes MAPI, FTP and then HTTP, MAPI, FTP.
    options->AddSenderClass(u"TELHTTPSender", 0);
    EXPECT_EQ(options->GetString(u"SenderClasses"), u"TELHTTPSender;TELMailMAPISender;TELFTPSender");
    // The list has three entries, so index 9 is out of range and raises an error instead of being
    // moved to the end.
    EXPECT_THROW(options->AddSenderClass(u"X", 9), EListError);
    // Removal ignores case: the lower-case name takes out TELMailMAPISender.
    options->RemoveSenderClass(u"telmailmapisender");
    EXPECT_EQ(options->GetString(u"SenderClasses"), u"TELHTTPSender;TELFTPSender");
}

TEST_F(ModuleOptions, ToStringListsRunTimeKeysAndSkipsEmptyValues) {
    options->SetNamedString(u"_BugText", u"a \"b\"");
    options->SetString(u"TextsCollection", u"");
    const std::u16string text = options->ToString();
    // "_" sorts before letters.
    EXPECT_EQ(text.rfind(u"_BugText=\"a \\qb\\q\"\r\nCompatibilityMode=0\r\n", 0), 0u);
    EXPECT_EQ(text.find(u"TextsCollection="), std::u16string::npos);
    // Pending texts are written before the store is shown.
    options->SetCustomizedText(mtDialog_Caption, u"Shown");
    EXPECT_NE(options->ToString().find(u"\r\nmtDialog_Caption=\"Shown\"\r\n"), std::u16string::npos);
}

TEST_F(ModuleOptions, DeleteNotificationFiresOnDestruction) {
    struct TWatcher {
        TObject* Seen = nullptr;
        void Deleted(TObject* sender) { Seen = sender; }
    } watcher;
    auto doomed = CreateObject<TEmberModuleOptions>(u"");
    // The event points at the watcher, which is declared first and so outlives the options object.
    doomed->_DeleteNotify = TNotifyEvent::Of<&TWatcher::Deleted>(&watcher);
    // The address is taken before the object goes and is only compared afterwards, never followed.
    TEmberModuleOptions* raw = doomed.get();
    doomed.reset();
    EXPECT_EQ(watcher.Seen, raw);
}
