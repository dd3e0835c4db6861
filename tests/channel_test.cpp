// Channels: creation and buffer sizes, sharing of connections by profile,
// release by count, the shared list's links, and the message header writer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "channel.h"
#include "fixtures.h"
#include "log_capture.h"

namespace {

// A listening stream socket on 127.0.0.1 with a port of the system's choice.
struct Listener {
    nb_socket socket = nullptr;
    uint16_t port = 0;

    Listener()
    {
        EXPECT_EQ(nb_tcp_socket_init(&socket), 0);
        EXPECT_EQ(nb_socket_bind(socket, loopback(), 0), 0);
        EXPECT_EQ(nb_socket_listen(socket, 5), 0);
        port = nb_socket_port(socket);
    }
    ~Listener() { nb_socket_fina(socket); }
};

// A port on 127.0.0.1 that nothing listens on: bound once, then closed.
uint16_t closed_port()
{
    nb_socket socket = nullptr;
    EXPECT_EQ(nb_tcp_socket_init(&socket), 0);
    EXPECT_EQ(nb_socket_bind(socket, loopback(), 0), 0);
    uint16_t port = nb_socket_port(socket);
    nb_socket_fina(socket);
    return port;
}

nb_talon_profile profile_for(uint32_t tag, uint16_t port)
{
    nb_talon_profile profile{};
    profile.tag = tag;
    profile.major = 1;
    profile.address = loopback();
    profile.port = port;
    return profile;
}

struct ClosingCounter {
    static int calls;
    static nb_talon_channel *last;
    static nb_result hook(nb_talon_channel *channel)
    {
        calls++;
        last = channel;
        return 0;
    }
};
int ClosingCounter::calls = 0;
nb_talon_channel *ClosingCounter::last = nullptr;

std::vector<nb_talon_channel *> shared_list()
{
    std::vector<nb_talon_channel *> channels;
    const nb_talon_channel *previous = nullptr;
    for (nb_talon_channel *c = nb_talon_shared_channels; c != nullptr && channels.size() < 16; c = c->shared_next) {
        EXPECT_EQ(c->shared_prev, previous) << "back link of entry " << channels.size();
        channels.push_back(c);
        previous = c;
    }
    return channels;
}

// ---- Creation over a socket ------------------------------------------------

struct SizeCase {
    uint32_t requested;
    uint32_t expected;
};

class ChannelBufferSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ChannelBufferSize, BothBuffersGetTheSizeAndAFreshChannelIsIdle)
{
    nb_socket socket = nullptr;
    ASSERT_EQ(nb_tcp_socket_init(&socket), 0);
    nb_talon_channel *channel = nullptr;
    ASSERT_EQ(nb_talon_channel_init(&channel, socket, nullptr, GetParam().requested), 0);
    ASSERT_NE(channel, nullptr);

    EXPECT_EQ(nb_talon_buffer_size(channel->send_buffer), GetParam().expected);
    EXPECT_EQ(nb_talon_buffer_size(channel->recv_buffer), GetParam().expected);
    EXPECT_EQ(channel->ref_count, 1u);
    EXPECT_EQ(channel->share_count, 0u);
    EXPECT_EQ(channel->mid_message, 0u);
    EXPECT_EQ(channel->orb, nullptr);
    EXPECT_EQ(channel->send_queue_head, nullptr);
    EXPECT_EQ(channel->message->header, nullptr);
    EXPECT_EQ(nb_talon_channel_socket(channel), socket);

