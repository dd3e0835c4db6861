// Small helpers the test programs share: owned buffers and objects, octet
// vectors, and loopback sockets that cannot wait forever.
#ifndef TALON_TEST_FIXTURES_H
#define TALON_TEST_FIXTURES_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "talon.h"

using Octets = std::vector<uint8_t>;

struct BufferDeleter {
    void operator()(nb_talon_buffer *buffer) const { nb_talon_buffer_fina(buffer); }
};
using BufferPtr = std::unique_ptr<nb_talon_buffer, BufferDeleter>;

struct ObjectDeleter {
    void operator()(nb_talon_object *object) const { nb_talon_object_fina(object); }
};
using ObjectPtr = std::unique_ptr<nb_talon_object, ObjectDeleter>;

inline BufferPtr buffer_of_size(uint32_t size)
{
    nb_talon_buffer *buffer = nullptr;
    EXPECT_EQ(nb_talon_buffer_init_with_size(&buffer, size), 0);
    return BufferPtr(buffer);
}

// A buffer whose readable octets are exactly `octets`, with no room left.
inline BufferPtr buffer_holding(const Octets &octets)
{
    BufferPtr buffer = buffer_of_size(static_cast<uint32_t>(octets.size()));
    if (!octets.empty()) {
        EXPECT_EQ(nb_talon_buffer_put_buf(buffer.get(), octets.data(), static_cast<uint32_t>(octets.size())), 0);
    }
    return buffer;
}

// The octets written and not yet read.
inline Octets unread(const nb_talon_buffer *buffer)
{
    return Octets(buffer->read_ptr, buffer->write_ptr);
}

inline nb_ipv4_address loopback()
{
    nb_ipv4_address address{};
    EXPECT_EQ(nb_ipv4_address_init_from_name(&address, "127.0.0.1"), 0);
    return address;
}

constexpr uint32_t kTestTimeoutMs = 2000;

// Gives a blocking socket a send and receive timeout, so no test waits
// forever on a peer that never answers.
inline void set_timeout(nb_socket socket, uint32_t milliseconds = kTestTimeoutMs)
{
    nb_socket_options options = nullptr;
    ASSERT_EQ(nb_socket_options_init(&options), 0);
    nb_socket_options_set_timeout(options, milliseconds);
    EXPECT_EQ(nb_socket_set_options(socket, options), 0);
    nb_socket_options_fina(options);
}

// Connects to a listener of backlog 0 that never accepts until a connect is
// not taken: its queue is full from then on, and later connects never
// finish. The connected sockets go to `holders`, which must keep them open.
inline bool fill_listen_queue(uint16_t port, std::vector<nb_socket> &holders)
{
    for (int i = 0; i < 8; ++i) {
        nb_socket filler = nullptr;
        if (nb_tcp_socket_init(&filler) != 0)
            return false;
        holders.push_back(filler);
        set_timeout(filler, 150);
        if (nb_socket_connect(filler, loopback(), port) == NB_KEEL_ERR_TIMEOUT)
            return true;
    }
    return false;
}

// The little-endian ulong at `at`.
inline uint32_t le32(const Octets &octets, size_t at)
{
    return octets[at] | octets[at + 1] << 8 | octets[at + 2] << 16 | static_cast<uint32_t>(octets[at + 3]) << 24;
}

// Reads one whole message (header and body, as a little-endian peer frames
// it) from a blocking socket; what arrived is returned even when cut short.
inline Octets read_message(nb_socket socket)
{
    Octets octets;
    size_t wanted = NB_TALON_HEADER_SIZE;
    for (int reads = 0; octets.size() < wanted && reads < 10000; ++reads) {
        Octets room(std::min<size_t>(65536, wanted - octets.size()));
        uint32_t got = 0;
        if (nb_socket_recvfrom(socket, room.data(), static_cast<uint32_t>(room.size()), &got, nullptr, nullptr, nullptr,
                               nullptr) != 0 ||
            got == 0)
            break;
        octets.insert(octets.end(), room.begin(), room.begin() + got);
        if (octets.size() == NB_TALON_HEADER_SIZE)
            wanted = NB_TALON_HEADER_SIZE + le32(octets, 8);
    }
    EXPECT_EQ(octets.size(), wanted);
    return octets;
}

#endif
