// The manager's door to loaded modules, seen from a loaded module: this
// program carries the facility's units and exports GetEmberLog; the probe
// library finds the export by name and hands back the interfaces it got.
// Both interfaces and their slots, the texts that cross, nil and stale
// handles, a refused report, and nil once the manager has gone.
#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EBase.h"
#include "EHostInterfaceWin.h"
#include "ManagerTestUnits.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// JoinUnitTables makes one constant table of the foundation units and the manager's test units,
// with the foundation units named first.
constexpr auto kTable = JoinUnitTables(kFoundationUnits, kManagerTestUnits);
// Priority 101 is the earliest one open to programs, so gUnits is constructed before the ordinary
// globals below, among them gEnvironment.
__attribute__((init_priority(101))) TProgramUnits gUnits(kTable, &SafeExec);

TEmberModuleOptions* gOptions = nullptr;
// Only this program's own module handle gets options; for any other module, the probe library
// included, the answer is nullptr. gOptions is read at each call, so the answer is also nullptr
// until SetUp has filled it.
TEmberModuleOptions* TestModuleOptions(HMODULE module) { return module == ThisModuleHandle() ? gOptions : nullptr; }

class THostEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // release() gives up ownership, so the options outlive SetUp and stay valid for the hook.
        // They must be in place before the hook is stored, or an early question about this module
        // would be answered with nullptr.
        gOptions = CreateObject<TEmberModuleOptions>(u"EHostInterfaceWinTest").release();
        ModuleOptionsHook.store(&TestModuleOptions);
        MarkHandlingStarted();
        SetHandlingActive(true);
        InitThreadsManager();
    }
};
// googletest takes ownership of the environment and runs its SetUp once, before the first test.
// The variable exists so that the registration happens during static initialisation.
const auto* gEnvironment = ::testing::AddGlobalTestEnvironment(new THostEnvironment);

// The probe library and what it found.
struct TProbe {
    HMODULE Library = LoadLibraryW(L"host_interface_probe.dll");
    template <class F>
    F Proc(const char* name) const {
        // A missing library or export gives a null pointer, and the methods below call the result
        // without looking at it. Library must therefore be checked first, as HostInterface::SetUp
        // does.
        return reinterpret_cast<F>(reinterpret_cast<void*>(Library ? GetProcAddress(Library, name) : nullptr));
    }
    int Attach() const { return Proc<int (*)()>("ProbeAttach")(); }
    IHostUnknown* Found() const { return Proc<IHostUnknown* (*)()>("ProbeFound")(); }
    IStackInfoProvider* Provider() const { return Proc<IStackInfoProvider* (*)()>("ProbeStackInfoProvider")(); }
    IExceptionHandling* Handling() const { return Proc<IExceptionHandling* (*)()>("ProbeExceptionHandling")(); }
};
const TProbe& Probe() {
    // The library is loaded at the first call, and every later call shares the same handle.
    static const TProbe probe;
    return probe;
}

// Dereferences without a check, so it may be called only while a manager exists; TearDown asks
// GetExceptionManager first.
TExceptionManager& Manager() { return *GetExceptionManager(); }

struct TSysString {
    THostString Text = nullptr;
    // Frees whatever Text holds, and SysFreeString accepts null. Tests that preset Text to 0x10
    // rely on the call under test overwriting it before this runs.
    ~TSysString() { SysFreeString(reinterpret_cast<BSTR>(Text)); }
    // The length comes from the BSTR's own prefix, so zeros inside the text are kept; a null Text
    // reads as empty.
    std::u16string View() const { return Text ? std::u16string(Text, SysStringLen(reinterpret_cast<BSTR>(Text))) : u""; }
};

// The two parameters stay zero, which for an access violation describes a read at address 0.
// ExceptionAddress is the separate address that the info later reports.
EXCEPTION_RECORD Record(DWORD code, const void* address) {
    EXCEPTION_RECORD record{};
    record.ExceptionCode = code;
    record.NumberParameters = 2;
    record.ExceptionAddress = const_cast<void*>(address);
    return record;
}

