// The exception readers in a real process under Wine: faults and
// RaiseException codes captured by a vectored handler give the default
// reader's exact texts; C++ throws reach the readers through the throw
// wrapper's language record (the root class, a C++ library exception and an
// int); a module's second exception finds its cached reader class; another
// module's C++ objects are named by their type information.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "EExceptionInfoWin.h"
#include "ELowLevelGuard.h"
#include "EModules.h"
#include "Exception.h"
#include "RaisedException.h"
#include "TranscribedTable.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {
namespace {

const char* const kCodesText =
#include "ExceptionCodesText.inc"
    ;

// ---- capture of OS exceptions ----

EXCEPTION_RECORD gCaught{};
volatile LONG gCapturing = 0;
enum TResume { SkipTwoBytes, ReturnToCaller, Continue } gResume = Continue;

LONG CALLBACK Capture(EXCEPTION_POINTERS* info) {
    if (!gCapturing || info->ExceptionRecord->ExceptionCode == kLanguageExceptionCode) return EXCEPTION_CONTINUE_SEARCH;
    gCaught = *info->ExceptionRecord;
    gCapturing = 0;
    CONTEXT* c = info->ContextRecord;
#ifdef _WIN64
    if (gResume == SkipTwoBytes) c->Rip += 2;
    if (gResume == ReturnToCaller) {
        c->Rip = *reinterpret_cast<DWORD64*>(c->Rsp);
        c->Rsp += 8;
    }
#else
    // The 32-bit system backs a breakpoint's context up by the one byte of
    // its int3, a raised breakpoint's too: that one continues where the
    // raise returns, as every other raised code does.
    if (gResume == Continue) c->Eip = reinterpret_cast<DWORD>(info->ExceptionRecord->ExceptionAddress);
    if (gResume == SkipTwoBytes) c->Eip += 2;
    if (gResume == ReturnToCaller) {
        c->Eip = *reinterpret_cast<DWORD*>(c->Esp);
        c->Esp += 4;
    }
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Two-byte loads and stores through ECX/RCX (8B 01, 89 01 in both widths).
__attribute__((noinline)) void ReadFrom(const void* p) { asm volatile("movl (%0), %%eax" ::"c"(p) : "eax", "memory"); }
__attribute__((noinline)) void WriteTo(void* p) { asm volatile("movl %%eax, (%0)" ::"c"(p) : "eax", "memory"); }

struct ReadersWin : ::testing::Test {
    static void SetUpTestSuite() {
        InstallLowLevelGuard();
        ASSERT_NE(CurrentModulesList(), nullptr);
        EExceptionInfoWinStart();
        handler_ = AddVectoredExceptionHandler(1, &Capture);
    }
    static void TearDownTestSuite() {
        RemoveVectoredExceptionHandler(handler_);
        EExceptionInfoWinStop();
    }
    static inline void* handler_ = nullptr;
};

std::u16string PointerText(std::uintptr_t value) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%0*llX", int(2 * sizeof(void*)), static_cast<unsigned long long>(value));
    return Utf8ToUtf16(buffer);
}

// The module that the system says holds Address: its handle and file name
// without path (the executable's name when none).
std::pair<std::uintptr_t, std::u16string> SystemModuleOf(const void* address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        module = nullptr;
    wchar_t name[MAX_PATH];
    const DWORD n = GetModuleFileNameW(module, name, MAX_PATH);
    std::u16string path = FromWide(std::wstring_view(name, n));
    return {reinterpret_cast<std::uintptr_t>(module), path.substr(path.find_last_of(u"\\/") + 1)};
}

std::u16string ExpectedText(const EXCEPTION_RECORD& r, const std::u16string& message, const std::u16string& name) {
    const auto [module, file] = SystemModuleOf(r.ExceptionAddress);
    const auto address = reinterpret_cast<std::uintptr_t>(r.ExceptionAddress);
    char code[16];
    std::snprintf(code, sizeof code, "%lX", static_cast<unsigned long>(r.ExceptionCode));
    return message + u"\r\n\r\nModule: " + file + u"\r\nCode: " + Utf8ToUtf16(code) + u" (" + name + u")\r\nAddress: " +
           PointerText(address) + u" (" + PointerText(address - module) + u")";
}

TEST_F(ReadersWin, EveryCodeRaisedGivesItsText) {
    const auto rows = testing_tables::ReadTranscribedTable<3>(kCodesText);
    ASSERT_FALSE(rows.empty());
    for (const auto& row : rows) {
        if (row[2] == "-") continue;
        const auto code = static_cast<DWORD>(std::stoul(row[0], nullptr, 16));
        gResume = Continue;
        gCaught = {};
        gCapturing = 1;
        RaiseException(code, 0, 0, nullptr);
        ASSERT_EQ(gCaught.ExceptionCode, code) << row[0];
        const auto reader = ExceptionReaderFromRecord(RecordData(gCaught));
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->ReaderClass(), &TDefaultExceptionInfoReader) << row[0];
        EXPECT_EQ(reader->ExceptionType(), u"EExternalException");
        EXPECT_EQ(reader->ExceptionMessage(), ExpectedText(gCaught, Utf8ToUtf16(row[2]), Utf8ToUtf16(row[1])))
            << row[0];
    }
}

