// The native debug-information source in process under Wine: a test
// library whose "ELDATA" resource the independent writer of
// check_eldata_lookup.py made (its seeded model gives the expected names,
// shown as "?" + Base64 since no password opens its password block), and a
// library without data served from a ".eldbg" side file only when the file
// names it.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>

#include "EDebugELWin.h"
#include "EEncoding.h"
#include "EEncrypt.h"
#include "ELDataFixture.h"
#include "EModules.h"
#include "EStrConsts.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// Ties one load of a library to a scope. In each test it is declared before the debug source, so
// the source is destroyed first and the module is still mapped while the source exists. Copying it
// would free the handle twice.
struct TLibrary {
    explicit TLibrary(const char* file) : Handle(LoadLibraryA(file)) {}
    ~TLibrary() {
        if (Handle) FreeLibrary(Handle);
    }
    // On Windows a module handle is the address the image is loaded at, so base plus RVA gives the
    // address a lookup expects.
    std::uintptr_t Base() const { return reinterpret_cast<std::uintptr_t>(Handle); }
    HMODULE Handle;
};

std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

class DebugELNative : public ::testing::Test {
protected:
    void SetUp() override {
        BuildMessageTable();  // the options objects start from the message table
        EDebugELStart();
    }
    // The hook is a global that would outlive the fixture. GoogleTest runs this also after a
    // failed ASSERT, so the next test starts without it.
    void TearDown() override { ModuleOptionsHook = nullptr; }
};

TEST_F(DebugELNative, TheResourceOfALibraryResolvesAndFillsItsRecord) {
    TLibrary library(ELDATA_FIXTURE_DLL);
    ASSERT_NE(library.Handle, nullptr);
    TELDebugInfoNative source(library.Base());
    ASSERT_TRUE(source.InitializeSource());
    // The password block stays closed, yet the lookups below must still succeed; only the names
    // come back in their "?" form.
    EXPECT_FALSE(source.Data().IsValidEncryptPassword);

    struct Case {
        std::uint32_t rva;
        const char* unit;
        const char* procedure;
        std::int32_t line;
    };
    // From the writer's model: unit 0 "src/file0.cpp|file0" starts at
    // offset 0x200; its first procedure "Unit0.Main0" covers RVA 0x1300.
    const Case cases[] = {
        {0x1300, "?pc3JjL2ZpbGUwLmNwcHxmaWxlMA==", "?VW5pdDAuTWFpbjA=", 1333},
        {0x1210, "?pc3JjL2ZpbGUwLmNwcHxmaWxlMA==", "", 0},
        {0x11FF, "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rva);
        TELLocationInfo info;
        const bool found = source.GetLocationInfo(library.Base() + c.rva, info);
        EXPECT_EQ(found, *c.unit != '\0');
        // The address asked for is recorded on a miss too, whereas DebugInfo below stays null
        // unless a unit was found.
        EXPECT_EQ(info.Address, library.Base() + c.rva);
        EXPECT_EQ(U8(info.UnitName), c.unit);
        EXPECT_EQ(U8(info.SourceName), c.unit);
        EXPECT_EQ(U8(info.ProcedureName), c.procedure);
        EXPECT_EQ(info.LineNumber, c.line);
        EXPECT_EQ(info.DebugInfo, found ? &source : nullptr);
        EXPECT_EQ(U8(source.GetUnitInfoByAddr(library.Base() + c.rva)), c.unit);
    }

    TEmberModulesListEx* list = CurrentModulesList();
    ASSERT_NE(list, nullptr);
    const PEmberModuleInfoEx entry = list->ModuleInfoByHandleEx(library.Base());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->ExtraInformation.EmberVersion, 7001);
    // Exact comparison is fine here, as a fraction of .25 has an exact binary form; the same goes
    // for the .5 further down.
    EXPECT_EQ(entry->ExtraInformation.CompilationDate, 46000.25);
    ASSERT_NE(entry->ExtraInformation.Options, nullptr);
    EXPECT_TRUE(entry->ExtraInformation.Options->Loaded());
    // Compares pointers: the lookup by handle must return the very object the module record holds,
    // not an equal one.
    EXPECT_EQ(GetModuleOptionsFromData(library.Handle), entry->ExtraInformation.Options);
}

TEST_F(DebugELNative, ASideFileServesOnlyTheModuleItNames) {
    namespace fs = std::filesystem;
    const fs::path dll = ELDATA_PLAIN_DLL;
    // The side file sits next to the library under the same base name, with only the extension
    // replaced.
    const fs::path side = fs::path(dll).replace_extension(".eldbg");
    struct Case {
        const char* sideFile;
        bool served;
    };
    const Case cases[] = {{ELDATA_SIDE_OWN, true}, {ELDATA_SIDE_OTHER, false}, {nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sideFile ? c.sideFile : "no side file");
        // Clears what an earlier round or an aborted run left, because copy_file throws when the
        // target exists. Removing a file that is absent is no error.
        fs::remove(side);
        if (c.sideFile) fs::copy_file(c.sideFile, side);
        // Loaded afresh in each round, after the side file is in place, and unloaded at the end of
        // the round.
        TLibrary library(dll.string().c_str());
        ASSERT_NE(library.Handle, nullptr);
        TELDebugInfoNative source(library.Base());
        EXPECT_EQ(source.InitializeSource(), c.served);
        TELLocationInfo info;
        EXPECT_EQ(source.GetLocationInfo(library.Base() + 0x1300, info), c.served);
        // When nothing is served, the line must still be the 0 of a new record.
        EXPECT_EQ(info.LineNumber, c.served ? 1333 : 0);
    }
    // The test of the password setting loads this same library, so no side file is left beside it.
    fs::remove(side);
}

