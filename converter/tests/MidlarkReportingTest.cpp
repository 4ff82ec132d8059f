// Midlark with reporting on (its test build: a hang is reported after five
// seconds, reports show the other threads): a thread that faults is reported
// and ends alone, without the hang detection's thread among the others; a
// main thread that stops answering is reported as frozen where it stands,
// with the registers and stack the system gives for it; and Midlark goes on
// and ends normally; a fault anywhere in the process (a system DLL's
// routine, code of no module) on a thread Midlark never started, one in
// Midlark's own window or dialog procedure while the system calls it for a
// sent message, and one in another library's hook procedure on Midlark's
// main thread, gives exactly one report; so does the shipped Midlark, within
// a bound, for a library that faults under the system's loader lock. Reports
// go to Midlark.el beside the program.
#include <windows.h>

#include <tlhelp32.h>
#include <wincrypt.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CallbackFaultFixture.h"
#include "MidlarkCommands.h"
#include "MidlarkHarness.h"
#include "TestWaits.h"

namespace tolvane::converter::test {
namespace {

// A Unix path of the build as Wine's Z: drive shows it.
std::wstring DosPath(const std::string& unixPath) {
    std::wstring path = L"Z:";
    for (char c : unixPath) path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    return path;
}

std::wstring ReportFile() { return DosPath(MIDLARK_REPORTING_DIR) + L"\\Midlark.el"; }

// The report file as UTF-8, whether it is stored as UTF-16 or as bytes.
std::string ReportText(const std::wstring& file = ReportFile()) {
    std::ifstream in(std::filesystem::path(file), std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.size() < 2 || bytes[0] != '\xFF' || bytes[1] != '\xFE') return bytes;
    const auto* wide = reinterpret_cast<const wchar_t*>(bytes.data() + 2);
    const int length = static_cast<int>((bytes.size() - 2) / 2);
    std::string text(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr)),
                     '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, length, text.data(), static_cast<int>(text.size()), nullptr, nullptr);
    return text;
}

struct THandle {
    HANDLE h;
    ~THandle() {
        if (h) CloseHandle(h);
    }
};

// The reports of the log, each from its version line on.
std::vector<std::string> Reports(const std::string& text) {
    std::vector<std::string> reports;
    size_t start = text.find("EmberLog ");
    while (start != std::string::npos) {
        const size_t next = text.find("\nEmberLog ", start + 1);
        reports.push_back(text.substr(start, next == std::string::npos ? std::string::npos : next + 1 - start));
        start = next == std::string::npos ? next : next + 1;
    }
    return reports;
}

// "NAME: value" fields of a report's register lines, by name.
std::map<std::string, std::string> Registers(const std::string& report) {
    std::map<std::string, std::string> fields;
    static const std::regex field(R"(\b([A-Z][A-Z0-9]{1,2}) ?: ([0-9A-F?]+))");
    const size_t start = report.find("\nRegisters:");
    const size_t end = report.find("\nStack:", start == std::string::npos ? 0 : start);
    if (start == std::string::npos || end == std::string::npos) return fields;
    const std::string lines = report.substr(start, end - start);
    for (auto it = std::sregex_iterator(lines.begin(), lines.end(), field); it != std::sregex_iterator(); ++it)
        fields[(*it)[1]] = (*it)[2];
    return fields;
}

// The stack address of the dump's last line: the lowest, where it starts.
std::optional<uintptr_t> DumpStart(const std::string& report) {
    static const std::regex line(R"((?:^|\n)([0-9A-F]+): [0-9A-F?]+   [0-9A-F]+: )");
    std::optional<uintptr_t> last;
    for (auto it = std::sregex_iterator(report.begin(), report.end(), line); it != std::sregex_iterator(); ++it)
        last = static_cast<uintptr_t>(std::stoull((*it)[1], nullptr, 16));
    return last;
}

#if defined(__x86_64__)
constexpr const char* kIp = "RIP";
constexpr const char* kSp = "RSP";
constexpr const char* kBx = "RBX";
uintptr_t Ip(const CONTEXT& c) { return c.Rip; }
uintptr_t Sp(const CONTEXT& c) { return c.Rsp; }
uintptr_t Bx(const CONTEXT& c) { return c.Rbx; }
// Unwinding finds every frame: user32's wait, down to ntdll's thread start.
constexpr const char* kWaitFrame = "|MsgWaitForMultipleObjects ";
constexpr const char* kStartFrame = "|RtlUserThreadStart ";
#else
constexpr const char* kIp = "EIP";
constexpr const char* kSp = "ESP";
constexpr const char* kBx = "EBX";
uintptr_t Ip(const CONTEXT& c) { return c.Eip; }
uintptr_t Sp(const CONTEXT& c) { return c.Esp; }
uintptr_t Bx(const CONTEXT& c) { return c.Ebx; }
// The frame chain passes over user32's wait routines, which keep no frame
// of their own: the wait is the system call's stub the thread stands in,
// and the chain ends at kernel32's thread start. The stub has no call-frame
// description, so its name is only the nearest export, as in 64-bit code.
constexpr const char* kWaitFrame = "|(possible NtUserMsgWaitForMultipleObjectsEx+";
constexpr const char* kStartFrame = "|BaseThreadInitThunk ";
#endif

std::optional<uintptr_t> Hex(const std::map<std::string, std::string>& fields, const std::string& name) {
    const auto it = fields.find(name);
    if (it == fields.end() || it->second.find('?') != std::string::npos) return std::nullopt;
    return static_cast<uintptr_t>(std::stoull(it->second, nullptr, 16));
}

std::optional<uintptr_t> ReportedAddress(const std::string& text);

// Where an exported routine of a system DLL lies in the other process: from
// its export up to the DLL's next export, read from the test's own copy of
// the DLL's export table and moved to the DLL's base there. Empty when the
// DLL or the routine is missing.
struct TRemoteRange {
    uintptr_t begin = 0;
    uintptr_t end = 0;
    bool Holds(uintptr_t address) const { return address >= begin && address < end; }
};
TRemoteRange RemoteExportRange(DWORD pid, const wchar_t* dll, const char* name);

TEST(MidlarkReporting, AFaultingThreadAndAFrozenMainThreadAreReportedAndMidlarkGoesOn) {
    DeleteFileW(ReportFile().c_str());
    TMidlark midlark(WriteSimConfig({}, {}), MIDLARK_REPORTING_EXE);
    ASSERT_NE(midlark.Window(), nullptr);
    DWORD pid = 0;
    const DWORD mainThreadId = GetWindowThreadProcessId(midlark.Window(), &pid);
    const THandle process{OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid)};
    ASSERT_NE(process.h, nullptr);
    // The main thread has painted its window and waits in its message loop
    // (a thread stopped inside the system's painting callback shows neither).
    ASSERT_EQ(WaitForInputIdle(process.h, tolvane::test::ScaledMillis(20s)), 0u);

    // A thread started at address 0: its access violation ends only it.
    const THandle faulting{CreateRemoteThread(process.h, nullptr, 0, nullptr, nullptr, 0, nullptr)};
    ASSERT_NE(faulting.h, nullptr);
    ASSERT_EQ(WaitForSingleObject(faulting.h, tolvane::test::ScaledMillis(30s)), WAIT_OBJECT_0);
    DWORD threadExit = 0;
    GetExitCodeThread(faulting.h, &threadExit);
    EXPECT_EQ(threadExit, 0xC0000005u);
    EXPECT_TRUE(WaitUntil([] { return ReportText().find("EExternalException") != std::string::npos; }, 20s))
        << ReportText();
    EXPECT_TRUE(midlark.Running());
    // The other threads' stacks are there, the hang detection's is not.
    EXPECT_NE(ReportText().find("Name=MAIN"), std::string::npos) << ReportText();
    // Each walked from where it stands: the main thread in its message loop
    // (inlined into the program's entry), the accepting thread in its loop.
    EXPECT_NE(ReportText().find("|MessagePump "), std::string::npos) << ReportText();
    EXPECT_NE(ReportText().find("|AcceptLoop "), std::string::npos) << ReportText();
    EXPECT_EQ(ReportText().find("hang detection thread"), std::string::npos) << ReportText();

