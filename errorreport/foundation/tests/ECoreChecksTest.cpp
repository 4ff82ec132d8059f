// Report file extensions and the placeholder e-mail address of the default
// options, and the handling gate with the thread tracking's hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "EBase.h"
#include "ECoreChecks.h"
#include "UnicodeText.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

// The extension is what follows the last dot of the last path part. In C:\x.el\bug the dot belongs
// to the directory, so the answer is no, while a bare .el counts without a name before it.
TEST(ReportFileExt, ExtensionsElAndElfInAnyCase) {
    const struct {
        const char16_t* Name;
        bool Report;
    } cases[] = {
        {u".elf", true},        {u".ELF", true},          {u".El", true},
        {u"C:\\logs\\bug.El", true}, {u"bug.elf", true}, {u"bug.el", true},
        {u"bug.log", false},    {u"bug.elfx", false},     {u"bug.e", false},
        {u"", false},           {u"el", false},           {u"bug", false},
        {u"C:\\x.el\\bug", false}, {u"x.el\\", false},    {u"C:bug.EL", true},
        {u"bug.tar.el", true},  {u".el.log", false},      {u"c:\\.el", true},
    };
    for (const auto& c : cases) EXPECT_EQ(IsReportFileExt(c.Name), c.Report) << Utf16ToUtf8(c.Name);
}

// The two answers are not opposites. In these cases an address with an @ is either a placeholder
// or usable, and one without is neither, so a name joined directly to the domain fails both.
TEST(PlaceholderEMail, OnlyTheDefaultOptionsDomainAtTheEndIsAPlaceholder) {
    const std::u16string domain(kPlaceholderEMailDomain);
    const struct {
        std::u16string Address;
        bool Placeholder, Usable;
    } cases[] = {
        {u"name@" + domain, true, false},
        {u"@" + domain, true, false},
        {u"NAME@" + Utf8ToUtf16("EXAMPLE.ORG"), true, false},
        {u"name@sub" + domain, false, true},  // "@" must come right before the domain
        {u"name@" + domain + u" ", false, true},
        {u"name@mail.test", false, true},
        {u"x@y", false, true},
        {u"name" + domain, false, false},  // no "@": neither
        {u"", false, false},
        {domain, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsPlaceholderEMail(c.Address), c.Placeholder) << Utf16ToUtf8(c.Address);
        EXPECT_EQ(IsUsableEMail(c.Address), c.Usable) << Utf16ToUtf8(c.Address);
    }
}

// ---- the gate ----

class Gate : public testing::Test {
protected:
    // Puts back the hooks, the switch and the environment flag, but the started mark and panic
    // mode stay for the rest of the process. The tests below therefore depend on their order: the
    // first needs handling not yet started and panic mode not yet entered.
    void TearDown() override {
        IsActiveInThreadHook = nullptr;
        SetStateInThreadHook = nullptr;
        SetHandlingActive(true);
        DevelopmentEnvironmentFlag = -1;
    }
};

// Filled by both fake hooks: a query records its thread id with false, a state change records the
// id with the new state.
std::vector<std::pair<std::uint32_t, bool>> stateCalls;
bool threadActive = true;

TEST_F(Gate, ActiveOnlyWhenStartedSwitchedOnOutsideTheDevelopmentEnvironmentAndForTheThread) {
    // Not started: nothing is active, whatever the switch says.
    EXPECT_FALSE(IsHandlingStarted());
    EXPECT_FALSE(IsHandlingActive());
    EXPECT_FALSE(IsHandlingActiveInCurrentThread());
    MarkHandlingStarted();
    EXPECT_TRUE(IsHandlingActive());
    EXPECT_TRUE(IsHandlingActiveInCurrentThread());  // no thread tracking: every thread is active

    IsActiveInThreadHook = [](std::uint32_t id) {
        stateCalls.push_back({id, false});
        return threadActive;
    };
    SetStateInThreadHook = [](std::uint32_t id, bool active) {
        stateCalls.push_back({id, active});
        threadActive = active;
    };
    SetHandlingActiveInThread(0, false);
    EXPECT_FALSE(IsHandlingActiveInCurrentThread());
    SetHandlingActiveInThread(0, true);
    EXPECT_TRUE(IsHandlingActiveInCurrentThread());
    // The fake keeps one flag for all threads, so thread 42 is active merely because the last
    // change set that flag; the recorded id shows that the number reached the hook unchanged.
    EXPECT_TRUE(IsHandlingActiveInThread(42));
    EXPECT_EQ(stateCalls.back().first, 42u);

    // The thread flag is still true here, so the general switch alone must close the gate.
    SetHandlingActive(false);
    EXPECT_FALSE(IsHandlingActiveInCurrentThread());
    SetHandlingActive(true);
    DevelopmentEnvironmentFlag = 1;
    EXPECT_FALSE(IsHandlingActive());
    DevelopmentEnvironmentFlag = 0;
    EXPECT_TRUE(IsHandlingActive());
    EXPECT_TRUE(IsHandlingStarted());  // never cleared
}

// A true result marks the one caller that made the change; the other seven and the later call on
// the test's own thread get false, although panic mode is then on for all.
TEST_F(Gate, OfEightThreadsEnteringPanicModeOnlyOneWins) {
    EXPECT_FALSE(IsPanicMode());
    std::atomic<int> winners{0}, ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            ++ready;
            while (ready < 8) std::this_thread::yield();
            if (EnterPanicMode()) ++winners;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(winners, 1);
    EXPECT_TRUE(IsPanicMode());
    EXPECT_FALSE(EnterPanicMode());
}

}  // namespace
