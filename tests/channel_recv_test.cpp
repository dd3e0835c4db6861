// The receive path: reassembly across reads, several messages in one read,
// growth for a large message, either byte order, framing checks, the size
// limit, Request and Reply headers, messages passed over, the bound on a
// handed-out message, and datagram channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "channel.h"
#include "fixtures.h"
#include "log_capture.h"
#include "scripted_keel.h"
#include "system_sockets.h"

namespace {

// ---- What a peer writes ------------------------------------------------------

// Body octets in the byte order of the sending peer.
struct Body {
    // Doubles as the flag octet that message() puts in the header. Any value other than
    // NB_TALON_LITTLE_ENDIAN makes ulong() write the high octet first, so a body with flag 7 is
    // laid out just like one with flag 0.
    uint8_t order = NB_TALON_LITTLE_ENDIAN;
    Octets octets;

    // Appends exactly four octets and no alignment padding: 0x01020304 becomes 04 03 02 01 in
    // little-endian order and 01 02 03 04 otherwise. Values may therefore start at any offset; the
    // key length in request_body() without contexts sits at offset 9.
    Body &ulong(uint32_t v)
    {
        for (int i = 0; i < 4; i++) {
            int shift = order == NB_TALON_LITTLE_ENDIAN ? 8 * i : 8 * (3 - i);
            octets.push_back(static_cast<uint8_t>(v >> shift));
        }
        return *this;
    }
    Body &octet(uint8_t v)
    {
        octets.push_back(v);
        return *this;
    }
    // Copies s.size() octets, embedded NULs included, with no length in front and no terminator
    // behind.
    Body &raw(const std::string &s)
    {
        octets.insert(octets.end(), s.begin(), s.end());
        return *this;
    }
    // The count written is s.size(), so a terminator counts only when the string holds one:
    // std::string("op", 3) gives a count of 3 and the octets o, p, NUL, while plain "op" gives a
    // count of 2.
    Body &seq(const std::string &s) { return ulong(static_cast<uint32_t>(s.size())).raw(s); }
};

// The defaults form a header that the channel accepts; a framing case replaces only what it wants
// refused.
struct Frame {
    std::string magic = "NBOP";
    uint8_t major = 1;
    uint8_t minor = 0;
};

// Puts a 12-octet header before the body: magic at 0, version at 4 and 5, order flag at 6, type at
// 7, size at 8. The size counts the body alone and is written in the body's own order, so flag and
// size agree. A default request body of 27 octets gives a message of 39.
Octets message(uint8_t type, const Body &body, Frame frame = {})
{
    Body whole{body.order, {}};
    whole.raw(frame.magic).octet(frame.major).octet(frame.minor).octet(body.order).octet(type);
    whole.ulong(static_cast<uint32_t>(body.octets.size()));
    whole.octets.insert(whole.octets.end(), body.octets.begin(), body.octets.end());
    return whole.octets;
}

struct Context {
    uint32_t id;
    std::string data;
};

// Lays out the context count, the contexts, the id, one octet, the key, the operation and an empty
// principal. With the defaults that is 4 + 4 + 1 + 7 + 7 + 4 = 27 octets. Arguments follow the
// principal directly, so a test adds them by appending to the returned body.
Body request_body(uint32_t id, const std::string &key = "key", const std::string &operation = std::string("op", 3),
                  uint8_t order = NB_TALON_LITTLE_ENDIAN, const std::vector<Context> &contexts = {})
{
    Body body{order, {}};
    body.ulong(static_cast<uint32_t>(contexts.size()));
    for (const Context &c : contexts)
        body.ulong(c.id).seq(c.data);
    body.ulong(id).octet(1).seq(key).seq(operation).ulong(0);
    return body;
}

Octets request(uint32_t id, const std::string &key = "key")
{
    return message(0, request_body(id, key));
}

// Joins messages so that one write carries them all. Tests that receive the second one with read 0
// depend on this, since its octets must already have come in with the first.
Octets operator+(Octets a, const Octets &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- The receiving end ---------------------------------------------------------

struct Received {
    // The starting values differ from what a successful receive reports: -1 is not 0, and 0xee is
    // neither byte order flag. A check on a result or an order thus cannot pass on a field that
    // the call left untouched.
    nb_result rc = -1;
    nb_talon_message *message = nullptr;
    nb_talon_buffer *buffer = nullptr;
    uint8_t *operation = nullptr;
    uint32_t operation_length = 0;
    uint8_t order = 0xee;
};

// The read flag goes through unchanged at its full 32 bits, which lets a test pass 0x100 and see
// that only the low octet matters. The dispatcher and the fourth argument are null here.
Received receive(nb_talon_channel *channel, uint32_t read)
{
    Received r;
    r.rc = nb_talon_channel_recv(channel, nullptr, &r.message, nullptr, &r.operation, &r.operation_length, &r.buffer,
                                 &r.order, read);
    return r;
}

// A connected loopback stream: the channel reads from `near`, the test writes
// through `far`.
struct Connection {
    nb_talon_channel *channel = nullptr;
    nb_socket far = nullptr;

    // A buffer_size of 0 leaves the size to the channel; the tests of announced sizes then expect
    // a buffer of 4192 octets. The checks here are EXPECT because fatal assertions cannot be used
    // in a constructor, so a failed step does not stop the ones after it.
    explicit Connection(uint32_t buffer_size = 0)
    {
        nb_socket listener = nullptr;
        nb_socket near = nullptr;
        EXPECT_EQ(nb_tcp_socket_init(&listener), 0);
        EXPECT_EQ(nb_socket_bind(listener, loopback(), 0), 0);
        EXPECT_EQ(nb_socket_listen(listener, 1), 0);
        EXPECT_EQ(nb_tcp_socket_init(&far), 0);
        // Connecting before accepting works on one thread, because the kernel completes the
        // connection from the listen backlog. Binding to port 0 lets the system choose a free
        // port, so the number has to be asked for here.
        EXPECT_EQ(nb_socket_connect(far, loopback(), nb_socket_port(listener)), 0);
        EXPECT_EQ(nb_socket_accept(listener, &near), 0);
        nb_socket_fina(listener);
        set_timeout(near);
        set_timeout(far);
        // From here on the struct keeps no handle to `near`; the destructor releases the channel
        // and `far` only.
        EXPECT_EQ(nb_talon_channel_init(&channel, near, nullptr, buffer_size), 0);
    }
    ~Connection()
    {
        nb_talon_channel_fina(channel);
        nb_socket_fina(far);
    }

    // One write, so the octets arrive together.
    void write(const Octets &octets)
    {
        // The fatal check below leaves only this function, not the calling test. The write also
        // finishes before the test starts to receive, as both ends run on the same thread.
        long n = raw_send(far, octets.data(), octets.size());
        ASSERT_EQ(n, static_cast<long>(octets.size()));
    }
};

// A Request with this id handed out, the receive buffer and the channel's
// message record with it.
::testing::AssertionResult is_request(const Received &r, nb_talon_channel *channel, uint32_t id)
{
    // The order of the checks matters: the message is dereferenced only after the result is 0 and
    // the pointers match the channel's own. Returning an AssertionResult lets ASSERT_TRUE print
    // which step failed.
    if (r.rc != 0)
        return ::testing::AssertionFailure() << "result " << r.rc;
    if (r.buffer != channel->recv_buffer || r.message != channel->message)
        return ::testing::AssertionFailure() << "no message handed out";
    if (r.message->request_id != id)
        return ::testing::AssertionFailure() << "request id " << r.message->request_id << " instead of " << id;
    return ::testing::AssertionSuccess();
}

// Records what the message_in hook sees. The members are static because the hook is a plain
// function pointer and no object of this type is passed along; a test must therefore reset `calls`
// itself before it counts.
struct InHook {
    static int calls;
    static uint32_t length;
    static uint32_t size_in_host_order;
    static nb_result hook(nb_talon_channel *, uint8_t *message, uint32_t n, uintptr_t)
    {
        calls++;
        length = n;
        // The size field starts at octet 8 of the header. It is copied with memcpy since the
        // pointer need not be aligned for a uint32_t, and read as a host number, so the value is
        // right only if the channel converted it before calling the hook.
        std::memcpy(&size_in_host_order, message + 8, 4);
        return 0;
    }
};
int InHook::calls = 0;
uint32_t InHook::length = 0;
uint32_t InHook::size_in_host_order = 0;

// ---- Reassembly ------------------------------------------------------------------

TEST(Recv, MessageInPiecesIsWholeAfterThreeReads)
{
    Connection peer;
    ScriptedKeel keel;
    peer.write(request(41));
    // The message is 39 octets long. The first read stops inside the 12-octet header, the second
    // at octet 15 just inside the body, and the third, no longer limited, brings the remaining 24.
    keel.recv_takes(5);
    keel.recv_takes(10);

    Received r = receive(peer.channel, 1);
    ASSERT_TRUE(is_request(r, peer.channel, 41));
    EXPECT_EQ(keel.recvs().size(), 3u);
    EXPECT_EQ(peer.channel->mid_message, 0u);
    EXPECT_EQ(r.order, 1);
    EXPECT_EQ(r.message->object_key_length, 3u);
    EXPECT_EQ(std::memcmp(r.message->object_key, "key", 3), 0);
    EXPECT_EQ(r.operation, r.message->operation);
    EXPECT_EQ(r.operation_length, 3u);
    EXPECT_EQ(std::memcmp(r.operation, "op", 3), 0);
    EXPECT_EQ(nb_talon_buffer_bytes_used(r.buffer), 0u) << "arguments start right after the principal";
}

TEST(Recv, ReadClearOnlyLooksAtOctetsAlreadyReceived)
{
    Connection peer;
    ScriptedKeel keel;
    peer.write(request(42));
    keel.recv_takes(5);
    // A read that takes 0 octets stands for a socket with nothing more to give at the moment. The
    // receive then returns 0 without a buffer and keeps the 5 octets it has, with mid_message set.
    keel.recv_takes(0);

    Received r = receive(peer.channel, 1);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.buffer, nullptr);
    EXPECT_EQ(r.message, nullptr);
    EXPECT_EQ(peer.channel->mid_message, 1u);
    EXPECT_EQ(keel.recvs().size(), 2u);

    // Only the low octet of the read flag counts.
    r = receive(peer.channel, 0x100);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.buffer, nullptr);
    EXPECT_EQ(keel.recvs().size(), 2u);

