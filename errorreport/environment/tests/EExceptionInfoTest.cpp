// The exception readers over a synthetic process: the selection order and
// the module's cached reader class, the default reader's texts for every
// code (against the transcription in ExceptionCodes.txt), the language
// readers on 32-bit object fixtures, and the own runtime's objects.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "EExceptionInfo.h"
#include "FakeReaderProcess.h"
#include "Format.h"
#include "TranscribedTable.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {
namespace {

using testing_readers::BuildClass;
using testing_readers::TClassShape;
using testing_readers::TFakeEnvironment;

// The included file supplies the string literal for this initialiser, which is why the semicolon
// stands alone after it.
const char* const kCodesText =
#include "ExceptionCodesText.inc"
    ;

constexpr std::uintptr_t kInfoModule = 0x00400000;
// The module ends at 0x00410000, so objects placed here belong to no module, while their classes
// lie inside it.
constexpr std::uintptr_t kData = 0x00800000;

// Installs an environment and the four readers for one test.
struct ReadersFixture : ::testing::Test {
    TFakeEnvironment env{4};
    // The environment is installed before the readers start. TearDown undoes this in reverse
    // order, so that the installed pointer no longer refers to env when the fixture object is
    // destroyed.
    void SetUp() override {
        env.AddModule(kInfoModule, 0x10000, u"C:\\Programs\\Foreign.dll");
        env.memory.AddRegion(kData, 0x10000, 0);
        SetExceptionReaderEnvironment(&env);
        EExceptionInfoStart();
    }
    void TearDown() override {
        EExceptionInfoStop();
        SetExceptionReaderEnvironment(nullptr);
    }
    std::uintptr_t Class(int i, TClassShape shape) { return BuildClass(env.memory, kInfoModule + 0x1000 + i * 0x100, shape); }
    // A newest-generation chain TObject <- Exception <- Name.
    std::uintptr_t ExceptionClass(std::uint32_t layout, const std::string& name, int first = 0) {
        // Uses the blocks first, first + 1 and, unless the name is "Exception", first + 2, all
        // with the same layout. Chains in one test must therefore start three blocks apart, as 0,
        // 3 and 6 do, or they overwrite each other.
        const std::uintptr_t root = Class(first, {layout, "TObject", 4});
        const std::uintptr_t base = Class(first + 1, {layout, "Exception", 24, root});
        return name == "Exception" ? base : Class(first + 2, {layout, name, 24, base});
    }
    // An object at kData + Offset: class pointer, message, help context,
    // inner exception, stack information.
    std::uintptr_t Object(std::uintptr_t offset, std::uintptr_t cls, std::uint32_t message, std::uint32_t help,
                          std::uint32_t stackInfo) {
        // Five four-byte fields follow, 20 bytes in total, so two objects that must exist together
        // need offsets at least that far apart.
        const std::uintptr_t o = kData + offset;
        env.memory.Put32(o, std::uint32_t(cls));
        env.memory.Put32(o + 4, message);
        env.memory.Put32(o + 8, help);
        env.memory.Put32(o + 12, 0);
        env.memory.Put32(o + 16, stackInfo);
        return o;
    }
    // Sizes are given in bytes, two per character, and the u"" literal supplies the two-byte
    // terminator.
    std::uintptr_t Wide(std::uintptr_t offset, std::u16string_view text) {
        env.memory.Put(kData + offset, text.data(), text.size() * 2);
        env.memory.Put(kData + offset + text.size() * 2, u"", 2);
        return kData + offset;
    }
    std::uintptr_t Ansi(std::uintptr_t offset, std::string_view text) {
        env.memory.Put(kData + offset, text.data(), text.size());
        env.memory.Put(kData + offset + text.size(), "", 1);
        return kData + offset;
    }
    // The count is set apart from the entries: both are filled even when it says 0 or 1, so a test
    // can check that the readers go by the count and not by what happens to be stored.
    static TExceptionRecordData Language(std::uint32_t code, std::uintptr_t raise, std::uintptr_t object,
                                         std::uint32_t count = 2) {
        TExceptionRecordData r;
        r.ExceptionCode = code;
        r.ExceptionAddress = raise;
        r.NumberParameters = count;
        r.ExceptionInformation[0] = raise;
        r.ExceptionInformation[1] = object;
        return r;
    }
};

// The extension every record text gets, for an address in the module.
std::u16string Extended(const std::u16string& message, std::uint32_t code, const char16_t* name, std::uintptr_t address,
                        std::uintptr_t module, const char16_t* file) {
    char buffer[64];
    // The absolute address comes first, then its offset in the module: 0x00401234 in a module at
    // 0x00400000 gives "00401234 (00001234)". With a module of 0 both numbers are equal.
    std::snprintf(buffer, sizeof buffer, "%08X (%08X)", unsigned(address), unsigned(address - module));
    return message + u"\r\n\r\nModule: " + file + u"\r\nCode: " + Format(u"%x", code) + u" (" + name +
           u")\r\nAddress: " + Utf8ToUtf16(buffer);
}

TEST_F(ReadersFixture, EveryCodeOfTheTableHasItsNameAndMessage) {
    const auto rows = testing_tables::ReadTranscribedTable<3>(kCodesText);
    // An empty table would let the loop below pass without checking a single code.
    ASSERT_FALSE(rows.empty());
    const std::uintptr_t address = kInfoModule + 0x1234;
    for (const auto& row : rows) {
        const auto code = static_cast<std::uint32_t>(std::stoul(row[0], nullptr, 16));
        // The name is checked before the skip, so rows without a message to compare are still
        // covered.
        EXPECT_EQ(Utf16ToUtf8(ExceptionCodeName(code)), row[1]) << row[0];
        // A dash in the third column marks a row whose message is not compared.
        if (row[2] == "-") continue;
        TExceptionRecordData r;
        r.ExceptionCode = code;
        r.ExceptionAddress = address;
        const auto reader = ExceptionReaderFromRecord(r);
        ASSERT_NE(reader, nullptr);
        // No language reader may claim a code of this table. The default reader then gives the
        // fixed type name EExternalException, whatever the code.
        EXPECT_EQ(reader->ReaderClass(), &TDefaultExceptionInfoReader) << row[0];
        EXPECT_EQ(reader->ExceptionType(), u"EExternalException");
        EXPECT_EQ(reader->ExceptionAddress(), address);
        EXPECT_EQ(reader->ExceptionMessage(), Extended(Utf8ToUtf16(row[2]), code, Utf8ToUtf16(row[1]).c_str(),
                                                       address, kInfoModule, u"Foreign.dll"))
            << row[0];
        // Every reader handed out is described in the leak tracker with its message.
        ASSERT_FALSE(env.described.empty());
        // The tracker knows a reader by its address, and the latest entry must belong to the
        // reader just made.
        EXPECT_EQ(env.described.back().first, reader.get());
        EXPECT_EQ(env.described.back().second, reader->ExceptionMessage());
    }
}

TEST_F(ReadersFixture, AccessViolationTexts) {
    // The access value chooses the verb: 0 gives "Lesen", while 1 and 8 both give "Schreiben", so
    // the execute case is worded like a write. The module part of the sentence is left out when
    // the address lies in no region.
    struct Case {
        const char* what;
        std::uintptr_t address, access, target;
        std::u16string text;
    } cases[] = {
        {"read inside a module", kInfoModule + 0x20, 0, 0x1234,
         u"Zugriffsverletzung bei Adresse 00400020 in Modul 'Foreign.dll'. Lesen von Adresse 00001234"},
        {"write inside a module", kInfoModule + 0x20, 1, 0xDEAD0000,
         u"Zugriffsverletzung bei Adresse 00400020 in Modul 'Foreign.dll'. Schreiben von Adresse DEAD0000"},
        {"execute outside every region", 0x70000000, 8, 0x70000000,
         u"Zugriffsverletzung bei Adresse 70000000. Schreiben von Adresse 70000000"},
        {"read outside every region", 0x10, 0, 0x10, u"Zugriffsverletzung bei Adresse 00000010. Lesen von Adresse 00000010"},
    };
    for (const Case& c : cases) {
        TExceptionRecordData r;
        r.ExceptionCode = 0xC0000005;
        r.ExceptionAddress = c.address;
        r.NumberParameters = 2;
        r.ExceptionInformation[0] = c.access;
        r.ExceptionInformation[1] = c.target;
        const auto reader = ExceptionReaderFromRecord(r);
        ASSERT_NE(reader, nullptr);
        // The range is half open: 0x0040FFFF is the last address inside, 0x00410000 the first one
        // outside.
        const bool inModule = c.address >= kInfoModule && c.address < kInfoModule + 0x10000;
        // Outside the module the expected extension uses base 0 and a different file name, so the
        // offset repeats the address, as in "70000000 (70000000)".
        EXPECT_EQ(reader->ExceptionMessage(),
                  Extended(c.text, 0xC0000005, u"EXCEPTION_ACCESS_VIOLATION", c.address, inModule ? kInfoModule : 0,
                           inModule ? u"Foreign.dll" : u"Midlark.exe"))
            << c.what;
    }
}

TEST_F(ReadersFixture, UnlistedCodesAndShortLanguageRecordsGoToTheDefaultReader) {
    // The object is a proper one, so only the code or the parameter count can be what sends these
    // records to the default reader.
    const std::uintptr_t cls = ExceptionClass(17, "EMyError");
    const std::uintptr_t object = Object(0, cls, 0, 0, 0);
    struct Case {
        std::uint32_t code;
        std::uint32_t count;
        std::u16string message;
    } cases[] = {
        {0x0EEDFADE, 1, u"Externe Exception EEDFADE"},
        {0x0EEDFAE5, 0, u"Externe Exception EEDFAE5"},
        {0xE06D7363, 3, u"Externe Exception E06D7363"},
        {0x20474343, 2, u"Externe Exception 20474343"},
    };
    for (const Case& c : cases) {
        const auto reader = ExceptionReaderFromRecord(Language(c.code, kInfoModule + 0x100, object, c.count));
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->ReaderClass(), &TDefaultExceptionInfoReader) << Utf16ToUtf8(c.message);
        // A code without a row in the table is named "?", and the same mark appears in the
        // message's extension.
        EXPECT_EQ(ExceptionCodeName(c.code), u"?");
        EXPECT_EQ(reader->ExceptionMessage(),
                  Extended(c.message, c.code, u"?", kInfoModule + 0x100, kInfoModule, u"Foreign.dll"));
    }
}