TEST_F(ReadersWin, AccessViolationsInsideAndOutsideModules) {
    static const DWORD readOnly = 0x12345678;  // in the image's read-only data
    struct Case {
        const char* what;
        void (*fault)();
        TResume resume;
        std::u16string access;
        bool inModule;
    } cases[] = {
        {"read of page 0 inside the program", [] { ReadFrom(reinterpret_cast<void*>(0x20)); }, SkipTwoBytes, u"Lesen", true},
        {"write to read-only data inside the program", [] { WriteTo(const_cast<DWORD*>(&readOnly)); }, SkipTwoBytes,
         u"Schreiben", true},
        {"call to an address outside every region", [] { reinterpret_cast<void (*)()>(0x30)(); }, ReturnToCaller,
         u"Schreiben", false},
    };
    wchar_t exe[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::u16string exeName = FromWide(std::wstring_view(exe, n));
    exeName = exeName.substr(exeName.find_last_of(u"\\/") + 1);
    for (const Case& c : cases) {
        gResume = c.resume;
        gCaught = {};
        gCapturing = 1;
        c.fault();
        ASSERT_EQ(gCaught.ExceptionCode, DWORD(EXCEPTION_ACCESS_VIOLATION)) << c.what;
        const auto address = reinterpret_cast<std::uintptr_t>(gCaught.ExceptionAddress);
        const std::u16string target = PointerText(gCaught.ExceptionInformation[1]);
        const std::u16string text =
            c.inModule ? u"Zugriffsverletzung bei Adresse " + PointerText(address) + u" in Modul '" + exeName + u"'. " +
                             c.access + u" von Adresse " + target
                       : u"Zugriffsverletzung bei Adresse " + PointerText(address) + u". " + c.access + u" von Adresse " +
                             target;
        const auto reader = ExceptionReaderFromRecord(RecordData(gCaught));
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->ExceptionMessage(), ExpectedText(gCaught, text, u"EXCEPTION_ACCESS_VIOLATION")) << c.what;
    }
}

TEST_F(ReadersWin, LanguageCodeWithOneParameterGoesToTheDefaultReader) {
    const ULONG_PTR raise = reinterpret_cast<ULONG_PTR>(&ReadFrom);
    gResume = Continue;
    gCaught = {};
    gCapturing = 1;
    RaiseException(0x0EEDFADF, 0, 1, &raise);
    ASSERT_EQ(gCaught.ExceptionCode, 0x0EEDFADFu);
    const auto reader = ExceptionReaderFromRecord(RecordData(gCaught));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->ReaderClass(), &TDefaultExceptionInfoReader);
    EXPECT_EQ(reader->ExceptionMessage(), ExpectedText(gCaught, u"Externe Exception EEDFADF", u"?"));
}

// ---- C++ throws through the wrapper ----

EXCEPTION_RECORD gThrown{};
void RecordThrowHook(const EXCEPTION_RECORD& record) noexcept { gThrown = record; }

__attribute__((noinline)) void ThrowRoot() { throw EConvertError(u"Wert ungültig", 4711); }
__attribute__((noinline)) void ThrowLibrary() { (void)std::string("ab").at(5); }
__attribute__((noinline)) void ThrowInt() { throw 42; }

