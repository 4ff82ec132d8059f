// The code pages of ANSI log files on Windows: the system's ANSI code page
// and its tables of character sets, locales and code pages.
#include "EEncodingWin.h"
#include "ELogManager.h"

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
