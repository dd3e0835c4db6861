// Sockets: stream, datagram and multicast sockets over the POSIX or Winsock
// socket calls, with blocking and non-blocking send and receive.
#include "keel_internal.h"

#ifdef _WIN32
#include <mswsock.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#endif

#include <new>

namespace {

#ifdef _WIN32
using io_length = int;
using io_result = int;
constexpr int send_flags = 0;
constexpr int interrupted = WSAEINTR;
constexpr int in_progress = WSAEWOULDBLOCK;
#else
using io_length = size_t;
using io_result = ssize_t;
// A send into a connection the peer has reset must give 5, not SIGPIPE.
constexpr int send_flags = MSG_NOSIGNAL;
constexpr int interrupted = EINTR;
constexpr int in_progress = EINPROGRESS;
#endif

nb_result system_failure(nb_socket socket)
{
    return keel::result_from_system(keel::last_error(), socket->blocking);
}

nb_result set_int_option(nb_socket socket, int level, int name, int value)
{
    if (setsockopt(socket->descriptor, level, name, reinterpret_cast<const char *>(&value), sizeof value) != 0)
        return system_failure(socket);
    return NB_KEEL_OK;
}

nb_result create_socket(nb_socket *out, int type)
{
    if (out == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    *out = nullptr;
    nb_result rc = keel::start_sockets();
    if (rc != NB_KEEL_OK)
        return rc;
    auto *record = new (std::nothrow) nb_socket_s{};
    if (record == nullptr)
        return NB_KEEL_NO_MEMORY;
#ifdef _WIN32
    record->descriptor = WSASocketW(AF_INET, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
#else
    record->descriptor = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
#endif
    if (record->descriptor == keel::invalid_descriptor) {
        rc = keel::result_from_system(keel::last_error(), true);
        delete record;
        return rc;
    }
    record->datagram = type == SOCK_DGRAM;
    record->blocking = true;
#ifdef _WIN32
    // Otherwise an ICMP "port unreachable" for an earlier datagram makes the
    // next receive fail with a reset, which a datagram socket has no use for.
    if (record->datagram) {
        BOOL report = FALSE;
        DWORD returned = 0;
        if (WSAIoctl(record->descriptor, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
                     nullptr) != 0) {
            rc = keel::result_from_system(keel::last_error(), true);
            keel::close_descriptor(record->descriptor);
            delete record;
            return rc;
        }
    }
#endif
    *out = record;
    return NB_KEEL_OK;
}

long long monotonic_ms()
{
#ifdef _WIN32
    return static_cast<long long>(GetTickCount64());
#else
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
#endif
}

// Polls for the events, restarting after a signal with what is left of the
// timeout. Returns 0 when ready, 9002 when the time ran out.
nb_result poll_socket(keel::descriptor descriptor, short events, int timeout_ms)
{
    long long deadline = timeout_ms < 0 ? 0 : monotonic_ms() + timeout_ms;
    for (;;) {
        pollfd watched{descriptor, events, 0};
        int remaining = timeout_ms < 0 ? -1 : static_cast<int>(deadline - monotonic_ms());
        if (timeout_ms >= 0 && remaining < 0)
            remaining = 0;
#ifdef _WIN32
        int count = WSAPoll(&watched, 1, remaining);
#else
        int count = poll(&watched, 1, remaining);
#endif
        if (count > 0)
            return NB_KEEL_OK;
        if (count == 0)
            return NB_KEEL_ERR_TIMEOUT;
        int error = keel::last_error();
        if (error != interrupted)
            return keel::result_from_system(error, true);
    }
}

// Waits up to timeout_ms (-1 forever) for a connect under way to finish, and
// collects its outcome.
nb_result finish_connect(nb_socket socket, int timeout_ms)
{
#ifdef _WIN32
    // select, not WSAPoll: only select reports a refused connection at once
    // (in the exception set) on every Windows version.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket->descriptor, &writable);
    FD_SET(socket->descriptor, &failed);
    timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int count = select(0, nullptr, &writable, &failed, timeout_ms < 0 ? nullptr : &limit);
    if (count == 0)
        return NB_KEEL_ERR_TIMEOUT;
    if (count < 0)
        return keel::result_from_system(keel::last_error(), true);
#else
    nb_result rc = poll_socket(socket->descriptor, POLLOUT, timeout_ms);
    if (rc != NB_KEEL_OK)
        return rc;
#endif
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket->descriptor, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &length) != 0)
        return keel::result_from_system(keel::last_error(), true);
    return error == 0 ? NB_KEEL_OK : keel::result_from_system(error, true);
}

// A blocking stream with a timeout connects without blocking, waits at most
// the timeout, and is made blocking again whatever the outcome: the system's
// own connect would wait as long as its SYN retries last.
nb_result connect_within_timeout(nb_socket socket, const sockaddr_in &remote)
{
    nb_result rc = keel::make_non_blocking(socket);
    if (rc != NB_KEEL_OK)
        return rc;
    if (connect(socket->descriptor, reinterpret_cast<const sockaddr *>(&remote), sizeof remote) != 0) {
        int error = keel::last_error();
        rc = error == in_progress ? finish_connect(socket, static_cast<int>(socket->timeout_ms))
                                  : keel::result_from_system(error, true);
    }
    nb_result restored = keel::make_blocking(socket);
    return rc != NB_KEEL_OK ? rc : restored;
}

nb_result connect_socket(nb_socket socket, const sockaddr_in &remote)
{
    if (socket->blocking && !socket->datagram && socket->timeout_ms > 0)
        return connect_within_timeout(socket, remote);
    if (connect(socket->descriptor, reinterpret_cast<const sockaddr *>(&remote), sizeof remote) == 0)
        return NB_KEEL_OK;
    int error = keel::last_error();
    // A blocking connect interrupted by a signal goes on in the background.
    if (error == interrupted && socket->blocking)
        return finish_connect(socket, -1);
    return keel::result_from_system(error, socket->blocking);
}

// One send() or sendto(), retried only when a signal interrupted it.
io_result send_once(nb_socket socket, const uint8_t *octets, io_length length, int flags = send_flags)
{
    const char *data = reinterpret_cast<const char *>(octets);
    for (;;) {
        io_result sent;
        if (socket->sends_to_group)
            sent = sendto(socket->descriptor, data, length, flags, reinterpret_cast<const sockaddr *>(&socket->peer),
                          sizeof socket->peer);
        else if (socket->datagram && !socket->connected && socket->has_last_sender)
            sent = sendto(socket->descriptor, data, length, flags,
                          reinterpret_cast<const sockaddr *>(&socket->last_sender), sizeof socket->last_sender);
        else
            sent = send(socket->descriptor, data, length, flags);
        if (sent >= 0 || keel::last_error() != interrupted)
            return sent;
    }
}

bool takes_nothing_now(int error)
{
#ifdef _WIN32
    return error == WSAEWOULDBLOCK;
#else
    return error == EAGAIN || error == EWOULDBLOCK;
#endif
}

// When a blocking send that starts now must be over: the socket's timeout
// from now, 0 for a socket without one.
long long send_deadline(nb_socket socket)
{
    return socket->timeout_ms > 0 ? monotonic_ms() + socket->timeout_ms : 0;
}

// A blocking stream with a timeout sends without blocking and waits for room
// itself, all its waits together within the timeout: a peer that reads a
// little now and then cannot stretch one send past it, and what went out is
// known when the time runs out (a Winsock send that runs past SO_SNDTIMEO
// leaves the stream in an unknown state and says nothing of what went).
nb_result send_by_deadline(nb_socket socket, const uint8_t *octets, uint32_t length, uint32_t *written,
                           long long deadline)
{
    *written = 0;
#ifdef _WIN32
    nb_result rc = keel::make_non_blocking(socket);
    if (rc != NB_KEEL_OK)
        return rc;
    constexpr int flags = send_flags;
#else
    nb_result rc = NB_KEEL_OK;
    constexpr int flags = send_flags | MSG_DONTWAIT;
#endif
    uint32_t total = 0;
    while (total < length) {
        io_result sent = send_once(socket, octets + total, static_cast<io_length>(length - total), flags);
        if (sent >= 0) {
            total += static_cast<uint32_t>(sent);
            continue;
        }
        int error = keel::last_error();
        if (!takes_nothing_now(error)) {
            rc = keel::result_from_system(error, true);
            break;
        }
        long long left = deadline - monotonic_ms();
        rc = left > 0 ? poll_socket(socket->descriptor, POLLOUT, static_cast<int>(left)) : NB_KEEL_ERR_TIMEOUT;
        if (rc != NB_KEEL_OK)
            break;
    }
#ifdef _WIN32
    nb_result restored = keel::make_blocking(socket);
    if (rc == NB_KEEL_OK)
        rc = restored;
#endif
    *written = total;
    return rc;
}

// A blocking stream takes everything, by the deadline when it has one (or
// times out); any other socket gets one call and keeps what it took.
nb_result send_octets(nb_socket socket, const uint8_t *octets, uint32_t length, uint32_t *written, long long deadline)
{
    bool write_all = socket->blocking && !socket->datagram;
    if (write_all && deadline != 0)
        return send_by_deadline(socket, octets, length, written, deadline);
    uint32_t total = 0;
    do {
        io_result sent = send_once(socket, octets + total, static_cast<io_length>(length - total));
        if (sent < 0) {
            *written = total;
            return system_failure(socket);
        }
        total += static_cast<uint32_t>(sent);
    } while (write_all && total < length);
    *written = total;
    return NB_KEEL_OK;
}

// One gathered write of the pieces, retried only when a signal interrupted
// it; the count of octets taken, or -1 with the system's error.
long long send_pieces_once(nb_socket socket, const nb_socket_piece *pieces, uint32_t count)
{
#ifdef _WIN32
    WSABUF buffers[NB_SOCKET_MAX_PIECES];
    for (uint32_t i = 0; i < count; ++i) {
        buffers[i].buf = const_cast<char *>(static_cast<const char *>(pieces[i].octets));
        buffers[i].len = pieces[i].length;
    }
    DWORD sent = 0;
    if (WSASend(socket->descriptor, buffers, count, &sent, 0, nullptr, nullptr) != 0)
        return -1;
    return static_cast<long long>(sent);
#else
    iovec vector[NB_SOCKET_MAX_PIECES];
    for (uint32_t i = 0; i < count; ++i) {
        vector[i].iov_base = const_cast<void *>(pieces[i].octets);
        vector[i].iov_len = pieces[i].length;
    }
    msghdr message{};
    message.msg_iov = vector;
    message.msg_iovlen = count;
    for (;;) {
        ssize_t sent = sendmsg(socket->descriptor, &message, send_flags);
        if (sent >= 0 || keel::last_error() != interrupted)
            return sent;
    }
#endif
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
        io_result count = recv(socket->descriptor, static_cast<char *>(room), static_cast<io_length>(room_length), 0);
        if (count > 0) {
            *received = static_cast<uint32_t>(count);
            return NB_KEEL_OK;
        }
        if (count == 0)
            return NB_KEEL_CLOSED;
        if (keel::last_error() == interrupted)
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
#ifdef _WIN32
        // Winsock stores what fits of a larger datagram and says WSAEMSGSIZE.
        int count = recvfrom(socket->descriptor, static_cast<char *>(room), static_cast<int>(room_length), 0,
                             reinterpret_cast<sockaddr *>(&from), &from_length);
        bool truncated = count < 0 && keel::last_error() == WSAEMSGSIZE;
        if (truncated)
            count = static_cast<int>(room_length);
#else
        // MSG_TRUNC makes recvfrom() return the datagram's real length, so a
        // datagram cut to fit the room is told apart from one that fitted.
        ssize_t count = recvfrom(socket->descriptor, room, room_length, MSG_TRUNC, reinterpret_cast<sockaddr *>(&from),
                                 &from_length);
        bool truncated = count >= 0 && static_cast<size_t>(count) > room_length;
#endif
        if (count >= 0) {
            socket->last_sender = from;
            socket->has_last_sender = true;
            report_sender(from, address, port);
            if (truncated) {
                *received = room_length;
                return NB_KEEL_ERR_TRUNCATED;
            }
            *received = static_cast<uint32_t>(count);
            return NB_KEEL_OK;
        }
        if (keel::last_error() == interrupted)
            continue;
        return nothing_to_read_is_not_a_failure(system_failure(socket));
    }
}

