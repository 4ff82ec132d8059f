/*
 * Drives a TFadrel through FxInit and FxMainHandler as a host would, with a fake window and a fake
 * link behind it. Commands take their arguments from the FX_Handler fields of one shared record
 * and leave results there, so a test fills the record, sends a code, then checks the record, the
 * plug-in's state or the fakes. FxInit hands over the record and so has to precede any command
 * that is to have an effect.
 */
#include "Fadrel.h"

#include <gtest/gtest.h>

#include <cstring>

#include "PluginFakes.h"

using namespace tolvane::plugin;
using namespace tolvane::plugin::testing;

namespace {

class Commands : public ::testing::Test {
protected:
    TSAC_DATA host{};
    // Raw views of fakes that the plug-in owns. After a hide, close or shutdown the window pointer
    // is stale until the next show, so tests ask windowAlive instead.
    TFakeLink* link = nullptr;
    TFakeWindow* window = nullptr;
    bool windowAlive = false;
    int windowsMade = 0;
    void* parentSeen = nullptr;
    std::unique_ptr<TFadrel> plugin;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(1615, 0);

    void SetUp() override {
        TPluginServices services;
        services.CreateWindow = [this](THostHandle parent) {
            ++windowsMade;
            parentSeen = parent;
            window = new TFakeWindow;
            window->rect = {0, 0, 580, 170};
            windowAlive = true;
            window->alive = &windowAlive;
            return TGainWindowPtr(window);
        };
        services.CreateLink = [this](TTolvane&) {
            auto l = std::make_unique<TFakeLink>();
            link = l.get();
            return l;
        };
        plugin = std::make_unique<TFadrel>(services);
        // These 31 characters outlast the 12 of the new title, so leftovers would show up in the
        // 48-byte comparison.
        std::memcpy(host.FX_Title, "Some earlier title that is long", 31);
        host.FX_hWndMain = &host;
        // Only the address matters: the window must receive this same pointer as its font.
        host.FX_IQSSysFont = &buffer;
        host.FX_PlugInIndex = 3;
        EXPECT_EQ(plugin->FxInit(&host), 0);
    }

    void TearDown() override {
        if (plugin) plugin->FxMainHandler(fcShutdown);
    }

    // Returns the whole buffer even when the slot is refused; it then still holds its earlier
    // bytes.
    std::vector<uint8_t> Save(uint32_t slot = 0) {
        host.FX_Handler_DWord_Param1 = slot;
        host.FX_Handler_Ptr_Param1 = buffer.data();
        plugin->FxMainHandler(fcSaveData);
        return buffer;
    }

    // The block is a copy that dies on return, so the pointer left in the record must be set again
    // before another load or save.
    uint32_t Load(std::vector<uint8_t> block, uint32_t size = 1615, uint32_t slot = 0) {
        block.resize(1616);
        host.FX_Handler_DWord_Param1 = slot;
        host.FX_Handler_DWord_Param2 = size;
        // 77 is neither accepted (0) nor refused (1), so an answer that was not written is
        // noticed.
        host.FX_Handler_DWord_Param3 = 77;
        host.FX_Handler_Ptr_Param1 = block.data();
        plugin->FxMainHandler(fcLoadData);
        return host.FX_Handler_DWord_Param3;
    }

    std::vector<uint8_t> HostBytes() {
        std::vector<uint8_t> b(sizeof host);
        std::memcpy(b.data(), &host, sizeof host);
        return b;
    }
};

}  // namespace

TEST_F(Commands, InitWritesTheTitleAndStartsOffline) {
    char expected[48] = "Tolvane-DUVO";
    EXPECT_EQ(0, std::memcmp(host.FX_Title, expected, 48));
    EXPECT_EQ(plugin->State().ConnectionState, csInitialising);
    EXPECT_FALSE(plugin->IsOpen());
    EXPECT_FALSE(plugin->State().MidiOk);
    EXPECT_TRUE(plugin->State().FirstLoad);
    EXPECT_EQ(link->connects, 0);
    EXPECT_EQ(windowsMade, 0);
}

TEST_F(Commands, OpenTwiceMarksTheParamSet) {
    host.FX_ParamSet = 5;
    plugin->FxMainHandler(fcOpen);
    EXPECT_TRUE(plugin->IsOpen());
    EXPECT_EQ(host.FX_ParamSet, 5u);
    plugin->FxMainHandler(fcOpen);
    EXPECT_TRUE(plugin->IsOpen());
    // Only an open while already open writes this mark; the close below resets that, and the next
    // open leaves the 5 alone.
    EXPECT_EQ(host.FX_ParamSet, 0xFFFFFFFFu);
    host.FX_ParamSet = 5;
    plugin->FxMainHandler(fcClose);
    EXPECT_FALSE(plugin->IsOpen());
    plugin->FxMainHandler(fcOpen);
    EXPECT_TRUE(plugin->IsOpen());
    EXPECT_EQ(host.FX_ParamSet, 5u);
}

TEST_F(Commands, UnusedCodesDoNothing) {
    const auto block = Save();
    // Taken after Save, which itself changes the exchange fields; for the same reason the record
    // is compared before the second Save.
    const auto record = HostBytes();
    for (uint32_t code : {0u, 2u, 3u, 4u, 5u, 13u, 100u, 0xFFFFFFFFu}) plugin->FxMainHandler(code);
    EXPECT_EQ(HostBytes(), record);
    EXPECT_EQ(Save(), block);
    EXPECT_EQ(windowsMade, 0);
    EXPECT_TRUE(link->posted.empty());
}