TEST_F(ReadersFixture, LanguageReadersReadTheirGenerations) {
    // The starts 0, 3 and 6 leave three blocks to each chain. Block 9 then takes the class that
    // extends the first chain.
    const std::uintptr_t newest = ExceptionClass(17, "EMyError", 0);
    const std::uintptr_t older = ExceptionClass(11, "EOldError", 3);
    const std::uintptr_t first = ExceptionClass(2, "EFirstError", 6);
    const std::uintptr_t exitDll = Class(9, {17, "_TExitDllException", 24, newest});
    const std::uintptr_t unicodeObject = Object(0x000, newest, std::uint32_t(Wide(0x400, u"Wert \u00FCbertrieben")), 77, 0x1234);
    // The single byte FC must come out as U+00FC. The stack value 0x9999 is there to show that
    // this reader does not report it: the mark expected below is 0.
    const std::uintptr_t ansiObject = Object(0x100, older, std::uint32_t(Ansi(0x500, "Fl\xFC" "chtig")), 5, 0x9999);
    const std::uintptr_t firstObject = Object(0x200, first, std::uint32_t(Ansi(0x600, "Erste")), 3, 0);
    // For this class the message field is taken as a signed exit code and not as a string pointer:
    // -7 is stored as 0xFFFFFFF9 and comes back as "ExitCode: -7".
    const std::uintptr_t exitObject = Object(0x300, exitDll, std::uint32_t(-7), 0, 0);
    // The language readers report the raise address less 5, so 0x00402005 becomes 0x00402000.
    const std::uintptr_t raise = kInfoModule + 0x2005;

    struct Case {
        const char* what;
        TExceptionRecordData record;
        TExceptionReaderClass readerClass;
        std::u16string type, message;
        std::int32_t help;
        std::uintptr_t mark;
        // The expected version belongs to the reader class and not to the descriptor: objects
        // built with layout 17 are reported as 16.
        std::uint8_t version;
    } cases[] = {
        {"generation 12 and later", Language(0x0EEDFADE, raise, unicodeObject), &TExceptionInfoDelphiUnicode,
         u"EMyError", u"Wert \u00FCbertrieben", 77, 0x1234, 16},
        {"last code of the range", Language(0x0EEDFAE5, raise, unicodeObject), &TExceptionInfoDelphiUnicode,
         u"EMyError", u"Wert \u00FCbertrieben", 77, 0x1234, 16},
        {"exit code of a library", Language(0x0EEDFADE, raise, exitObject), &TExceptionInfoDelphiUnicode,
         u"_TExitDllException", u"_TExitDllException, ExitCode: -7", 0, 0, 16},
        {"generations 3 to 11", Language(0x0EEDFADF, raise, ansiObject), &TExceptionInfoDelphiANSI, u"EOldError",
         u"Fl\u00FCchtig", 5, 0, 11},
        {"generation 2", Language(0x0EEDFACE, raise, firstObject, 2), &TExceptionInfoDelphi2, u"EFirstError",
         u"Erste", 3, 0, 2},
        {"generation 2, last code", Language(0x0EEDFAD5, raise, firstObject, 2), &TExceptionInfoDelphi2,
         u"EFirstError", u"Erste", 3, 0, 2},
    };
    for (const Case& c : cases) {
        // Both cached values are cleared, or the generation and the reader class left by the
        // previous case would steer this one.
        env.modules[0].DelphiVersion = 0;
        env.modules[0].ClassReader = nullptr;
        const auto reader = ExceptionReaderFromRecord(c.record);
        ASSERT_NE(reader, nullptr) << c.what;
        EXPECT_EQ(reader->ReaderClass(), c.readerClass) << c.what;
        EXPECT_EQ(reader->ExceptionType(), c.type) << c.what;
        EXPECT_EQ(reader->ExceptionMessage(), c.message) << c.what;
        EXPECT_EQ(reader->ExceptionHelpContext(), c.help) << c.what;
        EXPECT_EQ(reader->ExceptionMark(), c.mark) << c.what;
        EXPECT_EQ(reader->DelphiVersion(), c.version) << c.what;
        EXPECT_EQ(reader->ExceptionAddress(), raise - 5) << c.what;
        EXPECT_EQ(reader->ExceptionObject(), c.record.ExceptionInformation[1]) << c.what;
        EXPECT_EQ(reader->ExceptionRecord().ExceptionCode, c.record.ExceptionCode) << c.what;
        // The module now names the class that read its exception.
        EXPECT_EQ(env.modules[0].ClassReader, c.readerClass) << c.what;
    }
    // From the object: nil stays nil.
    env.modules[0].DelphiVersion = 0;
    const auto fromObject = ExceptionReaderFromObject(unicodeObject, 0);
    ASSERT_NE(fromObject, nullptr);
    EXPECT_EQ(fromObject->ReaderClass(), &TExceptionInfoDelphiUnicode);
    // An address of 0 is passed through. Taking 5 from it would wrap round to a huge address.
    EXPECT_EQ(fromObject->ExceptionAddress(), 0u);
    EXPECT_EQ(fromObject->ExceptionMessage(), u"Wert \u00FCbertrieben");
}

