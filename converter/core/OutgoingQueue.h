// The messages waiting to go out to one client of the converter: whole
// 4-byte messages appended by every thread that sends to the client, handed
// to the socket as it takes them. Nobody ever waits for a client: a client
// that has taken nothing for the stall limit while bytes wait is not
// reading, and one whose queue has no room for a write cannot keep up; its
// connection (converter/win/ClientServer) drops either. So every client that
// stays connected gets every message in order. Not thread-safe: the
// connection serialises its use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "GainProtocol.h"

namespace tolvane::converter {

class TOutgoingQueue {
public:
    using TClock = std::chrono::steady_clock;
    // Messages that may wait for one client: the memory bound (4 MiB). Far
    // more than a flood brings in the stall limit, so a client that does not
    // read at all is dropped for its stall; one that reads, but so much
    // slower than the others' flood that this much piles up, is dropped when
    // a write finds no room.
    static constexpr size_t kCapacity = size_t{1} << 20;
    // The least capacity that may be set: one write never holds more than
    // the relays of one read of a connection (4096 bytes), so any write fits
    // an empty queue.
    static constexpr size_t kMinCapacity = 1024;
    // How long bytes may wait without the client taking any.
    static constexpr std::chrono::seconds kStallLimit{5};

    explicit TOutgoingQueue(size_t capacity = kCapacity) : capacityBytes_(capacity * sizeof(protocol::TGainPacket)) {}

    // The capacity in messages that a text sets (the program reads it from
    // its environment, for tests): a decimal number of bytes, rounded down to
    // whole messages and kept within kMinCapacity..kCapacity; nullopt, for the
    // default, when the text is not such a number.
    static std::optional<size_t> CapacityFromText(std::string_view bytes);

    // Appends the messages; false, appending none of them, when they do not
    // all fit (the rest of a message the socket took in part still counts).
    bool Push(std::span<const protocol::TGainPacket> messages, TClock::time_point now);
    // The bytes waiting, oldest first.
    std::span<const uint8_t> Waiting() const { return {bytes_.data() + head_, bytes_.size() - head_}; }
    bool Empty() const { return head_ == bytes_.size(); }
    // The socket took the first `count` bytes of Waiting().
    void Taken(size_t count, TClock::time_point now);
    // Bytes wait and the client has taken none for the stall limit, counted
    // from when they began to wait or from the last bytes it took.
    bool Stalled(TClock::time_point now) const { return !Empty() && now - progress_ >= kStallLimit; }
    void Clear();

private:
    bool Fits(size_t bytes) const { return Waiting().size() + bytes <= capacityBytes_; }

    size_t capacityBytes_;
    std::vector<uint8_t> bytes_;
    size_t head_ = 0;  // bytes_ before head_ have been taken
    TClock::time_point progress_{};
};

}  // namespace tolvane::converter