    // The main thread stopped where it waits for three times the hang limit
    // of 5 s, its registers read meanwhile: the hang detection counts the
    // time of its unanswered calls, which a busy machine stretches, and must
    // find the thread still stopped when the count is full. An idle thread
    // still leaves its wait for every ping and timer and polls its messages:
    // stopped there, it is let go and stopped again until it stands in the
    // system's wait for messages.
    ASSERT_EQ(WaitForInputIdle(process.h, tolvane::test::ScaledMillis(20s)), 0u);
    const TRemoteRange waitCall = RemoteExportRange(pid, L"win32u.dll", "NtUserMsgWaitForMultipleObjectsEx");
    ASSERT_NE(waitCall.begin, 0u);
    const THandle mainThread{OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, mainThreadId)};
    ASSERT_NE(mainThread.h, nullptr);
    CONTEXT context{};
    bool waiting = false;
    int stops = 0;
    const auto giveUp = std::chrono::steady_clock::now() + tolvane::test::ScaledWait(30s);
    while (!waiting && std::chrono::steady_clock::now() < giveUp) {
        ASSERT_NE(SuspendThread(mainThread.h), static_cast<DWORD>(-1));
        ++stops;
        context = CONTEXT{};
        context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
        waiting = GetThreadContext(mainThread.h, &context) != 0 && waitCall.Holds(Ip(context));
        if (!waiting) {
            ResumeThread(mainThread.h);
            Sleep(10);
        }
    }
    if (waiting) {
        Sleep(tolvane::test::ScaledMillis(15s));
        ResumeThread(mainThread.h);
    }
    ASSERT_TRUE(waiting) << "the main thread was never found in its wait for messages in " << stops << " stops";
    EXPECT_TRUE(WaitUntil([] { return ReportText().find("EFrozenApplication") != std::string::npos; }, 20s))
        << ReportText();

    // Every hang report says where the thread stood and shows its registers
    // and its stack from its stack pointer.
    size_t frozen = 0;
    for (const std::string& report : Reports(ReportText())) {
        if (report.find("EFrozenApplication") == std::string::npos) continue;
        ++frozen;
        EXPECT_EQ(ReportedAddress(report), std::optional<uintptr_t>(Ip(context))) << report;
        const std::map<std::string, std::string> registers = Registers(report);
        EXPECT_EQ(Hex(registers, kIp), std::optional<uintptr_t>(Ip(context))) << report;
        EXPECT_EQ(Hex(registers, kSp), std::optional<uintptr_t>(Sp(context))) << report;
        EXPECT_EQ(Hex(registers, kBx), std::optional<uintptr_t>(Bx(context))) << report;
        EXPECT_EQ(Hex(registers, "EXP"), std::optional<uintptr_t>(Ip(context))) << report;
        EXPECT_EQ(Hex(registers, "STK"), std::optional<uintptr_t>(Sp(context))) << report;
        EXPECT_EQ(DumpStart(report), std::optional<uintptr_t>(Sp(context))) << report;
        // Its stack, walked from its own context: the wait, the message loop
        // in the program's entry, and the thread's start.
        const size_t wait = report.find(kWaitFrame);
        EXPECT_NE(wait, std::string::npos) << report;
        const size_t entry = report.find("|wWinMain ", wait);
        EXPECT_NE(entry, std::string::npos) << report;
        EXPECT_NE(report.find(kStartFrame, entry), std::string::npos) << report;
        EXPECT_EQ(report.find("hang detection thread"), std::string::npos) << report;
    }
    EXPECT_GE(frozen, 1u);
    // The hang's reports come after the thread's fault's and keep it: the
    // log holds every report of the run, the fault's once.
    size_t faults = 0;
    for (const std::string& report : Reports(ReportText()))
        if (report.find("EExternalException") != std::string::npos) ++faults;
    EXPECT_EQ(faults, 1u) << ReportText();

    EXPECT_EQ(midlark.Close(30s), std::optional<DWORD>(0));
}

// The exception address of the first report in the log.
std::optional<uintptr_t> ReportedAddress(const std::string& text) {
    const size_t at = text.find("2.2 Address: ");
    if (at == std::string::npos) return std::nullopt;
    return static_cast<uintptr_t>(std::stoull(text.substr(at + 13, 16), nullptr, 16));
}

// Where a module of the other process lies: its base and its size.
struct TRemoteModule {
    uintptr_t base = 0;
    uintptr_t size = 0;
};
TRemoteModule RemoteModule(DWORD pid, const wchar_t* name) {
    const THandle snapshot{CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid)};
    MODULEENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Module32FirstW(snapshot.h, &entry); more; more = Module32NextW(snapshot.h, &entry))
        if (_wcsicmp(entry.szModule, name) == 0) return {reinterpret_cast<uintptr_t>(entry.modBaseAddr), entry.modBaseSize};
    return {};
}

// Where a routine of a system DLL lies in the other process: the test's own
// offset of it from the DLL's base, added to the base of the DLL there.
uintptr_t RemoteProcedure(DWORD pid, const wchar_t* dll, const char* name) {
    const HMODULE own = GetModuleHandleW(dll);
    const auto offset = reinterpret_cast<uintptr_t>(GetProcAddress(own, name)) - reinterpret_cast<uintptr_t>(own);
    const uintptr_t base = RemoteModule(pid, dll).base;
    return base == 0 ? 0 : base + offset;
}

TRemoteRange RemoteExportRange(DWORD pid, const wchar_t* dll, const char* name) {
    const HMODULE own = GetModuleHandleW(dll);
    const auto* routine = own == nullptr ? nullptr : reinterpret_cast<const BYTE*>(GetProcAddress(own, name));
    const uintptr_t base = RemoteModule(pid, dll).base;
    if (routine == nullptr || base == 0) return {};
    const auto* image = reinterpret_cast<const BYTE*>(own);
    const auto* headers =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(image + reinterpret_cast<const IMAGE_DOS_HEADER*>(image)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(image + directory.VirtualAddress);
    const auto* functions = reinterpret_cast<const DWORD*>(image + exports->AddressOfFunctions);
    const auto start = static_cast<DWORD>(routine - image);
    DWORD end = headers->OptionalHeader.SizeOfImage;
    for (DWORD i = 0; i < exports->NumberOfFunctions; ++i) {
        const DWORD rva = functions[i];
        // A forwarded export names another DLL's routine: its entry points
        // into the export table, at no code.
        const bool forwarded = rva >= directory.VirtualAddress && rva < directory.VirtualAddress + directory.Size;
        if (!forwarded && rva > start && rva < end) end = rva;
    }
    return {base + start, base + end};
}

// A thread of the other process that loads a library there; null when it
// could not be started.
THandle StartRemoteLoad(HANDLE process, DWORD pid, const std::wstring& library) {
    const size_t bytes = (library.size() + 1) * sizeof(wchar_t);
    void* name = VirtualAllocEx(process, nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    const uintptr_t load = RemoteProcedure(pid, L"kernel32.dll", "LoadLibraryW");
    if (name == nullptr || load == 0 || !WriteProcessMemory(process, name, library.c_str(), bytes, nullptr))
        return THandle{nullptr};
    return THandle{
        CreateRemoteThread(process, nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(load), name, 0, nullptr)};
}

// A thread of the other process that runs the start (FxInit) of the probe
// loaded there as Probe.dll; null when it could not be started.
THandle StartRemoteProbeInit(HANDLE process, DWORD pid) {
    const HMODULE local = LoadLibraryExW(DosPath(PROBE_DLL).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    if (local == nullptr) return THandle{nullptr};
    const uintptr_t offset = reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(GetProcAddress(local, "FxInit"))) -
                             reinterpret_cast<uintptr_t>(local);
    FreeLibrary(local);
    const uintptr_t base = RemoteModule(pid, L"Probe.dll").base;
    if (base == 0) return THandle{nullptr};
    return THandle{CreateRemoteThread(process, nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(base + offset),
                                      nullptr, 0, nullptr)};
}

// An address in the process that faults when run: a page of no access.
uintptr_t RemoteNoAccessPage(HANDLE process) {
    return reinterpret_cast<uintptr_t>(VirtualAllocEx(process, nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS));
}

// An address the routine's first argument points to that cannot be read.
constexpr uintptr_t kBadPointer = 0x10;

// Code in the other process that sends Window the message with kBadPointer
// as its lParam (as a thread of that process, so the pointer goes over
// unchanged) and returns.
uintptr_t RemoteSendMessage(HANDLE process, DWORD pid, HWND window, UINT message) {
    const uintptr_t send = RemoteProcedure(pid, L"user32.dll", "SendMessageW");
    if (send == 0) return 0;
    std::vector<unsigned char> code;
    const auto put = [&](std::initializer_list<unsigned char> bytes) { code.insert(code.end(), bytes); };
    const auto value = [&](auto v) {
        const auto* p = reinterpret_cast<const unsigned char*>(&v);
        code.insert(code.end(), p, p + sizeof v);
    };
#if defined(__x86_64__)
    put({0x48, 0x83, 0xEC, 0x28});  // sub rsp, 28h
    put({0x48, 0xB9});              // mov rcx, window
    value(reinterpret_cast<uint64_t>(window));
    put({0xBA});                    // mov edx, message
    value(static_cast<uint32_t>(message));
    put({0x45, 0x31, 0xC0});        // xor r8d, r8d
    put({0x49, 0xB9});              // mov r9, kBadPointer
    value(static_cast<uint64_t>(kBadPointer));
    put({0x48, 0xB8});              // mov rax, SendMessageW
    value(static_cast<uint64_t>(send));
    put({0xFF, 0xD0});              // call rax
    put({0x48, 0x83, 0xC4, 0x28});  // add rsp, 28h
    put({0xC3});                    // ret
#else
    put({0x68});                    // push kBadPointer
    value(static_cast<uint32_t>(kBadPointer));
    put({0x6A, 0x00});              // push 0
    put({0x68});                    // push message
    value(static_cast<uint32_t>(message));
    put({0x68});                    // push window
    value(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window)));
    put({0xB8});                    // mov eax, SendMessageW
    value(static_cast<uint32_t>(send));
    put({0xFF, 0xD0});              // call eax
    put({0xC2, 0x04, 0x00});        // ret 4
#endif
    void* remote = VirtualAllocEx(process, nullptr, code.size(), MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    if (remote == nullptr || !WriteProcessMemory(process, remote, code.data(), code.size(), nullptr)) return 0;
    FlushInstructionCache(process, remote, code.size());
    return reinterpret_cast<uintptr_t>(remote);
}

// Where the fault is made: a thread of the test's own making runs faulting
// code (it ends alone and Midlark goes on), or sends a message whose bad
// pointer Midlark's own window or dialog procedure reads while the system
// calls it for the sent message, or the system calls the fixture library's
// hook procedure that the test installs for Midlark's main thread, for a
// message posted or sent to Midlark's window (the fault ends the main thread
// and with it Midlark).
enum class TFaultCode {
    StrlenInMsvcrt,
    NoAccessPage,
    MainWindowProcedure,
    QueryDialogProcedure,
    GetMessageHook,
    CallWndProcHook,
    LeafFromAGetMessageHook,
    LeafOnAHookLibrarysThread
};

// A hook of the fixture library for another thread, removed at the end.
class THookOfFixture {
public:
    THookOfFixture(int kind, const char* procedure, DWORD thread)
        : library_(LoadLibraryW(DosPath(CALLBACK_FAULT_FIXTURE).c_str())) {
        if (library_ == nullptr) return;
        const auto proc = reinterpret_cast<HOOKPROC>(reinterpret_cast<void*>(GetProcAddress(library_, procedure)));
        if (proc != nullptr) hook_ = SetWindowsHookExW(kind, proc, library_, thread);
    }
    ~THookOfFixture() {
        if (hook_) UnhookWindowsHookEx(hook_);
        if (library_) FreeLibrary(library_);
    }
    THookOfFixture(const THookOfFixture&) = delete;
    THookOfFixture& operator=(const THookOfFixture&) = delete;
    bool Installed() const { return hook_ != nullptr; }
    // Where an export of the library lies in it (the same in every process).
    uintptr_t ExportOffset(const char* name) const {
        return reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(GetProcAddress(library_, name))) -
               reinterpret_cast<uintptr_t>(library_);
    }
    uintptr_t FaultOffset() const { return ExportOffset(tolvane::errorreport::fixtures::kCallbackFaultName); }

private:
    HMODULE library_;
    HHOOK hook_ = nullptr;
};

