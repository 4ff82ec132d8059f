// The Windows side of the log file: the code pages of ANSI log files (the
// system's ANSI code page and its tables of character sets, locales and
// code pages), and opening and saving the file.
#include "ELogManagerWin.h"

#include <windows.h>

#include "ECompatibilityWin.h"
#include "EClassesEnvironment.h"
#include "EEncodingWin.h"
#include "EInfoFormatWin.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

class TWinLogCodePages final : public ILogCodePages {
public:
    std::u16string DecodeAnsi(std::string_view bytes) override { return AnsiToText(bytes); }
    std::uint32_t CharsetToCodePage(std::uint32_t charset) override {
        return tolvane::errorreport::CharsetToCodePage(charset);
    }
    std::uint32_t LanguageCodePage(std::u16string_view languageName) override {
        try {
            return tolvane::errorreport::LanguageCodePage(languageName);
        } catch (const Exception&) {
            return 0;  // a malformed locale entry: no code page
        }
    }
    std::u16string DecodeCodePage(std::string_view bytes, std::uint32_t codePage) override {
        return tolvane::errorreport::DecodeCodePage(bytes, codePage);
    }
};

}  // namespace

ILogCodePages& DefaultLogCodePages() {
    static TWinLogCodePages codePages;
    return codePages;
}

}  // namespace tolvane::errorreport

// ---- The log file on disk ----

namespace tolvane::errorreport {

namespace {

struct THandle {
    HANDLE Value = INVALID_HANDLE_VALUE;
    ~THandle() {
        if (Value != INVALID_HANDLE_VALUE) CloseHandle(Value);
    }
};

std::u16string LastErrorText(std::u16string_view what, std::u16string_view name) {
    const std::string code = std::to_string(GetLastError());
    return std::u16string(what) + u" \"" + std::u16string(name) + u"\" (" + std::u16string(code.begin(), code.end()) +
           u")";
}

}  // namespace

void OpenLogFile(TLogFile& log, std::u16string_view fileName, bool readOnly) {
    log.Clear();
    log.SetReadOnly(readOnly);
    std::u16string name;
    if (!fileName.empty()) {
        name = NormalizeModulePath(fileName);
        // A name that no place makes accessible stays as given: a log that
        // does not exist yet is simply empty, and saving reports the error.
        OptionsEnvironment().EnsureAccessibleFileName(name, true, readOnly);
    }
    log.SetFileName(name);
    if (name.empty()) return;
    const std::wstring wide = ToWide(name);
    THandle file;
    file.Value = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.Value == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND) return;
        throw EFOpenError(LastErrorText(u"Cannot open file", name));
    }
    std::string bytes;
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(file.Value, buffer, sizeof buffer, &read, nullptr) && read > 0) bytes.append(buffer, read);
    log.LoadFromBytes(bytes);
}

void SaveLogFile(const TLogFile& log) {
    const std::u16string& name = log.FileName();
    if (log.ReadOnly() || name.empty()) throw EFCreateError(u"The log file was not opened for writing");
    const std::size_t slash = name.find_last_of(u"\\/");
    if (slash != std::u16string::npos && slash > 0) ForceDirectoriesEx(std::u16string_view(name).substr(0, slash));
    const std::wstring wide = ToWide(name);
    THandle file;
    file.Value = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.Value == INVALID_HANDLE_VALUE) throw EFCreateError(LastErrorText(u"Cannot create file", name));
    const std::string bytes = log.SaveToBytes();
    DWORD written = 0;
    if (!bytes.empty() && (!WriteFile(file.Value, bytes.data(), DWORD(bytes.size()), &written, nullptr) ||
                           written != bytes.size()))
        throw EFCreateError(LastErrorText(u"Cannot write file", name));
    if (!SetEndOfFile(file.Value)) throw EFCreateError(LastErrorText(u"Cannot write file", name));
}

}  // namespace tolvane::errorreport
