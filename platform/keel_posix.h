// Private to keel: the socket record shared by the socket, option and
// dispatcher files, and the few routines they call in each other. Nothing
// here is exported or installed.
#ifndef KEEL_POSIX_H
#define KEEL_POSIX_H

#include <netinet/in.h>

#include <cstring>

#include "keel.h"

#define KEEL_INTERNAL __attribute__((visibility("hidden")))

namespace keel {

struct registration;

} // namespace keel

struct nb_socket_s {
    int descriptor;
    bool datagram;
    // Starts true; registration with a dispatcher clears it. Decides whether
    // a system "would block" means 207 (non-blocking) or 9002 (a blocking
    // call ran into the socket's timeout).
    bool blocking;
    // A datagram socket with a fixed peer sends with send(); one without
    // answers whoever sent the latest datagram it received.
    bool connected;
    bool has_last_sender;
    sockaddr_in last_sender;
    // The peer of a connected or accepted stream, reported by receives so
    // that no system call is spent per read to ask for it.
    sockaddr_in peer;
    // The send and receive timeout applied by the socket options, 0 for none.
    uint32_t timeout_ms;
    // The live dispatcher registration, or null.
    keel::registration *registration;
};

namespace keel {

// The one place where errno becomes a result code.
KEEL_INTERNAL nb_result result_from_errno(int error, bool blocking);

// Removes the socket's registration, if any, before the socket is closed, so
// that no dispatcher keeps a record that points at a freed socket.
KEEL_INTERNAL void forget_registration(nb_socket socket);

// Puts the socket in non-blocking mode and records that it is.
KEEL_INTERNAL nb_result make_non_blocking(nb_socket socket);

inline sockaddr_in to_sockaddr(nb_ipv4_address address, uint16_t port)
{
    sockaddr_in result;
    std::memset(&result, 0, sizeof result);
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    std::memcpy(&result.sin_addr.s_addr, address.octet, sizeof address.octet);
    return result;
}

inline nb_ipv4_address address_of(const sockaddr_in &from)
{
    nb_ipv4_address result;
    std::memcpy(result.octet, &from.sin_addr.s_addr, sizeof result.octet);
    return result;
}

} // namespace keel

#endif
