/*
 * Carries MIDI messages as three-byte datagrams over one non-blocking UDP socket, which is bound
 * to the listening address and also does the sending. The constructor either leaves the socket
 * bound or throws.
 */
#include "UdpPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tolvane::unitsim {
namespace {

sockaddr_in ToSockaddr(const midi::TUdpAddress& a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(a.host);
    sa.sin_port = htons(a.port);
    return sa;
}

}  // namespace

TUdpPeer::TUdpPeer(const midi::TUdpAddress& listen, const midi::TUdpAddress& send) : send_(send) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("cannot create a UDP socket: ") + std::strerror(errno));
    sockaddr_in sa = ToSockaddr(listen);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // Saved before close, which may change errno. The socket is closed here because the
        // destructor does not run when a constructor throws.
        const std::string why = std::strerror(errno);
        close(fd_);
        throw std::runtime_error("cannot listen on " + midi::FormatUdpAddress(listen) + ": " + why);
    }
    socklen_t length = sizeof sa;
    // Reads back the bound address, since with port 0 the system chooses the port.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length);
    listening_ = {ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

TUdpPeer::~TUdpPeer() { close(fd_); }

std::optional<std::string> TUdpPeer::Receive() {
    char buffer[64];
    for (;;) {
        // MSG_TRUNC gives the datagram's full length, say 100, though only 64 bytes were stored,
        // hence the min below. A length of 0 is an empty datagram and yields an empty string,
        // unlike the nullopt for nothing waiting.
        const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_TRUNC);
        if (n >= 0) return std::string(buffer, static_cast<std::size_t>(std::min<ssize_t>(n, sizeof buffer)));
        if (errno == EINTR) continue;
        if (errno == ECONNREFUSED) continue;  // an earlier send found nobody listening
        return std::nullopt;
    }
}

bool TUdpPeer::Send(const TMidiMessage& m) {
    const unsigned char bytes[3] = {m.status, m.data1, m.data2};
    const sockaddr_in to = ToSockaddr(send_);
    return sendto(fd_, bytes, sizeof bytes, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 3;
}

}  // namespace tolvane::unitsim
