// uSetup: the values of the setup dialog and its round trip through the
// state block, without the dialog itself.
#pragma once

#include <array>
#include <string>

#include "uGainForm.h"

namespace tolvane::plugin {

inline constexpr int kLinkPairs = 20;

// The dialog's controls as values.
struct TSetupValues {
    std::u16string address;                // Edit1
    int port = 0;                          // SpinEdit1, 0..65000
    std::array<bool, kLinkPairs> links{};  // pair i+1: channels 2i+1, 2i+2
    std::array<int, kBlocks> blocks{};     // cbA1..cbA8, -1 when nothing is selected
    int size = 0;                          // cbSize: 0 24, 1 48, 2 72 channels
};

// Which controls a channel-count selection enables.
struct TSetupEnables {
    std::array<bool, kBlocks> blocks{};
    std::array<bool, kLinkPairs> links{};
};
TSetupEnables setChannelCount(int sizeSelection);

// The dialog filled from the block.
TSetupValues FillSetup(TPluginState& state, const TCodePage& codePage);

// Writes back what the user confirmed, compared with what the dialog opened
// with, and posts the requests in their order (block assignments, reconnect,
// the pairs' gains, phantoms and links, then the dump).
void ApplySetup(TGainForm& form, const TSetupValues& opened, const TSetupValues& confirmed,
                const TCodePage& codePage, IGainFormView& view);

}  // namespace tolvane::plugin
