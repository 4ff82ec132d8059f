// A host that loads and frees the real Fadrel.dll many times, as a host
// program does over a long session: each cycle must give back what the
// library took (TLS indexes, its threads).
#include "FadrelHostFixture.h"

#include <tlhelp32.h>

#include <set>
#include <utility>

namespace {

// The TLS index the system hands out next (the lowest free one).
DWORD NextTlsIndex() {
    const DWORD index = TlsAlloc();
    if (index != TLS_OUT_OF_INDEXES) TlsFree(index);
    return index;
}

void PumpPending() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

std::set<DWORD> ThreadsOfThisProcess() {
    std::set<DWORD> ids;
    const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ids.insert(entry.th32ThreadID);
    CloseHandle(snap);
    return ids;
}

// Where a thread started (0 if that cannot be asked).
uintptr_t StartAddressOf(DWORD threadId) {
    using QueryProc = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    constexpr int kThreadQuerySetWin32StartAddress = 9;
    static const auto query = reinterpret_cast<QueryProc>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    const HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId);
    if (!thread) return 0;
    uintptr_t start = 0;
    if (!query || query(thread, kThreadQuerySetWin32StartAddress, &start, sizeof start, nullptr) != 0) start = 0;
    CloseHandle(thread);
    return start;
}

// One session of a host: load, start, open, show and hide the window, shut
// down, free. Returns the address range the library occupied.
std::pair<uintptr_t, uintptr_t> HostSession(HWND mainWindow) {
    const HMODULE dll = LoadLibraryW(L"Fadrel.dll");
    EXPECT_NE(dll, nullptr);
    if (!dll) return {0, 0};
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(dll);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const uint8_t*>(dll) + dos->e_lfanew);
    const auto base = reinterpret_cast<uintptr_t>(dll);
    const std::pair<uintptr_t, uintptr_t> range{base, base + nt->OptionalHeader.SizeOfImage};

    const auto fxInit = reinterpret_cast<FxInitProc>(reinterpret_cast<void*>(GetProcAddress(dll, "FxInit")));
    const auto fxMainHandler =
        reinterpret_cast<FxMainHandlerProc>(reinterpret_cast<void*>(GetProcAddress(dll, "FxMainHandler")));
    EXPECT_TRUE(fxInit && fxMainHandler);
    if (fxInit && fxMainHandler) {
        TSAC_DATA record{};
        record.FX_hWndMain = mainWindow;
        record.FX_IQSSysFont = GetStockObject(DEFAULT_GUI_FONT);
        EXPECT_EQ(fxInit(&record), 0);
        fxMainHandler(fcOpen);
        record.FX_Handler_DWord_Param1 = 0;
        fxMainHandler(fcDefaultData);
        fxMainHandler(fcShowWindow);
        PumpPending();
        fxMainHandler(fcHideWindow);
        fxMainHandler(fcShutdown);
        PumpPending();
    }
    EXPECT_TRUE(FreeLibrary(dll));
    // Gone, not merely released: otherwise nothing of its unload was checked.
    EXPECT_EQ(GetModuleHandleW(L"Fadrel.dll"), nullptr);
    return range;
}

TEST(FadrelLoadCycles, EachCycleGivesBackItsTlsIndexesAndLeavesNoThread) {
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    const HWND mainWindow = CreateWindowExW(0, L"STATIC", L"Host", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr,
                                            nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(mainWindow, nullptr);

    const std::set<DWORD> threadsBefore = ThreadsOfThisProcess();
    const DWORD indexBefore = NextTlsIndex();
    ASSERT_NE(indexBefore, TLS_OUT_OF_INDEXES);

    constexpr int kCycles = 20;
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    for (int i = 0; i < kCycles && !HasFailure(); ++i) ranges.push_back(HostSession(mainWindow));

    EXPECT_EQ(NextTlsIndex(), indexBefore) << "after " << ranges.size() << " load/free cycles";
    for (const DWORD id : ThreadsOfThisProcess()) {
        if (threadsBefore.count(id)) continue;
        const uintptr_t start = StartAddressOf(id);
        for (const auto& [from, to] : ranges)
            EXPECT_FALSE(start >= from && start < to) << "thread " << id << " of the library still runs";
    }

    DestroyWindow(mainWindow);
    WSACleanup();
}

}  // namespace