    // The channel resumes after the 5 octets it kept: a single further read supplies the other 34.
    ASSERT_TRUE(is_request(receive(peer.channel, 1), peer.channel, 42));
    EXPECT_EQ(keel.recvs().size(), 3u);
}

TEST(Recv, TwoRequestsFromOneReadComeOutOneByOne)
{
    Connection peer;
    ScriptedKeel keel;
    peer.write(request(1) + request(2));
    Received first = receive(peer.channel, 1);
    ASSERT_TRUE(is_request(first, peer.channel, 1));
    EXPECT_EQ(nb_talon_channel_ff(peer.channel, first.buffer), 0);
    // Read 0 forbids touching the socket, so request 2 can only come from octets left over by the
    // first read. The count of one recv below confirms it.
    ASSERT_TRUE(is_request(receive(peer.channel, 0), peer.channel, 2));
    EXPECT_EQ(keel.recvs().size(), 1u);
}

TEST(Recv, LargeMessageGrowsTheBufferAsItArrivesToExactlyItsLength)
{
    Connection peer;
    Body body = request_body(7);
    // Pads the body to 10000 octets, so the message is 10012 with its header. The filler after the
    // 27 octets of request header counts as arguments, which leaves 9973 octets to read.
    body.octets.resize(10000, 0x5a);
    peer.write(message(0, body) + request(8));

    Received r = receive(peer.channel, 1);
    ASSERT_TRUE(is_request(r, peer.channel, 7));
    EXPECT_EQ(nb_talon_buffer_size(peer.channel->recv_buffer), 10012u);
    EXPECT_EQ(nb_talon_buffer_bytes_used(r.buffer), 10000u - request_body(7).octets.size());
    EXPECT_EQ(*(r.buffer->write_ptr - 1), 0x5a);
    nb_talon_channel_ff(peer.channel, r.buffer);
    // Uses read 1, unlike the test above: the buffer grew to exactly 10012 octets, so request 8
    // may still be waiting in the socket.
    ASSERT_TRUE(is_request(receive(peer.channel, 1), peer.channel, 8));
    EXPECT_GE(nb_talon_buffer_size(peer.channel->recv_buffer), 10012u) << "a bare channel never shrinks";
}

