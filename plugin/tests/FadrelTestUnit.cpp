// The one unit that the plug-in's test variant adds to the plug-in's own
// sources: on the test's command it raises or faults inside one of the
// plug-in's guards, and it tells which hooks the link to the host set and
// how often the activation handlers ran. Test programs (and hosts started
// with test options) call its exports by name:
//   FadrelTestCommand(command, text, size): 1 raises in the plug-in and puts
//     the raise address (hexadecimal, relative to the module) and the
//     exception's stack text into Text; 2 raises inside an export guard and
//     answers the manager's SendResult (Text: the raise address); 3 makes
//     an access violation inside an export guard; 4 raises and 5 makes an
//     access violation inside a window procedure of the plug-in; 6 answers
//     HandleInfoHook's SendResult for a filled response (-2 without the
//     hook, -3 when it left another field filled); 7 answers 1 when the
//     three information hooks give nil (-2 without them).
//   FadrelTestHooks(): bit 0-2 the runtime's stack-information hooks, bit 3-8
//     the six manager entry hooks (InfoForObject, InfoForPointer,
//     LastThreadException, HandleObject, HandlePointer, HandleInfo).
//   FadrelTestActivations(): how often the activation handlers started, and
//     in the high 16 bits how often they stopped.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "EAppType.h"
#include "Exception.h"
#include "PluginGuard.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

constinit std::atomic<std::uint32_t> gStarts{0};
constinit std::atomic<std::uint32_t> gStops{0};
void CountStart() { gStarts.fetch_add(1); }
void CountStop() { gStops.fetch_add(1); }

// Registered before the unit table runs (static construction precedes
// DllMain), so the link's start is what runs them.
const bool gRegistered = (RegisterActivationHandlers(&CountStart, &CountStop), true);

// Where the test's exceptions come from; the test finds this name in the
// stack text and asks addr2line about the raise address.
[[gnu::noinline]] void FadrelTestRaise() { throw EConvertError(u"Fadrel test exception"); }

// The window procedure's own, so that its report has a bug identifier of its own.
[[gnu::noinline]] void FadrelTestWindowRaise() { throw EConvertError(u"Fadrel test exception in a window"); }

[[gnu::noinline]] void FadrelTestFault() {
    // A page that cannot be touched: a write through a null pointer would
    // be dropped by the compiler.
    static void* const page = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    *static_cast<volatile int*>(page) = 1;
}

std::uintptr_t Relative(const void* address) {
    return reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(&__ImageBase);
}

void Put(wchar_t* text, std::uint32_t size, const std::u16string& value) {
    if (!text || size == 0) return;
    const std::size_t n = std::min<std::size_t>(value.size(), size - 1);
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<wchar_t>(value[i]);
    text[n] = L'\0';
}

std::u16string Hex(std::uintptr_t value) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%llx", static_cast<unsigned long long>(value));
    return std::u16string(digits, digits + std::char_traits<char>::length(digits));
}

// A window procedure of the plug-in, guarded as the plug-in's others are.
constexpr UINT kRaiseMessage = WM_APP + 1;
constexpr UINT kFaultMessage = WM_APP + 2;
LRESULT CALLBACK TestWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    const bool returned = tolvane::plugin::GuardedProcedure([&] {
        if (msg == kRaiseMessage) FadrelTestWindowRaise();
        if (msg == kFaultMessage) FadrelTestFault();
    });
    return returned ? DefWindowProcW(hwnd, msg, wParam, lParam) : 0;
}

LRESULT SendToTestWindow(UINT msg) {
    static const ATOM atom = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &TestWindowProc;
        wc.hInstance = reinterpret_cast<HINSTANCE>(&__ImageBase);
        wc.lpszClassName = L"TFadrelTestWindow";
        return RegisterClassW(&wc);
    }();
    if (!atom) return -1;
    const HWND window = CreateWindowExW(0, L"TFadrelTestWindow", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        reinterpret_cast<HINSTANCE>(&__ImageBase), nullptr);
    if (!window) return -1;
    const LRESULT result = SendMessageW(window, msg, 0, 0);
    DestroyWindow(window);
    return result;
}

}  // namespace

extern "C" {

__declspec(dllexport) std::int32_t WINAPI FadrelTestCommand(std::uint32_t command, wchar_t* text,
                                                            std::uint32_t size) {
    (void)gRegistered;
    switch (command) {
    case 1:
        try {
            FadrelTestRaise();
        } catch (const Exception& e) {
            Put(text, size, Hex(Relative(e.RaiseAddress())) + u"\n" + e.StackTrace());
        }
        return 0;
    case 2:
        try {
            FadrelTestRaise();
        } catch (const Exception& e) {
            Put(text, size, Hex(Relative(e.RaiseAddress())));
            return tolvane::plugin::PassCaughtException().SendResult;
        }
        return 0;
    case 3:
        try {
            FadrelTestFault();
        } catch (...) {
            return tolvane::plugin::PassCaughtException().SendResult;
        }
        return 0;
    case 4: return static_cast<std::int32_t>(SendToTestWindow(kRaiseMessage));
    case 5: return static_cast<std::int32_t>(SendToTestWindow(kFaultMessage));
    case 6: {
        const THandleInfoProc handleInfo = HandleInfoHook.load();
        if (!handleInfo) return -2;
        TResponse response;
        response.SendResult = 1;
        response.IssueID = 2;
        response.ErrorCode = 3;
        response.ErrorMessage = u"error";
        response.SuccessMessage = u"success";
        handleInfo(nullptr, response);
        const bool cleared = response.IssueID == 0 && response.ErrorCode == 0 && response.ErrorMessage.view().empty() &&
                             response.SuccessMessage.view().empty();
        return cleared ? response.SendResult : -3;
    }
    case 7: {
        const TInfoForObjectProc forObject = InfoForObjectHook.load();
        const TInfoForPointerProc forPointer = InfoForPointerHook.load();
        const TLastThreadExceptionProc last = LastThreadExceptionHook.load();
        if (!forObject || !forPointer || !last) return -2;
        const EConvertError object(u"probe");
        return !forObject(&object, &object) && !forPointer(&object, &object) && !last() ? 1 : 0;
    }
    default: return -1;
    }
}

__declspec(dllexport) std::uint32_t WINAPI FadrelTestHooks() {
    const bool set[] = {ExceptionStackInfoHook.load() != nullptr, StackInfoStringHook.load() != nullptr,
                        CleanUpStackInfoHook.load() != nullptr,   InfoForObjectHook.load() != nullptr,
                        InfoForPointerHook.load() != nullptr,     LastThreadExceptionHook.load() != nullptr,
                        HandleObjectHook.load() != nullptr,       HandlePointerHook.load() != nullptr,
                        HandleInfoHook.load() != nullptr};
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < std::size(set); ++i)
        if (set[i]) mask |= 1u << i;
    return mask;
}

__declspec(dllexport) std::uint32_t WINAPI FadrelTestActivations() { return gStarts.load() | gStops.load() << 16; }

}  // extern "C"
