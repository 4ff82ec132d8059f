// The unit simulator's end of the MIDI loopback contract: one UDP socket that
// receives the converter's messages and sends the units' answers.
#pragma once

#include "LoopbackConfig.h"
#include "UnitSimulator.h"

#include <optional>
#include <string>

namespace tolvane::unitsim {

class TUdpPeer {
public:
    // Binds to listen (port 0: any free port); throws std::runtime_error on failure.
    TUdpPeer(const midi::TUdpAddress& listen, const midi::TUdpAddress& send);
    TUdpPeer(const TUdpPeer&) = delete;
    TUdpPeer& operator=(const TUdpPeer&) = delete;
    ~TUdpPeer();

    int Descriptor() const { return fd_; }
    // The address actually bound (with the port chosen when 0 was asked).
    const midi::TUdpAddress& Listening() const { return listening_; }
    const midi::TUdpAddress& Sending() const { return send_; }

    // The next waiting datagram (at most 64 bytes kept), or nothing.
    std::optional<std::string> Receive();
    // Sends one message as a datagram of three bytes; false on failure.
    bool Send(const TMidiMessage& message);

private:
    int fd_ = -1;
    midi::TUdpAddress listening_;
    midi::TUdpAddress send_;
};

}  // namespace tolvane::unitsim
