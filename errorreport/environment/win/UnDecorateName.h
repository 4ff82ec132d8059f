// The platform's undecorator of Microsoft-mangled names for the symbol
// unmangling: UnDecorateSymbolNameW, else UnDecorateSymbolName, from the
// image-help library. Callers of UnmangleName pass UnDecorateName as its
// undecorator; tests inject their own entry points.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::environment {

using TUnDecorateSymbolNameW = DWORD(WINAPI*)(PCWSTR name, PWSTR outputString, DWORD maxStringLength, DWORD flags);
using TUnDecorateSymbolNameA = DWORD(WINAPI*)(PCSTR name, PSTR outputString, DWORD maxStringLength, DWORD flags);

// Size of the undecorator's output buffer in characters.
inline constexpr DWORD kUndecoratedNameSize = 512;

// The wide entry point when it exists, else the 8-bit one (the name in the
// system code page); True and the text up to its first zero on a non-zero
// answer. False and an empty result when both are missing or the answer is
// zero. The entry points are looked up on first use and kept for the life
// of the process, a missing one included.
bool UnDecorateName(std::u16string_view name, std::u16string& result, std::uint32_t flags);

// Looks the entry points up now, as the first call would: for a caller
// whose calls come under a lock of the facility (the look-up loads the
// library, which takes the system's loader lock, and that comes first).
void LookUpUndecorator();

// Replaces the looked-up entry points (either may be nullptr for missing).
void SetUndecoratorEntryPoints(TUnDecorateSymbolNameW wide, TUnDecorateSymbolNameA ansi);

// Forgets the entry points: the next call looks them up again.
void ResetUndecoratorEntryPoints();

}  // namespace tolvane::environment
