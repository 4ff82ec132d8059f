// The senders' door in the native build: no registry, no processes, no
// shell, no debugger and no leak filter; the current folder is the process's own.
#include <filesystem>

#include "EEncoding.h"
#include "ESend.h"
#include "Exception.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

class TStdSenderSystem final : public ISenderSystem {
public:
    std::u16string CurrentDirectory() override {
        std::error_code error;
        const std::string folder = std::filesystem::current_path(error).string();
        return Utf8ToUtf16(folder);
    }
    void SetCurrentDirectory(std::u16string_view folder) override {
        std::error_code error;
        std::filesystem::current_path(Utf16ToUtf8(folder), error);
    }
    bool DebuggerAttached() override { return false; }
    void DebugOutput(std::u16string_view) override {}
    std::u16string ReadRegistryText(TRoot, std::u16string_view, std::u16string_view) override { return {}; }
    std::string TextToAnsi(std::u16string_view text) override { return errorreport::TextToAnsi(text); }
    TStartResult StartProcess(std::u16string_view) override { return {2, u"The system cannot find the file specified."}; }
    void ShellOpen(std::u16string_view) override { throw EOSError(u"The system cannot find the file specified.", 2); }
    std::uint32_t LastError() override { return 0; }
    std::uintptr_t OwnerWindow(std::uintptr_t) override { return 0; }
    // No memory-leak filter natively.
    void SetBlockInfo(void*, std::string_view) override {}
    void RegisterExpectedLeak(void*) override {}
};

}  // namespace

ISenderSystem& DefaultSenderSystem() noexcept {
    static TStdSenderSystem system;
    return system;
}

}  // namespace tolvane::errorreport
