// The send path: request ids, the exact octets of Request and Reply headers,
// the size filled in at send, one socket write per message, the send queue
// and its flush, and channels that have no ORB to flush for them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "log_capture.h"
#include "orb.h"
#include "scripted_keel.h"
#include "system_sockets.h"

namespace {

// Read before any test runs: the counter a process starts with.
const uint32_t request_id_at_load = nb_talon_request_id;

// A connected loopback stream: the channel is made over `near`, the test
// reads what arrives through `far`. Both time out, so no read waits forever.
struct Connection {
    nb_talon_channel *channel = nullptr;
    nb_socket far = nullptr;

    Connection()
    {
        nb_socket listener = nullptr;
        nb_socket near = nullptr;
        EXPECT_EQ(nb_tcp_socket_init(&listener), 0);
        EXPECT_EQ(nb_socket_bind(listener, loopback(), 0), 0);
        EXPECT_EQ(nb_socket_listen(listener, 1), 0);
        EXPECT_EQ(nb_tcp_socket_init(&near), 0);
        EXPECT_EQ(nb_socket_connect(near, loopback(), nb_socket_port(listener)), 0);
        EXPECT_EQ(nb_socket_accept(listener, &far), 0);
        nb_socket_fina(listener);
        set_timeout(near);
        set_timeout(far);
        EXPECT_EQ(nb_talon_channel_init(&channel, near, nullptr, 0), 0);
    }
    ~Connection()
    {
        nb_talon_channel_fina(channel);
        nb_socket_fina(far);
    }