TEST_F(ReadersFixture, ExternalExceptionObjectsAreLeftToTheDefaultReader) {
    const std::uintptr_t base = ExceptionClass(17, "Exception", 0);
    const std::uintptr_t external = Class(2, {17, "EExternalException", 24, base});
    const std::uintptr_t child = Class(3, {17, "EAccessViolation", 24, external});
    const std::uintptr_t prefixOnly = Class(4, {17, "EExternalExceptionEx", 24, base});
    // Both classes have EExternalException in their chain, the first as its own name and the
    // second as its parent.
    for (const std::uintptr_t cls : {external, child}) {
        // The object is written over at the same place in both passes, so the expected message
        // names the same address twice.
        const std::uintptr_t o = Object(0, cls, 0, 0, 0);
        const auto reader = ExceptionReaderFromObject(o, kInfoModule + 0x3000);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->ReaderClass(), &TDefaultExceptionInfoReader);
        EXPECT_EQ(reader->ExceptionType(), u"EExternalException");
        // The number after the dollar sign is the object's address, kData. The raise address
        // appears unchanged, without the 5 that the language readers take off.
        EXPECT_EQ(reader->ExceptionMessage(), u"External exception $00800000 at address 00403000");
        EXPECT_EQ(reader->ExceptionAddress(), kInfoModule + 0x3000u);
    }
    // EExternalExceptionEx shares only the beginning of the name and derives from Exception, so
    // the language reader takes it.
    const auto reader = ExceptionReaderFromObject(Object(0, prefixOnly, 0, 0, 0), kInfoModule + 0x3000);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->ReaderClass(), &TExceptionInfoDelphiUnicode);
    EXPECT_EQ(reader->ExceptionType(), u"EExternalExceptionEx");
}

