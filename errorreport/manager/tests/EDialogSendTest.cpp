// The send-progress base object's owner bookkeeping in "_ParentWnd" and the
// silent variant, with windows the test declares valid and visible.
#include <gtest/gtest.h>

#include <set>

#include "EClassesOptions.h"
#include "EDialogSend.h"
#include "EStrConsts.h"
#include "FakeOptionsEnvironment.h"

using namespace tolvane::errorreport;

namespace {

// The visibility check is handed to the dialogs as a plain function, so the windows it knows live
// at namespace scope, where a test can change them while a dialog exists.
std::set<std::uintptr_t> gVisibleWindows;
bool IsVisibleTestWindow(std::uintptr_t window) { return gVisibleWindows.count(window) != 0; }

class SendDialog : public ::testing::Test {
protected:
    struct TMessageTable {
        // Members are built in declaration order, so the message table is filled before the
        // environment and the options object are created.
        TMessageTable() { BuildMessageTable(); }
    } table;
    TFakeOptionsEnvironment env;
    TOwned<TEmberModuleOptions> options = CreateObject<TEmberModuleOptions>(u"");

    // Refilled before each test, because one test erases a window and the set outlives the
    // fixture.
    void SetUp() override { gVisibleWindows = {0x1000, 0x2000, 0x3000}; }
};

TEST_F(SendDialog, OwnerAndParentWndFollowTheOwnersState) {
    struct Case {
        const char* name;
        std::uintptr_t parentWndBefore, aParentWnd;
        std::uintptr_t owner;            // GetParentWindow
        // In the third row 0x7777 is not in the visible set, so the owner is 0. There is no
        // fallback to 0x1000, although that window is visible.
        std::uintptr_t parentWndDuring;  // "_ParentWnd" while the object lives
    } cases[] = {
        {"visible owner given", 0x1000, 0x2000, 0x2000, 0x2000},
        {"no owner given: _ParentWnd is the owner", 0x3000, 0, 0x3000, 0x3000},
        {"hidden or destroyed owner: none, _ParentWnd unchanged", 0x1000, 0x7777, 0, 0x1000},
        {"nothing anywhere", 0, 0, 0, 0},
        {"_ParentWnd names a window that is gone", 0x7777, 0, 0, 0x7777},
    };
    // All rows share one options object, so each row first writes its own starting value.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        options->SetParentWnd(c.parentWndBefore);
        {
            // The inner block ends the dialog's life before the last check, which expects the
            // starting value back.
            TSendDialogSilent dialog(c.aParentWnd, options.get(), IsVisibleTestWindow);
            EXPECT_EQ(dialog.GetParentWindow(), c.owner);
            EXPECT_EQ(options->GetParentWnd(), c.parentWndDuring);
            EXPECT_EQ(dialog.Handle(), 0u);
        }
        EXPECT_EQ(options->GetParentWnd(), c.parentWndBefore);
    }
}

TEST_F(SendDialog, OwnerHiddenLaterCountsAsNone) {
    options->SetParentWnd(0);
    TSendDialogSilent dialog(0x2000, options.get(), IsVisibleTestWindow);
    ASSERT_EQ(dialog.GetParentWindow(), 0x2000u);
    // The dialog is already built here, so visibility has to be tested on every GetParentWindow
    // call, not just once in the constructor.
    gVisibleWindows.erase(0x2000);
    EXPECT_EQ(dialog.GetParentWindow(), 0u);
}

TEST_F(SendDialog, NestedObjectsGiveParentWndBackInReverseOrder) {
    options->SetParentWnd(0x1000);
    auto outer = std::make_unique<TSendDialogSilent>(0x2000, options.get(), IsVisibleTestWindow);
    EXPECT_EQ(options->GetParentWnd(), 0x2000u);
    auto inner = std::make_unique<TSendDialogSilent>(0x3000, options.get(), IsVisibleTestWindow);
    EXPECT_EQ(options->GetParentWnd(), 0x3000u);
    // Inner goes first because it found 0x2000 and must put that back before outer restores
    // 0x1000.
    inner.reset();
    EXPECT_EQ(options->GetParentWnd(), 0x2000u);
    outer.reset();
    EXPECT_EQ(options->GetParentWnd(), 0x1000u);
}

TEST_F(SendDialog, SilentDialogOnlyKeepsItsValues) {
    TSendDialogSilent dialog(0, options.get(), IsVisibleTestWindow);
    EXPECT_EQ(dialog.GetProgress(), 0);
    EXPECT_EQ(dialog.GetDialogLabel(), u"");
    dialog.SetDialogLabel(u"Connecting to server...");
    dialog.SetProgress(40);
    dialog.IncProgress(25);
    // A negative step is allowed and moves progress back: 40 + 25 - 5 = 60. Close leaves label and
    // progress readable.
    dialog.IncProgress(-5);
    dialog.Close();
    dialog.ProcessMessages();
    EXPECT_EQ(dialog.GetDialogLabel(), u"Connecting to server...");
    EXPECT_EQ(dialog.GetProgress(), 60);
    EXPECT_EQ(dialog.Handle(), 0u);
}

TEST_F(SendDialog, WithoutOptionsNothingIsRecorded) {
    // With null options the owner comes from the argument alone.
    TSendDialogSilent dialog(0x2000, nullptr, IsVisibleTestWindow);
    EXPECT_EQ(dialog.GetParentWindow(), 0x2000u);
    EXPECT_EQ(dialog.Options(), nullptr);
}

}  // namespace
