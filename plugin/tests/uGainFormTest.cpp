/*
 * Tests the gain form without a window. A TFakeView records the repaints, queries and requests the
 * form makes, and the form tests compare these records with the settings that form and test share
 * in TPluginState. Channels count from 1 and the settings arrays from 0, so channel 5 is entry 4.
 * Most tests prepare state quietly, clear the records, act and then check. FormAndClient follows
 * the requests on through a TTolvane to the packets on a fake link, and the remaining tests check
 * texts, geometry, window placement and pictures.
 */
#include "uGainForm.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "GainFormFakes.h"
#include "GainProtocol.h"
#include "PluginFakes.h"
#include "uGainFormPictures.h"
#include "uSlider.h"

using namespace tolvane::plugin;
using namespace tolvane::plugin::testing;
using tolvane::protocol::TGainPacket;
using TPost = TFakeView::TPost;

namespace {

class Form : public ::testing::Test {
protected:
    TPluginState st;
    TFakeView view;
    std::unique_ptr<TGainForm> form;

    void SetUp() override {
        LoadDefaults(st, 0);
        form = std::make_unique<TGainForm>(st, view, Latin1CodePage());
    }
    void Unit(int ch, int32_t type) { st.Settings.UnitTypes[ch - 1].Set(type); }
    void Link(int left) { st.Settings.Links[left - 1] = st.Settings.Links[left] = 1; }
    // Moves the bank first, because SelectStrip takes a strip of the current bank. Channel 33
    // gives bank (33 - 9) / 8 = 3 and strip 33 - 24 = 9. Channel 64 is the highest it can reach,
    // as 65 would be clamped to bank 6 and give strip 17.
    void Select(int ch) {
        st.Settings.Bank.Set(std::clamp((ch - 9) / 8, 0, 6));
        form->SelectStrip(ch - 8 * form->Bank());
        ASSERT_EQ(form->se_id, ch);
    }
    void SetStep(int ch, int step) { form->setValue(ch, step, false); }
    // Leaves queries, answers, linkBars and pumps alone; a test that needs fresh queries clears
    // them itself.
    void Clear() {
        view.posts.clear();
        view.strips.clear();
        view.labels.clear();
    }
};

// A gain request has the channel itself as its code and the step as its parameter, while a request
// such as grPhantom carries the channel in the parameter.
TPost Gain(int ch, int step) { return {uint32_t(ch), step}; }

}  // namespace