TEST_F(ReadersFixture, BadObjectsNeverStopTheSelection) {
    const std::uintptr_t orphan = Class(0, {17, "EOrphan", 24, 0});
    const std::uintptr_t a = Class(1, {17, "ELoopA", 24, 0});
    const std::uintptr_t b = Class(2, {17, "ELoopB", 24, a});
    // Closes the loop by pointing a's parent slot at the start of b's header, 88 bytes below b's
    // class pointer.
    env.memory.Put32(a - 48, std::uint32_t(b - 88));
    // The objects in the table are built 0x40 bytes apart and take 20 bytes each, so one entry
    // does not overwrite another.
    struct Case {
        const char* what;
        std::uintptr_t object;
    } cases[] = {
        {"unmapped object", 0x20000000},
        {"nil object", 0},
        {"class pointer into nothing", Object(0x0, 0x20000000, 0, 0, 0)},
        {"chain without TObject", Object(0x40, orphan, 0, 0, 0)},
        {"cyclic chain", Object(0x80, b, 0, 0, 0)},
        {"class pointer to code bytes", Object(0xC0, kInfoModule + 0x8000, 0, 0, 0)},
    };
    // Raised outside every module: no cached generation vouches for them.
    const std::uintptr_t raise = 0x70000010;
    for (const Case& c : cases) {
        // Two parameters are enough for a language record, so it is the object that gets refused
        // here. The larger count of 15 must not change the outcome.
        for (std::uint32_t count : {2u, 15u}) {
            const auto reader = ExceptionReaderFromRecord(Language(0x0EEDFADE, raise, c.object, count));
            ASSERT_NE(reader, nullptr) << c.what;
            EXPECT_EQ(reader->ReaderClass(), &TDefaultExceptionInfoReader) << c.what;
        }
        const auto reader = ExceptionReaderFromObject(c.object, raise);
        ASSERT_NE(reader, nullptr) << c.what;
        EXPECT_EQ(reader->ReaderClass(), &TDefaultExceptionInfoReader) << c.what;
    }
    // Neither a refusal nor an answer by the default reader may leave a class behind, not even in
    // the entry of the module that holds the descriptors.
    EXPECT_EQ(env.modules[0].ClassReader, nullptr);
}