// The rows of a report's call stack, up to Count: each its module and its
// offset there.
std::vector<std::pair<std::string, uintptr_t>> Frames(const std::string& report, std::size_t count) {
    static const std::regex row(R"(\n\|[0-9A-F]{8}\|[0-9A-F]{2} *\|[0-9A-F]+\|[0-9A-F]+\|([^|]*)\|([0-9A-F]+)\|)");
    std::vector<std::pair<std::string, uintptr_t>> frames;
    for (auto it = std::sregex_iterator(report.begin(), report.end(), row);
         it != std::sregex_iterator() && frames.size() < count; ++it) {
        std::string module = (*it)[1];
        while (!module.empty() && module.back() == ' ') module.pop_back();
        frames.emplace_back(module, static_cast<uintptr_t>(std::stoull((*it)[2], nullptr, 16)));
    }
    return frames;
}
// The cells of the first call-stack table's rows (methods, details, stack,
// address, module, offset, unit, class, procedure, line), trimmed.
std::vector<std::vector<std::string>> StackRows(const std::string& report) {
    static const std::regex row(R"(^\|[0-9A-F]{8}\|[0-9A-F]{2} *\|)");
    std::vector<std::vector<std::string>> rows;
    std::size_t from = 0;
    while (from < report.size()) {
        std::size_t end = report.find('\n', from);
        if (end == std::string::npos) end = report.size();
        std::string line = report.substr(from, end - from);
        from = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!std::regex_search(line, row)) {
            if (!rows.empty()) break;
            continue;
        }
        std::vector<std::string> cells;
        for (std::size_t at = 1; at < line.size();) {
            std::size_t bar = line.find('|', at);
            if (bar == std::string::npos) break;
            std::string cell = line.substr(at, bar - at);
            while (!cell.empty() && cell.back() == ' ') cell.pop_back();
            cells.push_back(cell);
            at = bar + 1;
        }
        rows.push_back(cells);
    }
    return rows;
}

std::pair<std::string, uintptr_t> FirstFrame(const std::string& report) {
    const auto frames = Frames(report, 1);
    return frames.empty() ? std::pair<std::string, uintptr_t>{} : frames[0];
}

struct TFaultCase {
    const char* name;
    TFaultCode code;
    // A fault in a system routine or at address 0 that a routine of the hook
    // library calls (a TLeafFault), and the module of the fault's row.
    LPARAM leaf = 0;
    const char* leafModule = nullptr;
};

void PrintTo(const TFaultCase& c, std::ostream* os) { *os << c.name; }

class MidlarkFault : public ::testing::TestWithParam<TFaultCase> {};

