// Thread tracking in a real process: threads made with CreateThread and
// std::thread are registered before their code runs and carry their
// creator's return addresses; a failed CreateThread leaves nothing behind;
// removing the hooks puts the import slots back (found by name through the
// import lookup table, not by value); racing first lookups make one entry;
// per-thread state switched from another thread; the real wait-chain
// functions of the system give its error text or an empty chain.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwctype>
#include <string>
#include <thread>
#include <vector>

#include "EBase.h"
#include "EHook.h"
#include "ELowLevel.h"
#include "EThreadsManager.h"
#include "EWCTWin.h"

using namespace tolvane::errorreport;

namespace {

class TThreadsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ELowLevelStart();
        EHookStart();
        EThreadsManagerStart();
        InitThreadsManager();
        ThreadsManager.load()->InstallThreadHooks(true);
    }
};
const auto* gEnvironment = ::testing::AddGlobalTestEnvironment(new TThreadsEnvironment);

// What a new thread finds about itself in the registry as its first act.
struct TSeen {
    bool registered = false;
    DWORD id = 0;
    DWORD parentID = 0;
    void* startingAddress = nullptr;
    TCreatorAddresses creators{};
};

void LookAtOwnEntry(TSeen& seen) {
    seen.id = GetCurrentThreadId();
    LockThreads();
    for (TEmberThreadData* data : GetThreadDataList()) {
        if (data->ID() != seen.id) continue;
        seen.registered = true;
        seen.parentID = data->ParentID();
        seen.startingAddress = data->StartingAddress();
        seen.creators = data->CreatorAddresses();
    }
    UnlockThreads();
}

DWORD WINAPI Body(LPVOID parameter) {
    LookAtOwnEntry(*static_cast<TSeen*>(parameter));
    return 0;
}

HMODULE ModuleOf(const void* address) {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCWSTR>(address), &module);
    return module;
}

// The creator: its call of CreateThread lies within its first bytes.
__attribute__((noinline)) HANDLE SpawnWithCreateThread(TSeen* seen) {
    return CreateThread(nullptr, 0, &Body, seen, 0, nullptr);
}

bool Within(const void* address, const void* routine, std::size_t size) {
    const auto* p = static_cast<const char*>(address);
    const auto* start = static_cast<const char*>(routine);
    return p > start && p < start + size;
}

TEST(EThreadsManager, CreatedThreadsAreRegisteredBeforeTheirCodeRuns) {
    TSeen viaCreateThread;
    HANDLE thread = SpawnWithCreateThread(&viaCreateThread);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_TRUE(viaCreateThread.registered);
    EXPECT_EQ(viaCreateThread.parentID, GetCurrentThreadId());
    EXPECT_EQ(viaCreateThread.startingAddress, reinterpret_cast<void*>(&Body));
    EXPECT_TRUE(Within(viaCreateThread.creators[0], reinterpret_cast<void*>(&SpawnWithCreateThread), 96))
        << viaCreateThread.creators[0] << " is not in the creating routine at "
        << reinterpret_cast<void*>(&SpawnWithCreateThread);
    // The creator's own caller is this test, in this program.
    EXPECT_EQ(ModuleOf(viaCreateThread.creators[1]), GetModuleHandleW(nullptr));

    TSeen viaStdThread;
    std::thread([&] { LookAtOwnEntry(viaStdThread); }).join();
    EXPECT_TRUE(viaStdThread.registered);
    EXPECT_EQ(viaStdThread.parentID, GetCurrentThreadId());
    // std::thread starts through the C runtime's _beginthreadex.
    EXPECT_EQ(ModuleOf(viaStdThread.creators[0]), GetModuleHandleW(L"msvcrt.dll"));
    EXPECT_EQ(ModuleOf(viaStdThread.startingAddress), GetModuleHandleW(L"msvcrt.dll"));
}

// Entries of threads that have not run yet (id all bits set) with Start.
bool PendingEntryFor(void* start) {
    bool found = false;
    LockThreads();
    for (TEmberThreadData* data : GetThreadDataList())
        if (data->ID() == 0xFFFFFFFF && data->StartingAddress() == start) found = true;
    UnlockThreads();
    return found;
}

DWORD WINAPI NeverRuns(LPVOID) { return 0; }