nb_result set_blocking_mode(nb_socket socket, bool blocking)
{
#ifdef _WIN32
    // A connected TLS socket's descriptor never blocks: keel waits for it
    // itself (a listener's accept blocks as a plain one's does).
    u_long non_blocking = blocking && (socket->tls == nullptr || !socket->connected) ? 0 : 1;
    if (ioctlsocket(socket->descriptor, FIONBIO, &non_blocking) != 0)
        return keel::result_from_system(keel::last_error(), true);
#else
    int flags = fcntl(socket->descriptor, F_GETFL);
    if (flags < 0)
        return keel::result_from_system(errno, true);
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(socket->descriptor, F_SETFL, flags) != 0)
        return keel::result_from_system(errno, true);
#endif
    socket->blocking = blocking;
    return NB_KEEL_OK;
}

} // namespace

namespace keel {

nb_result make_non_blocking(nb_socket socket)
{
    return set_blocking_mode(socket, false);
}

nb_result make_blocking(nb_socket socket)
{
    return set_blocking_mode(socket, true);
}

nb_result socket_send(nb_socket socket, const void *octets, uint32_t length, uint32_t *written)
{
    if (socket == nullptr || written == nullptr || (octets == nullptr && length > 0))
        return NB_KEEL_ERR_ARGUMENT;
    *written = 0;
    // Nothing to write on a stream; a datagram may be empty and still goes.
    if (length == 0 && !socket->datagram)
        return NB_KEEL_OK;
    if (socket->tls != nullptr) {
        nb_socket_piece piece{octets, length};
        return tls_send(socket, &piece, 1, written);
    }
    return send_octets(socket, static_cast<const uint8_t *>(octets), length, written, send_deadline(socket));
}

nb_result socket_sendv(nb_socket socket, const nb_socket_piece *pieces, uint32_t count, uint32_t *written)
{
    if (socket == nullptr || written == nullptr || (pieces == nullptr && count > 0) || count > NB_SOCKET_MAX_PIECES)
        return NB_KEEL_ERR_ARGUMENT;
    *written = 0;
    // A datagram is one message: each piece would be a datagram of its own,
    // so only a stream gathers. One piece is a plain send.
    if (count == 0)
        return NB_KEEL_OK;
    if (socket->tls != nullptr)
        return tls_send(socket, pieces, count, written);
    if (socket->datagram || count == 1)
        return socket_send(socket, pieces[0].octets, pieces[0].length, written);
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i)
        total += pieces[i].length;
    if (total == 0)
        return NB_KEEL_OK;
    // A blocking stream is finished piece by piece as a plain send would be,
    // all by one deadline; a non-blocking one gets one call and keeps what it
    // took.
    long long deadline = send_deadline(socket);
    long long sent = send_pieces_once(socket, pieces, count);
    if (sent < 0)
        return system_failure(socket);
    *written = static_cast<uint32_t>(sent);
    if (!socket->blocking || static_cast<uint64_t>(sent) >= total)
        return NB_KEEL_OK;
    uint64_t skipped = static_cast<uint64_t>(sent);
    for (uint32_t i = 0; i < count; ++i) {
        if (skipped >= pieces[i].length) {
            skipped -= pieces[i].length;
            continue;
        }
        uint32_t more = 0;
        nb_result rc = send_octets(socket, static_cast<const uint8_t *>(pieces[i].octets) + skipped,
                                   static_cast<uint32_t>(pieces[i].length - skipped), &more, deadline);
        *written += more;
        if (rc != NB_KEEL_OK)
            return rc;
        skipped = 0;
    }
    return NB_KEEL_OK;
}