TEST_P(MidlarkFault, GivesExactlyOneReportOfTheFaultingAddress) {
    const TFaultCase& c = GetParam();
    DeleteFileW(ReportFile().c_str());
    TMidlark midlark(WriteSimConfig({}, {}), MIDLARK_REPORTING_EXE);
    ASSERT_NE(midlark.Window(), nullptr);
    DWORD pid = 0;
    const DWORD mainThread = GetWindowThreadProcessId(midlark.Window(), &pid);
    const THandle process{OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid)};
    ASSERT_NE(process.h, nullptr);
    ASSERT_EQ(WaitForInputIdle(process.h, tolvane::test::ScaledMillis(20s)), 0u);

    // The start of the faulting thread and where the fault must lie; for a
    // hook, the library that faults and the offset of its faulting routine.
    uintptr_t start = 0;
    TRemoteModule expected;
    std::unique_ptr<THookOfFixture> hook;
    const bool hooked = c.code == TFaultCode::GetMessageHook || c.code == TFaultCode::CallWndProcHook ||
                        c.code == TFaultCode::LeafFromAGetMessageHook;
    const bool sent =
        c.code == TFaultCode::MainWindowProcedure || c.code == TFaultCode::QueryDialogProcedure || hooked;
    switch (c.code) {
    case TFaultCode::StrlenInMsvcrt:
        // strlen faults on its first read, within its first instructions.
        start = RemoteProcedure(pid, L"msvcrt.dll", "strlen");
        expected = {start, 0x100};
        break;
    case TFaultCode::NoAccessPage:
        start = RemoteNoAccessPage(process.h);
        expected = {start, 1};
        break;
    case TFaultCode::MainWindowProcedure:
        start = RemoteSendMessage(process.h, pid, midlark.Window(), WM_NCCREATE);
        expected = RemoteModule(pid, L"Midlark.exe");
        break;
    case TFaultCode::QueryDialogProcedure: {
        midlark.Click(idButton2);
        const HWND query = FindProcessWindow(pid, L"Change Port");
        ASSERT_NE(query, nullptr);
        start = RemoteSendMessage(process.h, pid, query, WM_INITDIALOG);
        expected = RemoteModule(pid, L"Midlark.exe");
        break;
    }
    case TFaultCode::GetMessageHook:
        hook = std::make_unique<THookOfFixture>(WH_GETMESSAGE, tolvane::errorreport::fixtures::kFaultingGetMessageProcName,
                                                mainThread);
        break;
    case TFaultCode::CallWndProcHook:
        hook = std::make_unique<THookOfFixture>(WH_CALLWNDPROC, tolvane::errorreport::fixtures::kFaultingCallWndProcName,
                                                mainThread);
        break;
    case TFaultCode::LeafOnAHookLibrarysThread: {
        // The system loads the hook's library into Midlark for the first
        // message the hook sees; a thread started there at the library's
        // routine faults.
        hook = std::make_unique<THookOfFixture>(
            WH_GETMESSAGE, tolvane::errorreport::fixtures::kFaultingLeafGetMessageProcName, mainThread);
        ASSERT_TRUE(hook->Installed());
        ASSERT_TRUE(PostMessageW(midlark.Window(), WM_NULL, 0, 0));
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(tolvane::test::ScaledMillis(20s));
        while ((expected = RemoteModule(pid, L"callback_fault_fixture.dll")).base == 0 &&
               std::chrono::steady_clock::now() < deadline)
            Sleep(50);
        start = expected.base + hook->ExportOffset(tolvane::errorreport::fixtures::kLeafFaultThreadName);
        break;
    }
    case TFaultCode::LeafFromAGetMessageHook:
        hook = std::make_unique<THookOfFixture>(
            WH_GETMESSAGE, tolvane::errorreport::fixtures::kFaultingLeafGetMessageProcName, mainThread);
        break;
    }
    THandle faulting{nullptr};
    if (hooked) {
        ASSERT_TRUE(hook->Installed());
        using tolvane::errorreport::fixtures::kCallbackFaultSignal;
        if (c.code != TFaultCode::CallWndProcHook) {
            ASSERT_TRUE(PostMessageW(midlark.Window(), WM_NULL, kCallbackFaultSignal, c.leaf));
        } else {
            // Midlark's main thread faults before it answers.
            DWORD_PTR answer = 0;
            SendMessageTimeoutW(midlark.Window(), WM_NULL, kCallbackFaultSignal, 0, SMTO_NORMAL,
                                tolvane::test::ScaledMillis(30s), &answer);
        }
    } else {
        ASSERT_NE(start, 0u);
        ASSERT_NE(expected.base, 0u);
        void* const parameter = c.code == TFaultCode::LeafOnAHookLibrarysThread
                                    ? reinterpret_cast<void*>(c.leaf)
                                    : reinterpret_cast<void*>(kBadPointer);
        faulting.h = CreateRemoteThread(process.h, nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(start),
                                        parameter, 0, nullptr);
        ASSERT_NE(faulting.h, nullptr);
    }
    if (sent) {
        // Unhandled on the main thread, the fault ends the process with its code.
        EXPECT_EQ(midlark.WaitEnd(30s), std::optional<DWORD>(0xC0000005u));
    } else {
        ASSERT_EQ(WaitForSingleObject(faulting.h, tolvane::test::ScaledMillis(30s)), WAIT_OBJECT_0);
        DWORD threadExit = 0;
        GetExitCodeThread(faulting.h, &threadExit);
        EXPECT_EQ(threadExit, 0xC0000005u);
        EXPECT_TRUE(midlark.Running());
        EXPECT_EQ(midlark.Close(30s), std::optional<DWORD>(0));
    }

    // Midlark has ended: every report it made is in the log. A fault on the
    // main thread keeps it from answering while its report is made, which
    // the test build's hang detection may report after five seconds: that
    // report aside, the fault's is the only one.
    const std::string text = ReportText();
    std::vector<std::string> faults;
    for (const std::string& report : Reports(text))
        if (!sent || report.find("EFrozenApplication") == std::string::npos) faults.push_back(report);
    ASSERT_EQ(faults.size(), 1u) << text;
    EXPECT_NE(faults[0].find("EExternalException"), std::string::npos) << text;
    if (c.code == TFaultCode::LeafFromAGetMessageHook || c.code == TFaultCode::LeafOnAHookLibrarysThread) {
        const bool thread = c.code == TFaultCode::LeafOnAHookLibrarysThread;
        // The system routine (or address 0), then the library's routine that
        // called it and the hook procedure that called that: each row lies
        // in the routine the library exports, where the system loaded it.
        using namespace tolvane::errorreport::fixtures;
        const auto frames = Frames(faults[0], 3);
        ASSERT_EQ(frames.size(), 3u) << text;
        EXPECT_EQ(frames[0].first, c.leafModule) << text;
        const char* const outer = thread ? kLeafFaultThreadName : kFaultingLeafGetMessageProcName;
        const struct {
            const char* routine;
            uintptr_t offset;
        } callers[] = {{kCallbackLeafFaultName, hook->ExportOffset(kCallbackLeafFaultName)},
                       {outer, hook->ExportOffset(outer)}};
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(frames[i + 1].first, "callback_fault_fixture.dll") << callers[i].routine << "\n" << text;
            EXPECT_GT(frames[i + 1].second, callers[i].offset) << callers[i].routine << "\n" << text;
            EXPECT_LT(frames[i + 1].second, callers[i].offset + 0x100) << callers[i].routine << "\n" << text;
        }
        const auto rows = StackRows(faults[0]);
        if (thread) {
            // The thread's routine was called by the system's start of a thread.
            ASSERT_GE(rows.size(), 4u) << text;
            ASSERT_GE(rows[3].size(), 9u) << text;
            EXPECT_EQ(rows[3][4], "kernel32.dll") << text;
            EXPECT_EQ(rows[3][8], "BaseThreadInitThunk") << text;
            return;
        }
        // The system's call of the hook procedure, then its dispatcher of
        // callbacks from the kernel.
        ASSERT_GE(rows.size(), 5u) << text;
        ASSERT_GE(rows[3].size(), 9u) << text;
        ASSERT_GE(rows[4].size(), 9u) << text;
        EXPECT_EQ(rows[3][4], "user32.dll") << text;
        EXPECT_EQ(rows[4][4], "ntdll.dll") << text;
        EXPECT_EQ(rows[4][8], "KiUserCallbackDispatcher") << text;
        // Past the system's dispatcher of callbacks from the kernel, the
        // routine of Midlark's loop that the system called back from, then
        // the loop's call of it: no return address left among that
        // routine's locals (a TranslateMessage of before) lies between.
        std::size_t dispatcher = 0;
        while (dispatcher < rows.size() &&
               (rows[dispatcher].size() < 9 || rows[dispatcher][8] != "KiUserCallbackDispatcher"))
            ++dispatcher;
        ASSERT_LT(dispatcher + 2, rows.size()) << text;
        ASSERT_GE(rows[dispatcher + 1].size(), 9u) << text;
        ASSERT_GE(rows[dispatcher + 2].size(), 9u) << text;
        EXPECT_EQ(rows[dispatcher + 1][4], "user32.dll") << text;
        EXPECT_EQ(rows[dispatcher + 1][8], "PeekMessageW") << text;
        EXPECT_EQ(rows[dispatcher + 2][4], "Midlark.exe") << text;
        EXPECT_EQ(rows[dispatcher + 2][8], "RunMessageLoop") << text;
        // Below the system's dispatcher of callbacks from the kernel, the
        // main thread's chain goes on: wWinMain returns into wmain, where
        // that calls it (the 64-bit wmain jumps to it), then into the C
        // runtime's start; no other row lies between.
        std::size_t main = 0;
        while (main < rows.size() && (rows[main].size() < 9 || rows[main][8] != "wWinMain")) ++main;
        ASSERT_LT(main + 1, rows.size()) << text;
        ASSERT_GE(rows[main + 1].size(), 9u) << text;
        if (rows[main + 1][8] == "wmain") ++main;
        ASSERT_LT(main + 1, rows.size()) << text;
        ASSERT_GE(rows[main + 1].size(), 9u) << text;
        EXPECT_EQ(rows[main + 1][8], "__tmainCRTStartup") << text;
#if defined(__x86_64__)
        // Each row after the fault's is a frame the unwinding found, but for
        // the first past the dispatcher, where the scan found the return
        // from which the unwinding goes on.
        for (std::size_t i = 1; i < rows.size(); ++i) {
            const bool scanned = rows[i - 1].size() >= 9 && rows[i - 1][8] == "KiUserCallbackDispatcher";
            EXPECT_EQ(rows[i][0], scanned ? "00000020" : "00000060") << "row " << i << "\n" << text;
        }
#endif
        return;
    }
    if (hooked) {
        // The hook library's faulting routine, wherever the system loaded
        // the library in Midlark: the report's first frame names the module
        // and the offset in it.
        const auto [module, offset] = FirstFrame(faults[0]);
        EXPECT_EQ(module, "callback_fault_fixture.dll") << text;
        EXPECT_GE(offset, hook->FaultOffset()) << text;
        EXPECT_LT(offset, hook->FaultOffset() + 0x100) << text;
        return;
    }
    const std::optional<uintptr_t> address = ReportedAddress(faults[0]);
    ASSERT_TRUE(address.has_value()) << text;
    EXPECT_GE(*address, expected.base) << text;
    EXPECT_LT(*address, expected.base + expected.size) << text;
}

const TFaultCase kFaultCases[] = {
    TFaultCase{"InMsvcrtStrlenOnAForeignThread", TFaultCode::StrlenInMsvcrt},
    TFaultCase{"AtANoAccessPageOnAForeignThread", TFaultCode::NoAccessPage},
    TFaultCase{"InTheMainWindowsProcedureForASentMessage", TFaultCode::MainWindowProcedure},
    TFaultCase{"InTheQueryDialogsProcedureForASentMessage", TFaultCode::QueryDialogProcedure},
    TFaultCase{"InAGetMessageHookOfTheMainThread", TFaultCode::GetMessageHook},
    TFaultCase{"InACallWndProcHookOfTheMainThread", TFaultCode::CallWndProcHook},
    TFaultCase{"InStrlenCalledFromAGetMessageHooksRoutine", TFaultCode::LeafFromAGetMessageHook,
               tolvane::errorreport::fixtures::lfStrlen, "msvcrt.dll"},
    TFaultCase{"AtAddress0CalledFromAGetMessageHooksRoutine", TFaultCode::LeafFromAGetMessageHook,
               tolvane::errorreport::fixtures::lfNull, ""},
    TFaultCase{"InRaiseExceptionCalledFromAGetMessageHooksRoutine",
               TFaultCode::LeafFromAGetMessageHook, tolvane::errorreport::fixtures::lfRaise,
               "kernelbase.dll"},
    TFaultCase{"InStrlenCalledOnAThreadOfAHookLibrary", TFaultCode::LeafOnAHookLibrarysThread,
               tolvane::errorreport::fixtures::lfStrlen, "msvcrt.dll"},
    TFaultCase{"AtAddress0CalledOnAThreadOfAHookLibrary", TFaultCode::LeafOnAHookLibrarysThread,
               tolvane::errorreport::fixtures::lfNull, ""},
    TFaultCase{"InRaiseExceptionCalledOnAThreadOfAHookLibrary",
               TFaultCode::LeafOnAHookLibrarysThread, tolvane::errorreport::fixtures::lfRaise,
               "kernelbase.dll"},
};

