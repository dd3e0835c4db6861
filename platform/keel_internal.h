// Private to keel: the socket record shared by the socket, option and
// dispatcher files, the few routines they call in each other, and what
// differs between POSIX and Winsock (descriptor type, last error, start-up).
// Nothing here is exported or installed.
#ifndef KEEL_INTERNAL_H
#define KEEL_INTERNAL_H

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <cerrno>

#include <netinet/in.h>
#include <unistd.h>
#endif

#include <cstring>

#include "keel.h"

#ifdef _WIN32
#define KEEL_INTERNAL
#else
#define KEEL_INTERNAL __attribute__((visibility("hidden")))
#endif

namespace keel {

#ifdef _WIN32
using descriptor = SOCKET;
constexpr descriptor invalid_descriptor = INVALID_SOCKET;
inline int last_error()
{
    return WSAGetLastError();
}
inline void close_descriptor(descriptor socket)
{
    closesocket(socket);
}
// Winsock is started once per process, before the first socket or name
// look-up, and stays started until the process ends.
KEEL_INTERNAL nb_result start_sockets();
#else
using descriptor = int;
constexpr descriptor invalid_descriptor = -1;
inline int last_error()
{
    return errno;
}
inline void close_descriptor(descriptor socket)
{
    ::close(socket);
}
inline nb_result start_sockets()
{
    return NB_KEEL_OK;
}
#endif

struct registration;
// A TLS socket's session (keel_tls.cpp); null on a plain socket.
struct tls_session;
// The TLS settings of a set of socket options (keel_tls.cpp).
struct tls_config;

} // namespace keel

struct nb_socket_s {
    keel::descriptor descriptor;
    bool datagram;
    // Starts true; registration with a dispatcher clears it. Decides whether
    // a system "would block" means 207 (non-blocking) or 9002 (a blocking
    // call ran into the socket's timeout).
    bool blocking;
    // A datagram socket with a fixed peer sends with send(); one without
    // answers whoever sent the latest datagram it received.
    bool connected;
    // A datagram socket whose fixed peer is a multicast group: the system
    // socket stays unconnected, since members answer from addresses of
    // their own, which a connected socket would drop; it sends to the group
    // with sendto().
    bool sends_to_group;
    bool has_last_sender;
    sockaddr_in last_sender;
    // The peer of a connected or accepted stream, reported by receives so
    // that no system call is spent per read to ask for it.
    sockaddr_in peer;
    // The send and receive timeout applied by the socket options, 0 for none.
    uint32_t timeout_ms;
    // The live dispatcher registration, or null.
    keel::registration *registration;
    // Set on a TLS socket only: its send, gathered send and receive go
    // through the session.
    keel::tls_session *tls;
};