TEST(Recv, BigEndianPeerIsReadInItsOrder)
{
    // Declared first: the channel's release reads its delegate.
    nb_talon_channel_delegate delegate{};
    Connection peer;
    delegate.message_in = &InHook::hook;
    nb_talon_channel_set_delegate(peer.channel, &delegate);
    // Order 0 makes both header and body big-endian. The id has four different octets, so reading
    // it in the wrong order would give 0x04030201 and fail the check.
    Body body = request_body(0x01020304, "key", std::string("op", 3), 0);
    body.ulong(0xa1b2c3d4);
    peer.write(message(0, body));

    InHook::calls = 0;
    Received r = receive(peer.channel, 1);
    ASSERT_TRUE(is_request(r, peer.channel, 0x01020304));
    EXPECT_EQ(r.order, 0);
    EXPECT_EQ(InHook::calls, 1);
    // The hook gets the length of the whole message, header included: 31 octets of body plus 12
    // make 43, while the size field holds 31.
    EXPECT_EQ(InHook::length, body.octets.size() + 12);
    EXPECT_EQ(InHook::size_in_host_order, body.octets.size());
    uint32_t argument = 0;
    EXPECT_EQ(nb_talon_buffer_get_ulong(r.buffer, &argument, r.order), 0);
    EXPECT_EQ(argument, 0xa1b2c3d4u);
}