    // The next `count` octets the peer receives (fewer if it times out).
    std::vector<uint8_t> received(size_t count)
    {
        std::vector<uint8_t> octets(count);
        size_t got = 0;
        for (int reads = 0; got < count && reads < 10000; reads++) {
            long n = raw_recv(far, octets.data() + got, count - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        octets.resize(got);
        return octets;
    }
};

uint32_t ulong_at(const uint8_t *octets)
{
    return uint32_t{octets[0]} | uint32_t{octets[1]} << 8 | uint32_t{octets[2]} << 16 | uint32_t{octets[3]} << 24;
}

nb_talon_profile profile_with_key(const char *key)
{
    nb_talon_profile profile{};
    profile.object_key = reinterpret_cast<uint8_t *>(const_cast<char *>(key));
    profile.object_key_length = static_cast<uint32_t>(std::strlen(key));
    return profile;
}

// Starts a Request whose whole message is `total` octets (header included).
nb_talon_buffer *request_of_size(nb_talon_channel *channel, uint32_t total, uint8_t fill)
{
    nb_talon_profile profile = profile_with_key("k");
    nb_talon_buffer *out = nullptr;
    EXPECT_EQ(nb_talon_channel_start_request(channel, &profile, &out, "op", 3, 1), 0);
    if (out == nullptr)
        return nullptr;
    std::vector<uint8_t> arguments(total - nb_talon_buffer_bytes_used(out), fill);
    EXPECT_EQ(nb_talon_buffer_put_buf(out, arguments.data(), static_cast<uint32_t>(arguments.size())), 0);
    return out;
}

struct SentCall {
    void *data;
    nb_talon_buffer *buffer;
    uint32_t zero;
    uint32_t written;
    uintptr_t extra;
};
std::vector<SentCall> sent_calls;

nb_result record_sent(void *data, nb_talon_buffer *buffer, uint32_t zero, uint32_t written, uintptr_t extra)
{
    sent_calls.push_back(SentCall{data, buffer, zero, written, extra});
    return 0;
}

// A broker record whose registrations the scripted keel answers.
int dispatcher_marker;
nb_talon_orb scripted_orb()
{
    nb_talon_orb orb{};
    orb.dispatcher = reinterpret_cast<nb_keel>(&dispatcher_marker);
    return orb;
}

// ---- Request ids ---------------------------------------------------------------

TEST(RequestId, CountsFromOneAcrossChannelsAndWraps)
{
    EXPECT_EQ(request_id_at_load, 0u);
    Connection a;
    Connection b;
    nb_talon_profile profile = profile_with_key("k");
    nb_talon_buffer *out = nullptr;
    nb_talon_request_id = 0;
    ASSERT_EQ(nb_talon_channel_start_request(a.channel, &profile, &out, "op", 3, 1), 0);
    EXPECT_EQ(ulong_at(out->base + 16), 1u);
    ASSERT_EQ(nb_talon_channel_start_request(b.channel, &profile, &out, "op", 3, 1), 0);
    EXPECT_EQ(ulong_at(out->base + 16), 2u);

    nb_talon_request_id = 0xffffffffu;
    EXPECT_EQ(nb_talon_channel_next_request_id(), 0u);
}

// ---- Header layouts --------------------------------------------------------------

struct RequestCase {
    const char *key;
    const char *operation;
    uint32_t operation_length;
    uint8_t response_expected;
    std::vector<uint8_t> octets;
};

class RequestLayout : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestLayout, GoesOutOctetForOctetWithItsSize)
{
    const RequestCase &c = GetParam();
    Connection peer;
    nb_talon_profile profile = profile_with_key(c.key);
    nb_talon_buffer *out = nullptr;
    nb_talon_request_id = 0x0a0b0c0c;
    ASSERT_EQ(nb_talon_channel_start_request(peer.channel, &profile, &out, c.operation, c.operation_length,
                                             c.response_expected),
              0);
    EXPECT_EQ(out, peer.channel->send_buffer);
    ASSERT_EQ(nb_talon_channel_send(peer.channel, out, nullptr, nullptr, 0), 0);
    EXPECT_EQ(peer.received(c.octets.size()), c.octets);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestLayout,
    ::testing::Values(
        RequestCase{"abc", "ping", 5, 1, {'N', 'B', 'O',  'P',  1,    0,    1,   0,   29, 0, 0, 0,   0,   0,
                                          0,   0,   0x0d, 0x0c, 0x0b, 0x0a, 1,   3,   0,  0, 0, 'a', 'b', 'c',
                                          5,   0,   0,    0,    'p',  'i',  'n', 'g', 0,  0, 0, 0,   0}},
        // An empty key: its length at offset 21 is 0 and the operation length
        // follows at offset 25.
        RequestCase{"", "get", 4, 0, {'N',  'B', 'O', 'P', 1, 0, 1, 0, 25, 0, 0,   0,   0,   0, 0, 0, 0x0d, 0x0c, 0x0b,
                                      0x0a, 0,   0,   0,   0, 0, 4, 0, 0,  0, 'g', 'e', 't', 0, 0, 0, 0,    0}}));

class ReplyLayout : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ReplyLayout, WritesEveryStatusAsAUlong)
{
    uint32_t status = GetParam();
    Connection peer;
    peer.channel->message->response_expected = 1;
    nb_talon_buffer *out = nullptr;
    ASSERT_EQ(nb_talon_channel_start_reply(peer.channel, &out, 0x01020304, status), 0);
    ASSERT_EQ(nb_talon_channel_send(peer.channel, out, nullptr, nullptr, 0), 0);
    std::vector<uint8_t> expected = {'N',
                                     'B',
                                     'O',
                                     'P',
                                     1,
                                     0,
                                     1,
                                     1,
                                     12,
                                     0,
                                     0,
                                     0,
                                     0,
                                     0,
                                     0,
                                     0,
                                     4,
                                     3,
                                     2,
                                     1,
                                     static_cast<uint8_t>(status),
                                     static_cast<uint8_t>(status >> 8),
                                     static_cast<uint8_t>(status >> 16),
                                     static_cast<uint8_t>(status >> 24)};
    EXPECT_EQ(peer.received(expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(Statuses, ReplyLayout, ::testing::Values(0u, 1u, 2u, 7u, 0x01020304u));

TEST(StartReply, RefusesAOnewayRequestAndLogsItsNameWithinBounds)
{
    Connection peer;
    nb_talon_message *message = peer.channel->message;
    message->response_expected = 0;
    message->request_id = 1; // the current Request is the one answered
    // A name that fills its room and carries no NUL: the log line must stop
    // at its 64 octets.
    std::memset(message->operation, 'x', sizeof message->operation);
    message->operation_length = sizeof message->operation;
    nb_talon_buffer *send = peer.channel->send_buffer;
    ASSERT_EQ(nb_talon_buffer_put_buf(send, "keep", 4), 0);
    std::vector<uint8_t> before(send->base, send->write_ptr);
    nb_talon_buffer *out = reinterpret_cast<nb_talon_buffer *>(&peer);

    LogCapture log;
    EXPECT_EQ(nb_talon_channel_start_reply(peer.channel, &out, 1, 0), NB_TALON_BAD_VALUE);
    EXPECT_EQ(out, reinterpret_cast<nb_talon_buffer *>(&peer));
    EXPECT_EQ(std::vector<uint8_t>(send->base, send->write_ptr), before);
    EXPECT_EQ(send->read_ptr, send->base);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].level, 2);
    EXPECT_EQ(log.entries()[0].file, "src/talon/channel.cpp");
    EXPECT_TRUE(LeadsToItsCall(log.entries()[0]));
    EXPECT_EQ(log.entries()[0].function, "nb_talon_channel_start_reply");
    EXPECT_EQ(log.entries()[0].message, "operation '" + std::string(64, 'x') + "' is oneway\n");
}

// ---- Sending -----------------------------------------------------------------------

struct OutHook {
    static uint32_t length;
    static std::vector<uint8_t> size_octets;
    static nb_result hook(nb_talon_channel *, uint8_t *message, uint32_t n, uintptr_t user_data)
    {
        length = n;
        size_octets.assign(message + 8, message + 12);
        EXPECT_EQ(user_data, 77u);
        return 0;
    }
};
uint32_t OutHook::length = 0;
std::vector<uint8_t> OutHook::size_octets;

TEST(Send, WholeMessageGoesOutInOneWriteAfterTheOutHook)
{
    // Declared first: the channel's release reads its delegate.
    nb_talon_channel_delegate delegate{};
    Connection peer;
    ScriptedKeel keel;
    delegate.message_out = &OutHook::hook;
    delegate.user_data = 77;
    nb_talon_channel_set_delegate(peer.channel, &delegate);
    nb_talon_buffer *out = request_of_size(peer.channel, 300, 0x5a);
    ASSERT_NE(out, nullptr);
    std::vector<uint8_t> marshalled(out->base, out->write_ptr);
    sent_calls.clear();

    EXPECT_EQ(nb_talon_channel_send(peer.channel, out, nullptr, &record_sent, 0), 0);
    EXPECT_EQ(OutHook::length, 300u);
    EXPECT_EQ(OutHook::size_octets, (std::vector<uint8_t>{0, 0, 0, 0})) << "size still 0 for the hook";
    ASSERT_EQ(keel.sends().size(), 1u);
    EXPECT_EQ(keel.sends()[0].length, 300u);
    EXPECT_TRUE(sent_calls.empty());
    EXPECT_EQ(peer.channel->send_buffer, out);
    EXPECT_EQ(nb_talon_buffer_bytes_used(out), 0u);
    EXPECT_EQ(peer.channel->send_queue_head, nullptr);

    marshalled[8] = 288 & 0xff;
    marshalled[9] = 288 >> 8;
    EXPECT_EQ(peer.received(300), marshalled);
}

TEST(Send, WhatTheSocketLeavesIsQueuedInOrderAndFlushed)
{
    Connection peer;
    nb_talon_orb orb = scripted_orb();
    peer.channel->orb = &orb;
    ScriptedKeel keel;
    keel.send_takes(100);
    keel.register_answers(0);
    sent_calls.clear();

    nb_talon_buffer *first = request_of_size(peer.channel, 300, 0x11);
    std::vector<uint8_t> expected(first->base, first->write_ptr);
    uint32_t capacity = nb_talon_buffer_size(first);
    EXPECT_EQ(nb_talon_channel_send(peer.channel, first, &sent_calls, &record_sent, 1), NB_TALON_QUEUED);
    EXPECT_EQ(peer.channel->send_queue_head, first);
    EXPECT_EQ(first->read_ptr, first->base + 100);
    nb_talon_buffer *fresh = peer.channel->send_buffer;
    ASSERT_NE(fresh, first);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(nb_talon_buffer_size(fresh), capacity);
    EXPECT_EQ(nb_talon_buffer_bytes_used(fresh), 0u);
    ASSERT_EQ(keel.registrations().size(), 1u);
    const ScriptedKeel::Registration &r = keel.registrations()[0];
    EXPECT_EQ(r.keel, orb.dispatcher);
    EXPECT_EQ(r.socket, peer.channel->socket);
    EXPECT_EQ(r.events, 3u);
    EXPECT_EQ(r.data, &orb);
    EXPECT_EQ(r.handler, &nb_talon_orb_event_handler);
    EXPECT_EQ(r.extra, peer.channel);

    // Behind the queue a message waits without touching the socket.
    nb_talon_buffer *second = request_of_size(peer.channel, 64, 0x22);
    expected.insert(expected.end(), second->base, second->write_ptr);
    EXPECT_EQ(nb_talon_channel_send(peer.channel, second, &sent_calls, &record_sent, 2), NB_TALON_QUEUED);
    EXPECT_EQ(keel.sends().size(), 1u);
    EXPECT_EQ(peer.channel->send_queue_tail, second);

    size_t written = 0;
    EXPECT_EQ(nb_talon_channel_flush(peer.channel, &written), 0);
    EXPECT_EQ(written, 200u + 64u);
    EXPECT_EQ(peer.channel->send_queue_head, nullptr);
    EXPECT_EQ(peer.channel->send_queue_tail, nullptr);
    ASSERT_EQ(sent_calls.size(), 2u);
    EXPECT_EQ(sent_calls[0].data, &sent_calls);
    EXPECT_EQ(sent_calls[0].buffer, first);
    EXPECT_EQ(sent_calls[0].zero, 0u);
    EXPECT_EQ(sent_calls[0].written, 200u);
    EXPECT_EQ(sent_calls[0].extra, 1u);
    EXPECT_EQ(sent_calls[1].buffer, second);
    EXPECT_EQ(sent_calls[1].written, 64u);
    EXPECT_EQ(sent_calls[1].extra, 2u);

    // The sizes were filled in before the first octet left.
    expected[8] = 288 & 0xff;
    expected[9] = 288 >> 8;
    expected[300 + 8] = 52;
    EXPECT_EQ(peer.received(expected.size()), expected);
}

struct RefusalCase {
    nb_result socket_result;
    nb_result expected;
    bool queued;
};

class SendRefused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SendRefused, WouldBlockQueuesTheWholeMessageAndOtherFailuresKeepIt)
{
    const RefusalCase &c = GetParam();
    Connection peer;
    nb_talon_orb orb = scripted_orb();
    peer.channel->orb = &orb;
    ScriptedKeel keel;
    keel.send_answers(c.socket_result);
    keel.register_answers(0);