nb_result socket_recvfrom(nb_socket socket, void *room, uint32_t room_length, uint32_t *received,
                          nb_ipv4_address *address, uint16_t *port, void *reserved_a, void *reserved_b)
{
    if (socket == nullptr || received == nullptr || (room == nullptr && room_length > 0) || reserved_a != nullptr ||
        reserved_b != nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    *received = 0;
    if (socket->datagram)
        return receive_datagram(socket, room, room_length, received, address, port);
    nb_result rc = socket->tls != nullptr ? tls_recv(socket, room, room_length, received)
                                          : receive_stream(socket, room, room_length, received);
    if (rc == NB_KEEL_OK && *received > 0)
        report_sender(socket->peer, address, port);
    return rc;
}

nb_result socket_wait(nb_socket socket, uint32_t events, int timeout_ms)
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
    // Octets a TLS session read off the socket already are ready now.
    if ((events & NB_KEEL_READABLE) != 0 && tls_buffered(socket))
        return NB_KEEL_OK;
    return poll_socket(socket->descriptor, watched, timeout_ms);
}

nb_result socket_accept(nb_socket listener, nb_socket *accepted)
{
    if (listener == nullptr || accepted == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    *accepted = nullptr;
    auto *record = new (std::nothrow) nb_socket_s{};
    if (record == nullptr)
        return NB_KEEL_NO_MEMORY;
    for (;;) {
        socklen_t peer_length = sizeof record->peer;
#ifdef _WIN32
        record->descriptor = accept(listener->descriptor, reinterpret_cast<sockaddr *>(&record->peer), &peer_length);
#else
        // accept4 without SOCK_NONBLOCK: the new socket blocks whatever the
        // listener's mode.
        record->descriptor =
            accept4(listener->descriptor, reinterpret_cast<sockaddr *>(&record->peer), &peer_length, SOCK_CLOEXEC);
#endif
        if (record->descriptor != keel::invalid_descriptor || keel::last_error() != interrupted)
            break;
    }
    if (record->descriptor == keel::invalid_descriptor) {
        nb_result rc = system_failure(listener);
        delete record;
        return rc;
    }
    record->connected = true;
    record->blocking = true;
    if (listener->tls != nullptr) {
        nb_result rc = keel::tls_accepted(listener, record);
        if (rc != NB_KEEL_OK) {
            nb_socket_fina(record);
            return rc;
        }
        *accepted = record;
        return NB_KEEL_OK;
    }
#ifdef _WIN32
    // Winsock copies the listener's mode onto the accepted socket.
    nb_result rc = keel::make_blocking(record);
    if (rc != NB_KEEL_OK) {
        keel::close_descriptor(record->descriptor);
        delete record;
        return rc;
    }
#endif
    *accepted = record;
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
    // Every member on this host binds the same group port (on Windows
    // SO_REUSEADDR alone allows that).
    rc = set_int_option(*socket, SOL_SOCKET, SO_REUSEADDR, 1);
#ifdef SO_REUSEPORT
    if (rc == NB_KEEL_OK)
        rc = set_int_option(*socket, SOL_SOCKET, SO_REUSEPORT, 1);
#endif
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
    keel::tls_release(socket);
    keel::close_descriptor(socket->descriptor);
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

} // extern "C"

namespace keel {

nb_result socket_connect(nb_socket socket, nb_ipv4_address address, uint16_t port)
{
    if (socket == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    sockaddr_in remote = keel::to_sockaddr(address, port);
    // 224.0.0.0/4: a group's members answer from their own addresses.
    bool group = socket->datagram && (address.octet[0] & 0xF0) == 0xE0;
    socket->sends_to_group = group;
    nb_result rc = group                    ? NB_KEEL_OK
                   : socket->tls != nullptr ? keel::tls_connect(socket, remote)
                                            : connect_socket(socket, remote);
    // A non-blocking stream whose connection is under way (207) has its peer
    // fixed already.
    if (rc == NB_KEEL_OK || (rc == NB_KEEL_WOULD_BLOCK && !socket->datagram)) {
        socket->peer = remote;
        socket->connected = true;
    }
    return rc;
}

} // namespace keel

extern "C" {

KEEL_API nb_result nb_socket_connect_outcome(nb_socket socket)
{
    if (socket == nullptr || socket->datagram)
        return NB_KEEL_ERR_ARGUMENT;
    nb_result rc = finish_connect(socket, 0);
    return rc == NB_KEEL_ERR_TIMEOUT ? NB_KEEL_WOULD_BLOCK : rc;
}

KEEL_API nb_result nb_socket_listen(nb_socket socket, int backlog)
{
    if (socket == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    if (socket->tls != nullptr) {
        nb_result rc = keel::tls_check_listener(socket);
        if (rc != NB_KEEL_OK)
            return rc;
    }
    if (listen(socket->descriptor, backlog < 0 ? SOMAXCONN : backlog) != 0)
        return system_failure(socket);
    return NB_KEEL_OK;
}

KEEL_API uint32_t nb_socket_limit(void)
{
#ifdef _WIN32
    // Winsock sets no per-process number; memory is the limit.
    return UINT32_MAX;
#else
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > UINT32_MAX)
        return UINT32_MAX;
    return static_cast<uint32_t>(limit.rlim_cur);
#endif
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

KEEL_API nb_result nb_socket_peer(nb_socket socket, nb_ipv4_address *address, uint16_t *port)
{
    if (socket == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    if (!socket->connected)
        return NB_KEEL_ERR_NOT_CONNECTED;
    report_sender(socket->peer, address, port);
    return NB_KEEL_OK;
}

KEEL_API nb_result nb_socket_reply_to(nb_socket socket, nb_ipv4_address address, uint16_t port)
{
    if (socket == nullptr || !socket->datagram || socket->connected || socket->sends_to_group)
        return NB_KEEL_ERR_ARGUMENT;
    socket->last_sender = keel::to_sockaddr(address, port);
    socket->has_last_sender = true;
    return NB_KEEL_OK;
}

KEEL_API uint32_t nb_socket_timeout(nb_socket socket)
{
    return socket == nullptr ? 0 : socket->timeout_ms;
}

// Readable with nothing to read means the end of the stream: a look at the
// next octet, left where it is, tells it from data.
KEEL_API int nb_socket_peer_closed(nb_socket socket)
{
    if (socket == nullptr || socket->datagram || !socket->connected)
        return 0;
    if (socket->tls != nullptr)
        return keel::tls_peer_closed(socket);
    if (poll_socket(socket->descriptor, POLLIN, 0) != NB_KEEL_OK)
        return 0;
    for (;;) {
        char octet = 0;
        io_result count = recv(socket->descriptor, &octet, 1, MSG_PEEK);
        if (count >= 0)
            return count == 0;
        int error = keel::last_error();
        if (error != interrupted)
            return keel::result_from_system(error, socket->blocking) == NB_KEEL_CLOSED;
    }
}

KEEL_API int nb_socket_is_datagram(nb_socket socket)
{
    return socket != nullptr && socket->datagram;
}

KEEL_API int nb_socket_descriptor(nb_socket socket)
{
    return socket == nullptr ? -1 : static_cast<int>(socket->descriptor);
}

KEEL_API nb_result nb_socket_join_multicast_group(nb_socket socket, nb_ipv4_address interface_address,
                                                  nb_ipv4_address group, uint32_t ttl)
{
    if (socket == nullptr || !socket->datagram || ttl > 255)
        return NB_KEEL_ERR_ARGUMENT;
    ip_mreq membership;
    std::memcpy(&membership.imr_multiaddr.s_addr, group.octet, sizeof group.octet);
    std::memcpy(&membership.imr_interface.s_addr, interface_address.octet, sizeof interface_address.octet);
    if (setsockopt(socket->descriptor, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char *>(&membership),
                   sizeof membership) != 0)
        return system_failure(socket);
    nb_result rc = set_int_option(socket, IPPROTO_IP, IP_MULTICAST_TTL, static_cast<int>(ttl));
    if (rc == NB_KEEL_OK)
        rc = set_int_option(socket, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
    if (rc != NB_KEEL_OK)
        return rc;
    // Datagrams sent to the group leave through the joined interface; with
    // the any address the routing table chooses.
    if (!nb_ipv4_address_is_any(interface_address) &&
        setsockopt(socket->descriptor, IPPROTO_IP, IP_MULTICAST_IF,
                   reinterpret_cast<const char *>(&membership.imr_interface), sizeof membership.imr_interface) != 0)
        return system_failure(socket);
    return NB_KEEL_OK;
}

} // extern "C"
