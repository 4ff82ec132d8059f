// A recording view for the gain form's platform-free tests.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "uGainForm.h"

namespace tolvane::plugin::testing {

// Stands in for the window: it notes each call in order and carries nothing out. Posted requests
// are only stored, so a test that wants their effect must pass them on itself.
struct TFakeView : IGainFormView {
    using TPost = std::pair<uint32_t, intptr_t>;
    std::vector<TPost> posts;
    std::vector<int> strips, labels;
    std::array<int, kLinkBars + 1> linkBars{};  // -1 unknown, 0 hidden, 1 shown
    std::deque<std::u16string> answers;         // answers to input queries; empty: cancel
    std::vector<std::pair<std::u16string, std::u16string>> queries;  // caption, initial text
    int pumps = 0;

    // Zero would mean hidden, so -1 tells a bar that was never set from one that was switched off.
    TFakeView() { linkBars.fill(-1); }
    void RepaintStrip(int strip) override { strips.push_back(strip); }
    void RepaintLabel(int strip) override { labels.push_back(strip); }
    void ShowLinkBar(int pair, bool visible) override { linkBars[pair] = visible ? 1 : 0; }
    void PostRequest(uint32_t code, intptr_t param) override { posts.emplace_back(code, param); }
    bool InputQuery(const std::u16string& caption, const std::u16string&, std::u16string& value) override {
        // Noted before the answer is looked up, so cancelled queries are recorded too, with the
        // text as it was offered.
        queries.emplace_back(caption, value);
        if (answers.empty()) return false;
        value = answers.front();
        answers.pop_front();
        return true;
    }
    void ProcessMessages() override { ++pumps; }
};

}  // namespace tolvane::plugin::testing
