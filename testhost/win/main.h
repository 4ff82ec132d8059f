// The test host's window: one "SHOW" button; it loads the plug-in at
// creation, keeps its state block in "Settings.tvc" and unloads it at the end,
// once the program's message loop has ended.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <string>

#include "SACDefinitions.h"

namespace tolvane::testhost {

class TForm1 {
public:
    TForm1() = default;
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;
    ~TForm1();

    // Creates the window (FormCreate runs here) and shows it.
    bool Create(HINSTANCE instance, int showCommand);
    HWND Handle() const { return handle_; }
    // The last step of the close, after the program's message loop has
    // ended: pending messages, a short wait, then the plug-in is unloaded
    // (only when FormDestroy saved its state and shut it down).
    void UnloadPlugin();

private:
    static LRESULT CALLBACK WindowProc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);

    void FormCreate();
    void FormDestroy();
    void Button1Click();
    // fxMainHandler(Command) as every call into the plug-in goes (PluginCall.h).
    void MainHandler(uint32_t command);
    bool ExportsFound() const { return hDLL != nullptr && FxInit != nullptr && fxMainHandler != nullptr; }

    using TFxInit = int32_t(WINAPI*)(plugin::TSAC_DATA*);
    using TFxMainHandler = void(WINAPI*)(uint32_t);

    HWND handle_ = nullptr;
    HWND Button1 = nullptr;
    HFONT font_ = nullptr;

    HMODULE hDLL = nullptr;
    plugin::TSAC_DATA SDL{};
    std::wstring fn;
    TFxMainHandler fxMainHandler = nullptr;
    TFxInit FxInit = nullptr;
    bool shutDown_ = false;
    // The plug-in went through the whole start: only then are its window
    // shown and its state saved.
    bool running_ = false;
};

}  // namespace tolvane::testhost
