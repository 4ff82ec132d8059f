/*
 * Finds ANSI code pages for character sets and language names, and loads and saves text files in a
 * given or detected encoding. The language search walks the installed locales through a system
 * callback that shares its state with the caller by a thread-local pointer. The string-list
 * functions build on the text functions, and saving ends in SaveAnsiStringToFile once the text has
 * been turned into bytes.
 */
#include "EEncodingWin.h"

#include <exception>

#include "ECompatibilityWin.h"
#include "EPChars.h"
#include "ETools.h"
#include "Exception.h"
#include "NumberText.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// The state of one thread's language search.
struct TLanguageSearch {
    std::u16string_view Name;
    // Stays 0 when no installed locale matches the name.
    std::uint32_t CodePage = 0;
    std::exception_ptr Failure;
};
// EnumSystemLocalesW hands no user data to its callback, so the running search is reached through
// this pointer.
thread_local TLanguageSearch* tLanguageSearch = nullptr;

std::uint32_t HexOrDecimal(std::u16string_view text) {
    std::int32_t value;
    if (!TryStrToInt(text, value)) throw EConvertError(u"'" + std::u16string(text) + u"' is not a valid integer value");
    return static_cast<std::uint32_t>(value);
}

BOOL CALLBACK LocaleFound(LPWSTR localeText) {
    TLanguageSearch& search = *tLanguageSearch;
    try {
        const std::u16string_view text(reinterpret_cast<const char16_t*>(localeText));
        // The system passes eight hexadecimal digits: "00000409" is cut to "0409" and read as
        // "$0409", which is 1033. The min keeps substr from throwing on a text shorter than four
        // characters.
        const LCID locale = HexOrDecimal(u"$" + std::u16string(text.substr(std::min<std::size_t>(4, text.size()), 4)));
        if (GetLocaleString(locale, LOCALE_SABBREVLANGNAME).empty()) return TRUE;
        // TRUE goes on to the next locale. The first match falls through to FALSE and ends the
        // search, as does a failure.
        if (CompareTextLocale(GetLocaleString(locale, LOCALE_SENGLANGUAGE), search.Name) != 0) return TRUE;
        search.CodePage = HexOrDecimal(GetLocaleString(locale, LOCALE_IDEFAULTANSICODEPAGE));
    } catch (...) {
        search.Failure = std::current_exception();  // never across the system's callback
    }
    return FALSE;
}

}  // namespace

std::uint32_t CharsetToCodePage(std::uint32_t charset) {
    CHARSETINFO info{};
    // With TCI_SRCCHARSET the function takes the character set itself in the pointer argument, not
    // an address. For example, 204 (Russian) gives code page 1251.
    if (!TranslateCharsetInfo(reinterpret_cast<DWORD*>(static_cast<UINT_PTR>(charset)), &info, TCI_SRCCHARSET))
        return 0;
    return info.ciACP;
}

std::u16string GetLocaleString(LCID locale, LCTYPE infoType) {
    // This call only asks for the size, which includes the terminating null; CutAtNull removes
    // that null from the result below.
    const int length = GetLocaleInfoW(locale, infoType, nullptr, 0);
    if (length <= 0) return {};
    std::wstring buffer(static_cast<std::size_t>(length), L'\0');
    const int got = GetLocaleInfoW(locale, infoType, buffer.data(), length);
    if (got <= 0) return {};
    buffer.resize(static_cast<std::size_t>(got));
    std::u16string text(buffer.begin(), buffer.end());
    CutAtNull(text);
    return text;
}

std::uint32_t LanguageCodePage(std::u16string_view languageName) {
    TLanguageSearch search;
    search.Name = languageName;
    TLanguageSearch* const outer = tLanguageSearch;
    tLanguageSearch = &search;
    EnumSystemLocalesW(&LocaleFound, LCID_INSTALLED);
    // The outer search is put back before the rethrow, so the thread-local pointer never outlives
    // the local search object.
    tLanguageSearch = outer;
    if (search.Failure) std::rethrow_exception(search.Failure);
    return search.CodePage;
}

const TEncoding* DetectFileEncoding(std::u16string_view fileName, const TEncoding* byDefault) {
    if (!byDefault) byDefault = &TEncoding::Default();
    const std::wstring name = ToWide(fileName);
    if (GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES) return byDefault;
    const TOwnedHandle file(CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) RaiseFileStreamError(false, fileName, GetLastError());
    char head[4096];
    DWORD got = 0;
    std::size_t filled = 0;
    // ReadFile may deliver less than asked for, so reading goes on until 4096 bytes are there, the
    // file ends or a read fails. Detection sees only these first bytes.
    while (filled < sizeof head && ReadFile(file.Get(), head + filled, DWORD(sizeof head - filled), &got, nullptr) &&
           got > 0)
        filled += got;
    const TEncoding* encoding = nullptr;
    DetectBufferEncodingDef(std::string_view(head, filled), encoding, byDefault);
    return encoding;
}

std::u16string LoadTextFile(std::u16string_view fileName, const TEncoding* encoding) {
    return DecodeTextBuffer(LoadFileToAnsiString(fileName), encoding);
}

void SaveTextFile(std::u16string_view fileName, std::u16string_view text, const TEncoding* encoding, bool append) {
    // For an existing file the encoding argument is not used. A missing file takes the path below,
    // even with append set.
    if (append && GetFileAttributesW(ToWide(fileName).c_str()) != INVALID_FILE_ATTRIBUTES) {
        // The file keeps its encoding and its one mark; its text stays untouched.
        SaveAnsiStringToFile(fileName, DetectFileEncoding(fileName)->GetBytes(text), true);
        return;
    }
    SaveAnsiStringToFile(fileName, EncodeTextBuffer(text, encoding), false);
}

void LoadStringsFromFile(TStringsLowLevel& list, std::u16string_view fileName, const TEncoding* encoding) {
    list.SetTextValue(LoadTextFile(fileName, encoding));
}

void LoadStringsFromFileDefault(TStringsLowLevel& list, std::u16string_view fileName) {
    LoadStringsFromFile(list, fileName, nullptr);
}

void SaveStringsToFile(TStringsLowLevel& list, std::u16string_view fileName, const TEncoding* encoding) {
    // Without a given encoding an existing file keeps its own, which must be detected before the
    // save below writes to the file.
    if (!encoding && GetFileAttributesW(ToWide(fileName).c_str()) != INVALID_FILE_ATTRIBUTES)
        encoding = DetectFileEncoding(fileName);
    SaveAnsiStringToFile(fileName, EncodeTextBuffer(list.Text().view(), encoding), false);
}

}  // namespace tolvane::errorreport