namespace keel {

// The one place where a system error (errno, or a Winsock error) becomes a
// result code.
KEEL_INTERNAL nb_result result_from_system(int error, bool blocking);

// Removes the socket's registration, if any, before the socket is closed, so
// that no dispatcher keeps a record that points at a freed socket.
KEEL_INTERNAL void forget_registration(nb_socket socket);

// Puts the socket in non-blocking or blocking mode and records which.
KEEL_INTERNAL nb_result make_non_blocking(nb_socket socket);
KEEL_INTERNAL nb_result make_blocking(nb_socket socket);

// ---- TLS (keel_tls.cpp) ----
// Connects a TLS socket and, when it is blocking, finishes the handshake
// within its timeout; a non-blocking one leaves the handshake under way.
KEEL_INTERNAL nb_result tls_connect(nb_socket socket, const sockaddr_in &remote);
// Makes the socket a listener accepted the server side of a session with
// the listener's settings; its handshake is under way.
KEEL_INTERNAL nb_result tls_accepted(nb_socket listener, nb_socket accepted);
// Whether a listening TLS socket has what a server needs (a certificate
// and its key); logs when not.
KEEL_INTERNAL nb_result tls_check_listener(nb_socket socket);
// Ends the session (a close_notify when it was open) before the socket
// closes.
KEEL_INTERNAL void tls_release(nb_socket socket);
KEEL_INTERNAL nb_result tls_send(nb_socket socket, const nb_socket_piece *pieces, uint32_t count, uint32_t *written);
KEEL_INTERNAL nb_result tls_recv(nb_socket socket, void *room, uint32_t room_length, uint32_t *received);
// Whether the session holds octets already read off the socket that no
// receive has taken: the system reports no readiness for them.
KEEL_INTERNAL bool tls_buffered(nb_socket socket);
// While the handshake is under way: the events it waits for; else 0.
KEEL_INTERNAL uint32_t tls_handshake_events(nb_socket socket);
// Takes the handshake as far as it goes without waiting: the events it
// waits for next, or 0 once it is over (open, or failed and logged).
KEEL_INTERNAL uint32_t tls_step_handshake(nb_socket socket);
// nb_socket_peer_closed for a TLS socket.
KEEL_INTERNAL bool tls_peer_closed(nb_socket socket);
// Hands the settings to a TLS socket that has no session yet.
KEEL_INTERNAL nb_result tls_apply(nb_socket socket, const tls_config *config);
KEEL_INTERNAL void tls_config_release(tls_config *config);
// The settings slot of a set of options (keel_options.cpp).
KEEL_INTERNAL tls_config **tls_config_slot(nb_socket_options options);
// The dispatcher serves a registered TLS socket whose session holds octets
// again in its next turn, without waiting (keel_dispatcher.cpp).
KEEL_INTERNAL void note_buffered(nb_socket socket);

// Whether text has the shape of a host name (see keel_address.cpp).
KEEL_INTERNAL bool looks_like_host_name(const char *text);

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

// The entry points that tests may stand in for. Each exported function of
// the same name calls through this table, which starts at keel's own
// implementations (declared below); a test program linked with keel's static
// archive replaces entries and restores them, and reaches the real calls
// directly. Nothing in keel itself calls through the table.
struct entry_points {
    nb_result (*socket_send)(nb_socket, const void *, uint32_t, uint32_t *);
    nb_result (*socket_sendv)(nb_socket, const nb_socket_piece *, uint32_t, uint32_t *);
    nb_result (*socket_recvfrom)(nb_socket, void *, uint32_t, uint32_t *, nb_ipv4_address *, uint16_t *, void *,
                                 void *);
    nb_result (*socket_wait)(nb_socket, uint32_t, int);
    nb_result (*socket_accept)(nb_socket, nb_socket *);
    nb_result (*register_socket)(nb_keel, nb_socket, uint32_t, void *, nb_keel_handler, void *);
    nb_result (*unregister_socket)(nb_keel, nb_socket);
    nb_result (*address_init_from_address)(nb_ipv4_address *, nb_ipv4_address);
    nb_result (*address_init_from_name)(nb_ipv4_address *, const char *);
    nb_result (*socket_connect)(nb_socket, nb_ipv4_address, uint16_t);
    uint64_t (*now_ms)();
    nb_result (*address_init_all_from_name)(nb_ipv4_address *, uint32_t, uint32_t *, const char *);
};

KEEL_INTERNAL extern entry_points entries;

KEEL_INTERNAL nb_result socket_send(nb_socket socket, const void *octets, uint32_t length, uint32_t *written);
KEEL_INTERNAL nb_result socket_sendv(nb_socket socket, const nb_socket_piece *pieces, uint32_t count,
                                     uint32_t *written);
KEEL_INTERNAL nb_result socket_recvfrom(nb_socket socket, void *room, uint32_t room_length, uint32_t *received,
                                        nb_ipv4_address *address, uint16_t *port, void *reserved_a, void *reserved_b);
KEEL_INTERNAL nb_result socket_wait(nb_socket socket, uint32_t events, int timeout_ms);
KEEL_INTERNAL nb_result socket_accept(nb_socket listener, nb_socket *accepted);
KEEL_INTERNAL nb_result register_socket(nb_keel keel, nb_socket socket, uint32_t events, void *data,
                                        nb_keel_handler handler, void *extra);
KEEL_INTERNAL nb_result unregister_socket(nb_keel keel, nb_socket socket);
KEEL_INTERNAL nb_result address_init_from_address(nb_ipv4_address *address, nb_ipv4_address value);
KEEL_INTERNAL nb_result address_init_from_name(nb_ipv4_address *address, const char *name);
KEEL_INTERNAL nb_result socket_connect(nb_socket socket, nb_ipv4_address address, uint16_t port);
KEEL_INTERNAL nb_result address_init_all_from_name(nb_ipv4_address *addresses, uint32_t room, uint32_t *count,
                                                   const char *name);
// The monotonic clock itself; keel's dispatcher and timers read it directly.
KEEL_INTERNAL uint64_t now_ms();

} // namespace keel

#endif