TEST_F(ReadersWin, ThrowsReachTheReadersThroughTheLanguageRecord) {
    ThrowHook = &RecordThrowHook;
    const auto module = reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
    PEmberModuleInfo entry = CurrentModulesList()->ModuleInfoByHandle(module);
    ASSERT_NE(entry, nullptr);
    entry->ClassReader = nullptr;
    try {
        ThrowRoot();
    } catch (const Exception& e) {
        ASSERT_EQ(gThrown.ExceptionCode, kLanguageExceptionCode);
        const auto reader = ExceptionReaderFromRecord(RecordData(gThrown));
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->ReaderClass(), &TExceptionInfoDelphiUnicode);
        EXPECT_EQ(reader->ExceptionType(), u"EConvertError");
        EXPECT_EQ(reader->ExceptionMessage(), u"Wert ungültig");
        EXPECT_EQ(reader->ExceptionHelpContext(), 4711);
        EXPECT_EQ(reader->ExceptionObject(), reinterpret_cast<std::uintptr_t>(&e));
        // The call instruction into the C++ runtime.
        EXPECT_EQ(reader->ExceptionAddress(), reinterpret_cast<std::uintptr_t>(e.RaiseAddress()) - 5);
        EXPECT_EQ(*reinterpret_cast<const unsigned char*>(reader->ExceptionAddress()), 0xE8);
        EXPECT_TRUE(TExceptionInfoDelphiUnicode.Native(reader->ExceptionObject()));
        // The module remembers the class, and its next exception asks that
        // class first: with the default reader put there, it answers.
        EXPECT_EQ(entry->ClassReader, &TExceptionInfoDelphiUnicode);
        entry->ClassReader = &TDefaultExceptionInfoReader;
        EXPECT_EQ(ExceptionReaderFromRecord(RecordData(gThrown))->ReaderClass(), &TDefaultExceptionInfoReader);
        entry->ClassReader = &TExceptionInfoDelphiUnicode;

        TExceptionData data;
        ExceptionDataFromObject(reinterpret_cast<std::uintptr_t>(e.RaiseAddress()),
                                reinterpret_cast<std::uintptr_t>(&e), data);
        EXPECT_EQ(data.ExceptionType, u"EConvertError");
        EXPECT_EQ(data.ExceptionMessage, u"Wert ungültig");
        EXPECT_TRUE(data.ExceptionNative);
        data.ExceptionReaderClass = reader->ReaderClass();
        struct Case {
            std::u16string name;
            bool child;
        } cases[] = {{u"EConvertError", true}, {u"exception", true}, {u"TObject", true}, {u"EListError", false}};
        for (const Case& c : cases) EXPECT_EQ(ExceptionDataIsChildClass(data, c.name), c.child) << Utf16ToUtf8(c.name);
    }
    try {
        ThrowLibrary();
    } catch (const std::out_of_range& e) {
        const auto reader = ExceptionReaderFromRecord(RecordData(gThrown));
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->ReaderClass(), &TExceptionInfoDelphiUnicode);
        EXPECT_EQ(reader->ExceptionType(), u"std::out_of_range");
        EXPECT_EQ(reader->ExceptionMessage(), Utf8ToUtf16(e.what()));
        EXPECT_FALSE(TExceptionInfoDelphiUnicode.Native(reader->ExceptionObject()));
        // The same object read without the record's type: through its virtual table.
        const auto fromObject = ExceptionReaderFromObject(reinterpret_cast<std::uintptr_t>(&e), 0);
        ASSERT_NE(fromObject, nullptr);
        EXPECT_EQ(fromObject->ExceptionType(), u"std::out_of_range");
    }
    try {
        ThrowInt();
    } catch (int) {
        const auto reader = ExceptionReaderFromRecord(RecordData(gThrown));
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->ReaderClass(), &TDefaultExceptionInfoReader);
        EXPECT_EQ(reader->ExceptionType(), u"EExternalException");
        const auto fromObject = ExceptionReaderFromObject(gThrown.ExceptionInformation[1], 0x1000);
        ASSERT_NE(fromObject, nullptr);
        EXPECT_EQ(fromObject->ExceptionMessage(),
                  u"External exception $" + PointerText(gThrown.ExceptionInformation[1]) + u" at address " +
                      PointerText(0x1000));
    }
    ThrowHook = nullptr;
}

// A C++ exception of the plug-in as this program gets it: its object and
// the type its throw recorded.
struct TPluginThrow {
    void (*Entry)() = nullptr;
    const void* Object = nullptr;
    const std::type_info* Type = nullptr;
    const void* RaiseAddress = nullptr;  // the 32-bit hand-on's raise
    std::exception_ptr Alive;            // keeps a caught object
};