// ---- Framing and size ---------------------------------------------------------------

struct FramingCase {
    Frame frame;
    nb_result expected;
};

class StreamFraming : public ::testing::TestWithParam<FramingCase> {};

// The good request 6 follows in the same write. If the channel skipped the bad message by its size
// field, the second receive would hand out request 6; instead it must report the same error again.
TEST_P(StreamFraming, BadFramingLeavesTheStreamUnusable)
{
    const FramingCase &c = GetParam();
    Connection peer;
    peer.write(message(0, request_body(5), c.frame) + request(6));
    Received r = receive(peer.channel, 1);
    EXPECT_EQ(r.rc, c.expected);
    if (c.expected == 0) {
        ASSERT_TRUE(is_request(r, peer.channel, 5));
        return;
    }
    EXPECT_EQ(r.buffer, nullptr);
    // The stream cannot find the start of the next message again.
    r = receive(peer.channel, 1);
    EXPECT_EQ(r.rc, c.expected);
    EXPECT_EQ(r.buffer, nullptr);
}

// Version 0.0 is accepted while 1.1 is refused, so the minor number counts as well as the major.
// The last case is wrong in both magic and version and expects NB_TALON_BAD_MAGIC, which fixes the
// order of the two checks.
INSTANTIATE_TEST_SUITE_P(Headers, StreamFraming,
                         ::testing::Values(FramingCase{{"NBOP", 1, 0}, 0}, FramingCase{{"NBOP", 0, 0}, 0},
                                           FramingCase{{"NBOP", 2, 0}, NB_TALON_BAD_VERSION},
                                           FramingCase{{"NBOP", 1, 1}, NB_TALON_BAD_VERSION},
                                           FramingCase{{"NBOX", 1, 0}, NB_TALON_BAD_MAGIC},
                                           FramingCase{{"NBOX", 2, 0}, NB_TALON_BAD_MAGIC}));

struct SizeCase {
    uint8_t order;
    uint32_t size_in_order; // the size field, read in `order`
    nb_result expected;
};

// Sizes are announced in a bare header; the body is not needed to decide.
Octets bare_header(uint8_t order, uint32_t size)
{
    Body header{order, {}};
    header.raw("NBOP").octet(1).octet(0).octet(order).octet(5).ulong(size);
    return header.octets;
}

class AnnouncedSize : public ::testing::TestWithParam<SizeCase> {};

// The script delivers the 12 header octets and then nothing. An accepted size thus leaves a
// message in progress, with result 0 and no buffer, while a refused one must fail on the header
// alone.
TEST_P(AnnouncedSize, IsReadInTheFlagsOrderAndBounded)
{
    const SizeCase &c = GetParam();
    Connection peer;
    ScriptedKeel keel;
    peer.write(bare_header(c.order, c.size_in_order));
    keel.recv_takes(12);
    keel.recv_takes(0);
    Received r = receive(peer.channel, 1);
    EXPECT_EQ(r.rc, c.expected);
    EXPECT_EQ(r.buffer, nullptr);
    if (c.expected != 0) {
        EXPECT_EQ(nb_talon_buffer_size(peer.channel->recv_buffer), 4192u) << "nothing allocated";
        // A refused header must not stay recorded as the current message, whereas an accepted one
        // points at the start of the receive buffer.
        EXPECT_EQ(peer.channel->message->header, nullptr);
        return;
    }
    ASSERT_EQ(peer.channel->message->header, peer.channel->recv_buffer->base);
    uint32_t size = 0;
    std::memcpy(&size, peer.channel->message->header + 8, 4);
    EXPECT_EQ(size, c.size_in_order) << "converted to host order in place";
    // Nothing is reserved for the announced size before its octets arrive.
    EXPECT_EQ(nb_talon_buffer_size(peer.channel->recv_buffer), 4192u);
}

