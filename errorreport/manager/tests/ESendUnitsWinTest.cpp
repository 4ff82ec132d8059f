// The ESend unit's stop on Windows: the library counts as shutting down and
// the sender registry joins the memory-leak check's hooks behind the
// procedures installed before it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EMemLeaks.h"
#include "ESendUnits.h"
#include "SendFakeSystem.h"

using namespace tolvane::errorreport;
using tolvane::errorreport::testing::TFakeSenderSystem;

namespace {

std::vector<std::string> gOrder;

TEST(ESendUnit, StopHandsTheRegistryToTheLeakCheckAfterTheEarlierHooks) {
    TFakeSenderSystem system;
    SenderRegistryEndCheck();  // from a fresh registry
    static const TELSenderClass early{u"TEarlySender", nullptr};
    static const TELSenderClass late{u"TLateSender", nullptr};
    RegisterSenderClass(early);
    MemLeaksBeginCheckHook = [] { gOrder.push_back("earlier begin"); };
    MemLeaksEndCheckHook = [] { gOrder.push_back("earlier end"); };

    ESendStop();
    EXPECT_TRUE(LibraryShuttingDown);
    RegisterSenderClass(late);
    EXPECT_EQ(FindSenderClass(u"TLateSender"), nullptr);

    // The leak check takes each hook and calls it.
    const TMemLeaksCheckProc begin = MemLeaksBeginCheckHook.exchange(nullptr);
    ASSERT_NE(begin, nullptr);
    begin();
    EXPECT_EQ(gOrder, (std::vector<std::string>{"earlier begin"}));
    ASSERT_EQ(system.ExpectedLeaks.size(), 2u);
    EXPECT_EQ(system.ExpectedLeaks[0], system.BlockInfos.at(0).first);
    EXPECT_EQ(FindSenderClass(u"TEarlySender"), &early);

    const TMemLeaksCheckProc end = MemLeaksEndCheckHook.exchange(nullptr);
    ASSERT_NE(end, nullptr);
    end();
    EXPECT_EQ(gOrder, (std::vector<std::string>{"earlier begin", "earlier end"}));
    EXPECT_EQ(FindSenderClass(u"TEarlySender"), nullptr);
    LibraryShuttingDown = false;
}

}  // namespace