TEST(EThreadsManager, FailedCreateThreadLeavesNoEntry) {
    // A stack reservation no address space can hold.
    const SIZE_T hugeStack = sizeof(void*) == 8 ? (SIZE_T(1) << 46) : SIZE_T(0x7FFF0000);
    DWORD id = 12345;
    SetLastError(0);
    HANDLE thread = CreateThread(nullptr, hugeStack, &NeverRuns, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
    const DWORD error = GetLastError();
    ASSERT_EQ(thread, nullptr);
    EXPECT_NE(error, 0u) << "the system's failure reaches the caller";
    EXPECT_EQ(id, 0u);
    EXPECT_FALSE(PendingEntryFor(reinterpret_cast<void*>(&NeverRuns)));

    // A suspended thread's entry carries its id before it runs: a lookup
    // by id finds it instead of registering the thread a second time.
    HANDLE suspended = CreateThread(nullptr, 0, &NeverRuns, nullptr, CREATE_SUSPENDED, &id);
    ASSERT_NE(suspended, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_FALSE(PendingEntryFor(reinterpret_cast<void*>(&NeverRuns)));
    EXPECT_EQ(GetThreadData(id)->StartingAddress(), reinterpret_cast<void*>(&NeverRuns));
    ResumeThread(suspended);
    WaitForSingleObject(suspended, INFINITE);
    CloseHandle(suspended);
    EXPECT_FALSE(PendingEntryFor(reinterpret_cast<void*>(&NeverRuns)));
}

// The import slot through which Module calls kernel32's Name, found by the
// name in the import lookup table; nil when the module does not import it so.
void** ImportSlotByName(HMODULE module, const char* library, const char* name) {
    auto* base = reinterpret_cast<BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0) return nullptr;
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress); d->Name != 0;
         ++d) {
        if (lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), library) != 0) continue;
        const DWORD lookup = d->OriginalFirstThunk != 0 ? d->OriginalFirstThunk : d->FirstThunk;
        auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + lookup);
        auto* slots = reinterpret_cast<void**>(base + d->FirstThunk);
        for (std::size_t i = 0; names[i].u1.AddressOfData != 0; ++i) {
            if (IMAGE_SNAP_BY_ORDINAL(names[i].u1.Ordinal)) continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names[i].u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) == 0) return &slots[i];
        }
    }
    return nullptr;
}

TEST(EThreadsManager, RemovingTheHooksRestoresTheImportSlots) {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    struct TSlotCase {
        const char* module;  // nil: this program
        const char* routine;
        void* stub;
    };
    const TSlotCase cases[] = {
        {nullptr, "CreateThread", reinterpret_cast<void*>(&CreateThreadHook)},
        {"msvcrt.dll", "CreateThread", reinterpret_cast<void*>(&CreateThreadHook)},
        {"msvcrt.dll", "ExitThread", reinterpret_cast<void*>(&ExitThreadHook)},
        {nullptr, "ResumeThread", reinterpret_cast<void*>(&ResumeThreadHook)},
    };
    TThreadsManager* manager = ThreadsManager.load();
    for (const TSlotCase& c : cases) {
        SCOPED_TRACE(std::string(c.module ? c.module : "program") + " " + c.routine);
        HMODULE module = c.module ? GetModuleHandleA(c.module) : GetModuleHandleW(nullptr);
        void** slot = ImportSlotByName(module, "kernel32.dll", c.routine);
        ASSERT_NE(slot, nullptr) << "the module does not import the routine from kernel32";
        void* system = reinterpret_cast<void*>(GetProcAddress(kernel32, c.routine));
        EXPECT_EQ(*slot, c.stub) << "hooked while the manager is installed";
        manager->RemoveThreadHooks();
        EXPECT_EQ(*slot, system) << "after removal";
        manager->InstallThreadHooks(true);
        EXPECT_EQ(*slot, c.stub) << "hooked again";
    }
}

DWORD WINAPI WaitOnEvent(LPVOID event) {
    WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return 0;
}

TEST(EThreadsManager, EightThreadsRacingOnOneIdMakeOneEntry) {
    TThreadsManager* manager = ThreadsManager.load();
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // A thread the hooks do not see: made through the system routine.
        DWORD targetID = 0;
        HANDLE target = NextCreateThread.load()(nullptr, 0, &WaitOnEvent, release, 0, &targetID);
        ASSERT_NE(target, nullptr);
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<TEmberThreadData*> answers(8);
        std::vector<std::thread> racers;
        for (int i = 0; i < 8; ++i) {
            racers.emplace_back([&, i] {
                ++ready;
                while (!go.load()) std::this_thread::yield();
                answers[i] = manager->ThreadData(targetID, nullptr);
            });
        }
        while (ready.load() < 8) std::this_thread::yield();
        go.store(true);
        for (std::thread& racer : racers) racer.join();
        int entries = 0;
        LockThreads();
        for (TEmberThreadData* data : GetThreadDataList()) entries += data->ID() == targetID ? 1 : 0;
        UnlockThreads();
        EXPECT_EQ(entries, 1);
        for (TEmberThreadData* answer : answers) EXPECT_EQ(answer, answers[0]);
        manager->RemoveThread(targetID);
        SetEvent(release);
        WaitForSingleObject(target, INFINITE);
        CloseHandle(target);
        ResetEvent(release);
    }
    CloseHandle(release);
}

