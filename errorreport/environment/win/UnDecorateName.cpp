/*
 * Turns a mangled name into readable text through the image-help library, preferring the wide
 * function and falling back to the 8-bit one. Two atomic pointers hold the entry points and two
 * atomic flags say whether they have been settled, so a missing function is remembered as null and
 * not searched for again. A call first makes sure the look-up is done, then asks for permission to
 * call into the system, and only then picks one of the two call helpers.
 */
#include "UnDecorateName.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "ELowLevelModules.h"

namespace tolvane::environment {
namespace {

// Written by whichever thread first needs them; every field is a single
// store, so a racing second lookup only stores the same values again.
std::atomic<TUnDecorateSymbolNameW> wideEntry{nullptr};
std::atomic<TUnDecorateSymbolNameA> ansiEntry{nullptr};
std::atomic<bool> wideLookedUp{false};
std::atomic<bool> ansiLookedUp{false};

// The image-help library, loaded without the system's box for a missing
// file and kept for the life of the process.
HMODULE ImageHlpModule() {
    // The error mode belongs to the whole process, so the previous one is put back as soon as the
    // load has been tried.
    const UINT previous = SetErrorMode(SEM_NOOPENFILEERRORBOX);
    const HMODULE module = errorreport::LoaderLoadLibrary(L"imagehlp.dll", 0);
    SetErrorMode(previous);
    return module;
}

template <class T>
T EntryPoint(HMODULE module, const char* name) {
    // A library that failed to load gives null entry points, which LookUpEntryPoints then records
    // as missing.
    if (module == nullptr) return nullptr;
    return reinterpret_cast<T>(reinterpret_cast<void*>(errorreport::LoaderProcAddress(module, name)));
}

void LookUpEntryPoints() {
    // These acquire loads pair with the release stores at the end: a thread that sees both flags
    // set also sees both pointers, although the pointers themselves are stored relaxed.
    if (wideLookedUp.load(std::memory_order_acquire) && ansiLookedUp.load(std::memory_order_acquire)) return;
    // Not looked up now (the names stay as stored): looked up on a later call.
    const errorreport::TLoaderLockCall call;
    // Returning before the flags are set is what keeps the look-up open for a later call.
    if (!call.Allowed()) return;
    const HMODULE module = ImageHlpModule();
    wideEntry.store(EntryPoint<TUnDecorateSymbolNameW>(module, "UnDecorateSymbolNameW"), std::memory_order_relaxed);
    ansiEntry.store(EntryPoint<TUnDecorateSymbolNameA>(module, "UnDecorateSymbolName"), std::memory_order_relaxed);
    // The flags are set even when a pointer is null, and only after both pointers are stored; set
    // earlier, they would let another thread take a pointer not yet written for a missing
    // function.
    wideLookedUp.store(true, std::memory_order_release);
    ansiLookedUp.store(true, std::memory_order_release);
}

bool CallWide(TUnDecorateSymbolNameW wide, std::u16string_view name, std::u16string& result, DWORD flags) {
    // The view need not end in a zero, but the system function expects one, hence the copy.
    const std::wstring zeroTerminated(name.begin(), name.end());
    std::array<wchar_t, kUndecoratedNameSize> buffer{};
    if (wide(zeroTerminated.c_str(), buffer.data(), kUndecoratedNameSize, flags) == 0) return false;
    // The search for the zero is bounded by the buffer: if none is found, find gives npos and
    // substr keeps all 512 characters.
    const std::wstring_view text(buffer.data(), buffer.size());
    const std::wstring_view answer = text.substr(0, text.find(L'\0'));
    result.assign(answer.begin(), answer.end());
    return true;
}

// Converts the name to the system code page, calls the 8-bit function and converts the answer
// back. Each conversion runs twice, first with no output buffer to learn the length, then to fill
// a string of that size. Characters the code page lacks do not survive the trip.
bool CallAnsi(TUnDecorateSymbolNameA ansi, std::u16string_view name, std::u16string& result, DWORD flags) {
    const std::wstring wide(name.begin(), name.end());
    std::string narrow;
    const int narrowLength =
        WideCharToMultiByte(CP_ACP, 0, wide.c_str(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    // An empty name makes the length query return 0, so narrow stays empty and the function is
    // still called with an empty string.
    if (narrowLength > 0) {
        narrow.resize(std::size_t(narrowLength));
        WideCharToMultiByte(CP_ACP, 0, wide.c_str(), int(wide.size()), narrow.data(), narrowLength, nullptr, nullptr);
    }
    std::array<char, kUndecoratedNameSize> buffer{};
    if (ansi(narrow.c_str(), buffer.data(), kUndecoratedNameSize, flags) == 0) return false;
    const std::string_view text(buffer.data(), buffer.size());
    const std::string_view answer = text.substr(0, text.find('\0'));
    const int wideLength = MultiByteToWideChar(CP_ACP, 0, answer.data(), int(answer.size()), nullptr, 0);
    // An empty answer or a failed conversion gives length 0, and the result is then empty although
    // the call counts as successful.
    std::wstring back(std::size_t(std::max(wideLength, 0)), L'\0');
    if (wideLength > 0) MultiByteToWideChar(CP_ACP, 0, answer.data(), int(answer.size()), back.data(), wideLength);
    result.assign(back.begin(), back.end());
    return true;
}

}  // namespace

bool UnDecorateName(std::u16string_view name, std::u16string& result, std::uint32_t flags) {
    result.clear();
    LookUpEntryPoints();
    // The system's undecorator may take the loader lock (Wine's does).
    const errorreport::TLoaderLockCall call;
    if (!call.Allowed()) return false;
    // The 8-bit function is used only when the wide one is missing, not when the wide one answers
    // zero.
    bool ok = false;
    if (const TUnDecorateSymbolNameW wide = wideEntry.load(std::memory_order_relaxed))
        ok = CallWide(wide, name, result, flags);
    else if (const TUnDecorateSymbolNameA ansi = ansiEntry.load(std::memory_order_relaxed))
        ok = CallAnsi(ansi, name, result, flags);
    if (!ok) result.clear();
    return ok;
}

void LookUpUndecorator() { LookUpEntryPoints(); }

// Pointers go in before the flags, as in the look-up, so a thread that sees the flags uses these
// pointers. With both flags set, a null given here stays null and no look-up replaces it.
void SetUndecoratorEntryPoints(TUnDecorateSymbolNameW wide, TUnDecorateSymbolNameA ansi) {
    wideEntry.store(wide, std::memory_order_relaxed);
    ansiEntry.store(ansi, std::memory_order_relaxed);
    wideLookedUp.store(true, std::memory_order_release);
    ansiLookedUp.store(true, std::memory_order_release);
}

void ResetUndecoratorEntryPoints() {
    wideLookedUp.store(false, std::memory_order_release);
    ansiLookedUp.store(false, std::memory_order_release);
    wideEntry.store(nullptr, std::memory_order_relaxed);
    ansiEntry.store(nullptr, std::memory_order_relaxed);
}

}  // namespace tolvane::environment