    // Before any read the sender is the any address and port 0.
    nb_ipv4_address address{{9, 9, 9, 9}};
    uint16_t port = 0xffff;
    EXPECT_EQ(nb_talon_channel_last_recv_from(channel, &address, &port), 0);
    EXPECT_TRUE(nb_ipv4_address_is_any(address) & 0xff);
    EXPECT_EQ(port, 0);
    EXPECT_EQ(nb_talon_channel_fina(channel), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChannelBufferSize,
                         ::testing::Values(SizeCase{0, 4192}, SizeCase{1, 12}, SizeCase{11, 12}, SizeCase{12, 12},
                                           SizeCase{100, 100}));

TEST(Channel, AccessorsAndReleaseOfNone)
{
    EXPECT_EQ(nb_talon_channel_fina(nullptr), 0);
    nb_socket socket = nullptr;
    ASSERT_EQ(nb_udp_socket_init(&socket), 0);
    nb_talon_channel *channel = nullptr;
    ASSERT_EQ(nb_talon_channel_init(&channel, socket, nullptr, 0), 0);

    EXPECT_EQ(nb_talon_channel_set_app_data(channel, 42), 42u);
    EXPECT_EQ(nb_talon_channel_get_app_data(channel), 42u);
    nb_talon_channel_delegate delegate{};
    EXPECT_EQ(nb_talon_channel_set_delegate(channel, &delegate), 0);
    EXPECT_EQ(nb_talon_channel_get_delegate(channel), &delegate);

    // A retained channel survives one release and calls closing at the last.
    delegate.closing = &ClosingCounter::hook;
    ClosingCounter::calls = 0;
    EXPECT_EQ(nb_talon_channel_retain(channel), 0);
    EXPECT_EQ(nb_talon_channel_fina(channel), 0);
    EXPECT_EQ(ClosingCounter::calls, 0);
    EXPECT_EQ(channel->ref_count, 1u);
    EXPECT_EQ(nb_talon_channel_fina(channel), 0);
    EXPECT_EQ(ClosingCounter::calls, 1);
}

TEST(Message, StartsWithoutHeader)
{
    nb_talon_message *message = nullptr;
    ASSERT_EQ(nb_talon_message_init(&message), 0);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->header, nullptr);
    EXPECT_EQ(nb_talon_message_fina(message), 0);
    EXPECT_EQ(nb_talon_message_fina(nullptr), 0);
}

// ---- Sharing by profile ------------------------------------------------------

TEST(ChannelProfile, SameProtocolAddressAndPortShareOneChannel)
{
    Listener listener;
    nb_talon_profile profile = profile_for(TAG_INTERNET_IOP, listener.port);
    LogCapture log;
    nb_talon_channel *first = nullptr;
    nb_talon_channel *second = nullptr;
    ASSERT_EQ(nb_talon_channel_init_with_profile(&first, &profile, nullptr, 0), 0);
    EXPECT_TRUE(log.entries().empty());
    ASSERT_EQ(nb_talon_channel_init_with_profile(&second, &profile, nullptr, 100), 0);

    EXPECT_EQ(second, first);
    EXPECT_EQ(first->share_count, 2u);
    EXPECT_EQ(first->ref_count, 2u);
    EXPECT_EQ(first->tag, TAG_INTERNET_IOP);
    EXPECT_EQ(first->peer_port, listener.port);
    EXPECT_EQ(nb_talon_buffer_size(first->recv_buffer), 4192u) << "the second size plays no part";
    ASSERT_EQ(log.entries().size(), 1u);
    const LogEntry &entry = log.entries()[0];
    EXPECT_EQ(entry.level, 0);
    EXPECT_EQ(entry.file, "src/talon/channel.cpp");
    EXPECT_TRUE(LeadsToItsCall(entry));
    EXPECT_EQ(entry.function, "nb_talon_channel_init_with_profile");
    EXPECT_EQ(entry.message, "sharing connection to 127.0.0.1, " + std::to_string(listener.port) + "\n");

    nb_talon_channel_delegate delegate{};
    delegate.closing = &ClosingCounter::hook;
    nb_talon_channel_set_delegate(first, &delegate);
    ClosingCounter::calls = 0;
    EXPECT_EQ(nb_talon_channel_fina(first), 0);
    EXPECT_EQ(shared_list(), std::vector<nb_talon_channel *>{first});
    EXPECT_EQ(ClosingCounter::calls, 0);
    EXPECT_EQ(nb_talon_channel_fina(first), 0);
    EXPECT_TRUE(shared_list().empty());
    EXPECT_EQ(ClosingCounter::calls, 1);
    EXPECT_EQ(ClosingCounter::last, first);
}

