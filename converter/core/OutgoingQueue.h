// The messages waiting to go out to one client of the converter: whole
// 4-byte messages appended by every thread that sends to the client, handed
// to the socket as it takes them. A client that has taken nothing for the
// stall limit while bytes wait is not reading; its connection
// (converter/win/ClientServer) then drops it. A client that reads, however
// far behind, is never dropped: when its queue is full the writer waits for
// room. Not thread-safe: the connection serialises its use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "GainProtocol.h"

namespace tolvane::converter {

class TOutgoingQueue {
public:
    using TClock = std::chrono::steady_clock;
    // Messages that may wait for one client before its writers wait: the
    // memory bound. Far more than a flood brings in the stall limit, so a
    // client that does not read is dropped for its stall before a writer
    // ever waits for it.
    static constexpr size_t kCapacity = size_t{1} << 20;
    // How long bytes may wait without the client taking any.
    static constexpr std::chrono::seconds kStallLimit{5};

    explicit TOutgoingQueue(size_t capacity = kCapacity) : capacityBytes_(capacity * sizeof(protocol::TGainPacket)) {}

    // Appends the messages; false, appending none of them, when they do not
    // all fit (the rest of a message the socket took in part still counts).
    bool Push(std::span<const protocol::TGainPacket> messages, TClock::time_point now);
    // Messages of that many bytes fit now; never when more than the capacity.
    bool Fits(size_t bytes) const { return Waiting().size() + bytes <= capacityBytes_; }
    bool FitsEver(size_t bytes) const { return bytes <= capacityBytes_; }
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
    size_t capacityBytes_;
    std::vector<uint8_t> bytes_;
    size_t head_ = 0;  // bytes_ before head_ have been taken
    TClock::time_point progress_{};
};

}  // namespace tolvane::converter