TEST_F(ReadersFixture, CachedGenerationOfTheRaisingModuleSkipsTheValidityTest) {
    // This module becomes entry 1. It is the one that raises, while entry 0 keeps holding the
    // classes.
    env.AddModule(0x00600000, 0x1000, u"C:\\Raiser.exe");
    const std::uintptr_t raise = 0x00600010;
    // A chain whose root is not TObject is not a valid object ...
    const std::uintptr_t orphan = Class(0, {17, "EOrphan", 24, 0});
    const std::uintptr_t o = Object(0, orphan, std::uint32_t(Wide(0x400, u"m")), 0, 0);
    EXPECT_EQ(ExceptionReaderFromObject(o, raise)->ReaderClass(), &TDefaultExceptionInfoReader);
    // A refused object tells nothing about the generation, so the raising module's entry stays at
    // 0.
    EXPECT_EQ(env.modules[1].DelphiVersion, 0);
    // ... unless the raising module is known to be of the class's generation.
    env.modules[1].DelphiVersion = 17;
    // Object and address are the same as before; only the generation in the raising module's entry
    // has changed.
    const auto reader = ExceptionReaderFromObject(o, raise);
    EXPECT_EQ(reader->ReaderClass(), &TExceptionInfoDelphiUnicode);
    EXPECT_EQ(reader->ExceptionType(), u"EOrphan");
    EXPECT_EQ(reader->ExceptionMessage(), u"m");
    // A valid object writes its generation into the raising module's entry.
    env.modules[0].DelphiVersion = 0;
    // The 17 set above has to go, or it would vouch for the next object, which is of generation
    // 11.
    env.modules[1].DelphiVersion = 0;
    env.modules[1].ClassReader = nullptr;
    // The chain starts at block 3, clear of the orphan in block 0. The object lies at 0x100, away
    // from the first one.
    const std::uintptr_t oldObject = Object(0x100, ExceptionClass(11, "EOld", 3), 0, 0, 0);
    EXPECT_EQ(ExceptionReaderFromObject(oldObject, raise)->ReaderClass(), &TExceptionInfoDelphiANSI);
    // Two entries learn the generation: that of the module that raised and that of the module in
    // which the class lies.
    EXPECT_EQ(env.modules[1].DelphiVersion, 11);
    EXPECT_EQ(env.modules[0].DelphiVersion, 11);
}