// Flag 7 shows that a flag other than 1 is read as big-endian. The limit is tested on both sides,
// at the maximum and one above. For 0xfffffff4, adding 12 in 32 bits wraps to 0, so a bound
// checked on that sum would let the size through.
INSTANTIATE_TEST_SUITE_P(Sizes, AnnouncedSize,
                         ::testing::Values(SizeCase{0, 16, 0}, SizeCase{7, 16, 0},
                                           // 00 00 00 10 with flag 1 means 268,435,456: over the limit.
                                           SizeCase{1, 268435456, NB_TALON_NO_MEMORY},
                                           SizeCase{1, nb_talon_channel_max_message_size, 0},
                                           SizeCase{1, nb_talon_channel_max_message_size + 1, NB_TALON_NO_MEMORY},
                                           // size + 12 does not fit 32 bits
                                           SizeCase{1, 0xfffffff4u, NB_TALON_NO_MEMORY},
                                           SizeCase{0, 0xffffffffu, NB_TALON_NO_MEMORY}));

// ---- Replies ----------------------------------------------------------------------------

struct ReplyCase {
    const char *name;
    Body body;
    nb_result expected;
    // With handed_out the caller gets the buffer; with passed_over the same receive goes on to the
    // following message and `expected` is not looked at. With neither, the receive returns the
    // code and no buffer.
    bool handed_out;
    bool passed_over;
};

Body reply_body(uint32_t status, const std::vector<Context> &contexts = {})
{
    Body body;
    body.ulong(static_cast<uint32_t>(contexts.size()));
    for (const Context &c : contexts)
        body.ulong(c.id).seq(c.data);
    body.ulong(3).ulong(status);
    return body;
}

// Status 1 is followed by the exception's id string, counted as 36 octets with its terminator,
// then two numbers, the second being the code. It must return by value: the chained calls yield a
// reference to a temporary that ends with the statement.
Body exception_body(uint32_t code)
{
    return reply_body(1).seq(std::string("IDL:omg.org/CORBA/BAD_OPERATION:1.0", 36)).ulong(0).ulong(code);
}

class ReplyStatus : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyStatus, BecomesResultsOrACodeAndTheNextMessageIsReached)
{
    const ReplyCase &c = GetParam();
    Connection peer;
    peer.write(message(1, c.body) + request(77));
    Received r = receive(peer.channel, 1);
    if (c.passed_over) {
        ASSERT_TRUE(is_request(r, peer.channel, 77));
        return;
    }
    EXPECT_EQ(r.rc, c.expected);
    if (c.handed_out) {
        ASSERT_EQ(r.buffer, peer.channel->recv_buffer);
        EXPECT_EQ(r.message, peer.channel->message);
        uint32_t result = 0;
        EXPECT_EQ(nb_talon_buffer_get_ulong(r.buffer, &result, r.order), 0);
        EXPECT_EQ(result, 0xcafeu) << "read cursor at the first result";
        nb_talon_channel_ff(peer.channel, r.buffer);
    } else {
        EXPECT_EQ(r.buffer, nullptr);
        EXPECT_EQ(r.message, nullptr);
    }
    // Only the handed-out case called ff. For a reply that became a code, the receive itself must
    // have moved past the whole body, or read 0 would not find request 77 here.
    ASSERT_TRUE(is_request(receive(peer.channel, 0), peer.channel, 77));
}

