// The code pages of ANSI log files outside Windows (the native build that
// runs the tests): the library's own ANSI reading and no code-page tables,
// so an ANSI file keeps its first reading.
#include "EEncoding.h"
#include "ELogManager.h"

namespace tolvane::errorreport {

namespace {

class TStdLogCodePages final : public ILogCodePages {
public:
    std::u16string DecodeAnsi(std::string_view bytes) override { return AnsiToText(bytes); }
    std::uint32_t CharsetToCodePage(std::uint32_t) override { return 0; }
    std::uint32_t LanguageCodePage(std::u16string_view) override { return 0; }
    std::u16string DecodeCodePage(std::string_view, std::uint32_t) override { return {}; }
};

}  // namespace

ILogCodePages& DefaultLogCodePages() {
    static TStdLogCodePages codePages;
    return codePages;
}

}  // namespace tolvane::errorreport