#if defined(__x86_64__)
// The 64-bit plug-in's throw unwinds through this program's frames: caught
// here, it is the current exception.
bool TakePluginThrow(TPluginThrow& thrown) {
    try {
        thrown.Entry();
    } catch (...) {
        const TRaisedException raised = CaughtException();
        thrown.Object = raised.Object;
        thrown.Type = raised.Type;
        thrown.Alive = std::current_exception();
        return true;
    }
    return false;
}
#else
// The 32-bit plug-in's throw never reaches this program's catch: its own
// runtime's DWARF-2 tables know no frame of this program, so it ends in the
// plug-in's terminate, whose handler (our runtime's) hands it on as GCC's
// raise of a throw with the header's address, from the throw site. The
// entry runs on a thread of its own, which this vectored handler (first of
// the process's) ends at that raise; the object stays, as nothing frees it.
TPluginThrow* gPluginThrow = nullptr;
DWORD gPluginThread = 0;

LONG CALLBACK EndPluginThread(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD& record = *info->ExceptionRecord;
    if (GetCurrentThreadId() != gPluginThread || record.ExceptionCode != kGccThrowCode ||
        record.NumberParameters != 1)
        return EXCEPTION_CONTINUE_SEARCH;
    const std::uintptr_t header = record.ExceptionInformation[0];
    gPluginThrow->Object = ObjectOfThrownHeader(header);
    gPluginThrow->Type = *reinterpret_cast<const std::type_info* const*>(TypeSlotOfThrownHeader(header));
    gPluginThrow->RaiseAddress = record.ExceptionAddress;
    ExitThread(0);
}

DWORD WINAPI RunPluginEntry(void* entry) {
    reinterpret_cast<void (*)()>(entry)();
    return 1;
}

bool TakePluginThrow(TPluginThrow& thrown) {
    gPluginThrow = &thrown;
    void* const handler = AddVectoredExceptionHandler(1, &EndPluginThread);
    const HANDLE thread = CreateThread(nullptr, 0, &RunPluginEntry, reinterpret_cast<void*>(thrown.Entry),
                                       CREATE_SUSPENDED, &gPluginThread);
    DWORD code = 1;
    if (thread != nullptr) {
        ResumeThread(thread);
        WaitForSingleObject(thread, INFINITE);
        GetExitCodeThread(thread, &code);
        CloseHandle(thread);
    }
    RemoveVectoredExceptionHandler(handler);
    gPluginThrow = nullptr;
    return code == 0 && thrown.Object != nullptr;
}
#endif

// The exceptions of a DLL built with g++ alone (a C++ library of its own,
// whose type-information classes are not this program's): named by the
// type its throw recorded, or by the vtable of an object that has one, with
// the what() of a std::exception.
TEST_F(ReadersWin, AnotherModulesCppObjectsAreNamedWithTheirWhatText) {
    const HMODULE plugin = LoadLibraryA(CPP_EXCEPTION_PLUGIN);
    ASSERT_NE(plugin, nullptr) << CPP_EXCEPTION_PLUGIN;
    using TEntry = void (*)();
    struct Case {
        const char* entry;
        const char16_t* type;
        const char16_t* message;
        bool byVTable;  // read without the recorded type too
    } cases[] = {
        {"ProbeThrowRuntimeError", u"std::runtime_error", u"Probe plug-in: runtime_error out of an entry point", true},
        {"ProbeThrowPlainType", u"PluginProbeFailure", u"", false},
    };
    const TExceptionReaderEnvironment& env = ProcessReaderEnvironment();
    for (const Case& c : cases) {
        TPluginThrow thrown;
        thrown.Entry = reinterpret_cast<TEntry>(reinterpret_cast<void*>(GetProcAddress(plugin, c.entry)));
        ASSERT_NE(thrown.Entry, nullptr) << c.entry;
        ASSERT_TRUE(TakePluginThrow(thrown)) << c.entry << " threw nothing";
#if !defined(__x86_64__)
        // The hand-on's raise comes from the plug-in's throw site.
        HMODULE raiser = nullptr;
        EXPECT_TRUE(GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(thrown.RaiseAddress), &raiser));
        EXPECT_EQ(raiser, plugin) << c.entry;
#endif
        {
            const auto object = reinterpret_cast<std::uintptr_t>(thrown.Object);
            const auto type = reinterpret_cast<std::uintptr_t>(thrown.Type);
            TNativeExceptionFacts facts;
            ASSERT_TRUE(env.ReadNativeException(object, type, facts)) << c.entry;
            EXPECT_FALSE(facts.Root);
            EXPECT_EQ(facts.ClassName, c.type) << c.entry;
            EXPECT_EQ(facts.Message, c.message) << c.entry;
            TNativeExceptionFacts byVTable;
            EXPECT_EQ(env.ReadNativeException(object, 0, byVTable), c.byVTable) << c.entry;
            if (c.byVTable) {
                EXPECT_EQ(byVTable.ClassName, c.type) << c.entry;
            }
            // Through the selection, with the object's language record.
            TExceptionRecordData record;
            record.ExceptionCode = kLanguageExceptionCode;
            record.NumberParameters = 3;
            record.ExceptionAddress = record.ExceptionInformation[0] = reinterpret_cast<std::uintptr_t>(plugin) + 0x1100;
            record.ExceptionInformation[1] = object;
            record.ExceptionInformation[2] = type;
            const auto reader = ExceptionReaderFromObject(object, record.ExceptionAddress, &record);
            ASSERT_NE(reader, nullptr);
            EXPECT_EQ(reader->ReaderClass(), &TExceptionInfoDelphiUnicode) << c.entry;
            EXPECT_EQ(reader->ExceptionType(), c.type) << c.entry;
            EXPECT_EQ(reader->ExceptionMessage(), c.message) << c.entry;
        }
    }
    // An object of this program whose type information the record claims
    // is the plug-in's runtime_error's is no such object.
    const std::uintptr_t zeros[8] = {};
    TNativeExceptionFacts facts;
    EXPECT_FALSE(env.ReadNativeException(reinterpret_cast<std::uintptr_t>(zeros), 0, facts));
    FreeLibrary(plugin);
}