TEST_F(Commands, DefaultDataOnlyForSlotZero) {
    auto block = Save();
    block[0x028] = 9;
    ASSERT_EQ(Load(block), 0u);
    // Any slot but 0 must leave the loaded gain of 9 in place; slot 0 then resets it to 0.
    host.FX_Handler_DWord_Param1 = 0xFFFFFFFFu;
    plugin->FxMainHandler(fcDefaultData);
    EXPECT_EQ(plugin->State().Settings.Gains[0], 9);
    host.FX_Handler_DWord_Param1 = 0;
    plugin->FxMainHandler(fcDefaultData);
    EXPECT_EQ(plugin->State().Settings.Gains[0], 0);
}

TEST_F(Commands, LoadAndSaveUseTheExchangeFields) {
    auto block = Save();
    EXPECT_EQ(host.FX_Handler_DWord_Param2, 1615u);
    block[0x028 + 1] = 4;
    const auto before = Save();
    // One byte short of 1615 is refused, and the state must stay as it was before the attempt.
    EXPECT_EQ(Load(block, 1614), 1u);
    EXPECT_EQ(Save(), before);
    EXPECT_TRUE(link->posted.empty());  // no dump for a refused block
    EXPECT_EQ(Load(block, 1615, 5), 1u);
    EXPECT_EQ(Load(block), 0u);
    ASSERT_EQ(link->posted.size(), 1u);
    EXPECT_EQ(link->posted[0].first, grDump);
    EXPECT_EQ(plugin->State().Settings.Gains[1], 4);

    // The 0x5A filling makes any byte written for the refused slot 5 visible.
    std::vector<uint8_t> untouched(1615, 0x5A);
    buffer = untouched;
    Save(5);
    EXPECT_EQ(host.FX_Handler_DWord_Param2, 0u);
    EXPECT_EQ(buffer, untouched);
}

TEST_F(Commands, WindowPositionSurvivesHideAndClose) {
    plugin->FxMainHandler(fcShowWindow);
    ASSERT_EQ(windowsMade, 1);
    EXPECT_EQ(parentSeen, &host);
    EXPECT_EQ(window->font, &buffer);
    EXPECT_EQ(window->labelRepaints, 1);
    EXPECT_EQ(window->setValuesCalls, 1);
    EXPECT_EQ(window->status[0], u"COULD NOT FIND SERVER");
    EXPECT_TRUE(window->visible);
    // The fake starts at 0, 0, so 400, 100 was set by the plug-in during the show.
    EXPECT_EQ(window->rect.Left, 400);
    EXPECT_EQ(window->rect.Top, 100);

    // A second show repeats on the same window.
    plugin->FxMainHandler(fcShowWindow);
    EXPECT_EQ(windowsMade, 1);
    EXPECT_EQ(window->labelRepaints, 2);

    window->rect = {50, 60, 630, 230};  // the operator moved it
    plugin->FxMainHandler(fcHideWindow);
    EXPECT_FALSE(windowAlive);
    plugin->FxMainHandler(fcShowWindow);
    // This is a new fake that started at 0, 0 again, so 50, 60 can only come from what the hide
    // stored.
    EXPECT_EQ(window->rect.Left, 50);
    EXPECT_EQ(window->rect.Top, 60);

    window->rect = {70, 80, 650, 250};
    plugin->FxMainHandler(fcClose);  // forgets the window without storing its place
    EXPECT_FALSE(windowAlive);
    plugin->FxMainHandler(fcShowWindow);
    EXPECT_EQ(window->rect.Left, 50);
    EXPECT_EQ(window->rect.Top, 60);

    const auto saved = Save();
    EXPECT_EQ(Get32(saved, 0x070), 50);
    EXPECT_EQ(saved[0x620], 1);
}

TEST_F(Commands, WindowCommandsWithoutAWindowDoNothing) {
    const auto block = Save();
    plugin->FxMainHandler(fcHideWindow);
    plugin->FxMainHandler(fcClose);
    EXPECT_EQ(Save(), block);
}

TEST_F(Commands, ShutdownFreesWindowAndClientWithTheDisconnectNotice) {
    plugin->FxMainHandler(fcShowWindow);
    plugin->Client()->ConnectClient();
    // Shutdown has to destroy the link before this local goes out of scope, since the link keeps
    // its address.
    bool linkAlive = true;
    link->alive = &linkAlive;
    plugin->FxMainHandler(fcShutdown);
    EXPECT_FALSE(windowAlive);
    EXPECT_FALSE(linkAlive);
    EXPECT_EQ(plugin->Client(), nullptr);
    // Commands after the shutdown do not crash.
    plugin->FxMainHandler(fcLoadData);
    plugin->FxMainHandler(fcSaveData);
    plugin->FxMainHandler(fcShowWindow);
    plugin->FxMainHandler(fcShutdown);
}

TEST_F(Commands, CommandsBeforeInitOrWithoutARecordDoNotCrash) {
    // No factories are set, so nothing here may depend on a window or a link being made.
    TPluginServices none;
    TFadrel bare(none);
    for (uint32_t code = 0; code <= 13; ++code) bare.FxMainHandler(code);
    EXPECT_EQ(bare.FxInit(nullptr), 0);
    for (uint32_t code = 0; code <= 13; ++code) bare.FxMainHandler(code);
    bare.FxMainHandler(fcShutdown);
}