TEST(ChannelProfile, OtherProtocolOnTheSameAddressAndPortIsAnotherChannel)
{
    Listener listener;
    nb_talon_profile stream = profile_for(TAG_INTERNET_IOP, listener.port);
    nb_talon_profile datagram = profile_for(TAG_UDP_IOP, listener.port);
    nb_talon_channel *a = nullptr;
    nb_talon_channel *b = nullptr;
    ASSERT_EQ(nb_talon_channel_init_with_profile(&a, &stream, nullptr, 0), 0);
    ASSERT_EQ(nb_talon_channel_init_with_profile(&b, &datagram, nullptr, 0), 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(b->tag, TAG_UDP_IOP);
    EXPECT_EQ(a->share_count, 1u);
    EXPECT_EQ(b->share_count, 1u);
    EXPECT_EQ(shared_list(), (std::vector<nb_talon_channel *>{b, a})) << "newest first";
    nb_talon_channel_fina(a);
    nb_talon_channel_fina(b);
    EXPECT_TRUE(shared_list().empty());
}

TEST(ChannelProfile, FirstReleaseOfARetainedChannelEndsItsSharing)
{
    Listener listener;
    nb_talon_profile profile = profile_for(TAG_INTERNET_IOP, listener.port);
    nb_talon_channel *channel = nullptr;
    ASSERT_EQ(nb_talon_channel_init_with_profile(&channel, &profile, nullptr, 0), 0);
    nb_talon_channel_retain(channel);
    nb_talon_channel_delegate delegate{};
    delegate.closing = &ClosingCounter::hook;
    nb_talon_channel_set_delegate(channel, &delegate);
    ClosingCounter::calls = 0;

    EXPECT_EQ(nb_talon_channel_fina(channel), 0);
    EXPECT_EQ(channel->share_count, 0u);
    EXPECT_EQ(channel->ref_count, 1u);
    EXPECT_TRUE(shared_list().empty());

    nb_talon_channel *fresh = nullptr;
    ASSERT_EQ(nb_talon_channel_init_with_profile(&fresh, &profile, nullptr, 0), 0);
    EXPECT_NE(fresh, channel);
    EXPECT_EQ(ClosingCounter::calls, 0);
    nb_talon_channel_fina(fresh);
    nb_talon_channel_fina(channel);
    EXPECT_EQ(ClosingCounter::calls, 1);
}

// Releasing any entry of the shared list leaves the others linked both ways.
class SharedListUnlink : public ::testing::TestWithParam<int> {};

TEST_P(SharedListUnlink, OthersStayFindable)
{
    // Datagram channels connect without sending anything, so any ports do.
    std::vector<nb_talon_channel *> made(3, nullptr);
    for (size_t i = 0; i < 3; i++) {
        nb_talon_profile profile = profile_for(TAG_UDP_IOP, static_cast<uint16_t>(7001 + i));
        ASSERT_EQ(nb_talon_channel_init_with_profile(&made[i], &profile, nullptr, 0), 0);
    }
    std::vector<nb_talon_channel *> expected = {made[2], made[1], made[0]};
    ASSERT_EQ(shared_list(), expected);

    int released = GetParam();
    nb_talon_channel_fina(expected[released]);
    expected.erase(expected.begin() + released);
    EXPECT_EQ(shared_list(), expected);
    for (nb_talon_channel *c : expected) {
        nb_talon_profile profile = profile_for(TAG_UDP_IOP, c->peer_port);
        nb_talon_channel *again = nullptr;
        ASSERT_EQ(nb_talon_channel_init_with_profile(&again, &profile, nullptr, 0), 0);
        EXPECT_EQ(again, c);
        nb_talon_channel_fina(again);
        nb_talon_channel_fina(c);
    }
    EXPECT_TRUE(shared_list().empty());
}

INSTANTIATE_TEST_SUITE_P(HeadMiddleTail, SharedListUnlink, ::testing::Values(0, 1, 2));

TEST(ChannelProfile, UnknownTagIsRefusedWithALogLine)
{
    nb_talon_profile profile = profile_for(7, 700);
    LogCapture log;
    nb_talon_channel *channel = reinterpret_cast<nb_talon_channel *>(&profile);
    EXPECT_EQ(nb_talon_channel_init_with_profile(&channel, &profile, nullptr, 0), NB_TALON_BAD_VALUE);
    EXPECT_EQ(channel, nullptr);
    EXPECT_TRUE(shared_list().empty());
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].level, 2);
    EXPECT_EQ(log.entries()[0].file, "src/talon/channel.cpp");
    EXPECT_TRUE(LeadsToItsCall(log.entries()[0]));
    EXPECT_EQ(log.entries()[0].function, "nb_talon_channel_init_with_profile");
    EXPECT_EQ(log.entries()[0].message, "bad tag value 7\n");
}

