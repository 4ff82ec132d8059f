/*
 * Searches and replaces text, frees memory blocks and turns operating-system error codes into
 * messages and raisable classes. BuildOSErrorMessage relies on StringReplaceEx to rewrite the
 * system's numbered inserts into the format syntax of FormatArgs. OSErrorClass lets an installed
 * hook choose the class and falls back to EOSError.
 */
#include "ECompatibility.h"

#include "EPChars.h"
#include "ETools.h"
#include "ETypes.h"
#include "Exception.h"
#include "MemoryManager.h"

namespace tolvane::errorreport {

namespace {

[[noreturn]] void RaiseEOSError(std::u16string message, std::uint32_t code, const void* address) {
    EOSError e(std::move(message), code);
    e.RaiseAt(address);
    throw e;
}

constexpr TOSErrorClass kEOSErrorClass{&EOSError::StaticClassInfo, &RaiseEOSError};

}  // namespace

std::size_t PosFrom(std::u16string_view subStr, std::u16string_view s, std::int64_t offset) {
    // The range test comes before the cast, since a negative offset would become a huge unsigned
    // one. For "b" in "abcb" with Offset 3 the search starts at index 2, finds index 3 and gives
    // 4.
    if (subStr.empty() || s.empty() || offset < 1 || offset > static_cast<std::int64_t>(s.size())) return 0;
    const std::size_t at = s.find(subStr, static_cast<std::size_t>(offset - 1));
    return at == std::u16string_view::npos ? 0 : at + 1;
}

std::u16string StringReplaceEx(std::u16string_view source, std::u16string_view oldPattern,
                               std::u16string_view newPattern, unsigned flags) {
    if (source.empty() || oldPattern.empty()) return std::u16string(source);
    const bool ignoreCase = (flags & rfIgnoreCase) != 0;
    // Both case forms of the first character are a cheap filter, so that the costly locale
    // comparison runs only where a match can begin. Without rfIgnoreCase both hold the same
    // character.
    const char16_t upper = ignoreCase ? UpperCaseChar(oldPattern[0]) : oldPattern[0];
    const char16_t lower = ignoreCase ? LowerCaseChar(oldPattern[0]) : oldPattern[0];
    const std::u16string_view rest = oldPattern.substr(1);
    std::u16string result;
    result.reserve(source.size());
    std::size_t pending = 0;  // start of the source text not yet copied
    std::size_t i = 0;
    while (i + oldPattern.size() <= source.size()) {
        const char16_t c = source[i];
        const bool matches = (c == upper || c == lower) &&
                             (ignoreCase ? CompareTextLocale(source.substr(i + 1, rest.size()), rest) == 0
                                         : source.substr(i + 1, rest.size()) == rest);
        if (!matches) {
            ++i;
            continue;
        }
        result.append(source.substr(pending, i - pending));
        result.append(newPattern);
        // Matches never overlap, and inserted text is not searched again: "aaa" with "aa" replaced
        // by "b" gives "ba".
        i += oldPattern.size();
        pending = i;
        if ((flags & rfReplaceAll) == 0) break;
    }
    result.append(source.substr(pending));
    return result;
}

void FreeMemAndNil(void*& p) {
    void* block = p;
    // Cleared before the block is freed, so the caller's variable never points to a released
    // block.
    p = nullptr;
    if (block) FreeMem(block);
}

const TOSErrorClass& OSErrorClass(std::uint32_t code) {
    if (const TOSErrorClassFunc hook = OSErrorClassHook.load(std::memory_order_acquire))
        if (const TOSErrorClass* chosen = hook(code)) return *chosen;
    // The result is a reference, so a descriptor that the hook supplies must outlive its use by
    // the caller.
    return kEOSErrorClass;
}

std::u16string BuildOSErrorMessage(std::uint32_t code, std::u16string_view systemText,
                                   std::span<const TFormatArg> args, std::u16string_view text) {
    std::u16string message;
    if (code != 0) {
        std::u16string system(systemText);
        // Without arguments the system text skips FormatArgs, so its "%" signs stay as they are.
        if (!args.empty()) {
            // The inserts must be replaced in ascending order. "%2" becomes "%1:s" only after the
            // pass for "%1" is over; in reverse order that pass would hit it again and give
            // "%0:s:s".
            static constexpr std::u16string_view kInserts[][2] = {
                {u"%1", u"%0:s"}, {u"%2", u"%1:s"}, {u"%3", u"%2:s"}, {u"%4", u"%3:s"}};
            for (const auto& insert : kInserts)
                system = StringReplaceEx(system, insert[0], insert[1], rfReplaceAll);
            system = FormatArgs(system, args);
        }
        message = Format(kSysErrorFormat, static_cast<std::int32_t>(code), system);
    } else {
        message = std::u16string(kUnknownOSError);
    }
    if (!text.empty()) {
        if (text.find(u"%s") == std::u16string_view::npos)
            message = std::u16string(text) + u"\r\n" + message;
        else
            message = Format(text, message);
    }
    return message;
}

void ECompatibilityStop() { LibraryShuttingDown = true; }

}  // namespace tolvane::errorreport
