// Sockets: stream, datagram and multicast sockets over the POSIX socket
// calls, with blocking and non-blocking send and receive.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "keel_posix.h"

namespace {

nb_result system_failure(nb_socket socket)
{
    return keel::result_from_errno(errno, socket->blocking);
}

nb_result create_socket(nb_socket *out, int type)
{
    if (out == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    *out = nullptr;
    auto *record = new (std::nothrow) nb_socket_s{};
    if (record == nullptr)
        return NB_KEEL_NO_MEMORY;
    record->descriptor = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (record->descriptor < 0) {
        nb_result rc = keel::result_from_errno(errno, true);
        delete record;
        return rc;
    }
    record->datagram = type == SOCK_DGRAM;
    record->blocking = true;
    *out = record;
    return NB_KEEL_OK;
}

nb_result enable_option(nb_socket socket, int level, int name)
{
    int on = 1;
    if (setsockopt(socket->descriptor, level, name, &on, sizeof on) != 0)
        return system_failure(socket);
    return NB_KEEL_OK;
}

long long monotonic_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// poll() for the events, restarting after a signal with what is left of the
// timeout. Returns 0 when ready, 9002 when the time ran out.
nb_result poll_socket(int descriptor, short events, int timeout_ms)
{
    long long deadline = timeout_ms < 0 ? 0 : monotonic_ms() + timeout_ms;
    for (;;) {
        pollfd watched{descriptor, events, 0};
        int remaining = timeout_ms < 0 ? -1 : static_cast<int>(deadline - monotonic_ms());
        if (timeout_ms >= 0 && remaining < 0)
            remaining = 0;
        int count = poll(&watched, 1, remaining);
        if (count > 0)
            return NB_KEEL_OK;
        if (count == 0)
            return NB_KEEL_ERR_TIMEOUT;
        if (errno != EINTR)
            return keel::result_from_errno(errno, true);
    }
}

// A blocking connect interrupted by a signal goes on in the background; wait
// for it (within the socket's timeout) and collect its outcome.
nb_result finish_interrupted_connect(nb_socket socket)
{
    int timeout = socket->timeout_ms == 0 ? -1 : static_cast<int>(socket->timeout_ms);
    nb_result rc = poll_socket(socket->descriptor, POLLOUT, timeout);
    if (rc != NB_KEEL_OK)
        return rc;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket->descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return system_failure(socket);
    return error == 0 ? NB_KEEL_OK : keel::result_from_errno(error, socket->blocking);
}

// One send() or sendto(), retried only when a signal interrupted it.
ssize_t send_once(nb_socket socket, const void *octets, size_t length)
{
    for (;;) {
        ssize_t sent;
        if (socket->datagram && !socket->connected && socket->has_last_sender)
            sent = sendto(socket->descriptor, octets, length, MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr *>(&socket->last_sender), sizeof socket->last_sender);
        else
            sent = send(socket->descriptor, octets, length, MSG_NOSIGNAL);
        if (sent >= 0 || errno != EINTR)
            return sent;
    }
}

// A blocking stream takes everything (or times out); any other socket gets
// one call and keeps what it took.
nb_result send_octets(nb_socket socket, const uint8_t *octets, uint32_t length, uint32_t *written)
{
    bool write_all = socket->blocking && !socket->datagram;
    uint32_t total = 0;
    do {
        ssize_t sent = send_once(socket, octets + total, length - total);
        if (sent < 0) {
            *written = total;
            return system_failure(socket);
        }
        total += static_cast<uint32_t>(sent);
    } while (write_all && total < length);
    *written = total;
    return NB_KEEL_OK;
}

// A non-blocking receive with nothing waiting ends with a count of 0.
nb_result nothing_to_read_is_not_a_failure(nb_result rc)
{
    return rc == NB_KEEL_WOULD_BLOCK ? NB_KEEL_OK : rc;
}

void report_sender(const sockaddr_in &from, nb_ipv4_address *address, uint16_t *port)
{
    if (address != nullptr)
        *address = keel::address_of(from);
    if (port != nullptr)
        *port = ntohs(from.sin_port);
}

nb_result receive_stream(nb_socket socket, void *room, uint32_t room_length, uint32_t *received)
{
    // A zero-length recv() would read as the peer's close.
    if (room_length == 0)
        return NB_KEEL_OK;
    for (;;) {
        ssize_t count = recv(socket->descriptor, room, room_length, 0);
        if (count > 0) {
            *received = static_cast<uint32_t>(count);
            return NB_KEEL_OK;
        }
        if (count == 0)
            return NB_KEEL_CLOSED;
        if (errno == EINTR)
            continue;
        return nothing_to_read_is_not_a_failure(system_failure(socket));
    }
}

nb_result receive_datagram(nb_socket socket, void *room, uint32_t room_length, uint32_t *received,
                           nb_ipv4_address *address, uint16_t *port)
{
    for (;;) {
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        // MSG_TRUNC makes recvfrom() return the datagram's real length, so a
        // datagram cut to fit the room is told apart from one that fitted.
        ssize_t count = recvfrom(socket->descriptor, room, room_length, MSG_TRUNC, reinterpret_cast<sockaddr *>(&from),
                                 &from_length);
        if (count >= 0) {
            socket->last_sender = from;
            socket->has_last_sender = true;
            report_sender(from, address, port);
            if (static_cast<size_t>(count) > room_length) {
                *received = room_length;
                return NB_KEEL_ERR_TRUNCATED;
            }
            *received = static_cast<uint32_t>(count);
            return NB_KEEL_OK;
        }
        if (errno == EINTR)
            continue;
        return nothing_to_read_is_not_a_failure(system_failure(socket));
    }
}

} // namespace

namespace keel {

nb_result make_non_blocking(nb_socket socket)
{
    int flags = fcntl(socket->descriptor, F_GETFL);
    if (flags < 0 || fcntl(socket->descriptor, F_SETFL, flags | O_NONBLOCK) != 0)
        return result_from_errno(errno, true);
    socket->blocking = false;
    return NB_KEEL_OK;
}

} // namespace keel

extern "C" {

KEEL_API nb_result nb_tcp_socket_init(nb_socket *socket)
{
    return create_socket(socket, SOCK_STREAM);
}

KEEL_API nb_result nb_udp_socket_init(nb_socket *socket)
{
    return create_socket(socket, SOCK_DGRAM);
}

KEEL_API nb_result nb_multicast_socket_init(nb_socket *socket)
{
    nb_result rc = create_socket(socket, SOCK_DGRAM);
    if (rc != NB_KEEL_OK)
        return rc;
    // Every member on this host binds the same group port.
    rc = enable_option(*socket, SOL_SOCKET, SO_REUSEADDR);
    if (rc == NB_KEEL_OK)
        rc = enable_option(*socket, SOL_SOCKET, SO_REUSEPORT);
    if (rc != NB_KEEL_OK) {
        nb_socket_fina(*socket);
        *socket = nullptr;
    }
    return rc;
}

KEEL_API nb_result nb_socket_fina(nb_socket socket)
{
    if (socket == nullptr)
        return NB_KEEL_OK;
    keel::forget_registration(socket);
    close(socket->descriptor);
    delete socket;
    return NB_KEEL_OK;
}

KEEL_API nb_result nb_socket_bind(nb_socket socket, nb_ipv4_address address, uint16_t port)
{
    if (socket == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    sockaddr_in local = keel::to_sockaddr(address, port);
    if (bind(socket->descriptor, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
        return system_failure(socket);
    return NB_KEEL_OK;
}

KEEL_API nb_result nb_socket_connect(nb_socket socket, nb_ipv4_address address, uint16_t port)
{
    if (socket == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    sockaddr_in remote = keel::to_sockaddr(address, port);
    nb_result rc = NB_KEEL_OK;
    if (connect(socket->descriptor, reinterpret_cast<const sockaddr *>(&remote), sizeof remote) != 0) {
        if (errno == EINTR && socket->blocking)
            rc = finish_interrupted_connect(socket);
        else
            rc = system_failure(socket);
    }
    // A non-blocking stream whose connection is under way (207) has its peer
    // fixed already.
    if (rc == NB_KEEL_OK || (rc == NB_KEEL_WOULD_BLOCK && !socket->datagram)) {
        socket->peer = remote;
        socket->connected = true;
    }
    return rc;
}

KEEL_API nb_result nb_socket_listen(nb_socket socket, int backlog)
{
    if (socket == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    if (listen(socket->descriptor, backlog < 0 ? SOMAXCONN : backlog) != 0)
        return system_failure(socket);
    return NB_KEEL_OK;
}

KEEL_API uint32_t nb_socket_limit(void)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > UINT32_MAX)
        return UINT32_MAX;
    return static_cast<uint32_t>(limit.rlim_cur);
}

KEEL_API nb_result nb_socket_accept(nb_socket listener, nb_socket *accepted)
{
    if (listener == nullptr || accepted == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    *accepted = nullptr;
    auto *record = new (std::nothrow) nb_socket_s{};
    if (record == nullptr)
        return NB_KEEL_NO_MEMORY;
    for (;;) {
        socklen_t peer_length = sizeof record->peer;
        // accept4 without SOCK_NONBLOCK: the new socket blocks whatever the
        // listener's mode.
        record->descriptor =
            accept4(listener->descriptor, reinterpret_cast<sockaddr *>(&record->peer), &peer_length, SOCK_CLOEXEC);
        if (record->descriptor >= 0 || errno != EINTR)
            break;
    }
    if (record->descriptor < 0) {
        nb_result rc = system_failure(listener);
        delete record;
        return rc;
    }
    record->blocking = true;
    record->connected = true;
    *accepted = record;
    return NB_KEEL_OK;
}

KEEL_API uint16_t nb_socket_port(nb_socket socket)
{
    if (socket == nullptr)
        return 0;
    sockaddr_in local;
    socklen_t length = sizeof local;
    if (getsockname(socket->descriptor, reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

KEEL_API int nb_socket_is_datagram(nb_socket socket)
{
    return socket != nullptr && socket->datagram;
}

KEEL_API int nb_socket_descriptor(nb_socket socket)
{
    return socket == nullptr ? -1 : socket->descriptor;
}

KEEL_API nb_result nb_socket_join_multicast_group(nb_socket socket, nb_ipv4_address interface_address,
                                                  nb_ipv4_address group, uint32_t ttl)
{
    if (socket == nullptr || !socket->datagram || ttl > 255)
        return NB_KEEL_ERR_ARGUMENT;
    ip_mreq membership;
    std::memcpy(&membership.imr_multiaddr.s_addr, group.octet, sizeof group.octet);
    std::memcpy(&membership.imr_interface.s_addr, interface_address.octet, sizeof interface_address.octet);
    if (setsockopt(socket->descriptor, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
        return system_failure(socket);
    int hops = static_cast<int>(ttl);
    if (setsockopt(socket->descriptor, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops) != 0)
        return system_failure(socket);
    nb_result rc = enable_option(socket, IPPROTO_IP, IP_MULTICAST_LOOP);
    if (rc != NB_KEEL_OK)
        return rc;
    // Datagrams sent to the group leave through the joined interface; with
    // the any address the routing table chooses.
    if (!nb_ipv4_address_is_any(interface_address) &&
        setsockopt(socket->descriptor, IPPROTO_IP, IP_MULTICAST_IF, &membership.imr_interface,
                   sizeof membership.imr_interface) != 0)
        return system_failure(socket);
    return NB_KEEL_OK;
}

KEEL_API nb_result nb_socket_send(nb_socket socket, const void *octets, uint32_t length, uint32_t *written)
{
    if (socket == nullptr || written == nullptr || (octets == nullptr && length > 0))
        return NB_KEEL_ERR_ARGUMENT;
    *written = 0;
    // Nothing to write on a stream; a datagram may be empty and still goes.
    if (length == 0 && !socket->datagram)
        return NB_KEEL_OK;
    return send_octets(socket, static_cast<const uint8_t *>(octets), length, written);
}

KEEL_API nb_result nb_socket_sendv(nb_socket socket, const nb_socket_piece *pieces, uint32_t count, uint32_t *written)
{
    if (socket == nullptr || written == nullptr || (pieces == nullptr && count > 0) || count > NB_SOCKET_MAX_PIECES)
        return NB_KEEL_ERR_ARGUMENT;
    *written = 0;
    // A datagram is one message: each piece would be one datagram, so a
    // gathered send only makes sense on a stream. One piece is a plain send.
    if (socket->datagram || count == 1)
        return count == 0 ? NB_KEEL_OK : nb_socket_send(socket, pieces[0].octets, pieces[0].length, written);
    iovec vector[NB_SOCKET_MAX_PIECES];
    size_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        vector[i].iov_base = const_cast<void *>(pieces[i].octets);
        vector[i].iov_len = pieces[i].length;
        total += pieces[i].length;
    }
    if (total == 0)
        return NB_KEEL_OK;
    msghdr message{};
    message.msg_iov = vector;
    message.msg_iovlen = count;
    // Non-blocking callers get one call; a blocking stream is finished piece
    // by piece, as nb_socket_send would.
    ssize_t sent;
    do {
        sent = sendmsg(socket->descriptor, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0)
        return system_failure(socket);
    *written = static_cast<uint32_t>(sent);
    if (!socket->blocking || static_cast<size_t>(sent) >= total)
        return NB_KEEL_OK;
    size_t skipped = static_cast<size_t>(sent);
    for (uint32_t i = 0; i < count; ++i) {
        if (skipped >= pieces[i].length) {
            skipped -= pieces[i].length;
            continue;
        }
        uint32_t more = 0;
        nb_result rc = send_octets(socket, static_cast<const uint8_t *>(pieces[i].octets) + skipped,
                                   static_cast<uint32_t>(pieces[i].length - skipped), &more);
        *written += more;
        if (rc != NB_KEEL_OK)
            return rc;
        skipped = 0;
    }
    return NB_KEEL_OK;
}

KEEL_API nb_result nb_socket_recvfrom(nb_socket socket, void *room, uint32_t room_length, uint32_t *received,
                                      nb_ipv4_address *address, uint16_t *port, void *reserved_a, void *reserved_b)
{
    if (socket == nullptr || received == nullptr || (room == nullptr && room_length > 0) || reserved_a != nullptr ||
        reserved_b != nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    *received = 0;
    if (socket->datagram)
        return receive_datagram(socket, room, room_length, received, address, port);
    nb_result rc = receive_stream(socket, room, room_length, received);
    if (rc == NB_KEEL_OK && *received > 0)
        report_sender(socket->peer, address, port);
    return rc;
}

KEEL_API nb_result nb_socket_wait(nb_socket socket, uint32_t events, int timeout_ms)
{
    if (socket == nullptr || events == 0 || (events & ~(NB_KEEL_READABLE | NB_KEEL_WRITABLE)) != 0)
        return NB_KEEL_ERR_ARGUMENT;
    short watched = 0;
    if (events & NB_KEEL_READABLE)
        watched |= POLLIN;
    if (events & NB_KEEL_WRITABLE)
        watched |= POLLOUT;
    if (timeout_ms == NB_KEEL_WAIT_SOCKET_TIMEOUT)
        timeout_ms = socket->timeout_ms == 0 ? -1 : static_cast<int>(socket->timeout_ms);
    return poll_socket(socket->descriptor, watched, timeout_ms);
}

} // extern "C"