class HostInterface : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(Probe().Library, nullptr);
        ASSERT_NE(GetExceptionManager(), nullptr);
        // 7 is the answer expected while a manager exists; the last test expects 1 without one.
        // Attach runs before the two pointers are fetched, because they are what it found. A fatal
        // failure here keeps the test body from running.
        ASSERT_EQ(Probe().Attach(), 7);
        provider_ = Probe().Provider();
        handling_ = Probe().Handling();
        Manager().SetDeferredCallStacks(true);
        // Exceptions left by an earlier test would upset the exact Count() checks.
        Manager().ClearThreadExceptions();
    }
    void TearDown() override {
        if (GetExceptionManager()) Manager().ClearThreadExceptions();
    }
    IStackInfoProvider* provider_ = nullptr;
    IExceptionHandling* handling_ = nullptr;
};

TEST_F(HostInterface, TheExportAnswersTheStackInfoProviderOfTheManager) {
    // The export hands out the IHostUnknown pointer at the very address of the provider interface.
    // The exception handling interface has another address and is reached through QueryInterface.
    EXPECT_EQ(static_cast<void*>(Probe().Found()), static_cast<void*>(provider_));
    EXPECT_EQ(static_cast<void*>(provider_), static_cast<void*>(&HostStackInfoProvider()));
    EXPECT_EQ(static_cast<void*>(handling_), static_cast<void*>(&HostExceptionHandling()));
    EXPECT_NE(static_cast<void*>(provider_), static_cast<void*>(handling_));
}

TEST_F(HostInterface, BothInterfacesAnswerTheSameQueries) {
    // Differs from COM's IUnknown identifier only in its first field, 1 instead of 0, so a
    // comparison that skipped that field would wrongly accept it.
    const THostInterfaceID other{0x00000001, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    struct TCase {
        const char* name;
        THostInterfaceID iid;
        THostResult result;
        void* object;
    } const cases[] = {
        {"IUnknown", IID_IHostUnknown, kHostOk, static_cast<IStackInfoProvider*>(&HostStackInfoProvider())},
        {"IStackInfoProvider", IID_IStackInfoProvider, kHostOk,
         static_cast<IStackInfoProvider*>(&HostStackInfoProvider())},
        {"IExceptionHandling", IID_IExceptionHandling, kHostOk,
         static_cast<IExceptionHandling*>(&HostExceptionHandling())},
        {"another interface", other, kHostNoInterface, nullptr},
    };
    // Both interfaces must give identical pointers, even for IUnknown, where the answer is the
    // provider whichever one is asked. This is COM's identity rule.
    IHostUnknown* const askers[] = {provider_, handling_};
    for (IHostUnknown* asker : askers)
        for (const TCase& c : cases) {
            // Starts as 1, so the nullptr expected for an unknown interface must have been written
            // by the call.
            void* object = reinterpret_cast<void*>(1);
            EXPECT_EQ(asker->QueryInterface(c.iid, &object), c.result) << c.name;
            EXPECT_EQ(object, c.object) << c.name;
        }
}

TEST_F(HostInterface, ReferencesCountNothing) {
    IHostUnknown* const pointers[] = {provider_, handling_};
    for (IHostUnknown* p : pointers) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(p->_AddRef(), -1);
            EXPECT_EQ(p->_Release(), -1);
            EXPECT_EQ(p->_Release(), -1);
        }
    }
    // Still usable after more releases than references.
    void* object = nullptr;
    EXPECT_EQ(handling_->QueryInterface(IID_IStackInfoProvider, &object), kHostOk);
    EXPECT_EQ(object, static_cast<void*>(provider_));
}

