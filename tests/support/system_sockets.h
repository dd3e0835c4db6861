// The operating system's socket calls for tests that work under keel (raw
// writes, options keel does not set, addresses read back): the headers of
// each platform and the few calls whose types differ.
#ifndef TALON_TEST_SYSTEM_SOCKETS_H
#define TALON_TEST_SYSTEM_SOCKETS_H

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// Old pointer qualifiers that windows.h still defines away; tests use the
// words as names.
#undef far
#undef near
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>

#include "keel.h"

#ifdef _WIN32
using system_descriptor = SOCKET;
#else
using system_descriptor = int;
#endif

inline system_descriptor descriptor_of(nb_socket socket)
{
    return static_cast<system_descriptor>(nb_socket_descriptor(socket));
}

// Ends the sending half: the peer reads the end of the stream once it has
// read what was sent.
inline int raw_shutdown_send(nb_socket socket)
{
#ifdef _WIN32
    return shutdown(descriptor_of(socket), SD_SEND);
#else
    return shutdown(descriptor_of(socket), SHUT_WR);
#endif
}

// One send() straight to the socket (no SIGPIPE): the count sent, or < 0.
inline long raw_send(nb_socket socket, const void *octets, size_t length)
{
#ifdef _WIN32
    return ::send(descriptor_of(socket), static_cast<const char *>(octets), static_cast<int>(length), 0);
#else
    return static_cast<long>(::send(descriptor_of(socket), octets, length, MSG_NOSIGNAL));
#endif
}

// One recv() straight from the socket: the count received, 0 at the end, or
// < 0.
inline long raw_recv(nb_socket socket, void *room, size_t length)
{
#ifdef _WIN32
    return ::recv(descriptor_of(socket), static_cast<char *>(room), static_cast<int>(length), 0);
#else
    return static_cast<long>(::recv(descriptor_of(socket), room, length, 0));
#endif
}

inline int set_raw_option(nb_socket socket, int level, int name, const void *value, size_t length)
{
    return setsockopt(descriptor_of(socket), level, name, static_cast<const char *>(value),
                      static_cast<socklen_t>(length));
}

// An int option's value, or -1 when it cannot be read. Starts at 0: some
// systems write a single octet for a flag.
inline int raw_int_option(nb_socket socket, int level, int name)
{
    int value = 0;
    socklen_t length = sizeof value;
    if (getsockopt(descriptor_of(socket), level, name, reinterpret_cast<char *>(&value), &length) != 0)
        return -1;
    return value;
}

#endif
