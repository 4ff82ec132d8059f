// General routines of the exception-reporting library (unit ECompatibility,
// platform-free part): searching from an offset, string replacement, freeing
// a block and clearing its pointer, and the text and class of an operating-
// system error. Its stop step marks the start of the library's shutdown.
// The file routines and the raising of OS errors are in win/ECompatibilityWin.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "Format.h"
#include "TObject.h"

namespace tolvane::errorreport {

// 1-based position of SubStr in S at or after Offset; 0 when absent, when
// either is empty or when Offset < 1.
std::size_t PosFrom(std::u16string_view subStr, std::u16string_view s, std::int64_t offset);

enum TReplaceFlag : unsigned { rfReplaceAll = 1, rfIgnoreCase = 2 };
// Source with OldPattern replaced by NewPattern (the first match, or every
// match with rfReplaceAll; with rfIgnoreCase compared by the user's locale
// without case). An empty Source or OldPattern gives Source.
std::u16string StringReplaceEx(std::u16string_view source, std::u16string_view oldPattern,
                               std::u16string_view newPattern, unsigned flags);

// Gives the block back to the memory manager and sets P to nil; nil is ignored.
void FreeMemAndNil(void*& p);

// The runtime's texts of a failed system call.
inline constexpr std::u16string_view kSysErrorFormat = u"Systemfehler.  Code: %d.\r\n%s";
inline constexpr std::u16string_view kUnknownOSError = u"Ein Aufruf einer Betriebssystemfunktion ist fehlgeschlagen";

// The class an OS error is raised as: its descriptor and a routine that
// raises an object of it with Message and ErrorCode at Address (it never
// returns).
struct TOSErrorClass {
    const TClassInfo* Class;
    void (*Raise)(std::u16string message, std::uint32_t code, const void* address);
};
// When set, asked for the class of each OS error (nil answer: EOSError).
// Nothing in the system sets it.
using TOSErrorClassFunc = const TOSErrorClass* (*)(std::uint32_t code);
inline constinit std::atomic<TOSErrorClassFunc> OSErrorClassHook{nullptr};
const TOSErrorClass& OSErrorClass(std::uint32_t code);

// The message of an OS error: for Code 0 kUnknownOSError; otherwise the
// system's text for Code (its "%1".."%4" filled from Args when there are
// any) in kSysErrorFormat. A Text without "%s" goes in front, followed by
// CR LF; a Text with "%s" is formatted with the message.
std::u16string BuildOSErrorMessage(std::uint32_t code, std::u16string_view systemText,
                                   std::span<const TFormatArg> args, std::u16string_view text);

// The unit's stop step: sets LibraryShuttingDown.
void ECompatibilityStop();

}  // namespace tolvane::errorreport