TEST_F(HostInterface, StackInfoOfARecordGivesItsTextAndIsProcessedAtItsEnd) {
    static const char here = 0;
    EXCEPTION_RECORD record = Record(EXCEPTION_ACCESS_VIOLATION, &here);
    void* handle = nullptr;
    ASSERT_EQ(provider_->GetExceptionStackInfo(&record, &handle), kHostOk);
    ASSERT_NE(handle, nullptr);
    auto* info = static_cast<TEmberExceptionInfo*>(handle);
    // Asking for the stack info also registers the exception with the manager, and the handle is
    // the address of the registered object itself.
    ASSERT_EQ(Manager().Count(), 1);
    EXPECT_EQ(Manager().Items(0), info);
    EXPECT_EQ(info->Address(), reinterpret_cast<std::uintptr_t>(&here));
    // The same record again is the same exception.
    void* again = nullptr;
    EXPECT_EQ(provider_->GetExceptionStackInfo(&record, &again), kHostOk);
    EXPECT_EQ(again, handle);

    TSysString text;
    text.Text = reinterpret_cast<THostString>(0x10);  // set to nil before any work
    ASSERT_EQ(provider_->GetStackInfoString(handle, &text.Text), kHostOk);
    ASSERT_NE(text.Text, nullptr);
    EXPECT_FALSE(text.View().empty());
    EXPECT_EQ(text.View(), info->CallStack().ToString());

    // Reading the text leaves the exception unprocessed; CleanUpStackInfo is the step that marks
    // it.
    EXPECT_FALSE(info->Processed());
    EXPECT_EQ(provider_->CleanUpStackInfo(handle), kHostOk);
    EXPECT_TRUE(info->Processed());
}

TEST_F(HostInterface, InactiveHandlingMakesNoStackInfo) {
    static const char here = 0;
    EXCEPTION_RECORD record = Record(EXCEPTION_ACCESS_VIOLATION, &here);
    // Preset to a value other than nil, so the check below proves that the call cleared it.
    // Inactive handling is no error: the result is still kHostOk, with a nil handle and nothing
    // registered.
    void* handle = reinterpret_cast<void*>(0x10);
    SetHandlingActiveInThread(0, false);
    const THostResult result = provider_->GetExceptionStackInfo(&record, &handle);
    SetHandlingActiveInThread(0, true);
    EXPECT_EQ(result, kHostOk);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(Manager().Count(), 0);
}

TEST_F(HostInterface, AnUnreadableRecordAnswersUnexpected) {
    void* handle = reinterpret_cast<void*>(0x10);
    // 0x20 lies in the lowest 64 KB, which Windows leaves unmapped, so reading the record faults.
    // The call must turn that fault into a result and still clear the handle.
    EXPECT_EQ(provider_->GetExceptionStackInfo(reinterpret_cast<const void*>(0x20), &handle), kHostUnexpected);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(Manager().Count(), 0);
}

TEST_F(HostInterface, NilAndStaleHandlesAreNil) {
    static const char here = 0;
    EXCEPTION_RECORD record = Record(EXCEPTION_ACCESS_VIOLATION, &here);
    void* live = nullptr;
    ASSERT_EQ(provider_->GetExceptionStackInfo(&record, &live), kHostOk);
    ASSERT_NE(live, nullptr);
    // A copy of a live object's bytes: its identifier reads right, but the
    // manager does not know it.
    const std::size_t size = sizeof(TEmberExceptionInfo);
    std::vector<std::uint8_t> copy(size + 16);
    // Only raw bytes are copied and the vector runs no destructor on them, so whatever the live
    // object owns is not released twice.
    std::memcpy(copy.data(), live, size);
    // An object the manager freed (made on another thread, so that it is
    // no follower of the live one).
    void* freed = nullptr;
    // The join guarantees that freed is written before it is checked.
    std::thread([&] {
        EXCEPTION_RECORD other = Record(EXCEPTION_INT_DIVIDE_BY_ZERO, &here);
        provider_->GetExceptionStackInfo(&other, &freed);
    }).join();
    ASSERT_NE(freed, nullptr);
    ASSERT_NE(freed, live);
    // The count drops from two to one; from here on freed is only a stale address to pass in.
    Manager().DeleteException(static_cast<TEmberExceptionInfo*>(freed));
    ASSERT_EQ(Manager().Count(), 1);
    // Memory that was never one.
    auto garbage = std::make_unique<std::uint8_t[]>(256);
    std::memset(garbage.get(), 0xAB, 256);

    struct TCase {
        const char* name;
        void* handle;
    } const cases[] = {
        {"nil", nullptr},
        {"freed object", freed},
        {"copy of a live object", copy.data()},
        {"inside a live object", static_cast<std::uint8_t*>(live) + 1},
        {"heap garbage", garbage.get()},
        {"unmapped address", reinterpret_cast<void*>(0x20)},
        {"random address", reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x7654321))},
        {"code", reinterpret_cast<void*>(&Record)},
    };
    for (const TCase& c : cases) {
        TSysString text;
        text.Text = reinterpret_cast<THostString>(0x10);
        EXPECT_EQ(provider_->GetStackInfoString(c.handle, &text.Text), kHostOk) << c.name;
        EXPECT_EQ(text.Text, nullptr) << c.name;
        EXPECT_EQ(provider_->CleanUpStackInfo(c.handle), kHostOk) << c.name;
    }
    // Neither the copy nor the address one byte inside may lead to the live object: it is still
    // registered and still unprocessed.
    EXPECT_EQ(Manager().Count(), 1);
    EXPECT_FALSE(static_cast<TEmberExceptionInfo*>(live)->Processed());
}

