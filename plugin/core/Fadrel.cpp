/*
 * Carries out what the host asks of the plug-in, through the host record that FxInit keeps. FxInit
 * resets the state and builds the client; FxMainHandler then turns commands into a load, a save,
 * or a change of window or client. The client reaches the window through two hooks that lead back
 * here. The window position lives in the settings and is used under state_.Lock, so that what one
 * closing stores serves the next showing.
 */
#include "Fadrel.h"

#include <cstring>
#include <mutex>

namespace tolvane::plugin {

TFadrel::TFadrel(TPluginServices services) : services_(std::move(services)) {}

// release gives up both pointers without deleting, so the member destructors that follow find
// nothing to destroy; after fcShutdown both are null already.
TFadrel::~TFadrel() {
    (void)client_.release();
    (void)state_.Window.release();
}

int32_t TFadrel::FxInit(TSAC_DATA* hostData) {
    HostData = hostData;
    if (HostData) {
        plugInIndex_ = HostData->FX_PlugInIndex;
        std::memset(HostData->FX_Title, 0, kTitleSize);
        // Copies the 12 characters without their terminator into the field just zeroed.
        std::memcpy(HostData->FX_Title, kPluginTitle, sizeof kPluginTitle - 1);
    }
    InitPlugin();
    return 0;
}

void TFadrel::InitPlugin() {
    // A second FxInit starts from scratch.
    if (client_) ShutdownPlugin();
    state_.MidiOk = false;
    state_.ConnectionState = csInitialising;
    {
        std::lock_guard lock(state_.Lock);
        std::memset(state_.Settings.Gains, 0, sizeof state_.Settings.Gains);
    }
    LoadDefaults(state_, 0);
    TClientHooks hooks;
    hooks.ShowGainWindow = [this] { ShowGainWindow(); };
    hooks.CloseGainWindow = [this] { CloseGainWindow(); };
    client_ = std::make_unique<TTolvane>(state_, services_.CreateLink, services_.CodePage, std::move(hooks));
    open_ = false;
}

// Drops the window without storing its rectangle, as fcClose does too; only CloseGainWindow stores
// it.
void TFadrel::ShutdownPlugin() {
    state_.Window.reset();
    client_.reset();
}

void TFadrel::FxMainHandler(uint32_t command) {
    switch (command) {
    case fcShutdown: ShutdownPlugin(); break;
    case fcShowWindow: ShowGainWindow(); break;
    case fcHideWindow: CloseGainWindow(); break;
    case fcOpen:
        // A second fcOpen without fcClose between is answered with all bits set in FX_ParamSet.
        if (open_) {
            if (HostData) HostData->FX_ParamSet = 0xFFFFFFFFu;
        } else {
            open_ = true;
        }
        break;
    case fcClose:
        state_.Window.reset();
        open_ = false;
        break;
    case fcLoadData: LoadData(); break;
    case fcSaveData: SaveData(); break;
    case fcDefaultData:
        if (HostData) LoadDefaults(state_, HostData->FX_Handler_DWord_Param1);
        break;
    default: break;  // 0, 2..5 and codes above 12 do nothing
    }
}

void TFadrel::LoadData() {
    if (!HostData) return;
    const bool accepted = LoadBlock(state_, HostData->FX_Handler_DWord_Param1,
                                    HostData->FX_Handler_DWord_Param2, HostData->FX_Handler_Ptr_Param1);
    HostData->FX_Handler_DWord_Param3 = accepted ? 0 : 1;
    if (accepted && client_) client_->PostRequest(grDump, 0);
}

void TFadrel::SaveData() {
    if (!HostData) return;
    HostData->FX_Handler_DWord_Param2 =
        SaveBlock(state_, HostData->FX_Handler_DWord_Param1, HostData->FX_Handler_Ptr_Param1);
}

void TFadrel::ShowGainWindow() {
    if (!state_.Window) {
        if (services_.CreateWindow) state_.Window = services_.CreateWindow(HostData ? HostData->FX_hWndMain : nullptr);
        if (!state_.Window) return;
    }
    IGainWindow& w = *state_.Window;
    w.setLabels();
    w.SelectFont(HostData ? HostData->FX_IQSSysFont : nullptr);
    if (client_) {
        client_->PushBlockToWindow();
        client_->SockInfo();
    }
    int32_t left, top;
    {
        // Copied out so that the lock is free again before ShowAt runs.
        std::lock_guard lock(state_.Lock);
        left = state_.Settings.WindowRect.Left.Get();
        top = state_.Settings.WindowRect.Top.Get();
    }
    // The window may have gone while the client pushed values into it.
    if (state_.Window) state_.Window->ShowAt(left, top);
}

void TFadrel::CloseGainWindow() {
    if (!state_.Window) return;
    TScreenRect r;
    // When the rectangle cannot be read, the settings keep the earlier position and the window
    // closes all the same.
    if (state_.Window->GetScreenRect(r)) {
        std::lock_guard lock(state_.Lock);
        state_.Settings.WindowRect.Left.Set(r.Left);
        state_.Settings.WindowRect.Top.Set(r.Top);
        state_.Settings.WindowRect.Right.Set(r.Right);
        state_.Settings.WindowRect.Bottom.Set(r.Bottom);
    }
    state_.Window.reset();
}

}  // namespace tolvane::plugin
