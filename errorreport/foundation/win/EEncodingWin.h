// Code pages, locales and text files of the exception-reporting library
// (unit EEncoding, Win32 part): conversion between texts and the bytes of a
// code page, the code page of a character set or language, and loading and
// saving text files and string lists in a chosen encoding or the one their
// byte-order mark shows. Users: the option files, the log-file reader, the
// archive packer and the dialogs. The platform-free part is in core/EEncoding.h.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "EEncoding.h"
#include "ELowLevelClasses.h"

namespace tolvane::errorreport {

// The text of bytes in a code page, and the bytes of a text (characters the
// code page lacks become its default character). Empty for a code page the
// system does not know.
std::u16string DecodeCodePage(std::string_view s, std::uint32_t codePage);
std::string EncodeCodePage(std::u16string_view s, std::uint32_t codePage);
// The ANSI code page of a GDI character set; 0 when unknown.
std::uint32_t CharsetToCodePage(std::uint32_t charset);
// GetLocaleInfoW of a locale.
std::u16string GetLocaleString(LCID locale, LCTYPE infoType);
// The ANSI code page of the first installed locale whose English language
// name is LanguageName (without case); 0 when none. EConvertError for a
// malformed locale entry.
std::uint32_t LanguageCodePage(std::u16string_view languageName);

// The encoding of an existing file by the byte-order mark in its first 4096
// bytes, else Default (nil: ANSI).
const TEncoding* DetectFileEncoding(std::u16string_view fileName, const TEncoding* byDefault = nullptr);
// The file's text in Encoding (nil: detected by its mark), without the mark.
std::u16string LoadTextFile(std::u16string_view fileName, const TEncoding* encoding = nullptr);
// Writes Text with Encoding's mark (nil: ANSI). With Append and an existing
// file, Text is added at its end in the encoding its mark shows (ANSI
// without one), without a second mark; the file is not rewritten.
void SaveTextFile(std::u16string_view fileName, std::u16string_view text, const TEncoding* encoding, bool append);
// A file into a string list (nil Encoding: by its mark, else ANSI).
void LoadStringsFromFile(TStringsLowLevel& list, std::u16string_view fileName, const TEncoding* encoding);
void LoadStringsFromFileDefault(TStringsLowLevel& list, std::u16string_view fileName);
// A string list into a file with Encoding's mark; a nil Encoding keeps the
// encoding of an existing file.
void SaveStringsToFile(TStringsLowLevel& list, std::u16string_view fileName, const TEncoding* encoding);

}  // namespace tolvane::errorreport