// Both exception cases carry the same id string and differ only in the code, so it is the code
// that decides: 508 becomes NB_TALON_BAD_OPERATION and 0 the general NB_TALON_EXCEPTION. Status 2
// gives that result too, and its unread 0xcafe must be skipped.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ReplyStatus,
    ::testing::Values(ReplyCase{"ok", reply_body(0).ulong(0xcafe), 0, true, false},
                      ReplyCase{"contexts", reply_body(0, {{9, "abc"}, {10, ""}}).ulong(0xcafe), 0, true, false},
                      ReplyCase{"four", reply_body(4).ulong(0xcafe), 0, true, false},
                      ReplyCase{"exception", exception_body(508), NB_TALON_BAD_OPERATION, false, false},
                      ReplyCase{"exception0", exception_body(0), NB_TALON_EXCEPTION, false, false},
                      ReplyCase{"two", reply_body(2).ulong(0xcafe), NB_TALON_EXCEPTION, false, false},
                      ReplyCase{"three", reply_body(3), 0, false, true}),
    [](const ::testing::TestParamInfo<ReplyCase> &info) { return std::string(info.param.name); });

class IgnoredType : public ::testing::TestWithParam<uint8_t> {};

TEST_P(IgnoredType, IsPassedOverInTheSameCall)
{
    Connection peer;
    ScriptedKeel keel;
    Body body;
    body.raw("ignored body");
    // The second message has an empty body and ends right after its header, so passing over must
    // also work for a size of 0. All three messages add up to 25 + 12 + 39 = 76 octets and come in
    // with one read.
    peer.write(message(GetParam(), body) + message(5, Body{}) + request(3));
    ASSERT_TRUE(is_request(receive(peer.channel, 1), peer.channel, 3));
    EXPECT_EQ(keel.recvs().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Types, IgnoredType, ::testing::Values(2, 5, 255));

// ---- A handed-out message ----------------------------------------------------------

class HandedOut : public ::testing::TestWithParam<bool> {};

TEST_P(HandedOut, IsReadOnlyWithinItself)
{
    bool skip_with_ff = GetParam();
    Connection peer;
    Body body = request_body(1);
    body.ulong(0x11223344);
    peer.write(message(0, body) + request(2));
    Received r = receive(peer.channel, 1);
    ASSERT_TRUE(is_request(r, peer.channel, 1));
    uint32_t argument = 0;
    EXPECT_EQ(nb_talon_buffer_get_ulong(r.buffer, &argument, r.order), 0);
    EXPECT_EQ(argument, 0x11223344u);
    if (skip_with_ff) {
        LogCapture log;
        uint8_t *at = r.buffer->read_ptr;
        // The octets of request 2 are already in memory, as the later receive with read 0 shows.
        // The refusal therefore comes from the bound on the handed-out message and not from a lack
        // of data.
        EXPECT_EQ(nb_talon_buffer_get_ulong(r.buffer, &argument, r.order), NB_TALON_MARSHAL);
        EXPECT_EQ(r.buffer->read_ptr, at) << "nothing of the next message was consumed";
        EXPECT_EQ(nb_talon_channel_ff(peer.channel, r.buffer), 0);
    }
    // Without ff the next message is taken to begin at the read cursor,
    // which stands at the end of this one.
    ASSERT_TRUE(is_request(receive(peer.channel, 0), peer.channel, 2));
}

INSTANTIATE_TEST_SUITE_P(FfOrNot, HandedOut, ::testing::Bool());

// ---- Request headers that do not read ------------------------------------------------

struct HeaderCase {
    const char *name;
    Body body;
    nb_result expected;
};

// Writes at most one context entry, always with 4 octets of data, whatever count and length claim.
// With (1, 1000) the entry announces 1000 octets and has 4; with (0xffffffff, 0) the body ends
// right after the count.
Body body_with_contexts(uint32_t count, uint32_t length)
{
    Body body;
    body.ulong(count);
    if (count > 0 && length > 0)
        body.ulong(1).ulong(length).raw("abcd");
    return body;
}

class RequestHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(RequestHeader, IsBoundedAndTheNextMessageIsStillReached)
{
    const HeaderCase &c = GetParam();
    Connection peer;
    LogCapture log;
    peer.write(message(0, c.body) + request(99));
    Received r = receive(peer.channel, 1);
    EXPECT_EQ(r.rc, c.expected);
    nb_talon_buffer *in = peer.channel->recv_buffer;
    // The cursor must stay within the received octets even after a length or count that reaches
    // far beyond them.
    EXPECT_LE(in->read_ptr, in->write_ptr);
    if (c.expected == 0) {
        ASSERT_NE(r.buffer, nullptr);
        nb_talon_channel_ff(peer.channel, r.buffer);
    } else {
        EXPECT_EQ(r.buffer, nullptr);
        EXPECT_EQ(r.message, nullptr);
    }
    ASSERT_TRUE(is_request(receive(peer.channel, 0), peer.channel, 99));
}

// Key and operation are each tried at 64 octets, the longest accepted, and at 65. The cut-short
// body has a context count and an id and then stops, so the read of the next octet has to fail
// inside this message instead of running into request 99.
INSTANTIATE_TEST_SUITE_P(
    Limits, RequestHeader,
    ::testing::Values(HeaderCase{"key64", request_body(1, std::string(64, 'k')), 0},
                      HeaderCase{"key65", request_body(1, std::string(65, 'k')), NB_TALON_TOO_LONG},
                      HeaderCase{"operation64", request_body(1, "key", std::string(64, 'o')), 0},
                      HeaderCase{"operation65", request_body(1, "key", std::string(65, 'o')), NB_TALON_TOO_LONG},
                      HeaderCase{"contexts", request_body(1, "key", "op", 1, {{1, "abcd"}, {2, ""}}), 0},
                      HeaderCase{"contextPastTheEnd", body_with_contexts(1, 1000), NB_TALON_MARSHAL},
                      HeaderCase{"countPastTheEnd", body_with_contexts(0xffffffffu, 0), NB_TALON_MARSHAL},
                      HeaderCase{"cutShort", Body{}.ulong(0).ulong(5), NB_TALON_MARSHAL}),
    [](const ::testing::TestParamInfo<HeaderCase> &info) { return std::string(info.param.name); });

// ---- The socket --------------------------------------------------------------------------

TEST(Recv, ReportsNothingReadThePeersCloseTheDispatcherAndTheSender)
{
    Connection peer;
    ScriptedKeel keel;
    keel.recv_takes(0);
    // Any non-null value will do, as it is only compared and not used. It shows that the receive
    // clears the dispatcher itself instead of leaving the caller's old value.
    nb_keel dispatcher = reinterpret_cast<nb_keel>(&peer);
    nb_talon_buffer *buffer = nullptr;
    EXPECT_EQ(nb_talon_channel_recv(peer.channel, &dispatcher, nullptr, nullptr, nullptr, nullptr, &buffer, nullptr, 1),
              0);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(dispatcher, nullptr) << "no ORB, no dispatcher";

    nb_talon_orb orb{};
    orb.dispatcher = reinterpret_cast<nb_keel>(&orb);
    peer.channel->orb = &orb;
    peer.write(request(4));
    EXPECT_EQ(nb_talon_channel_recv(peer.channel, &dispatcher, nullptr, nullptr, nullptr, nullptr, &buffer, nullptr, 1),
              0);
    EXPECT_EQ(buffer, peer.channel->recv_buffer);
    EXPECT_EQ(dispatcher, orb.dispatcher);
    nb_ipv4_address address{};
    uint16_t port = 0;
    nb_talon_channel_last_recv_from(peer.channel, &address, &port);
    // Only the low octet of the returned value is taken as the answer, hence the mask.
    EXPECT_TRUE(nb_ipv4_address_equals(address, loopback()) & 0xff);
    EXPECT_EQ(port, nb_socket_port(peer.far));

    nb_talon_channel_ff(peer.channel, buffer);
    nb_socket_fina(peer.far);
    // Cleared so that the destructor does not release the same socket a second time.
    peer.far = nullptr;
    EXPECT_EQ(receive(peer.channel, 1).rc, NB_TALON_CLOSED);
}

// ---- Datagrams --------------------------------------------------------------------------

// A datagram channel bound to 127.0.0.1 and a peer socket connected to it.
struct DatagramPair {
    nb_talon_channel *channel = nullptr;
    nb_socket far = nullptr;

    explicit DatagramPair(uint32_t buffer_size)
    {
        nb_socket near = nullptr;
        EXPECT_EQ(nb_udp_socket_init(&near), 0);
        EXPECT_EQ(nb_socket_bind(near, loopback(), 0), 0);
        set_timeout(near);
        EXPECT_EQ(nb_udp_socket_init(&far), 0);
        // Binding the sender gives it a port before it sends, which the test later compares with
        // the sender address that the channel reports.
        EXPECT_EQ(nb_socket_bind(far, loopback(), 0), 0);
        EXPECT_EQ(nb_socket_connect(far, loopback(), nb_socket_port(near)), 0);
        EXPECT_EQ(nb_talon_channel_init(&channel, near, nullptr, buffer_size), 0);
    }
    ~DatagramPair()
    {
        nb_talon_channel_fina(channel);
        nb_socket_fina(far);
    }
    void send(const Octets &datagram)
    {
        long n = raw_send(far, datagram.data(), datagram.size());
        ASSERT_EQ(n, static_cast<long>(datagram.size()));
    }
};

struct DatagramCase {
    const char *name;
    Octets datagram;
    // When both `expected` and `first_id` are 0, the datagram is dropped without an error and the
    // first receive already returns request 12.
    nb_result expected; // of the first receive, for a datagram that is refused
    uint32_t first_id;  // of the Request the first receive hands out; 0: none
};

Octets cut_to(Octets octets, size_t length)
{
    octets.resize(length);
    return octets;
}

class Datagram : public ::testing::TestWithParam<DatagramCase> {};

TEST_P(Datagram, OneDatagramIsOneMessageAndABadOneIsDroppedWhole)
{
    const DatagramCase &c = GetParam();
    DatagramPair pair(128);
    // Both datagrams are queued before the first receive, so whatever the channel does with the
    // first, request 12 is waiting behind it.
    pair.send(c.datagram);
    pair.send(request(12));
    Received r = receive(pair.channel, 1);
    if (c.first_id != 0) {
        ASSERT_TRUE(is_request(r, pair.channel, c.first_id));
        EXPECT_EQ(r.buffer->write_ptr, pair.channel->message->header + nb_talon_message_length(pair.channel->message))
            << "held to its own end";
        // Needs read 1, unlike the stream tests: the second datagram is still in the socket,
        // because one read takes one datagram.
        r = receive(pair.channel, 1);
    } else if (c.expected != 0) {
        EXPECT_EQ(r.rc, c.expected);
        EXPECT_EQ(r.buffer, nullptr);
        r = receive(pair.channel, 1);
    }
    // A dropped datagram is passed over in the same call, never joined with
    // the next one.
    ASSERT_TRUE(is_request(r, pair.channel, 12));
    // Nothing may be left over in front of or behind the request, such as the three extra octets
    // of a datagram that was too long.
    EXPECT_EQ(nb_talon_buffer_bytes_used(r.buffer), 0u);
    nb_ipv4_address address{};
    uint16_t port = 0;
    nb_talon_channel_last_recv_from(pair.channel, &address, &port);
    EXPECT_EQ(port, nb_socket_port(pair.far));
}

Body long_arguments()
{
    Body body = request_body(11);
    // The 27 octets of request header are filled up to 200, which makes a datagram of 212 with the
    // message header, well above the 128 the channel is created with.
    body.octets.resize(200, 1);
    return body;
}

// Each length case breaks the rule that a datagram must be exactly 12 octets plus its announced
// size. A request of 39 is cut to 36 or extended to 42 while its size field still says 27. Those
// are dropped silently, but a bad magic or version is reported once.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, Datagram,
    ::testing::Values(DatagramCase{"whole", request(11), 0, 11},
                      DatagramCase{"bigEndian", message(0, request_body(11, "key", std::string("op", 3), 0)), 0, 11},
                      // Larger than the size the channel was made with: a
                      // datagram channel still takes it whole.
                      DatagramCase{"largerThanTheChannelSize", message(0, long_arguments()), 0, 11},
                      DatagramCase{"shorterThanAnnounced", cut_to(request(11), request(11).size() - 3), 0, 0},
                      DatagramCase{"longerThanAnnounced", request(11) + Octets{1, 2, 3}, 0, 0},
                      DatagramCase{"shorterThanAHeader", Octets{'N', 'B', 'O', 'P', 1}, 0, 0},
                      DatagramCase{"badMagic", message(0, request_body(11), {"XBOP", 1, 0}), NB_TALON_BAD_MAGIC, 0},
                      DatagramCase{"badVersion", message(0, request_body(11), {"NBOP", 3, 0}), NB_TALON_BAD_VERSION,
                                   0}),
    [](const ::testing::TestParamInfo<DatagramCase> &info) { return std::string(info.param.name); });

} // namespace