TEST(EThreadsManager, StateSwitchedFromAnotherThreadReachesTheThread) {
    HANDLE asked = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE answered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::vector<bool> seen;
    DWORD workerID = 0;
    std::thread worker([&] {
        workerID = GetCurrentThreadId();
        for (int i = 0; i < 3; ++i) {
            seen.push_back(IsEmberLogActiveInThread(0));
            SignalObjectAndWait(answered, asked, INFINITE, FALSE);
        }
    });
    WaitForSingleObject(answered, INFINITE);
    SetEmberLogStateInThread(workerID, false);
    EXPECT_FALSE(IsEmberLogActiveInThread(workerID));
    SignalObjectAndWait(asked, answered, INFINITE, FALSE);
    SetEmberLogStateInThread(workerID, true);
    EXPECT_TRUE(IsEmberLogActiveInThread(workerID));
    SignalObjectAndWait(asked, answered, INFINITE, FALSE);
    SetEvent(asked);
    worker.join();
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));
    CloseHandle(asked);
    CloseHandle(answered);

    // The calling thread switches itself through the facility's hook.
    SetHandlingActiveInThread(0, false);
    EXPECT_FALSE(IsEmberLogActiveInThread(0));
    EXPECT_FALSE(IsHandlingActiveInThread(GetCurrentThreadId()));
    SetHandlingActiveInThread(0, true);
    EXPECT_TRUE(IsEmberLogActiveInThread(0));
}

std::u16string ShortText(const void*, bool shortText) { return shortText ? u"Unit.Proc" : u"Unit.Proc (line 4)"; }

TEST(EThreadsManager, IdTextsNameMainAndDescribedThreads) {
    EXPECT_EQ(GetThreadData(0)->ThreadIDStr(), u"MAIN");
    EXPECT_EQ(GetThreadData(0)->Name(), u"Main thread");
    LocationTextHook.store(&ShortText);
    TEmberThreadData described(reinterpret_cast<void*>(&Body), nullptr, TCreatorAddresses{}, GetCurrentThreadId());
    LocationTextHook.store(nullptr);
    TEmberThreadData plain(reinterpret_cast<void*>(&Body), nullptr, TCreatorAddresses{}, GetCurrentThreadId());
    described.SetName(u"Worker");
    plain.SetName(u"Worker");
    EXPECT_EQ(described.ThreadIDStr(), u"Worker (Unit.Proc)");
    EXPECT_EQ(described.StartingFunction(), u"Unit.Proc (line 4)");
    EXPECT_EQ(plain.ThreadIDStr(), u"Worker");
    EXPECT_EQ(plain.ID(), 0xFFFFFFFFu);
    EXPECT_EQ(plain.Kind(), tkGeneric);
}

DWORD WINAPI EndsWithExitThread(LPVOID) {
    ExitThread(7);
}

TEST(EThreadsManager, ExitThreadRemovesTheEntry) {
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, &EndsWithExitThread, nullptr, 0, &id);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    EXPECT_EQ(code, 7u);
    bool present = false;
    LockThreads();
    for (TEmberThreadData* data : GetThreadDataList()) present = present || data->ID() == id;
    UnlockThreads();
    EXPECT_FALSE(present);
}