INSTANTIATE_TEST_SUITE_P(
    Faults, MidlarkFault, ::testing::ValuesIn(kFaultCases),
    [](const ::testing::TestParamInfo<TFaultCase>& info) { return std::string(info.param.name); });

// The shipped Midlark while the system's loader lock is held, with the test
// host's probe plug-in loaded into it by a thread of the test's making
// (copies of the probe beside a copy of Midlark: Probe.dll, and Waiter.dll,
// whose entry point waits for the probe's faulting thread). A fault or a C++
// throw in the probe's entry point: the report's dialog comes up, is closed
// as a user does, and the loading thread ends with the raise's code while
// Midlark goes on. A thread of the probe that faults while another thread
// waits for it inside Waiter.dll's entry point: a window of the faulting
// thread would wait for the lock for ever, so the one report goes to the
// log without its dialog and says so, and only the faulting thread ends.
// Either way a user's close then ends Midlark normally (whether the loader
// lock was given back or Waiter.dll keeps it), also with a MIDI input open,
// whose receive thread cannot end while the lock is kept; the log as the
// report left it, and what the process's C runtime streams still held (a
// line the probe's load left in a stream's buffer) in its file.
struct TLoaderLockCase {
    const char* name;
    const wchar_t* probe;
    bool dialog;
    DWORD code;  // the loading thread's exit code after the dialog
    bool midiIn = false;  // a MIDI output and input open from the start
};

void PrintTo(const TLoaderLockCase& c, std::ostream* os) { *os << c.name; }

class MidlarkLoaderLock : public ::testing::TestWithParam<TLoaderLockCase> {
protected:
    // Midlark keeps its settings in the registry: each case starts from
    // none, and what was there before comes back.
    static void SetUpTestSuite() { TRegistryKey::Backup(); }
    static void TearDownTestSuite() { TRegistryKey::Restore(); }
    void SetUp() override { TRegistryKey::Delete(); }
    void TearDown() override { TRegistryKey::Delete(); }
};

// The report dialog's box that asks for a restart.
constexpr int kRestartBoxID = 104;

// The environment variable set while the object lives, then removed.
class TVariable {
public:
    TVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
        SetEnvironmentVariableW(name, value.c_str());
    }
    ~TVariable() { SetEnvironmentVariableW(name_, nullptr); }
    TVariable(const TVariable&) = delete;
    TVariable& operator=(const TVariable&) = delete;

private:
    const wchar_t* name_;
};

// The programs running from the folder, each " name (pid, started by pid)";
// empty when there are none.
std::string ProgramsRunningFrom(const std::filesystem::path& folder) {
    std::string found;
    const THandle snapshot{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
    if (snapshot.h == INVALID_HANDLE_VALUE) return " (no process list)";
    const std::wstring prefix = folder.wstring() + L"\\";
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.h, &entry); more; more = Process32NextW(snapshot.h, &entry)) {
        const THandle process{
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID)};
        wchar_t image[MAX_PATH] = L"";
        DWORD size = MAX_PATH;
        if (process.h == nullptr || WaitForSingleObject(process.h, 0) != WAIT_TIMEOUT ||
            !QueryFullProcessImageNameW(process.h, 0, image, &size))
            continue;
        if (_wcsnicmp(image, prefix.c_str(), prefix.size()) != 0) continue;
        found += " " + std::filesystem::path(image).filename().string() + " (" + std::to_string(entry.th32ProcessID) +
                 ", started by " + std::to_string(entry.th32ParentProcessID) + ")";
    }
    return found;
}

// The folder of a loader-lock case, made anew: copies of the shipped Midlark
// and of the probe, as Probe.dll and as Waiter.dll. The folder of the last
// case goes first, once the files in it are let go; a program still running
// from it keeps them, and the failure names it.
::testing::AssertionResult MakeLoaderLockFolder(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    const bool removed = WaitUntil(
        [&] {
            fs::remove_all(folder, error);
            return !error;
        },
        10s);
    if (!removed) {
        std::string left;
        for (const auto& entry : fs::directory_iterator(folder, error)) left += " " + entry.path().filename().string();
        const std::string programs = ProgramsRunningFrom(folder);
        return ::testing::AssertionFailure() << "removing " << folder.string() << " failed; left:" << left
                                             << "; programs running from it:"
                                             << (programs.empty() ? " none" : programs);
    }
    if (!fs::create_directories(folder, error)) return ::testing::AssertionFailure() << error.message();
    const std::pair<const char*, const wchar_t*> copies[] = {
        {MIDLARK_SHIPPED_EXE, L"Midlark.exe"}, {PROBE_DLL, L"Probe.dll"}, {PROBE_DLL, L"Waiter.dll"}};
    for (const auto& [source, name] : copies) {
        if (!fs::copy_file(fs::path(DosPath(source)), folder / name, error))
            return ::testing::AssertionFailure() << "copying " << source << ": " << error.message();
    }
    return ::testing::AssertionSuccess();
}

TEST_P(MidlarkLoaderLock, IsReportedWithinTheBoundAndEndsAsTheOptionsSay) {
    const TLoaderLockCase& c = GetParam();
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(DosPath(MIDLARK_LOADER_LOCK_DIR));
    ASSERT_TRUE(MakeLoaderLockFolder(folder));
    const std::wstring probeOut = (folder / L"probe.txt").wstring();
    const fs::path buffered = folder / L"buffered.txt";
    const TVariable probe(L"BENCHLY_PROBE", c.probe);
    const TVariable out(L"BENCHLY_PROBE_OUT", probeOut);
    const TVariable bufferedOut(L"BENCHLY_PROBE_BUFFERED", buffered.wstring());

    TUdpPeer unit;
    std::vector<TSimDevice> outputs, inputs;
    if (c.midiIn) {
        // No output device is remembered: Midlark opens its only one and
        // starts restored and active, as in the other cases (a start
        // minimized is MidlarkLoaderLockKept's).
        outputs.push_back({"Sim Out", "port", unit.Port()});
        inputs.push_back({"Sim In", "", FreeUdpPort()});
        TRegistryKey::SetString(L"InDevice", L"Sim In");
        TRegistryKey::SetDword(L"useMidiIn", 1);
    }
    TMidlark midlark(WriteSimConfig(outputs, inputs), std::string(MIDLARK_LOADER_LOCK_DIR) + "/Midlark.exe");
    ASSERT_NE(midlark.Window(), nullptr);
    if (c.midiIn) {
        ASSERT_TRUE(WaitUntil([&] { return midlark.LogContains(L"Midi-in open"); })) << "no MIDI input open";
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(midlark.Window(), &pid);
    const THandle process{OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid)};
    ASSERT_NE(process.h, nullptr);
    ASSERT_EQ(WaitForInputIdle(process.h, tolvane::test::ScaledMillis(20s)), 0u);

    // A thread of Midlark's process loads the probe.
    const std::wstring library = (folder / L"Probe.dll").wstring();
    const THandle loading = StartRemoteLoad(process.h, pid, library);
    ASSERT_NE(loading.h, nullptr);

    const std::string leftOut =
        "Comment=Details and the report dialog left out: another thread kept the system's loader lock";
    const std::wstring log = (folder / L"Midlark.el").wstring();
    std::string text;
    if (c.dialog) {
        const HWND dialog = FindProcessWindow(pid, L"Error occurred", tolvane::test::ScaledWait(30s));
        ASSERT_NE(dialog, nullptr) << "no report dialog";
        // Closed as a user does: no restart, not sent.
        if (const HWND restartBox = GetDlgItem(dialog, kRestartBoxID))
            SendMessageW(restartBox, BM_SETCHECK, BST_UNCHECKED, 0);
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        ASSERT_EQ(WaitForSingleObject(loading.h, tolvane::test::ScaledMillis(30s)), WAIT_OBJECT_0);
        DWORD threadExit = 0;
        GetExitCodeThread(loading.h, &threadExit);
        EXPECT_EQ(threadExit, c.code) << std::hex << threadExit;
        text = ReportText(log);
        EXPECT_EQ(text.find(leftOut), std::string::npos) << text;
    } else {
        // The probe is loaded; its start runs on another thread of the test's.
        ASSERT_EQ(WaitForSingleObject(loading.h, tolvane::test::ScaledMillis(30s)), WAIT_OBJECT_0);
        const THandle init = StartRemoteProbeInit(process.h, pid);
        ASSERT_NE(init.h, nullptr);
        // The report's last section is its stack's memory dump.
        ASSERT_TRUE(WaitUntil(
            [&] {
                text = ReportText(log);
                return text.find("\nStack:") != std::string::npos && text.find("Memory Dump:") != std::string::npos;
            },
            tolvane::test::ScaledWait(30s)))
            << "no report in the log";
        EXPECT_NE(text.find(leftOut), std::string::npos) << text;
        EXPECT_EQ(FindProcessWindow(pid, L"Error occurred", 0s), nullptr);
        EXPECT_TRUE(midlark.Running()) << "Midlark ended; only the faulting thread was to end";
        std::ifstream lines{fs::path(probeOut)};
        const std::string seen{std::istreambuf_iterator<char>(lines), std::istreambuf_iterator<char>()};
        EXPECT_NE(seen.find("waiting\n"), std::string::npos) << seen;
    }
    EXPECT_EQ(Reports(text).size(), 1u) << text;
    EXPECT_EQ(FirstFrame(text).first, "Probe.dll") << text;
    // A user brings Midlark to the front and closes it: it ends, and what
    // the report wrote stays. The activation is the one that other programs'
    // windows coming and going would give it at any time.
    SetForegroundWindow(midlark.Window());
    EXPECT_EQ(midlark.Close(30s), std::optional<DWORD>(0));
    EXPECT_EQ(ProgramsRunningFrom(folder), "") << "nothing was to start Midlark again";
    EXPECT_EQ(ReportText(log), text);
    std::ifstream streamed{buffered, std::ios::binary};
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(streamed), std::istreambuf_iterator<char>()), "buffered\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MidlarkLoaderLock,
    ::testing::Values(TLoaderLockCase{"AFaultInALibrarysEntryPoint", L"fault:av:load", true, 0xC0000005},
                      // The probe's runtime hands the raise of its throw on.
                      TLoaderLockCase{"AThrowInALibrarysEntryPoint", L"throw:load", true, 0x20474343},
                      TLoaderLockCase{"AFaultWhileTheLoadingThreadWaitsForIt", L"fault:av:loadwait", false, 0},
                      TLoaderLockCase{"AFaultWhileAnotherThreadOfItWaitsForIt", L"fault:av:threadwait", false, 0},
                      TLoaderLockCase{"AFaultWhileAnotherThreadOfItWaitsForItWithAMidiInputOpen",
                                      L"fault:av:threadwait", false, 0, true}),
    [](const ::testing::TestParamInfo<TLoaderLockCase>& info) { return std::string(info.param.name); });