    nb_talon_buffer *out = request_of_size(peer.channel, 120, 0x33);
    EXPECT_EQ(nb_talon_channel_send(peer.channel, out, nullptr, nullptr, 0), c.expected);
    EXPECT_EQ(out->read_ptr, out->base);
    EXPECT_EQ(nb_talon_buffer_bytes_used(out), 120u);
    if (c.queued) {
        EXPECT_EQ(peer.channel->send_queue_head, out);
        ASSERT_EQ(keel.registrations().size(), 1u);
        EXPECT_EQ(keel.registrations()[0].events, 3u);
    } else {
        EXPECT_EQ(peer.channel->send_queue_head, nullptr);
        EXPECT_EQ(peer.channel->send_buffer, out);
        EXPECT_TRUE(keel.registrations().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Results, SendRefused,
                         ::testing::Values(RefusalCase{NB_KEEL_WOULD_BLOCK, NB_TALON_QUEUED, true},
                                           RefusalCase{NB_KEEL_ERR_NETWORK_DOWN, NB_KEEL_ERR_NETWORK_DOWN, false}));

TEST(Flush, KeepsItsProgressWhenTheSocketFillsUp)
{
    Connection peer;
    nb_talon_orb orb = scripted_orb();
    peer.channel->orb = &orb;
    ScriptedKeel keel;
    keel.send_answers(NB_KEEL_WOULD_BLOCK);
    keel.register_answers(0);
    sent_calls.clear();
    nb_talon_buffer *out = request_of_size(peer.channel, 150, 0x44);
    ASSERT_EQ(nb_talon_channel_send(peer.channel, out, nullptr, &record_sent, 0), NB_TALON_QUEUED);
    std::vector<uint8_t> expected(out->base, out->write_ptr);

    // What the socket took is reported whatever the flush returns.
    keel.send_takes(50);
    keel.send_answers(NB_KEEL_WOULD_BLOCK);
    size_t written = 0;
    EXPECT_EQ(nb_talon_channel_flush(peer.channel, &written), NB_KEEL_WOULD_BLOCK);
    EXPECT_EQ(written, 50u);
    EXPECT_EQ(peer.channel->send_queue_head, out);
    EXPECT_EQ(out->read_ptr, out->base + 50);
    EXPECT_TRUE(sent_calls.empty());

    // A socket that reports success but takes nothing counts as full.
    keel.send_takes(0);
    EXPECT_EQ(nb_talon_channel_flush(peer.channel, &written), NB_KEEL_WOULD_BLOCK);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(out->read_ptr, out->base + 50);

    EXPECT_EQ(nb_talon_channel_flush(peer.channel, &written), 0);
    EXPECT_EQ(written, 100u);
    ASSERT_EQ(sent_calls.size(), 1u);
    EXPECT_EQ(sent_calls[0].written, 100u);
    EXPECT_EQ(peer.received(expected.size()), expected);
}

// ---- Channels without an ORB ---------------------------------------------------

struct NoOrbCase {
    std::vector<nb_result> send_steps; // 0: take 100 octets, else the result
    std::vector<nb_result> wait_steps;
    nb_result expected;
    bool out_of_step; // part of the message went before the failure
};

class SendWithoutOrb : public ::testing::TestWithParam<NoOrbCase> {};

TEST_P(SendWithoutOrb, FinishesTheWriteItselfOrFailsButNeverQueues)
{
    const NoOrbCase &c = GetParam();
    Connection peer;
    ScriptedKeel keel;
    for (nb_result step : c.send_steps) {
        if (step == 0)
            keel.send_takes(100);
        else
            keel.send_answers(step);
    }
    for (nb_result step : c.wait_steps)
        keel.wait_answers(step);

    nb_talon_buffer *out = request_of_size(peer.channel, 300, 0x66);
    std::vector<uint8_t> expected(out->base, out->write_ptr);
    expected[8] = 288 & 0xff;
    expected[9] = 288 >> 8;
    EXPECT_EQ(nb_talon_channel_send(peer.channel, out, nullptr, nullptr, 0), c.expected);
    EXPECT_EQ(peer.channel->send_queue_head, nullptr);
    EXPECT_EQ(peer.channel->send_buffer, out);
    EXPECT_TRUE(keel.registrations().empty());
    EXPECT_EQ(keel.waits().size(), c.wait_steps.size());
    // The waits share the socket's timeout (2 s here) as one deadline.
    for (const ScriptedKeel::WaitCall &wait : keel.waits()) {
        EXPECT_EQ(wait.events, NB_KEEL_WRITABLE);
        EXPECT_GT(wait.timeout_ms, 0);
        EXPECT_LE(wait.timeout_ms, static_cast<int>(kTestTimeoutMs));
    }
    if (c.expected == 0) {
        EXPECT_EQ(peer.received(expected.size()), expected);
    }
    // A stream left inside a message carries nothing more; one between
    // messages does.
    out = request_of_size(peer.channel, 40, 0x77);
    EXPECT_EQ(nb_talon_channel_send(peer.channel, out, nullptr, nullptr, 0), c.out_of_step ? c.expected : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SendWithoutOrb,
    ::testing::Values(NoOrbCase{{0}, {0}, 0, false},
                      NoOrbCase{{NB_KEEL_WOULD_BLOCK, 0, NB_KEEL_WOULD_BLOCK}, {0, 0, 0}, 0, false},
                      NoOrbCase{{0}, {NB_KEEL_ERR_TIMEOUT}, NB_KEEL_ERR_TIMEOUT, true},
                      NoOrbCase{{0, NB_KEEL_ERR_NETWORK_RESET}, {0}, NB_KEEL_ERR_NETWORK_RESET, true},
                      NoOrbCase{{NB_KEEL_WOULD_BLOCK}, {NB_KEEL_ERR_TIMEOUT}, NB_KEEL_ERR_TIMEOUT, false},
                      NoOrbCase{{NB_KEEL_ERR_NETWORK_DOWN}, {}, NB_KEEL_ERR_NETWORK_DOWN, false}));

// ---- A fresh send buffer that cannot be made -------------------------------------

TEST(Enqueue, ChannelStaysUsableWhenNoFreshSendBufferCanBeMade)
{
    Connection peer;
    nb_talon_orb orb = scripted_orb();
    peer.channel->orb = &orb;
    ScriptedKeel keel;
    keel.send_takes(100);
    keel.register_answers(0);
    nb_talon_buffer *big = request_of_size(peer.channel, 300, 0x77);
    ASSERT_NE(big, nullptr);
    uint32_t capacity = nb_talon_buffer_size(big);
    nb_talon_profile profile = profile_with_key("k");

    // The fresh send buffer's record is the first allocation of each step.
    nb_talon_failing_allocation = 1;
    EXPECT_EQ(nb_talon_channel_send(peer.channel, big, nullptr, nullptr, 0), NB_TALON_QUEUED);
    EXPECT_EQ(peer.channel->send_queue_head, big);
    EXPECT_EQ(peer.channel->send_buffer, nullptr);
    nb_talon_buffer *out = nullptr;
    nb_talon_failing_allocation = 1;
    EXPECT_EQ(nb_talon_channel_start_request(peer.channel, &profile, &out, "op", 3, 1), NB_TALON_NO_MEMORY);
    nb_talon_failing_allocation = 0;
    EXPECT_EQ(out, nullptr);

    // With memory back the next start makes the buffer it could not make.
    ASSERT_EQ(nb_talon_channel_start_request(peer.channel, &profile, &out, "op", 3, 1), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out, peer.channel->send_buffer);
    EXPECT_EQ(nb_talon_buffer_size(out), capacity);
}

// ---- Replies gathered while the ORB serves one read ----------------------------

// A Reply of `payload` octets of `fill`, started in the send buffer.
nb_talon_buffer *reply_of(nb_talon_channel *channel, uint32_t request_id, uint32_t payload, uint8_t fill)
{
    nb_talon_buffer *out = nullptr;
    EXPECT_EQ(nb_talon_channel_start_reply(channel, &out, request_id, 0), 0);
    if (out == nullptr)
        return nullptr;
    std::vector<uint8_t> results(payload, fill);
    EXPECT_EQ(nb_talon_buffer_put_buf(out, results.data(), payload), 0);
    return out;
}

// A whole oneway Request in a buffer of its own, as a caller builds one
// beside the channel's send buffer.
nb_talon_buffer *own_message(uint32_t body, uint8_t fill)
{
    nb_talon_buffer *own = nullptr;
    EXPECT_EQ(nb_talon_buffer_init_with_size(&own, body + NB_TALON_HEADER_SIZE), 0);
    std::vector<uint8_t> octets = {'N', 'B', 'O', 'P', 1, 0, 1, 0};
    for (int i = 0; i < 4; ++i)
        octets.push_back(static_cast<uint8_t>(body >> (8 * i)));
    octets.resize(NB_TALON_HEADER_SIZE + body, fill);
    EXPECT_EQ(nb_talon_buffer_put_buf(own, octets.data(), static_cast<uint32_t>(octets.size())), 0);
    return own;
}

struct BatchCase {
    const char *what;
    uint32_t socket_takes;  // of the first write after the batch began (0: all of it)
    bool reply_in_progress; // a Reply marshalled behind the batch when the other message goes
};

class BatchEnds : public ::testing::TestWithParam<BatchCase> {};

// Whatever is sent while replies are gathered first sends or queues the
// batch: the peer receives every message whole, once, in the order sent,
// and nothing past the octets marshalled.
TEST_P(BatchEnds, BeforeAnyOtherMessageGoes)
{
    const BatchCase &c = GetParam();
    SCOPED_TRACE(c.what);
    Connection peer;
    nb_talon_orb orb = scripted_orb();
    peer.channel->orb = &orb;
    peer.channel->message->response_expected = 1;
    ScriptedKeel keel;
    if (c.socket_takes != 0)
        keel.send_takes(c.socket_takes);
    keel.register_answers(0);
    std::vector<uint8_t> expected;
    auto sent_as_is = [&](nb_talon_buffer *b) { expected.insert(expected.end(), b->read_ptr, b->write_ptr); };

    nb_talon_channel_cork(peer.channel);
    for (uint32_t id = 1; id <= 2; ++id) {
        nb_talon_buffer *reply = reply_of(peer.channel, id, 40, static_cast<uint8_t>(id));
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(nb_talon_channel_send(peer.channel, reply, nullptr, nullptr, 0), NB_TALON_QUEUED);
        sent_as_is(reply);
    }
    nb_talon_buffer *late = c.reply_in_progress ? reply_of(peer.channel, 3, 20, 0x33) : nullptr;
    nb_talon_buffer *own = own_message(300, 0x44);
    sent_as_is(own);
    nb_result rc = nb_talon_channel_send(peer.channel, own, nullptr, nullptr, 0);
    EXPECT_TRUE(rc == 0 || rc == NB_TALON_QUEUED) << rc;
    if (rc == 0)
        nb_talon_buffer_fina(own); // the queue owns it otherwise
    if (late != nullptr) {
        // Its caller still holds the send buffer, and finishes the Reply.
        ASSERT_EQ(late, peer.channel->send_buffer);
        ASSERT_EQ(nb_talon_buffer_put_octet(late, 0x35), 0);
        EXPECT_EQ(nb_talon_channel_send(peer.channel, late, nullptr, nullptr, 0), NB_TALON_QUEUED);
        sent_as_is(late);
    }
    rc = nb_talon_channel_uncork(peer.channel);
    EXPECT_TRUE(rc == 0 || rc == NB_TALON_WOULD_BLOCK) << rc;
    for (int flushes = 0; flushes < 10 && peer.channel->send_queue_head != nullptr; ++flushes) {
        size_t written = 0;
        EXPECT_EQ(nb_talon_channel_flush(peer.channel, &written), 0);
    }
    EXPECT_EQ(peer.channel->send_queue_head, nullptr);
    EXPECT_EQ(nb_talon_channel_output_held(peer.channel), 0u);
    EXPECT_EQ(peer.received(expected.size()), expected);
    EXPECT_EQ(nb_socket_wait(peer.far, NB_KEEL_READABLE, 50), NB_KEEL_ERR_TIMEOUT) << "octets past the messages";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatchEnds,
    ::testing::Values(BatchCase{"another buffer, written whole", 0, false},
                      BatchCase{"another buffer, the socket taking part of the batch", 30, false},
                      BatchCase{"another buffer, the socket taking part of it", 100, false},
                      BatchCase{"another buffer while a Reply is marshalled", 0, true},
                      BatchCase{"another buffer while a Reply is marshalled, partly taken", 50, true}),
    [](const ::testing::TestParamInfo<BatchCase> &info) { return "case" + std::to_string(info.index); });

} // namespace
