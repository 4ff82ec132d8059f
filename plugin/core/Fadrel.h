// Fadrel: the plug-in as its host drives it. FxInit and the FxMainHandler
// commands on the host record, over the state block, the converter client
// and the gain window. The exports and the Win32 bindings are in the
// library entry; this part is platform-free.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "SACDefinitions.h"
#include "Tolvane.h"
#include "gainVars.h"

namespace tolvane::plugin {

inline constexpr char kPluginTitle[] = "Tolvane-DUVO";

// What the plug-in is built on: how to make its window and its client's link,
// and the system code page.
struct TPluginServices {
    // The gain window as a child of the host window; null when none could be made.
    std::function<TGainWindowPtr(THostHandle parent)> CreateWindow;
    TTolvane::TLinkFactory CreateLink;
    TCodePage CodePage = Latin1CodePage();
};

class TFadrel {
public:
    explicit TFadrel(TPluginServices services);
    // A host that unloads without fcShutdown leaves the client, its window and
    // its socket to the process end: nothing of them is touched here.
    ~TFadrel();
    TFadrel(const TFadrel&) = delete;
    TFadrel& operator=(const TFadrel&) = delete;

    int32_t FxInit(TSAC_DATA* hostData);
    void FxMainHandler(uint32_t command);

    TPluginState& State() { return state_; }
    TTolvane* Client() { return client_.get(); }
    const TCodePage& CodePage() const { return services_.CodePage; }
    bool IsOpen() const { return open_; }

private:
    void InitPlugin();
    void ShutdownPlugin();
    void ShowGainWindow();
    void CloseGainWindow();
    void LoadData();
    void SaveData();

    TPluginServices services_;
    TSAC_DATA* HostData = nullptr;
    uint32_t plugInIndex_ = 0;
    bool open_ = false;
    TPluginState state_;
    std::unique_ptr<TTolvane> client_;
};

}  // namespace tolvane::plugin