// The shipped Midlark while a library of another party keeps the system's
// loader lock for good (the probe's copy Waiter.dll, whose entry point waits
// on), and nothing is reported: a user brings Midlark's window up, and it
// answers and ends normally. Configured (its saved output device found) it
// starts minimized and inactive, so this is its window's first activation;
// not configured it starts restored and active.
struct TKeptLockCase {
    const char* name;
    bool configured;
    enum class TActivation { Restore, Foreground } activation;
};

void PrintTo(const TKeptLockCase& c, std::ostream* os) { *os << c.name; }

class MidlarkLoaderLockKept : public ::testing::TestWithParam<TKeptLockCase> {
protected:
    static void SetUpTestSuite() { TRegistryKey::Backup(); }
    static void TearDownTestSuite() { TRegistryKey::Restore(); }
    void SetUp() override { TRegistryKey::Delete(); }
    void TearDown() override { TRegistryKey::Delete(); }
};

TEST_P(MidlarkLoaderLockKept, ItsWindowAnswersWhenTheUserBringsItUpAndItEnds) {
    const TKeptLockCase& c = GetParam();
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(DosPath(MIDLARK_LOADER_LOCK_DIR));
    ASSERT_TRUE(MakeLoaderLockFolder(folder));
    const std::wstring probeOut = (folder / L"probe.txt").wstring();
    // The probe's start has Waiter.dll loaded by a thread of its own, whose
    // entry point waits for good.
    const TVariable probe(L"BENCHLY_PROBE", L"lock:mainwait");
    const TVariable out(L"BENCHLY_PROBE_OUT", probeOut);

    // The user works in another window while Midlark starts.
    const HWND userWindow = CreateWindowExW(0, L"STATIC", L"user's window", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 200, 200,
                                            300, 200, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(userWindow, nullptr);
    const std::unique_ptr<std::remove_pointer_t<HWND>, decltype(&DestroyWindow)> userWindowOwner{userWindow,
                                                                                                   DestroyWindow};
    SetForegroundWindow(userWindow);
    ASSERT_EQ(GetForegroundWindow(), userWindow);

    TUdpPeer unit;
    if (c.configured) TRegistryKey::SetString(L"Device", L"Sim Out");
    TMidlark midlark(WriteSimConfig({{"Sim Out", "port", unit.Port()}}, {}),
                     std::string(MIDLARK_LOADER_LOCK_DIR) + "/Midlark.exe");
    const HWND window = midlark.Window();
    ASSERT_NE(window, nullptr);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    const THandle process{OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid)};
    ASSERT_NE(process.h, nullptr);
    ASSERT_EQ(WaitForInputIdle(process.h, tolvane::test::ScaledMillis(20s)), 0u);
    EXPECT_EQ(IsIconic(window) != FALSE, c.configured);
    // A minimized start does not keep the front: it hands it back to the
    // window the user had there. Wine without a window manager may move it on
    // to the desktop, in the user's program's own time, when that program
    // finds the X input focus gone from it (Midlark's first activation took
    // it), so no window at the front is right too; Midlark's is not.
    if (c.configured) {
        const HWND front = GetForegroundWindow();
        EXPECT_TRUE(front == userWindow || front == nullptr || front == GetDesktopWindow())
            << "the front is at " << front << ", Midlark's window is " << window;
    }

    // A thread of Midlark's process loads the probe, another runs its start.
    const std::wstring library = (folder / L"Probe.dll").wstring();
    const THandle loading = StartRemoteLoad(process.h, pid, library);
    ASSERT_NE(loading.h, nullptr);
    ASSERT_EQ(WaitForSingleObject(loading.h, tolvane::test::ScaledMillis(30s)), WAIT_OBJECT_0);
    const THandle init = StartRemoteProbeInit(process.h, pid);
    ASSERT_NE(init.h, nullptr);
    // No thread of Midlark's ends from now on (its end takes the lock).
    std::string seen;
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::ifstream lines{fs::path(probeOut)};
            seen.assign(std::istreambuf_iterator<char>(lines), std::istreambuf_iterator<char>());
            return seen.find("waiting\n") != std::string::npos;
        },
        tolvane::test::ScaledWait(30s)))
        << seen;

    // The user brings the window up: from the task bar (a restore, which
    // activates it) or by giving it the front. Either way the window thread
    // must answer: the restore's own message, or a message sent after the
    // activation.
    DWORD_PTR answer = 0;
    if (c.activation == TKeptLockCase::TActivation::Restore) {
        EXPECT_NE(SendMessageTimeoutW(window, WM_SYSCOMMAND, SC_RESTORE, 0, SMTO_NORMAL,
                                      static_cast<UINT>(tolvane::test::ScaledMillis(20s)), &answer),
                  0)
            << "the restore was not answered";
        EXPECT_FALSE(IsIconic(window));
    } else {
        SetForegroundWindow(window);
    }
    EXPECT_NE(SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL,
                                  static_cast<UINT>(tolvane::test::ScaledMillis(20s)), &answer),
              0)
        << "no answer after the activation";
    EXPECT_EQ(GetForegroundWindow(), window);
    if (!IsIconic(window)) {
        // Where the window was designed to be.
        RECT placed{};
        GetWindowRect(window, &placed);
        EXPECT_EQ(placed.left, 0);
        EXPECT_EQ(placed.top, 90);
    }
    EXPECT_EQ(midlark.Close(30s), std::optional<DWORD>(0));
    EXPECT_EQ(ProgramsRunningFrom(folder), "") << "nothing was to start Midlark again";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MidlarkLoaderLockKept,
    ::testing::Values(
        TKeptLockCase{"StartedMinimizedRestoredFromTheTaskBar", true, TKeptLockCase::TActivation::Restore},
        TKeptLockCase{"StartedMinimizedGivenTheFront", true, TKeptLockCase::TActivation::Foreground},
        TKeptLockCase{"StartedRestoredGivenTheFront", false, TKeptLockCase::TActivation::Foreground}),
    [](const ::testing::TestParamInfo<TKeptLockCase>& info) { return std::string(info.param.name); });