TEST(ChannelProfile, ConnectionToAFullListenerEndsWithinTheOptionsTimeout)
{
    // Nobody accepts, so the queue fills; past it the connect must end
    // within the timeout of the options given, not the system's retries.
    Listener listener;
    nb_socket_options options = nullptr;
    ASSERT_EQ(nb_socket_options_init(&options), 0);
    nb_socket_options_set_timeout(options, 200);
    nb_talon_profile profile = profile_for(TAG_INTERNET_IOP, listener.port);
    std::vector<nb_socket> queued;
    nb_result rc = 0;
    for (int attempt = 0; attempt < 32 && rc == 0; ++attempt) {
        nb_socket filler = nullptr;
        ASSERT_EQ(nb_tcp_socket_init(&filler), 0);
        nb_socket_set_options(filler, options);
        rc = nb_socket_connect(filler, loopback(), listener.port);
        queued.push_back(filler);
    }
    ASSERT_EQ(rc, NB_KEEL_ERR_TIMEOUT) << "the listener's queue never filled";
    nb_talon_channel *channel = nullptr;
    EXPECT_EQ(nb_talon_channel_init_with_profile(&channel, &profile, options, 0), NB_KEEL_ERR_TIMEOUT);
    EXPECT_EQ(channel, nullptr);
    EXPECT_TRUE(shared_list().empty());
    for (nb_socket filler : queued)
        nb_socket_fina(filler);
    nb_socket_options_fina(options);
}

TEST(ChannelProfile, RefusedConnectionReturnsThePlatformCode)
{
    nb_talon_profile profile = profile_for(TAG_INTERNET_IOP, closed_port());
    nb_talon_channel *channel = nullptr;
    nb_result rc = nb_talon_channel_init_with_profile(&channel, &profile, nullptr, 0);
    EXPECT_EQ(rc, NB_KEEL_ERR_REFUSED);
    EXPECT_EQ(channel, nullptr);
    EXPECT_TRUE(shared_list().empty());
}

// ---- Message header ----------------------------------------------------------

TEST(MessageHeader, IsWrittenAtBaseOfAnEmptiedSendBuffer)
{
    nb_socket socket = nullptr;
    ASSERT_EQ(nb_udp_socket_init(&socket), 0);
    nb_talon_channel *channel = nullptr;
    ASSERT_EQ(nb_talon_channel_init(&channel, socket, nullptr, 0), 0);
    nb_talon_buffer *out = channel->send_buffer;
    ASSERT_EQ(nb_talon_buffer_put_buf(out, "leftover octets", 15), 0);
    out->read_ptr += 3;

    for (uint8_t type : {uint8_t{0}, uint8_t{1}}) {
        EXPECT_EQ(nb_talon_channel_write_header(channel, type), 0);
        const uint8_t expected[12] = {'N', 'B', 'O', 'P', 1, 0, 1, type, 0, 0, 0, 0};
        EXPECT_EQ(out->read_ptr, out->base);
        EXPECT_EQ(out->write_ptr, out->base + 12);
        EXPECT_EQ(std::memcmp(out->base, expected, 12), 0) << "type " << int{type};
    }
    nb_talon_channel_fina(channel);
}

} // namespace
