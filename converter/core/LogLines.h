// The converter window's log keeps its last 5,000 lines. This unit counts
// the lines of the log text and tells the window (Midlark_Main) how to add a
// batch of lines with one cut at the top and one insertion at the end, so
// that adding a line never re-reads the whole text.
#pragma once

#include <cstddef>
#include <deque>
#include <span>
#include <string_view>

namespace tolvane::converter {

class TLogLines {
public:
    static constexpr size_t kMaxLines = 5000;
    static constexpr size_t kBreak = 2;  // carriage return and line feed between two lines

    explicit TLogLines(size_t maxLines = kMaxLines) : max_(maxLines) {}

    // How the text changes: remove its first `cut` characters, then add a
    // line break when `lineBreak` is set, then the new lines from index
    // `firstShown` on, joined by line breaks.
    struct TEdit {
        size_t cut = 0;
        bool lineBreak = false;
        size_t firstShown = 0;
    };
    // The new lines, given by their lengths; the count follows the edit.
    TEdit Append(std::span<const size_t> lengths);
    // Takes the text as it now stands (after CLEAR or the operator's typing).
    void Reset(std::u16string_view text);

    size_t Lines() const { return lengths_.size(); }
    size_t Length() const;  // characters of the text

private:
    size_t max_;
    std::deque<size_t> lengths_;
    size_t chars_ = 0;  // sum of lengths_
};

}  // namespace tolvane::converter
