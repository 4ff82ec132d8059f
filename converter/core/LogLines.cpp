/*
 * Keeps the length of each log line, so that a cut at the top can be worked out without the text.
 * Append changes the count at once, so its caller must carry out the returned edit to stay in
 * step.
 */
#include "LogLines.h"

namespace tolvane::converter {

size_t TLogLines::Length() const { return lengths_.empty() ? 0 : chars_ + kBreak * (lengths_.size() - 1); }

TLogLines::TEdit TLogLines::Append(std::span<const size_t> lengths) {
    TEdit edit;
    if (lengths.empty()) return edit;
    const size_t total = lengths_.size() + lengths.size();
    const size_t drop = total > max_ ? total - max_ : 0;
    // Also the way in for an empty log, which needs no break before its first line. With 5000
    // lines kept and 5003 added, drop is 5003 and firstShown is 3.
    if (drop >= lengths_.size()) {
        // Every old line goes, and perhaps the first new ones.
        edit.cut = Length();
        edit.firstShown = drop - lengths_.size();
        lengths_.clear();
        chars_ = 0;
    } else {
        // Each dropped line goes with the break after it.
        for (size_t i = 0; i < drop; ++i) {
            edit.cut += lengths_.front() + kBreak;
            chars_ -= lengths_.front();
            lengths_.pop_front();
        }
        edit.lineBreak = true;
    }
    for (size_t i = edit.firstShown; i < lengths.size(); ++i) {
        lengths_.push_back(lengths[i]);
        chars_ += lengths[i];
    }
    return edit;
}

void TLogLines::Reset(std::u16string_view text) {
    lengths_.clear();
    chars_ = 0;
    // Empty text is no line at all, not one empty line.
    if (text.empty()) return;
    const std::u16string_view brk = u"\r\n";
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(brk, start);
        const size_t length = (at == text.npos ? text.size() : at) - start;
        lengths_.push_back(length);
        chars_ += length;
        if (at == text.npos) break;
        start = at + kBreak;
    }
}

}  // namespace tolvane::converter