TEST_F(ReadersFixture, ChildClassAnswersThroughTheClassChain) {
    const std::uintptr_t cls = ExceptionClass(17, "EMyError");
    const std::uintptr_t o = Object(0, cls, 0, 0, 0);
    const auto reader = ExceptionReaderFromObject(o, kInfoModule);
    ASSERT_NE(reader, nullptr);
    // Three fields are filled in by hand for the chain question below; the others keep their
    // defaults.
    TExceptionData data;
    data.ExceptionReaderClass = reader->ReaderClass();
    // The value is an address in the synthetic process and not memory of the test, so the chain
    // has to be read through the environment.
    data.ExceptionObject = reinterpret_cast<const void*>(o);
    data.ExceptionType = reader->ExceptionType();
    struct Case {
        std::u16string name;
        bool child;
    } cases[] = {{u"EMyError", true}, {u"Exception", true}, {u"tobject", true}, {u"EOther", false}};
    // Base classes count as well as the class itself, and "tobject" finds TObject, so case is
    // folded here.
    for (const Case& c : cases) EXPECT_EQ(ExceptionDataIsChildClass(data, c.name), c.child) << Utf16ToUtf8(c.name);
    // Foreign objects are not native: their properties cannot be read.
    EXPECT_FALSE(TExceptionInfoDelphiUnicode.Native(o));
}

TEST_F(ReadersFixture, ObjectsOfTheOwnRuntime) {
    // No descriptor is built for these two addresses; what is reported about them comes from the
    // natives and nativeChains tables of the environment.
    const std::uintptr_t root = kData + 0x800;
    const std::uintptr_t standard = kData + 0x900;
    env.natives[root] = {true, u"EConvertError", u"bad value", 12, 0x4444};
    env.nativeChains[root] = {u"EConvertError", u"Exception", u"TObject"};
    // With the first member false, Native answers False for the object, yet its type and message
    // are still reported below.
    env.natives[standard] = {false, u"std::out_of_range", u"basic_string::at", 0, 0};
    env.nativeChains[standard] = {u"std::out_of_range"};

    const auto reader = ExceptionReaderFromRecord(Language(0x0EEDFADE, kInfoModule + 0x505, root, 3));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->ReaderClass(), &TExceptionInfoDelphiUnicode);
    EXPECT_EQ(reader->ExceptionType(), u"EConvertError");
    EXPECT_EQ(reader->ExceptionMessage(), u"bad value");
    EXPECT_EQ(reader->ExceptionHelpContext(), 12);
    EXPECT_EQ(reader->ExceptionMark(), 0x4444u);
    // The language reader's 5 bytes come off here too: 0x505 in the record becomes 0x500.
    EXPECT_EQ(reader->ExceptionAddress(), kInfoModule + 0x500u);
    EXPECT_TRUE(TExceptionInfoDelphiUnicode.Native(root));
    EXPECT_FALSE(TExceptionInfoDelphiUnicode.Native(standard));

    const auto other = ExceptionReaderFromObject(standard, kInfoModule + 0x605);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->ExceptionType(), u"std::out_of_range");
    EXPECT_EQ(other->ExceptionMessage(), u"basic_string::at");

    TExceptionData data;
    // This function keeps the address as given: offset 0x10 stays 0x10, where the language readers
    // would take 5 off.
    ExceptionDataFromObject(kInfoModule + 0x10, root, data);
    EXPECT_EQ(data.ExceptionType, u"EConvertError");
    EXPECT_EQ(data.ExceptionMessage, u"bad value");
    EXPECT_EQ(data.ExceptionAddress, kInfoModule + 0x10u);
    EXPECT_TRUE(data.ExceptionNative);
    data.ExceptionReaderClass = reader->ReaderClass();
    // Exception is the second name of the chain entered for root, so the walk goes beyond the
    // object's own type.
    EXPECT_TRUE(ExceptionDataIsChildClass(data, u"Exception"));
    EXPECT_FALSE(ExceptionDataIsChildClass(data, u"EListError"));
}