TEST_F(HostInterface, ARefusedReportAnswersNotHandledWithNothingElse) {
    static const char here = 0;
    Exception object(u"refused");
    struct TCase {
        const char* name;
        const void* object;
        bool active;
    } const cases[] = {
        {"nil object", nullptr, true},
        {"handling inactive in the thread", &object, false},
    };
    // Each case has one reason for refusal: a nil object while handling is active, or a real
    // object while it is not.
    for (const TCase& c : cases) {
        // Texts the caller released already: dropped, never freed.
        TManagerResponse response{1, 2, 3, reinterpret_cast<THostString>(0x30), reinterpret_cast<THostString>(0x40)};
        SetHandlingActiveInThread(0, c.active);
        const THostResult result = handling_->HandleModuleException(c.object, &here, 0, 1, &response);
        SetHandlingActiveInThread(0, true);
        // The call itself succeeds; the refusal stands in SendResult. All five fields started out
        // nonzero, so the zeros and nils below were written by the call.
        EXPECT_EQ(result, kHostOk) << c.name;
        EXPECT_EQ(response.SendResult, kHostNotHandled) << c.name;
        EXPECT_EQ(response.IssueID, 0) << c.name;
        EXPECT_EQ(response.ErrorCode, 0) << c.name;
        EXPECT_EQ(response.ErrorMessage, nullptr) << c.name;
        EXPECT_EQ(response.SuccessMessage, nullptr) << c.name;
    }
    EXPECT_EQ(Manager().Count(), 0);
}

TEST(HostBoolean, OnlyTheLowByteCounts) {
    struct TCase {
        THostBool value;
        bool meaning;
    } const cases[] = {{0, false}, {1, true}, {0xFF, true}, {0x100, false}, {0xFFFFFF00u, false}, {0x80000001u, true}};
    // 0x100 has a low byte of 0 and is false, though a plain test against zero would say true.
    // 0x80000001 keeps 0x01 and is true, and 0xFF shows that the byte need not be 1.
    for (const TCase& c : cases) EXPECT_EQ(HostBool(c.value), c.meaning) << std::hex << c.value;
}

// Last: the manager goes away and comes back.
TEST_F(HostInterface, WithoutAManagerTheExportAnswersNilAndTheSlotsAnswerNothing) {
    static const char here = 0;
    // While the manager is gone the answers are only collected in locals; they are checked after
    // it has been started again.
    EExceptionManagerStop();
    ASSERT_EQ(GetExceptionManager(), nullptr);
    IHostUnknown* result = nullptr;
    const THostResult answer = GetEmberLog(&result);
    const int attach = Probe().Attach();
    // Pointers kept from before: they answer without a manager behind them.
    EXCEPTION_RECORD record = Record(EXCEPTION_ACCESS_VIOLATION, &here);
    void* handle = reinterpret_cast<void*>(0x10);
    const THostResult info = provider_->GetExceptionStackInfo(&record, &handle);
    TManagerResponse response{};
    const THostResult handled = handling_->HandleModuleException(nullptr, &here, 0, 1, &response);
    EExceptionManagerStart();

    EXPECT_EQ(answer, kHostOk);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(attach, 1);
    EXPECT_EQ(info, kHostOk);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(handled, kHostOk);
    EXPECT_EQ(response.SendResult, kHostNotHandled);
    ASSERT_NE(GetExceptionManager(), nullptr);
    // A new Attach must find the restarted manager, not stay at the answer it gave without one.
    EXPECT_EQ(Probe().Attach(), 7);
}

}  // namespace