#if defined(MIDLARK_PACKAGING_EXE)
// A registry value (REG_SZ) set while the object lives; what was there
// before comes back (or the value goes when there was none).
class TRegistryText {
public:
    TRegistryText(HKEY root, std::wstring key, std::wstring name, const std::wstring& text)
        : root_(root), key_(std::move(key)), name_(std::move(name)) {
        wchar_t old[4096];
        DWORD size = sizeof old;
        had_ = RegGetValueW(root_, key_.c_str(), name_.c_str(), RRF_RT_REG_SZ, nullptr, old, &size) == ERROR_SUCCESS;
        if (had_) old_ = old;
        set_ = Set(text);
    }
    ~TRegistryText() {
        if (had_) Set(old_);
        else RegDeleteKeyValueW(root_, key_.c_str(), name_.c_str());
    }
    TRegistryText(const TRegistryText&) = delete;
    TRegistryText& operator=(const TRegistryText&) = delete;
    bool IsSet() const { return set_; }

private:
    bool Set(const std::wstring& text) const {
        return RegSetKeyValueW(root_, key_.c_str(), name_.empty() ? nullptr : name_.c_str(), REG_SZ, text.c_str(),
                               static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }
    HKEY root_;
    std::wstring key_, name_, old_;
    bool had_ = false, set_ = false;
};

// A password sealed for this user with DPAPI, as hexadecimal text: the form
// PowerShell's ConvertFrom-SecureString writes for a secure string.
std::wstring SealedForUser(const std::wstring& password) {
    DATA_BLOB in{static_cast<DWORD>(password.size() * sizeof(wchar_t)),
                 reinterpret_cast<BYTE*>(const_cast<wchar_t*>(password.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return {};
    std::wstring hex;
    for (DWORD i = 0; i < out.cbData; ++i) {
        wchar_t pair[3];
        swprintf(pair, 3, L"%02x", out.pbData[i]);
        hex += pair;
    }
    LocalFree(out.pbData);
    return hex;
}

// The packages of the report runs under the user's temporary folder (their
// names carry the bug's ID and the date).
std::vector<std::filesystem::path> RunPackages() {
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    std::vector<std::filesystem::path> packages;
    std::error_code error;
    const std::filesystem::path parent = std::filesystem::path(std::wstring(temp, n)) / L"855814E0A56449B389EF22CC37DAC8E6";
    for (const auto& run : std::filesystem::directory_iterator(parent, error))
        for (const auto& file : std::filesystem::directory_iterator(run.path(), error))
            if (file.path().extension() == L".elp") packages.push_back(file.path());
    return packages;
}

// Starts in Midlark a thread of the test's own making that faults in
// msvcrt's strlen (it ends alone after its report); its handle, nil when it
// could not be started. Pid: Midlark's process.
HANDLE StartFaultingThread(HWND window, DWORD& pid) {
    GetWindowThreadProcessId(window, &pid);
    const THandle process{OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid)};
    if (process.h == nullptr || WaitForInputIdle(process.h, tolvane::test::ScaledMillis(20s)) != 0) return nullptr;
    const uintptr_t start = RemoteProcedure(pid, L"msvcrt.dll", "strlen");
    if (start == 0) return nullptr;
    return CreateRemoteThread(process.h, nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(start),
                              reinterpret_cast<void*>(kBadPointer), 0, nullptr);
}

// The records of the mail client's stand-in. The shell starts it on its own
// once the report has handed the address over, and it may run after Midlark
// has ended: when a report was sent, its whole record (up to its END line)
// is waited for.
std::string RecorderRecords(const std::wstring& file, bool sent) {
    const auto read = [&] {
        std::ifstream in(std::filesystem::path(file), std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    };
    if (sent) WaitUntil([&] { return read().find("END\n") != std::string::npos; }, 30s);
    return read();
}

constexpr wchar_t kKeptPassword[] = L"Kennwort fuer Midlark-7";

// The build with a package of the report as XML and a screenshot, sending by
// the user's mail client (the recorder stands in for it) with the package's
// password kept for the user: a fault gives a package in the run folder while
// the success message is up. It is copied to midlark-package/ with the
// password beside it, for check_midlark_package.py.
TEST(MidlarkPackaging, AReportIsSentWithAPackageOfItsXMLCopyAndScreenshot) {
    const std::filesystem::path out(DosPath(MIDLARK_PACKAGE_OUT));
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    const std::wstring recorderLog = (out / L"recorder.log").wstring();
    SetEnvironmentVariableW(L"TOLVANE_RECORDER_LOG", recorderLog.c_str());
    // Wine's own hand-over of an address to the desktop stays off, so no
    // real mail client can open.
    SetEnvironmentVariableW(L"WINEDLLOVERRIDES", L"winebrowser.exe=d");
    const TRegistryText mailClient(HKEY_CLASSES_ROOT, L"mailto\\shell\\open\\command", L"",
                                   L"\"" + DosPath(MAIL_CLIENT_RECORDER_EXE) + L"\" \"%1\"");
    ASSERT_TRUE(mailClient.IsSet());
    const std::wstring sealed = SealedForUser(kKeptPassword);
    ASSERT_FALSE(sealed.empty());
    const TRegistryText password(HKEY_CURRENT_USER, L"Software\\VazideZuz\\EmberLog\\7.0\\Passwords", L"ZipPassword",
                                 sealed);
    ASSERT_TRUE(password.IsSet());
    const size_t packagesBefore = RunPackages().size();

    TMidlark midlark(WriteSimConfig({}, {}), MIDLARK_PACKAGING_EXE);
    SetEnvironmentVariableW(L"WINEDLLOVERRIDES", nullptr);
    ASSERT_NE(midlark.Window(), nullptr);
    DWORD pid = 0;
    const THandle faulting{StartFaultingThread(midlark.Window(), pid)};
    ASSERT_NE(faulting.h, nullptr);

    // Sent: the success message is up and the run's package still there.
    const HWND sent = FindProcessWindow(pid, L"Information.", 60s);
    ASSERT_NE(sent, nullptr);
    const std::vector<std::filesystem::path> packages = RunPackages();
    ASSERT_EQ(packages.size(), packagesBefore + 1);
    std::filesystem::path made;
    for (const auto& p : packages)
        if (made.empty() || std::filesystem::last_write_time(p) > std::filesystem::last_write_time(made)) made = p;
    std::filesystem::copy_file(made, out / L"BugReport.elp");
    PostMessageW(sent, WM_COMMAND, IDOK, 0);
    ASSERT_EQ(WaitForSingleObject(faulting.h, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(midlark.Close(30s), std::optional<DWORD>(0));
    {
        std::ofstream kept(out / L"password.txt", std::ios::binary);
        for (wchar_t c : std::wstring(kKeptPassword)) kept << static_cast<char>(c);
    }

    // The run's folder went with the run; the mail client got the address,
    // and not the password.
    EXPECT_FALSE(std::filesystem::exists(made.parent_path()));
    const std::string records = RecorderRecords(recorderLog, true);
    const auto hex = [](const std::wstring& text) {
        static const char digits[] = "0123456789abcdef";
        std::string h;
        for (wchar_t c : text) {
            h += digits[(c >> 4) & 15];
            h += digits[c & 15];
        }
        return h;
    };
    EXPECT_NE(records.find("ARG " + hex(L"mailto:support@example.org")), std::string::npos) << records;
    EXPECT_EQ(records.find(hex(kKeptPassword)), std::string::npos) << records;
}

// A registry value taken away while the object lives; it comes back after.
class TRegistryValueRemoved {
public:
    TRegistryValueRemoved(HKEY root, std::wstring key, std::wstring name)
        : root_(root), key_(std::move(key)), name_(std::move(name)) {
        DWORD size = sizeof old_;
        had_ = RegGetValueW(root_, key_.c_str(), name_.empty() ? nullptr : name_.c_str(), RRF_RT_REG_SZ, nullptr,
                            old_, &size) == ERROR_SUCCESS;
        if (had_) RegDeleteKeyValueW(root_, key_.c_str(), name_.empty() ? nullptr : name_.c_str());
    }
    ~TRegistryValueRemoved() {
        if (had_)
            RegSetKeyValueW(root_, key_.c_str(), name_.empty() ? nullptr : name_.c_str(), REG_SZ, old_,
                            static_cast<DWORD>((wcslen(old_) + 1) * sizeof(wchar_t)));
    }
    TRegistryValueRemoved(const TRegistryValueRemoved&) = delete;
    TRegistryValueRemoved& operator=(const TRegistryValueRemoved&) = delete;

private:
    HKEY root_;
    std::wstring key_, name_;
    wchar_t old_[4096] = L"";
    bool had_ = false;
};

BOOL CALLBACK LongestStaticText(HWND child, LPARAM found) {
    wchar_t kind[32] = L"";
    GetClassNameW(child, kind, 32);
    if (_wcsicmp(kind, L"Static") != 0) return TRUE;
    wchar_t text[4096] = L"";
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(child, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(text), SMTO_BLOCK, 5000, &copied);
    auto& longest = *reinterpret_cast<std::wstring*>(found);
    if (wcslen(text) > longest.size()) longest = text;
    return TRUE;
}

// The text a message box shows: its longest static text.
std::wstring MessageBoxText(HWND box) {
    std::wstring text;
    EnumChildWindows(box, LongestStaticText, reinterpret_cast<LPARAM>(&text));
    return text;
}

std::wstring Widen(const std::string& utf8) {
    std::wstring text(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                                               nullptr, 0)),
                      L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(),
                        static_cast<int>(text.size()));
    return text;
}

// An item of a report in the log ("2.11 Sent: 1"), its value on one line.
std::string ReportItem(const std::string& report, const std::string& id) {
    const size_t at = report.find("\n  " + id + " ");
    if (at == std::string::npos) return {};
    const size_t colon = report.find(": ", at);
    const size_t end = report.find('\n', colon);
    std::string value = report.substr(colon + 2, end - colon - 2);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    return value;
}

// Every file below a folder, at any depth.
std::vector<std::filesystem::path> FilesBelow(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file()) files.push_back(it->path());
    return files;
}

// An environment variable of this process set while the object lives; the
// programs started meanwhile inherit it.
class TEnvironmentText {
public:
    TEnvironmentText(std::wstring name, const std::wstring& value) : name_(std::move(name)) {
        wchar_t old[MAX_PATH + 1] = L"";
        const DWORD n = GetEnvironmentVariableW(name_.c_str(), old, MAX_PATH + 1);
        had_ = n > 0 && n <= MAX_PATH;
        if (had_) old_ = old;
        SetEnvironmentVariableW(name_.c_str(), value.c_str());
    }
    ~TEnvironmentText() { SetEnvironmentVariableW(name_.c_str(), had_ ? old_.c_str() : nullptr); }
    TEnvironmentText(const TEnvironmentText&) = delete;
    TEnvironmentText& operator=(const TEnvironmentText&) = delete;

private:
    std::wstring name_, old_;
    bool had_ = false;
};

// What stands for the user's mail client, and what is kept as the package's
// password.
enum class TMailClient { Recorder, None, ProgramMissing };
enum class TKept { Sealed, InTheClear, Damaged };

struct TTroubleCase {
    const char* name;
    TKept password;
    TMailClient mail;
    bool closeDuringReport;  // Midlark is asked to close while the report's message is up
    bool sent;               // the mail client got the report, the log marks it sent
    bool packageInDocuments; // the enciphered package is kept there for the user
    const wchar_t* told;     // the message's text; nullptr: the failed send's own error
};

void PrintTo(const TTroubleCase& c, std::ostream* os) { *os << c.name; }

constexpr wchar_t kPasswordUnreadable[] =
    L"The bug report wasn't sent: the password kept for its package cannot be read (it is not sealed for this "
    L"user, or it is damaged), and the package is not made without it.";
constexpr wchar_t kSentSuccessfully[] = L"The bug report was sent successfully.\r\nThank you for your feedback!";

class MidlarkPackagingTrouble : public ::testing::TestWithParam<TTroubleCase> {};

// A report that cannot go as asked: nothing leaves unenciphered, the user is
// told and the report stays in the log; a failed send leaves the enciphered
// package in Documents; a close while the report is being made ends Midlark
// after the report. No run leaves a file behind in Midlark's temporary
// folder (one of the case's own). The
// packages kept in Documents go to midlark-package/<case>/ for
// check_midlark_package.py.
TEST_P(MidlarkPackagingTrouble, NoReportIsLostOrWeakenedAndTheUserIsTold) {
    const TTroubleCase& c = GetParam();
    const std::filesystem::path out = std::filesystem::path(DosPath(MIDLARK_PACKAGE_OUT)) / c.name;
    std::filesystem::remove_all(out);
    const std::filesystem::path documents = out / L"documents";
    std::filesystem::create_directories(documents);
    const TRegistryText documentsFolder(HKEY_CURRENT_USER,
                                        L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                                        L"Personal", documents.wstring());
    ASSERT_TRUE(documentsFolder.IsSet());
    const std::wstring recorderLog = (out / L"recorder.log").wstring();
    SetEnvironmentVariableW(L"TOLVANE_RECORDER_LOG", recorderLog.c_str());
    const std::wstring mailKey = L"mailto\\shell\\open\\command";
    std::optional<TRegistryText> mailClient;
    std::optional<TRegistryValueRemoved> noMailClient;
    if (c.mail == TMailClient::Recorder)
        mailClient.emplace(HKEY_CLASSES_ROOT, mailKey, L"", L"\"" + DosPath(MAIL_CLIENT_RECORDER_EXE) + L"\" \"%1\"");
    else if (c.mail == TMailClient::ProgramMissing)
        mailClient.emplace(HKEY_CLASSES_ROOT, mailKey, L"", L"\"C:\\no-such-folder\\mailclient.exe\" \"%1\"");
    else
        noMailClient.emplace(HKEY_CLASSES_ROOT, mailKey, L"");
    if (mailClient) {
        ASSERT_TRUE(mailClient->IsSet());
    }
    std::wstring kept = SealedForUser(kKeptPassword);
    ASSERT_FALSE(kept.empty());
    if (c.password == TKept::InTheClear) kept = kKeptPassword;
    if (c.password == TKept::Damaged) kept[kept.size() - 10] = kept[kept.size() - 10] == L'0' ? L'1' : L'0';
    const TRegistryText password(HKEY_CURRENT_USER, L"Software\\VazideZuz\\EmberLog\\7.0\\Passwords", L"ZipPassword",
                                 kept);
    ASSERT_TRUE(password.IsSet());
    // Each case starts with an empty log: the same fault again would only be
    // counted in the report before.
    const std::wstring logFile = DosPath(MIDLARK_PACKAGING_DIR) + L"\\Midlark.el";
    std::filesystem::remove(std::filesystem::path(logFile));
    // The simulated units' settings are the harness's own file, written
    // before Midlark's temporary folder is set.
    const std::wstring simConfig = WriteSimConfig({}, {});
    // A temporary folder of the case's own, so that no other test's report
    // runs are seen there.
    const std::filesystem::path temp = out / L"temp";
    std::filesystem::create_directories(temp);
    const TEnvironmentText tempVariable(L"TEMP", temp.wstring()), tmpVariable(L"TMP", temp.wstring());

    // Wine's own hand-over of an address to the desktop stays off, so no
    // real mail client can open.
    SetEnvironmentVariableW(L"WINEDLLOVERRIDES", L"winebrowser.exe=d");
    TMidlark midlark(simConfig, MIDLARK_PACKAGING_EXE);
    SetEnvironmentVariableW(L"WINEDLLOVERRIDES", nullptr);
    ASSERT_NE(midlark.Window(), nullptr);
    DWORD pid = 0;
    const THandle faulting{StartFaultingThread(midlark.Window(), pid)};
    ASSERT_NE(faulting.h, nullptr);

    // The outcome, as the user reads it.
    const HWND box = FindProcessWindow(pid, L"Information.", 60s);
    ASSERT_NE(box, nullptr);
    const std::wstring told = MessageBoxText(box);
    if (c.closeDuringReport) {
        // Closed while the report is still being made: the window goes, and
        // Midlark waits for the report.
        const HWND main = midlark.Window();
        PostMessageW(main, WM_CLOSE, 0, 0);
        EXPECT_TRUE(WaitUntil([&] { return !IsWindow(main); }, 10s));
        EXPECT_EQ(midlark.WaitEnd(3s), std::nullopt) << "Midlark ended in the middle of the report";
        EXPECT_TRUE(IsWindow(box));
    }
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    ASSERT_EQ(WaitForSingleObject(faulting.h, 30000), WAIT_OBJECT_0);
    if (c.closeDuringReport)
        EXPECT_EQ(midlark.WaitEnd(30s), std::optional<DWORD>(0));
    else
        EXPECT_EQ(midlark.Close(30s), std::optional<DWORD>(0));

    // A report that was not sent stays in the log, marked so, with a note of
    // what went wrong; a sent one leaves the log, as the options ask
    // (sndDeleteFileAfterSend).
    if (c.sent) {
        EXPECT_EQ(told, kSentSuccessfully);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(logFile)));
    } else {
        const std::vector<std::string> reports = Reports(ReportText(logFile));
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(ReportItem(reports[0], "2.11"), "0");
        EXPECT_NE(told, kSentSuccessfully);
        EXPECT_FALSE(told.empty());
        if (c.told != nullptr) {
            EXPECT_EQ(told, c.told);
        }
        // The log notes what the user was told, on one line.
        std::wstring line = told;
        for (size_t at = line.find(L"\r\n"); at != std::wstring::npos; at = line.find(L"\r\n", at))
            line.replace(at, 2, L" ");
        EXPECT_EQ(Widen(ReportItem(reports[0], "2.10")), line);
    }
    // The mail client got the report only when it was sent.
    const std::string records = RecorderRecords(recorderLog, c.sent);
    EXPECT_EQ(records.find("RUN") != std::string::npos, c.sent) << records;

    // A failed send keeps the package for the user; nothing else is left.
    std::vector<std::filesystem::path> inDocuments;
    for (const auto& file : std::filesystem::directory_iterator(documents)) inDocuments.push_back(file.path().filename());
    EXPECT_EQ(inDocuments, c.packageInDocuments ? std::vector<std::filesystem::path>{L"BugReport.elp"}
                                          : std::vector<std::filesystem::path>{});
    if (c.packageInDocuments) {
        std::ofstream keptPassword(out / L"password.txt", std::ios::binary);
        for (wchar_t ch : std::wstring(kKeptPassword)) keptPassword << static_cast<char>(ch);
    }
    EXPECT_EQ(FilesBelow(temp), std::vector<std::filesystem::path>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MidlarkPackagingTrouble,
    ::testing::Values(
        TTroubleCase{"KeptPasswordInTheClear", TKept::InTheClear, TMailClient::Recorder, false, false, false,
                     kPasswordUnreadable},
        TTroubleCase{"KeptPasswordDamaged", TKept::Damaged, TMailClient::Recorder, false, false, false,
                     kPasswordUnreadable},
        TTroubleCase{"NoMailClient", TKept::Sealed, TMailClient::None, false, false, true, nullptr},
        TTroubleCase{"MailClientProgramMissing", TKept::Sealed, TMailClient::ProgramMissing, false, false, true,
                     nullptr},
        TTroubleCase{"CloseDuringTheReport", TKept::Sealed, TMailClient::Recorder, true, true, false, nullptr}),
    [](const ::testing::TestParamInfo<TTroubleCase>& info) { return std::string(info.param.name); });
#endif

}  // namespace
}  // namespace tolvane::converter::test