// Fake reader classes that log the order in which they are asked.
std::vector<std::u16string> gAsked;
// Holds the name of the fake class that accepts. An empty text means that all but the default
// refuse.
std::u16string gAccepting;
// The functions below take a descriptor's address as template argument, and the descriptors hold
// the functions' addresses, so the descriptors must be declared first. Without extern these lines
// would define constants that have no initialiser.
extern const TExceptionReaderClassDesc kFakeA, kFakeB, kFakeDefault, kFakeThrowing;
template <const TExceptionReaderClassDesc* C>
TExceptionReaderPtr AskRecord(const TExceptionRecordData& r) {
    // Logged before the decision, so that a class that refuses or throws appears in the list too.
    gAsked.push_back(C->Name);
    if (std::u16string_view(C->Name) == u"Throwing") throw std::runtime_error("fault");
    // The default accepts whatever gAccepting says, so a walk that reaches it ends there.
    if (!C->Default && gAccepting != C->Name) return nullptr;
    return std::make_unique<TExceptionReader>(C, r);
}
// The counterpart for objects follows the same rules and writes to the same log, so one table of
// cases serves both entry points.
template <const TExceptionReaderClassDesc* C>
TExceptionReaderPtr AskObject(std::uintptr_t o, std::uintptr_t a, const TExceptionRecordData*) {
    gAsked.push_back(C->Name);
    if (std::u16string_view(C->Name) == u"Throwing") throw std::runtime_error("fault");
    if (!C->Default && gAccepting != C->Name) return nullptr;
    return std::make_unique<TExceptionReader>(C, o, a);
}
const TExceptionReaderClassDesc kFakeA{u"A", false, &AskRecord<&kFakeA>, &AskObject<&kFakeA>, nullptr, nullptr};
const TExceptionReaderClassDesc kFakeB{u"B", false, &AskRecord<&kFakeB>, &AskObject<&kFakeB>, nullptr, nullptr};
const TExceptionReaderClassDesc kFakeDefault{u"TDefaultExceptionInfoReader", true, &AskRecord<&kFakeDefault>,
                                             &AskObject<&kFakeDefault>, nullptr, nullptr};
const TExceptionReaderClassDesc kFakeThrowing{u"Throwing", false, &AskRecord<&kFakeThrowing>,
                                              &AskObject<&kFakeThrowing>, nullptr, nullptr};

