/*
 * Keeps the unsent bytes of a client in one vector with a read offset. Push appends at the end and
 * Taken moves head_ forward; the room of taken bytes is reclaimed in Push, or at once when the
 * queue runs empty.
 */
#include "OutgoingQueue.h"

#include <algorithm>
#include <cstring>

namespace tolvane::converter {

std::optional<size_t> TOutgoingQueue::CapacityFromText(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    constexpr uint64_t kMostBytes = uint64_t{kCapacity} * sizeof(protocol::TGainPacket);
    uint64_t value = 0;
    for (const char c : bytes) {
        // Capping at every digit also keeps the multiplication from overflowing, however long the
        // text is. "4103" becomes 1025 messages, and "10" becomes 2, which the clamp raises to
        // 1024.
        if (c < '0' || c > '9') return std::nullopt;
        // Digits beyond the bound only keep it there.
        value = std::min(value * 10 + static_cast<uint64_t>(c - '0'), kMostBytes);
    }
    const auto messages = static_cast<size_t>(value / sizeof(protocol::TGainPacket));
    return std::clamp(messages, kMinCapacity, kCapacity);
}

bool TOutgoingQueue::Push(std::span<const protocol::TGainPacket> messages, TClock::time_point now) {
    const size_t add = messages.size_bytes();
    if (!Fits(add)) return false;
    if (add == 0) return true;
    if (Empty()) {
        // The stall clock starts when bytes begin to wait.
        Clear();
        progress_ = now;
    } else if (head_ >= bytes_.size() / 2) {
        // Taken bytes leave once they are half of the buffer.
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    const size_t at = bytes_.size();
    bytes_.resize(at + add);
    std::memcpy(bytes_.data() + at, messages.data(), add);
    return true;
}

void TOutgoingQueue::Taken(size_t count, TClock::time_point now) {
    if (count == 0) return;
    // The limit keeps head_ from passing the end, which Empty() and Waiting() rely on.
    head_ += std::min(count, bytes_.size() - head_);
    progress_ = now;
    if (Empty()) Clear();
}

void TOutgoingQueue::Clear() {
    bytes_.clear();
    head_ = 0;
}

}  // namespace tolvane::converter