TEST_F(DebugELNative, ABlockAppendedToTheFileIsReadAlsoWhenTheOptionsAreLoaded) {
    TLibrary library(ELDATA_APPENDED_DLL);
    ASSERT_NE(library.Handle, nullptr);
    TEmberModulesListEx* list = CurrentModulesList();
    ASSERT_NE(list, nullptr);
    const PEmberModuleInfoEx entry = list->ModuleInfoByHandleEx(library.Base());
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->ExtraInformation.Options, nullptr);
    // The first source loads the options from the block; the second finds
    // them loaded and must still find the debug data behind them.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // A new source in each round, while the module record fetched above is shared by both;
        // that is how the second round meets options already loaded.
        TELDebugInfoNative source(library.Base());
        ASSERT_TRUE(source.InitializeSource());
        EXPECT_TRUE(source.Data().HasModuleInfo);
        EXPECT_EQ(entry->ExtraInformation.EmberVersion, 6000);
        EXPECT_EQ(entry->ExtraInformation.CompilationDate, 46001.5);
        EXPECT_TRUE(entry->ExtraInformation.Options->Loaded());
        TELLocationInfo info;
        ASSERT_TRUE(source.GetLocationInfo(library.Base() + 0x1300, info));
        EXPECT_EQ(U8(info.UnitName), "?pc3JjL2ZpbGUwLmNwcHxmaWxlMA==");
        EXPECT_EQ(U8(info.ProcedureName), "?VW5pdDAuTWFpbjA=");
        EXPECT_EQ(info.LineNumber, 1333);
    }
    // The release-6 stream of the writer switches reporting on.
    EXPECT_TRUE(entry->ExtraInformation.Options->GetBool(u"ActivateEmberLog"));
}

TEST_F(DebugELNative, ADamagedResourceFallsBackToTheSideFile) {
    TLibrary library(ELDATA_DAMAGED_DLL);
    ASSERT_NE(library.Handle, nullptr);
    TELDebugInfoNative source(library.Base());
    ASSERT_TRUE(source.InitializeSource());
    EXPECT_FALSE(source.Data().HasModuleInfo);  // the side file's data
    TELLocationInfo info;
    ASSERT_TRUE(source.GetLocationInfo(library.Base() + 0x1300, info));
    EXPECT_EQ(info.LineNumber, 1333);
}

TEST_F(DebugELNative, NamesAreDecipheredWithThePasswordSetting) {
    using namespace tolvane::errorreport::eldfixture;
    TLibrary library(ELDATA_PLAIN_DLL);
    ASSERT_NE(library.Handle, nullptr);
    // The names are enciphered under the same password that the container gets below; change one
    // and the other must follow.
    const TNameCoding coding{7001, false, u"secret"};
    // The calls append to one buffer, so their order is the byte layout of the entry.
    TBytes e;
    EntryProc1(e, 1, 1);
    PutName(e, coding, "TGain.Apply");
    e.I32(1);
    TContainerFixture f;
    f.Password = u"secret";
    f.Debug = UnitTable(coding, {TUnitFixture{"gain.cpp", 7, 0x100, 0, 1, e.Data}});
    // The expected names are compared only in the round with the valid password; the other round
    // computes its own.
    struct Case {
        const char16_t* setting;
        bool valid;
        const char* unit;
        const char* procedure;
    };
    const Case cases[] = {
        {u"secret", true, "gain", "TGain.Apply"},
        {u"", false, "", ""},  // enciphered names stay "?" + Base64 of their bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.valid);
        // Has to come before the stream is loaded, since the outcome of the password check is read
        // right after loading.
        SetStartupEncryptionPassword(c.setting);
        TELDebugInfoNative source(library.Base());
        // The debug data comes from this stream; the library only lends the source a module base.
        TMemoryStream stream(Container(f));
        ASSERT_TRUE(source.LoadResourceStream(stream));
        EXPECT_EQ(source.Data().IsValidEncryptPassword, c.valid);
        EXPECT_EQ(U8(source.Data().EncryptPassword), U8(c.setting));
        // Works on a copy, so the source keeps its own data. The version set here matches the 7001
        // the names were coded for.
        TELDebugData data = source.Data();
        data.HasModuleInfo = true;
        data.EmberVersion = 7001;
        TELDebugScanner scanner(data);
        std::int32_t offset = 0;
        // The scanner takes an offset without the module base: 0x101 is one byte past the unit's
        // start at 0x100.
        const std::string unit = U8(scanner.UnitNameFromAddr(0x101));
        const std::string procedure = U8(scanner.ProcNameFromAddr(0x101, offset));
        if (c.valid) {
            EXPECT_EQ(unit, c.unit);
            EXPECT_EQ(procedure, c.procedure);
        } else {
            auto shown = [](std::string name) {  // the stored bytes: enciphered under "secret"
                // EncryptBuffer takes no key argument, so the password has to be set before it.
                // The name is a by-value copy and is enciphered in place.
                SetEncryptionPassword(u"secret");
                EncryptBuffer(name.data(), name.data(), std::uint32_t(name.size()));
                return EncodeBase64(name);
            };
            // A unit name carries "?p" before its Base64, a procedure name only "?". The extension
            // is part of the enciphered bytes, so it stays here, while the deciphered unit is
            // shown as "gain".
            EXPECT_EQ(unit, "?p" + shown("gain.cpp"));
            EXPECT_EQ(procedure, "?" + shown("TGain.Apply"));
        }
    }
    // The setting is not tied to the fixture and would carry over into later tests.
    SetStartupEncryptionPassword(u"");
}

}  // namespace