TEST_F(ReadersFixture, SelectionAsksTheCachedClassFirstThenNewestFirstWithTheDefaultLast) {
    // SetUp has already started the real readers. Stopping removes them, which the null answers
    // below confirm.
    EExceptionInfoStop();
    SetExceptionReaderEnvironment(&env);
    TExceptionRecordData r;
    r.ExceptionCode = 0xC0000005;
    r.ExceptionAddress = kInfoModule + 0x10;
    // With nothing registered there is not even a default. It is the one state in these tests in
    // which a selection gives null.
    EXPECT_EQ(ExceptionReaderFromRecord(r), nullptr);
    EXPECT_EQ(ExceptionReaderFromObject(kData, kInfoModule), nullptr);

    using Names = std::vector<std::u16string>;
    struct Case {
        const char* what;
        // With the default registered first, the walk goes from the newest back and asks the
        // default last: default, A, B is asked as B, A, default. With the default elsewhere it
        // goes from first to last. It ends at the first class that accepts.
        std::vector<TExceptionReaderClass> registry;
        std::u16string accepting;
        const void* cached;
        // A cached class is asked before the walk starts. With A cached and B accepting, A
        // refuses, the walk begins at B, and the log is A, B.
        Names asked;
        std::u16string answer;
        // A class that accepts is stored in the module's entry, but the default is not. A null
        // here means that the next exception in the module starts the full walk again.
        const void* cachedAfter;
    } cases[] = {
        {"default registered first: newest first", {&kFakeDefault, &kFakeA, &kFakeB}, u"A", nullptr,
         {u"B", u"A"}, u"A", &kFakeA},
        {"nobody accepts: the default answers last and is not cached", {&kFakeDefault, &kFakeA, &kFakeB}, u"", nullptr,
         {u"B", u"A", u"TDefaultExceptionInfoReader"}, u"TDefaultExceptionInfoReader", nullptr},
        {"cached class answers first", {&kFakeDefault, &kFakeA, &kFakeB}, u"A", &kFakeA, {u"A"}, u"A", &kFakeA},
        {"cached class refuses: full walk replaces the cache", {&kFakeDefault, &kFakeA, &kFakeB}, u"B", &kFakeA,
         {u"A", u"B"}, u"B", &kFakeB},
        {"a check that throws refuses", {&kFakeDefault, &kFakeA, &kFakeThrowing}, u"A", nullptr,
         {u"Throwing", u"A"}, u"A", &kFakeA},
        {"default not first: first to last", {&kFakeA, &kFakeB, &kFakeDefault}, u"B", nullptr, {u"A", u"B"}, u"B",
         &kFakeB},
        {"a class registered again keeps its place", {&kFakeDefault, &kFakeA, &kFakeB, &kFakeA}, u"", nullptr,
         {u"B", u"A", u"TDefaultExceptionInfoReader"}, u"TDefaultExceptionInfoReader", nullptr},
    };
    for (const bool fromObject : {false, true}) {
        for (const Case& c : cases) {
            // The registry, the log and the cached class outlive a case, so they are set anew
            // before each call.
            ClearExceptionReaders();
            for (auto cls : c.registry) RegisterExceptionReader(cls);
            gAsked.clear();
            gAccepting = c.accepting;
            env.modules[0].ClassReader = c.cached;
            // Both calls use an address 0x10 bytes into the module, so they reach the same cache
            // entry.
            const auto reader = fromObject ? ExceptionReaderFromObject(kData, kInfoModule + 0x10)
                                           : ExceptionReaderFromRecord(r);
            ASSERT_NE(reader, nullptr) << c.what;
            EXPECT_EQ(gAsked, c.asked) << c.what;
            EXPECT_EQ(reader->ReaderClass()->Name, c.answer) << c.what;
            EXPECT_EQ(env.modules[0].ClassReader, c.cachedAfter) << c.what;
        }
    }
    // An address outside every module: no cache is read or written.
    ClearExceptionReaders();
    RegisterExceptionReader(&kFakeDefault);
    RegisterExceptionReader(&kFakeA);
    gAsked.clear();
    gAccepting = u"A";
    r.ExceptionAddress = 0x70000000;
    // No module covers this address, so there is no entry to ask or to fill, and the walk alone
    // finds A.
    EXPECT_EQ(ExceptionReaderFromRecord(r)->ReaderClass(), &kFakeA);
    ClearExceptionReaders();
}

TEST(ExceptionReaderMode, ZeroSetsOneClearsOthersFailAnAssertion) {
    SetExceptionReaderMode(0);
    EXPECT_TRUE(ExceptionReaderMode());
    SetExceptionReaderMode(1);
    EXPECT_FALSE(ExceptionReaderMode());
    for (const std::int32_t bad : {2, -1}) EXPECT_THROW(SetExceptionReaderMode(bad), EAssertionFailed);
    // A refused value changes nothing: the mode is still the one set by the last valid call, with
    // 1.
    EXPECT_FALSE(ExceptionReaderMode());
}

TEST(ExceptionCodes, LanguageCodeRange) {
    // The range has eight codes, both ends included. 0x0EEDFACE lies outside it although the
    // reader of generation 2 accepts that code.
    struct Case {
        std::uint32_t code;
        bool language;
    } cases[] = {{0x0EEDFADD, false}, {0x0EEDFADE, true}, {0x0EEDFAE5, true}, {0x0EEDFAE6, false}, {0x0EEDFACE, false}};
    for (const Case& c : cases) EXPECT_EQ(IsDelphiExceptionCode(c.code), c.language) << std::hex << c.code;
}

}  // namespace
}  // namespace tolvane::errorreport