// Copies of the plug-in's runtime_error whose vtable is a copy of its own
// laid out where a forged raise could have written it: the type still
// names them, but the what() their vtable holds is never called (the real
// one would give the message).
unsigned char gProgramWritableData[256];

TEST_F(ReadersWin, AnotherModulesWhatIsCalledOnlyThroughItsReadOnlyVTable) {
    const HMODULE plugin = LoadLibraryA(CPP_EXCEPTION_PLUGIN);
    ASSERT_NE(plugin, nullptr) << CPP_EXCEPTION_PLUGIN;
    auto* pluginData = reinterpret_cast<unsigned char*>(GetProcAddress(plugin, "ProbeWritableData"));
    ASSERT_NE(pluginData, nullptr);
    TPluginThrow thrown;
    thrown.Entry = reinterpret_cast<void (*)()>(reinterpret_cast<void*>(GetProcAddress(plugin, "ProbeThrowRuntimeError")));
    ASSERT_NE(thrown.Entry, nullptr);
    ASSERT_TRUE(TakePluginThrow(thrown));
    const TExceptionReaderEnvironment& env = ProcessReaderEnvironment();
    const auto type = reinterpret_cast<std::uintptr_t>(thrown.Type);
    const std::u16string message = u"Probe plug-in: runtime_error out of an entry point";
    // The object's vtable: offset to the top, type information, two
    // destructors, what().
    const auto* vtable = *static_cast<const std::uintptr_t* const*>(thrown.Object);
    constexpr std::size_t kSlots = 5;
    std::vector<unsigned char> heap(kSlots * sizeof(void*) + 64);
    struct TCase {
        const char* What;
        unsigned char* Place;  // where the vtable's copy goes (nil: the object's own)
        bool Called;
    } cases[] = {
        {"its own vtable", nullptr, true},
        {"a copy in the plug-in's writable data", pluginData, false},
        {"a copy in this program's writable data", gProgramWritableData, false},
        {"a copy on the heap", heap.data(), false},
    };
    for (const TCase& c : cases) {
        std::uintptr_t table = reinterpret_cast<std::uintptr_t>(vtable);
        if (c.Place != nullptr) {
            std::memcpy(c.Place, vtable - 2, kSlots * sizeof(void*));
            table = reinterpret_cast<std::uintptr_t>(c.Place) + 2 * sizeof(void*);
        }
        // The object's bytes with the vtable pointer replaced.
        alignas(std::runtime_error) unsigned char object[sizeof(std::runtime_error)];
        std::memcpy(object, thrown.Object, sizeof object);
        std::memcpy(object, &table, sizeof table);
        TNativeExceptionFacts facts;
        ASSERT_TRUE(env.ReadNativeException(reinterpret_cast<std::uintptr_t>(object), type, facts)) << c.What;
        EXPECT_EQ(facts.ClassName, u"std::runtime_error") << c.What;
        EXPECT_EQ(facts.Message, c.Called ? message : u"") << c.What;
    }
    thrown.Alive = nullptr;  // its destructor is the plug-in's
    FreeLibrary(plugin);
}

}  // namespace
}  // namespace tolvane::errorreport
