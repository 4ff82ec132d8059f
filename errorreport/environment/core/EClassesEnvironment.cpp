#include "EClassesEnvironment.h"

#include <atomic>

namespace tolvane::errorreport {

namespace {

class TEmptyEnvironment final : public IOptionsEnvironment {
public:
    std::u16string RegisteredCompany() override { return {}; }
    std::u16string RegisteredOwner() override { return {}; }
    std::u16string ComputerName() override { return {}; }
    std::u16string LoggedOnUserName() override { return {}; }
    std::u16string StoredUserEMail() override { return {}; }
    std::u16string GetVariable(std::u16string_view) override { return {}; }
    std::u16string AppDataFolder() override { return {}; }
    std::u16string ThisModuleFileName() override { return {}; }
    bool RunsInsideIDE() override { return false; }
    std::uintptr_t ModuleHandleOf(std::u16string_view) override { return 0; }
    std::u16string NowStamp() override { return u"00000000000000"; }
    void ForceDirectories(std::u16string_view) override {}
    bool EnsureAccessibleFileName(std::u16string&, bool, bool) override { return true; }
};

TEmptyEnvironment gEmpty;
std::atomic<IOptionsEnvironment*> gEnvironment{nullptr};

bool IsVariableChar(char16_t c) noexcept {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
           c == u'.' || c == u'-';
}

}  // namespace

IOptionsEnvironment& OptionsEnvironment() noexcept {
    IOptionsEnvironment* e = gEnvironment.load();
    return e ? *e : gEmpty;
}

void SetOptionsEnvironment(IOptionsEnvironment* environment) noexcept { gEnvironment.store(environment); }

std::u16string ExpandEnvVarsByMethod(std::u16string_view text,
                                     const std::function<std::u16string(std::u16string_view)>& resolver) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == u'%') {
            std::size_t j = i + 1;
            while (j < text.size() && IsVariableChar(text[j])) ++j;
            if (j < text.size() && text[j] == u'%' && j > i + 1) {
                out += resolver(text.substr(i + 1, j - i - 1));
                i = j + 1;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

}  // namespace tolvane::errorreport