TEST(EWCTSystem, RealFunctionsGiveTheErrorTextOrAnEmptyChain) {
    // What the system itself says, asked directly.
    using TOpen = HANDLE(WINAPI*)(DWORD, void*);
    using TClose = void(WINAPI*)(HANDLE);
    HMODULE advapi = LoadLibraryW(L"advapi32.dll");
    auto open = reinterpret_cast<TOpen>(reinterpret_cast<void*>(GetProcAddress(advapi, "OpenThreadWaitChainSession")));
    auto close = reinterpret_cast<TClose>(reinterpret_cast<void*>(GetProcAddress(advapi, "CloseThreadWaitChainSession")));
    ASSERT_NE(open, nullptr);
    SetLastError(0);
    HANDLE session = open(0, nullptr);
    const DWORD error = GetLastError();
    bool cycle = true;
    const std::u16string text = GetWaitChainText(GetCurrentThreadId(), cycle);
    EXPECT_FALSE(cycle);
    if (session != nullptr) {
        close(session);
        EXPECT_EQ(text, u"") << "a running thread waits for nothing";
        return;
    }
    wchar_t buffer[512] = {};
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                        buffer, 512, nullptr);
    std::wstring expected(buffer, length);
    while (!expected.empty() && std::iswspace(expected.back())) expected.pop_back();
    ASSERT_FALSE(expected.empty()) << "the system has no text for error " << error;
    EXPECT_EQ(text, std::u16string(expected.begin(), expected.end())) << "error " << error;
}

}  // namespace

namespace {

// Marks a new thread as started by the runtime (its real parameter differs).
void MarkAsRuntimeThread(void*, void* parameter, const TCreatorAddresses&, TThreadStartInfo& info) {
    info.RealParameter = static_cast<char*>(parameter) + 1;
}

// A thread's own events: it sets Parked once its code runs (past the
// system's and the tracker's start-up, which take the loader's, the heap's
// and the threads' locks), waits there for Released, and notes that it woke.
struct TParking {
    HANDLE Parked;
    HANDLE Released;
    std::atomic<bool> Woke{false};
};

DWORD WINAPI ParkUntilReleased(LPVOID parking) {
    auto* p = static_cast<TParking*>(parking);
    if (SignalObjectAndWait(p->Parked, p->Released, INFINITE, FALSE) == WAIT_OBJECT_0) p->Woke.store(true);
    return 0;
}

DWORD WINAPI ParkThenLock(LPVOID parking) {
    ParkUntilReleased(parking);
    LockThreads();
    UnlockThreads();
    return 0;
}

DWORD ExitCodeAfterEnd(HANDLE thread) {
    DWORD code = 0;
    if (WaitForSingleObject(thread, 20000) != WAIT_OBJECT_0) return 0xDEAD;
    GetExitCodeThread(thread, &code);
    return code;
}

// Afterwards every other thread that takes the threads lock ends itself:
// this case runs in a process of its own (cmake/TestsRunAlone.cmake).
TEST(EThreadsManagerShutdown, KillOtherThreadsEndsRuntimeThreadsAndThoseThatTouchTheLock) {
    TParking runtime{CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    TParking generic{CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    ThreadStartHook.store(&MarkAsRuntimeThread);
    HANDLE runtimeThread = CreateThread(nullptr, 0, &ParkUntilReleased, &runtime, 0, nullptr);
    ThreadStartHook.store(nullptr);
    HANDLE genericThread = CreateThread(nullptr, 0, &ParkThenLock, &generic, 0, nullptr);
    ASSERT_NE(runtimeThread, nullptr);
    ASSERT_NE(genericThread, nullptr);
    // Both wait in their own code before the kill: a thread still starting
    // may hold a lock that nothing frees once it is ended, and a generic
    // one would take the threads lock in its start-up and end there.
    const HANDLE parked[] = {runtime.Parked, generic.Parked};
    ASSERT_EQ(WaitForMultipleObjects(2, parked, TRUE, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(GetThreadData(GetThreadId(runtimeThread))->Kind(), tkBeginThread);
    EXPECT_EQ(GetThreadData(GetThreadId(genericThread))->Kind(), tkGeneric);

    const bool active = IsHandlingActive();
    ThreadsManager.load()->KillOtherThreads();
    EXPECT_EQ(IsHandlingActive(), active) << "the active switch comes back";
    EXPECT_EQ(ExitCodeAfterEnd(runtimeThread), 1u) << "a runtime thread is ended";
    EXPECT_EQ(WaitForSingleObject(genericThread, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "a generic one lives on";
    SetEvent(generic.Released);
    EXPECT_EQ(ExitCodeAfterEnd(genericThread), 1u) << "until it takes the threads lock";
    EXPECT_TRUE(generic.Woke.load()) << "the generic one ended only after it was released";
    // The killing thread itself still takes the lock.
    LockThreads();
    UnlockThreads();
    for (HANDLE h : {runtimeThread, genericThread, runtime.Parked, runtime.Released, generic.Parked, generic.Released})
        CloseHandle(h);
}

}  // namespace
