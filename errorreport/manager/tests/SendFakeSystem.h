// A recording stand-in for the senders' door: a registry of fixed values,
// a current folder, and a record of debugger lines, started command lines
// and shell opens; installed for its lifetime.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ESend.h"
#include "Exception.h"

namespace tolvane::errorreport::testing {

class TFakeSenderSystem final : public ISenderSystem {
public:
    TFakeSenderSystem() { SetSenderSystem(this); }
    ~TFakeSenderSystem() override { SetSenderSystem(nullptr); }

    std::u16string Folder = u"C:\\start";
    bool Debugger = false;
    std::vector<std::u16string> DebugLines;
    // "HKCU\path|name" or "HKCR\path|name" to the value's text.
    std::map<std::u16string, std::u16string> Registry;
    std::vector<std::u16string> Started;
    std::uint32_t StartError = 0;
    std::vector<std::u16string> Opened;
    std::uint32_t ShellError = 0;
    std::uintptr_t Owner = 0;

    std::u16string CurrentDirectory() override { return Folder; }
    void SetCurrentDirectory(std::u16string_view folder) override { Folder = folder; }
    bool DebuggerAttached() override { return Debugger; }
    void DebugOutput(std::u16string_view line) override { DebugLines.emplace_back(line); }
    std::u16string ReadRegistryText(TRoot root, std::u16string_view path, std::u16string_view name) override {
        const std::u16string key =
            (root == TRoot::CurrentUser ? u"HKCU" : u"HKCR") + std::u16string(path) + u"|" + std::u16string(name);
        const auto it = Registry.find(key);
        return it == Registry.end() ? std::u16string() : it->second;
    }
    // Windows-1252 for the few letters the tests use beyond Latin-1's
    // shared range; "?" for what it lacks.
    std::string TextToAnsi(std::u16string_view text) override {
        std::string bytes;
        for (const char16_t c : text) {
            if (c < 0x80 || (c >= 0xA0 && c < 0x100))
                bytes += static_cast<char>(c);
            else if (c == u'€')
                bytes += '\x80';
            else
                bytes += '?';
        }
        return bytes;
    }
    TStartResult StartProcess(std::u16string_view commandLine) override {
        Started.emplace_back(commandLine);
        if (commandLine.empty()) return {2, u"no program"};  // as CreateProcessW answers
        if (StartError) return {StartError, u"start failed"};
        return {};
    }
    void ShellOpen(std::u16string_view address) override {
        Opened.emplace_back(address);
        if (ShellError) throw EOSError(u"shell failed", ShellError);
    }
    std::uint32_t LastError() override { return 87; }
    std::uintptr_t OwnerWindow(std::uintptr_t) override { return Owner; }
    void SetBlockInfo(void* block, std::string_view info) override { BlockInfos.emplace_back(block, info); }
    void RegisterExpectedLeak(void* block) override { ExpectedLeaks.push_back(block); }
    std::vector<std::pair<void*, std::string>> BlockInfos;
    std::vector<void*> ExpectedLeaks;
};

}  // namespace tolvane::errorreport::testing