// Type 2 runs in steps of 2.5 from -2.5, so step 19 is 19 * 2.5 - 2.5 = 45; type 3 runs in steps
// of 2 from 10, so step 19 is 48. Steps above 19 follow the same line: 200 gives 497.5.
TEST(GainFormText, StripNumbersAndMenuItems) {
    struct Case {
        int32_t type;
        int step;
        char16_t decimal;
        std::u16string text;
    } cases[] = {
        {2, 0, u'.', u"-2.5"}, {2, 1, u'.', u"0"},   {2, 2, u',', u"2,5"},  {2, 19, u'.', u"45"},
        {2, 200, u'.', u"497.5"}, {3, 0, u'.', u"10"}, {3, 19, u'.', u"48"}, {1, 7, u'.', u"---"},
        {0, 7, u'.', u""},     {9, 7, u'.', u""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StripText(c.type, c.step, c.decimal), c.text) << c.type << " " << c.step;
    EXPECT_EQ(GainItemText(TGainMenu::popS16, 0), u"-2.5 dB");
    EXPECT_EQ(GainItemText(TGainMenu::popS16, 1), u"0 dB");
    EXPECT_EQ(GainItemText(TGainMenu::popS16, 10), u"22.5 dB");
    EXPECT_EQ(GainItemText(TGainMenu::popS16, 19), u"45 dB");
    EXPECT_EQ(GainItemText(TGainMenu::popRGC, 1), u"12 dB");
    EXPECT_EQ(GainItemText(TGainMenu::popRGC, 10), u"30 dB");
    EXPECT_EQ(GainItemText(TGainMenu::popRGC, 19), u"48 dB");
}

TEST_F(Form, BankMapsStripsAndAnUnusableBankCountsAsZero) {
    // Bank 6 starts at channel 6 * 8 + 1 = 49 and ends at 64, so channel 40 has no strip to
    // repaint.
    st.Settings.Bank.Set(6);
    EXPECT_EQ(form->StripChannel(1), 49);
    EXPECT_EQ(form->StripChannel(16), 64);
    form->showValue(40, false);
    EXPECT_TRUE(view.strips.empty());
    form->showValue(49, false);
    EXPECT_EQ(view.strips, std::vector<int>{1});

    // Bank 7 is the telling case: taken as it stands, it would cover 57 to 72 and put channel 72
    // on strip 16. StripOf returns 0 instead, its answer for a channel that is not shown.
    for (int32_t bad : {7, 9, -1, 1000000}) {
        st.Settings.Bank.Set(bad);
        EXPECT_EQ(form->StripChannel(16), 16) << bad;
        EXPECT_EQ(form->StripOf(72), 0) << bad;
    }
    st.Settings.Bank.Set(9);
    form->SelectStrip(16);
    EXPECT_EQ(form->se_id, 16);
}

// Phantom changes the picture only for type 2. Type 1 with both flags shows the plain lock, and
// type 3 with phantom alone shows the normal picture.
TEST_F(Form, StripPictureFollowsLockPhantomAndUnitType) {
    struct Case {
        int32_t type;
        bool locked, phantom;
        TStripPicture picture;
    } cases[] = {
        {2, false, false, TStripPicture::HGEdit},   {2, true, false, TStripPicture::hgEditLock},
        {2, false, true, TStripPicture::hgEdit48},  {2, true, true, TStripPicture::hgEditLocked48},
        {1, true, true, TStripPicture::hgEditLock}, {3, false, true, TStripPicture::HGEdit},
    };
    for (const Case& c : cases) {
        Unit(3, c.type);
        st.Settings.Phantom[2] = c.phantom;
        form->setLock(3, c.locked);
        EXPECT_EQ(form->StripPicture(3), c.picture) << c.type << c.locked << c.phantom;
    }
}

// The flag decides about posting only: with false the values are still stored and the 16 visible
// strips repainted. With true each channel is posted in order, although no value differs from the
// first call.
TEST_F(Form, SetValuesStoresAndSendsOnlyWhenAsked) {
    TGains g{};
    TLock l{};
    g[4] = 7;
    g[70] = 250;  // a received step beyond the range is kept as it came
    l[4] = true;
    form->setValues(g, l, false);
    EXPECT_TRUE(view.posts.empty());
    EXPECT_EQ(form->DiDa(5), 7);
    EXPECT_EQ(form->DiDa(71), 250);
    EXPECT_TRUE(form->Locked(5));
    EXPECT_EQ(view.strips.size(), 16u);
    EXPECT_TRUE(form->sendeInfo);

    form->setValues(g, l, true);
    ASSERT_EQ(view.posts.size(), 72u);
    EXPECT_EQ(view.posts[4], Gain(5, 7));
    EXPECT_EQ(view.posts[70], Gain(71, 250));
}

TEST_F(Form, SetLockIgnoresChannelsOutsideTheRange) {
    form->setLock(0, true);
    form->setLock(73, true);
    form->setLock(2, false);  // unchanged: no repaint
    EXPECT_TRUE(view.strips.empty());
    form->setLock(2, true);
    EXPECT_EQ(view.strips, std::vector<int>{2});
}

// The click height picks the direction: y 11 steps up, y 12 steps down. An outward click at 19 or
// 0 posts nothing. Step 30 lies beyond the range, yet a click moves it by one to 29 and does not
// jump to 19.
TEST_F(Form, ShortClickStepsOnceWithinTheRange) {
    Unit(3, 2);
    Select(3);
    struct Case {
        int from, y, to;
        bool sent;
    } cases[] = {{19, 0, 19, false}, {0, 12, 0, false}, {5, 11, 6, true}, {5, 12, 4, true}, {30, 20, 29, true}};
    for (const Case& c : cases) {
        SetStep(3, c.from);
        Clear();
        form->StepByClick(c.y);
        EXPECT_EQ(form->DiDa(3), c.to) << c.from << " " << c.y;
        if (c.sent)
            EXPECT_EQ(view.posts, std::vector<TPost>{Gain(3, c.to)});
        else
            EXPECT_TRUE(view.posts.empty());
    }
}

// The selected channel sets the state of the pair: 6 has no phantom, so 5 loses its own, and that
// request goes out ahead of the two gains.
TEST_F(Form, GainItemOnALinkedChannelMovesThePartnerAndItsPhantom) {
    Link(5);
    st.Settings.Phantom[4] = 1;  // channel 5 only
    Select(6);
    form->GainItem(7);
    EXPECT_EQ(form->DiDa(5), 7);
    EXPECT_EQ(form->DiDa(6), 7);
    EXPECT_EQ(st.Settings.Phantom[4], 0);
    EXPECT_EQ(view.posts, (std::vector<TPost>{{grPhantom, 5}, Gain(5, 7), Gain(6, 7)}));
}

// ZeroSelected ignores the link, in contrast to GainItem, so channel 2 keeps step 9.
TEST_F(Form, RightPressWhileLeftHeldZeroesOnlyTheChannel) {
    Link(1);
    SetStep(1, 9);
    SetStep(2, 9);
    Select(1);
    Clear();
    form->ZeroSelected();
    EXPECT_EQ(form->DiDa(1), 0);
    EXPECT_EQ(form->DiDa(2), 9);
    EXPECT_EQ(view.posts, std::vector<TPost>{Gain(1, 0)});
}

TEST_F(Form, MenuOpensFromTheStoredGainAndTheChannelState) {
    Unit(9, 2);
    st.Settings.Gains[8] = 10;
    st.Settings.Phantom[8] = 1;
    st.Settings.VirtualChannels[8] = 17;
    st.Settings.Labels[8].Set("Kick");
    st.Settings.Presets[1].Name.Set("Loud");
    Select(9);
    form->setLock(9, true);
    EXPECT_EQ(form->MenuForLeftPress(), TGainMenu::popS16);
    TGainMenuState m = form->MenuState(TGainMenu::popS16);
    ASSERT_TRUE(m.valid);
    EXPECT_EQ(m.checkedStep, 10);
    EXPECT_TRUE(m.phantomChecked);
    EXPECT_TRUE(m.recallSafeChecked);
    EXPECT_EQ(m.labelText, u"Kick");
    EXPECT_EQ(m.presetNames[1], u"Loud");
    EXPECT_EQ(m.patchText, u"ID: 9, virtual: 17, S-16");

    // The type alone decides the menu. The phantom flag is still stored as 1, but popRGC does not
    // show it as checked.
    Unit(9, 3);
    EXPECT_EQ(form->MenuForLeftPress(), TGainMenu::popRGC);
    m = form->MenuState(TGainMenu::popRGC);
    EXPECT_FALSE(m.phantomChecked);
    EXPECT_TRUE(m.recallSafeChecked);
    EXPECT_EQ(m.patchText, u"ID: 9, virtual: 17, RGC");

    Unit(9, 1);
    EXPECT_EQ(form->MenuForLeftPress(), TGainMenu::None);
    EXPECT_EQ(form->MenuForRightPress(), TGainMenu::popRGC);

    st.Settings.Gains[8] = 40;  // no item carries a step beyond the range
    EXPECT_EQ(form->MenuState(TGainMenu::popRGC).checkedStep, -1);

    // Set by hand, because the strips of the last bank end at channel 64 and Select cannot get
    // here.
    form->se_id = 65;
    EXPECT_FALSE(form->MenuState(TGainMenu::popS16).valid);
}

// Preset 1 is entry 0 and holds 25, which is above 19: the channel stays at 3, and that kept step
// is what gets posted. Preset 2 holds a usable 12.
TEST_F(Form, PresetRecallKeepsAStepOutOfRangeButStillSends) {
    st.Settings.Presets[0].Step.Set(25);
    st.Settings.Presets[1].Step.Set(12);
    SetStep(4, 3);
    Select(4);
    Clear();
    form->PresetItem(1, false);
    EXPECT_EQ(form->DiDa(4), 3);
    form->PresetItem(2, false);
    EXPECT_EQ(form->DiDa(4), 12);
    EXPECT_EQ(view.posts, (std::vector<TPost>{Gain(4, 3), Gain(4, 12)}));
}

// With Shift, PresetItem stores the selected channel's step instead of recalling one. An empty
// answer queue acts as a cancel, which must leave both step and posts untouched.
TEST_F(Form, PresetStoredWithShiftAsksAndPosts) {
    SetStep(4, 11);
    Select(4);
    Clear();
    form->PresetItem(3, true);  // cancelled
    EXPECT_TRUE(view.posts.empty());
    EXPECT_EQ(st.Settings.Presets[2].Step.Get(), 0);

    view.answers.push_back(std::u16string(45, u'x'));
    form->PresetItem(3, true);
    EXPECT_EQ(view.queries.back().first, u"Change preset label: 3");
    EXPECT_EQ(view.queries.back().second, u"Preset 3");
    EXPECT_EQ(st.Settings.Presets[2].Step.Get(), 11);
    EXPECT_EQ(PresetNameOf(st.Settings, 3), std::string(40, 'x'));
    EXPECT_EQ(view.posts, (std::vector<TPost>{{grPreset, 3}}));
    EXPECT_EQ(form->DiDa(4), 11);
}

// The parameter holds the channel above bit 16 and the state below it, 255 for on and 0 for off:
// 33 * 65536 + 255 = 2162943, then 2162688.
TEST_F(Form, RecallSafeTogglesAndPostsTheNewState) {
    Select(33);
    Clear();
    form->RecallSafe();
    form->RecallSafe();
    EXPECT_EQ(view.posts, (std::vector<TPost>{{grRecallSafe, (33 << 16) | 255}, {grRecallSafe, 33 << 16}}));
    EXPECT_FALSE(form->Locked(33));
}

// The partner takes over the gain as well as the phantom: 7 goes from step 2 to 5, the step of 8.
// The selected channel is posted first and needs no gain request, since its step has not changed.
TEST_F(Form, PhantomOnALinkedChannelFollowsToThePartner) {
    Link(7);
    SetStep(7, 2);
    SetStep(8, 5);
    Select(8);
    Clear();
    form->PhantomPower();
    EXPECT_EQ(st.Settings.Phantom[7], 1);
    EXPECT_EQ(st.Settings.Phantom[6], 1);
    EXPECT_EQ(form->DiDa(7), 5);
    EXPECT_EQ(view.posts, (std::vector<TPost>{{grPhantom, 8}, {grPhantom, 7}, Gain(7, 5)}));
}

// Both channels end at the lower step, and the one that had the higher step is posted: for 4 and 9
// that is channel 8. On a tie it is 8 too. In the last row phantom is off on both sides, yet a
// grPhantom for 8 is still expected.
TEST_F(Form, JustLinkedPairTakesTheLowerGainAndKeepsPhantomOnlyWhereBothHadIt) {
    struct Case {
        int leftStep, rightStep;
        bool leftPh, rightPh;
        int sent;          // channel whose gain is sent
        int switchedOff;   // channel posted with grPhantom, 0 for none
    } cases[] = {
        {4, 9, false, true, 8, 8},
        {9, 4, true, false, 7, 7},
        {6, 6, true, true, 8, 0},
        {6, 6, false, false, 8, 8},
    };
    for (const Case& c : cases) {
        SetStep(7, c.leftStep);
        SetStep(8, c.rightStep);
        st.Settings.Phantom[6] = c.leftPh;
        st.Settings.Phantom[7] = c.rightPh;
        Clear();
        form->SyncLinkedPair(7, 8, true, 7);
        const int low = std::min(c.leftStep, c.rightStep);
        EXPECT_EQ(form->DiDa(7), low);
        EXPECT_EQ(form->DiDa(8), low);
        std::vector<TPost> expected{Gain(c.sent, low)};
        if (c.switchedOff) expected.push_back({grPhantom, c.switchedOff});
        EXPECT_EQ(view.posts, expected) << c.leftStep << c.rightStep << c.leftPh << c.rightPh;
        const bool both = c.leftPh && c.rightPh;
        EXPECT_EQ(st.Settings.Phantom[6] != 0, both);
        EXPECT_EQ(st.Settings.Phantom[7] != 0, both);
    }
}

TEST_F(Form, PanikZeroesEveryChannelInOrder) {
    // The modulo leaves channels 20, 40 and 60 at step 0 from the start. They are posted too, so
    // Panik does not skip channels that are already at zero.
    for (int ch = 1; ch <= 72; ++ch) SetStep(ch, ch % 20);
    Clear();
    form->Panik();
    ASSERT_EQ(view.posts.size(), 72u);
    for (int ch = 1; ch <= 72; ++ch) {
        EXPECT_EQ(view.posts[ch - 1], Gain(ch, 0));
        EXPECT_EQ(form->DiDa(ch), 0);
    }
    EXPECT_EQ(view.pumps, 72);
}

TEST_F(Form, LabelEditsWithShiftAndCtrl) {
    st.Settings.Bank.Set(6);
    form->LabelPress(12, false, false);  // plain click: nothing
    EXPECT_TRUE(view.queries.empty());

    view.answers = {u"Alpha", u"Bravo-long-name", u"C", u"D"};
    // Strip 12 of bank 6 is channel 48 + 12 = 60. Ctrl stops after three channels even though a
    // fourth answer is waiting, so 63 keeps its default name. The second answer is cut to 8
    // characters.
    form->LabelPress(12, false, true);  // channel 60 with Ctrl: 60, 61, 62
    ASSERT_EQ(view.queries.size(), 3u);
    EXPECT_EQ(view.queries[0].first, u"Change label input: 60");
    EXPECT_EQ(view.queries[0].second, u"Input 60");
    EXPECT_EQ(LabelOf(st.Settings, 60), "Alpha");
    EXPECT_EQ(LabelOf(st.Settings, 61), "Bravo-lo");
    EXPECT_EQ(LabelOf(st.Settings, 62), "C");
    EXPECT_EQ(LabelOf(st.Settings, 63), "Input 63");
    EXPECT_EQ(view.posts, (std::vector<TPost>{{grLabel, 60}, {grLabel, 61}, {grLabel, 62}}));
    EXPECT_EQ(form->Edit_Index, -1);

    Clear();
    view.queries.clear();
    // With a single answer the second query counts as a cancel; the label entered before it is
    // kept and posted.
    view.answers = {u"E"};
    form->LabelPress(1, false, true);  // channel 49, stops at the first cancel
    EXPECT_EQ(view.queries.size(), 2u);
    EXPECT_EQ(view.posts, (std::vector<TPost>{{grLabel, 49}}));

    Clear();
    view.queries.clear();
    view.answers = {u"S"};
    form->LabelPress(2, true, false);  // Shift: one channel only
    EXPECT_EQ(view.queries.size(), 1u);
    EXPECT_EQ(view.posts, (std::vector<TPost>{{grLabel, 50}}));
}

// Bank 2 starts at channel 2 * 8 + 1 = 17, so the linked pair sits on its first two strips. A bank
// change posts nothing. Bank 7 is refused and 2 stays, whereas an unusable bank already in the
// settings reads as 0.
TEST_F(Form, BankChangeRepaintsTheNewBank) {
    Link(17);
    form->BankChange(0);  // unchanged
    EXPECT_TRUE(view.strips.empty());
    form->BankChange(2);
    EXPECT_EQ(st.Settings.Bank.Get(), 2);
    EXPECT_EQ(view.strips.size(), 16u);
    EXPECT_EQ(view.labels.size(), 16u);
    EXPECT_EQ(view.linkBars[1], 1);
    EXPECT_EQ(view.linkBars[2], 0);
    EXPECT_TRUE(view.posts.empty());
    form->BankChange(7);
    EXPECT_EQ(st.Settings.Bank.Get(), 2);
}

TEST_F(Form, SliderDragStaysWithinTheStepRange) {
    TSliderDrag drag;
    drag.Open(500, 490, kSliderHeight);  // slider 10 px below the strip's top
    EXPECT_EQ(drag.sliderTop, 25);
    // Step 19 lies at y 25 and step 0 at y 195, 170 pixels lower. At y 120 the distance from the
    // lower end is 75, and 75 * 19 / 170 = 8.38 gives step 8. Positions beyond either end stay at
    // 19 or 0.
    struct Case {
        int y, step;
    } cases[] = {{25, 19}, {195, 0}, {-400, 19}, {2000, 0}, {120, 8}, {-5, 19}};
    for (const Case& c : cases) EXPECT_EQ(drag.StepAt(c.y), c.step) << c.y;

    Select(2);
    Link(1);
    Clear();
    // DragTo clamps 25 to 19 and returns whether the step changed, so the second call gives false
    // and posts nothing. Channel 1 follows through the link and is posted first, although 2 is
    // selected.
    EXPECT_TRUE(form->DragTo(25));
    EXPECT_EQ(form->DiDa(2), 19);
    EXPECT_FALSE(form->DragTo(19));
    EXPECT_TRUE(form->DragTo(-3));
    EXPECT_EQ(view.posts, (std::vector<TPost>{Gain(1, 19), Gain(2, 19), Gain(1, 0), Gain(2, 0)}));
}

// DrawPos gives the knob's top, and the knob's index line is its row 9. So 6 + 9 = 15 at the upper
// end and 176 + 9 = 185 at the lower end, which is 15 above the slider's height of 200.
TEST(Slider, KnobPositionAndPlacement) {
    TSliderScale s;
    s.setRange(0, 19);
    EXPECT_DOUBLE_EQ(s.dy, 170.0 / 19.0);
    EXPECT_EQ(s.DrawPos(0), 176);  // index line 15 above the bottom
    EXPECT_EQ(s.DrawPos(19), 6);   // index line 15 below the top
    // An empty range would divide by zero, so dy becomes 1.
    s.setRange(5, 5);
    EXPECT_EQ(s.dy, 1.0);
    int left = 1250, top = 900;
    FitOnScreen(left, top, kSliderWidth, kSliderHeight, 1280, 1024);
    EXPECT_EQ(left, 1237);
    EXPECT_EQ(top, 824);
}

// A window of 583 x 170 placed at stored positions: on one screen of
// 1280 x 1024 (work area above a taskbar of 40), and on two monitors side by
// side, the second one 1920 x 1080 to the right, a little lower.
TEST(Placement, StoredPositionsOnAndOffTheScreens) {
    // A position is kept while the window overlaps a work area by at least one pixel; otherwise
    // the window moves just inside one. Right and bottom edges are exclusive: at left -583 the
    // window ends at -583 + 583 = 0, only touches the screen and is moved, while at -500 it still
    // shows 83 pixels and stays.
    constexpr int32_t w = 583, h = 170;
    const std::vector<TScreenRect> one{{0, 0, 1280, 984}};
    const std::vector<TScreenRect> two{{0, 0, 1280, 984}, {1280, 100, 3200, 1180}};
    // At the upper extreme left + w, 2147483647 + 583, does not fit into 32 bits, so the edges
    // cannot be computed in int32_t.
    constexpr int32_t kMin = INT32_MIN, kMax = INT32_MAX;
    // With two monitors the cases also settle which area takes the window. At 300, 1000 it spans x
    // 300 to 883 and misses the second monitor, so it moves up to 984 - 170 = 814 on the first.
    struct TCase {
        const char* what;
        const std::vector<TScreenRect>* areas;
        int32_t left, top;
        TScreenPoint expected;
    } cases[] = {
        {"on the screen", &one, 400, 100, {400, 100}},
        {"at the work area's corner", &one, 0, 0, {0, 0}},
        {"partly off to the left", &one, -500, 300, {-500, 300}},
        {"partly off at the bottom", &one, 900, 950, {900, 950}},
        {"one pixel overlapping", &one, 1279, 983, {1279, 983}},
        {"touching the left edge from outside", &one, -583, 300, {0, 300}},
        {"fully off to the left", &one, -2000, 300, {0, 300}},
        {"fully off to the right", &one, 1500, 300, {1280 - w, 300}},
        {"fully off above", &one, 400, -400, {400, 0}},
        {"fully off below (under the taskbar)", &one, 400, 990, {400, 984 - h}},
        {"off beyond a corner", &one, -32768, -32768, {0, 0}},
        {"the largest coordinates", &one, kMax, kMax, {1280 - w, 984 - h}},
        {"the smallest coordinates", &one, kMin, kMin, {0, 0}},
        {"mixed extremes", &one, kMin, kMax, {0, 984 - h}},
        {"on the second monitor", &two, 2000, 500, {2000, 500}},
        {"above the second monitor", &two, 2000, -300, {2000, 100}},
        {"beyond the second monitor", &two, 5000, 700, {3200 - w, 700}},
        {"left of both", &two, -900, 700, {0, 700}},
        {"between the monitors' bottoms", &two, 300, 1000, {300, 984 - h}},
        {"a monitor that was removed", &one, 2000, 500, {1280 - w, 500}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PlaceOnScreen(c.left, c.top, w, h, *c.areas), c.expected);
    }
    // Larger than the work area: its left-top corner goes inside.
    EXPECT_EQ(PlaceOnScreen(-3000, 2000, 1500, 1100, one), (TScreenPoint{0, 0}));
    // Without any work area the position stays as it is.
    EXPECT_EQ(PlaceOnScreen(-32768, -32768, w, h, {}), (TScreenPoint{-32768, -32768}));
}

// The form's requests reach the converter through the client.
class FormAndClient : public Form {
protected:
    struct TForward : TFakeView {
        TTolvane* client = nullptr;
        TFakeLink* link = nullptr;
        void PostRequest(uint32_t code, intptr_t param) override {
            TFakeView::PostRequest(code, param);
            client->PostRequest(code, param);
        }
        void ProcessMessages() override {
            TFakeView::ProcessMessages();
            // Each entry is copied and removed before it is handled, because handling may post
            // more requests to this queue; the loop runs those too.
            while (!link->posted.empty()) {
                auto [code, param] = link->posted.front();
                link->posted.pop_front();
                client->HandleRequest(code, param);
            }
        }
    };
    TForward fwd;
    TFakeLink* link = nullptr;
    std::unique_ptr<TTolvane> client;

    // Replaces the base SetUp, so that the form posts to fwd and not to view. The order matters:
    // the client's constructor has to run the factory, which sets link, before fwd.link is copied
    // from it. The client owns the link, and the member is only a borrowed pointer.
    void SetUp() override {
        LoadDefaults(st, 0);
        client = std::make_unique<TTolvane>(
            st,
            [this](TTolvane&) {
                auto l = std::make_unique<TFakeLink>();
                link = l.get();
                return l;
            },
            Latin1CodePage(), TClientHooks{});
        fwd.client = client.get();
        fwd.link = link;
        form = std::make_unique<TGainForm>(st, fwd, Latin1CodePage());
        client->ConnectClient();
        // Block b starts at channel 8 * b - 7, from (1, 0) to (57, 7), which covers channels 1 to
        // 64. The last eight get their type directly.
        for (int b = 1; b <= 8; ++b) client->fill_block(8 * b - 7, b - 1, false);
        for (int ch = 65; ch <= 72; ++ch) st.Settings.UnitTypes[ch - 1].Set(3);
        link->sent.clear();
    }
};

TEST_F(FormAndClient, PanikSendsSeventyTwoZeroGainsInOrder) {
    form->Panik();
    ASSERT_EQ(link->sent.size(), 72u);
    for (int ch = 1; ch <= 72; ++ch) {
        // 0x18 goes with the channels filled from blocks 0 to 3, and 0x19 with those from blocks 4
        // to 7 and with 65 to 72, which are type 3.
        const uint8_t sub = ch <= 32 ? 0x18 : 0x19;
        EXPECT_EQ(link->sent[ch - 1], (TGainPacket{0, sub, uint8_t(ch), 0}));
    }
}

TEST_F(FormAndClient, LabelEditSendsItsEightLabelMessages) {
    fwd.answers = {u"Vox"};
    form->LabelPress(3, true, false);
    // Runs the queue, so that a label request still waiting there becomes messages on the link.
    fwd.ProcessMessages();
    EXPECT_EQ(link->sent, tolvane::protocol::MakeLabelMessages(3, "Vox"));
    EXPECT_EQ(link->sent.size(), 8u);
}

TEST(Pictures, StripBackgroundsDifferOnlyInCornerAndBar) {
    auto px = [](const std::vector<uint32_t>& p, int x, int y) { return p[std::size_t(y) * kStripWidth + x]; };
    const auto plain = StripBackground(TStripPicture::HGEdit);
    ASSERT_EQ(plain.size(), std::size_t(kStripWidth * kStripHeight));
    for (int x = 0; x < kStripWidth; ++x) {
        EXPECT_EQ(px(plain, x, 0), clBlack32);
        EXPECT_EQ(px(plain, x, 22), clBlack32);
    }
    EXPECT_EQ(px(plain, 1, 1), clCornerBlue32);
    EXPECT_EQ(px(plain, 9, 1), clCornerBlue32);
    EXPECT_EQ(px(plain, 10, 1), clValueField32);
    EXPECT_EQ(px(plain, 20, 12), clValueField32);
    EXPECT_EQ(px(plain, 33, 12), clBlack32);
    EXPECT_EQ(px(plain, 34, 11), clButtonArea32);
    EXPECT_EQ(px(plain, 41, 1), clBlack32);   // tip of the up arrow
    EXPECT_EQ(px(plain, 35, 7), clBlack32);   // its base
    EXPECT_EQ(px(plain, 41, 21), clBlack32);  // tip of the down arrow
    EXPECT_EQ(px(plain, 40, 11), clButtonArea32);

    const auto lock = StripBackground(TStripPicture::hgEditLock);
    const auto p48 = StripBackground(TStripPicture::hgEdit48);
    const auto both = StripBackground(TStripPicture::hgEditLocked48);
    EXPECT_EQ(px(lock, 1, 1), clRed32);
    EXPECT_EQ(px(p48, 40, 11), clRed32);
    EXPECT_EQ(px(p48, 40, 9), clBlack32);
    EXPECT_EQ(px(p48, 1, 1), clCornerBlue32);
    EXPECT_EQ(px(both, 1, 1), clRed32);
    EXPECT_EQ(px(both, 40, 11), clRed32);
    // The corner is 9 pixels wide in row 1 and loses one per row: 9 + 8 + ... + 1 = 45. A higher
    // count would mean that the lock changes something else as well.
    int differ = 0;
    for (std::size_t i = 0; i < plain.size(); ++i) differ += plain[i] != lock[i];
    EXPECT_EQ(differ, 45);  // the corner triangle only
}

TEST(Pictures, KnobRows) {
    const auto k = KnobPicture();
    ASSERT_EQ(k.size(), std::size_t(kKnobWidth * kKnobHeight));
    // One pixel per row, read in column 20, so the table needs an entry for each of the
    // kKnobHeight rows. The black index line is row 9, the middle of 19.
    const uint32_t rows[] = {clKnob32, clKnob32, clKnobLine32, clKnob32, clKnob32, clKnobLine32, clKnob32,
                             clKnob32, clKnobDark32, clBlack32, clKnobDark32, clKnob32, clKnob32, clKnobLine32,
                             clKnob32, clKnob32, clKnobLine32, clKnob32, clKnob32};
    for (int y = 0; y < kKnobHeight; ++y) EXPECT_EQ(k[std::size_t(y) * kKnobWidth + 20], rows[y]) << y;
}
