// Robustness of everything a peer or a user controls: the receive path of a
// stream channel and of a datagram channel, unmarshalling an object
// reference, parsing an object URL, and the ORB serving whatever arrives on a
// connection. Each target takes arbitrary octets; it must neither crash,
// hang, leak nor read out of bounds, and it checks what it can see: buffer
// cursors stay ordered, results are 0 or a code the operation documents, and
// what is handed out lies within the octets received.
//
// Without a fuzzing engine this is a GoogleTest program: it replays every
// file of tests/corpus/ through every target, then a fixed-seed pass of
// inputs mutated from those files.
//
// With libFuzzer it is built by hand, outside the CMake build, from the
// sources directly, with one command run from the top of the tree:
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
//       -DTALON_FUZZ_ENGINE -DNB_TALON_MAX_MESSAGE_SIZE=16777216u
//       -Iinclude -Iplatform -Isrc/talon
//       tests/fuzz_test.cpp src/talon/*.cpp platform/*.cpp -o /tmp/talon_fuzz
//
// The first input octet chooses the target (modulo the number of targets:
// 0 stream channel, 1 datagram channel, 2 object reference, 3 object URL,
// 4 ORB dispatch) and the rest is its input, so the seeds for target n are
// the corpus files with the octet n put in front:
//
//   mkdir -p /tmp/fuzz_seeds
//   for f in tests/corpus/*; do for n in 0 1 2 3 4; do
//     { printf "\\$n"; cat "$f"; } > /tmp/fuzz_seeds/$n-${f##*/}; done; done
//   /tmp/talon_fuzz -max_total_time=600 /tmp/fuzz_seeds
//
// Adding -DTALON_FUZZ_ONLY=n to the build pins target n and hands it the
// whole input, so the corpus files seed it as they are; the URL target
// built that way as /tmp/talon_fuzz_url:
//
//   /tmp/talon_fuzz_url -max_total_time=120 /tmp/url_work tests/corpus
//
// An input that breaks a target goes into tests/corpus/ as it is (without
// the choosing octet), so that every run of this program replays it.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#ifndef TALON_FUZZ_ENGINE
#include <gtest/gtest.h>
#endif

#include "channel.h"
#include "keel_internal.h"
#include "system_sockets.h"
#include "talon.h"

// ---- No name server ------------------------------------------------------------

// The targets hand the library host names taken from their input (profile
// host texts, URL hosts). None of them may reach a name server, so this
// program stands in for keel's name look-up: dotted text goes to keel (which
// reads it without a look-up), "localhost" is the loopback address, every
// other name is unknown.
namespace {

bool is_dotted(const std::string &text);

nb_result lookup_without_name_server(nb_ipv4_address *address, const char *name)
{
    if (name == nullptr || is_dotted(name))
        return keel::address_init_from_name(address, name);
    std::string text(name);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    if (text != "localhost")
        return NB_KEEL_ERR_RESOLVE;
    *address = nb_ipv4_address{{127, 0, 0, 1}};
    return 0;
}

nb_result lookup_all_without_name_server(nb_ipv4_address *addresses, uint32_t room, uint32_t *count, const char *name)
{
    if (addresses == nullptr || room == 0 || count == nullptr)
        return keel::address_init_all_from_name(addresses, room, count, name);
    nb_result rc = lookup_without_name_server(addresses, name);
    if (rc == 0)
        *count = 1;
    return rc;
}

// Installed before any target runs, for the whole program.
[[maybe_unused]] const bool name_server_replaced = [] {
    keel::entries.address_init_from_name = &lookup_without_name_server;
    keel::entries.address_init_all_from_name = &lookup_all_without_name_server;
    return true;
}();

} // namespace

namespace {

using Octets = std::vector<uint8_t>;

// ---- Reporting -------------------------------------------------------------------

// The input being run, so that a failed check names what broke it.
struct Run {
    const char *target = "";
    const char *feed = "";
    std::string origin;
    const uint8_t *data = nullptr;
    size_t size = 0;
};

Run current;

std::string describe_current()
{
    std::ostringstream text;
    text << current.target << " [" << current.feed << "] on " << current.origin << ", " << current.size << " octets:";
    constexpr size_t shown = 512;
    static constexpr char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < std::min(current.size, shown); ++i)
        text << ' ' << hex[current.data[i] >> 4] << hex[current.data[i] & 0xF];
    if (current.size > shown)
        text << " ...";
    return text.str();
}

void check_failed(const char *file, int line, const char *condition)
{
#ifdef TALON_FUZZ_ENGINE
    std::fprintf(stderr, "%s:%d: check failed: %s\n  in %s\n", file, line, condition, describe_current().c_str());
    std::abort();
#else
    ADD_FAILURE_AT(file, line) << "check failed: " << condition << "\n  in " << describe_current();
#endif
}

#define FUZZ_CHECK(condition) ((condition) ? (void)0 : check_failed(__FILE__, __LINE__, #condition))
// For what later steps depend on: a failure ends the function.
#define FUZZ_REQUIRE(condition)                           \
    do {                                                  \
        if (!(condition)) {                               \
            check_failed(__FILE__, __LINE__, #condition); \
            return;                                       \
        }                                                 \
    } while (0)

// The library logs every read that runs dry; thousands of broken inputs
// would bury the test's own report.
void discard_log(void *, int, const char *, int, const char *, const char *) {}

void quiet_log()
{
    static bool installed = false;
    if (!installed)
        nb_log_set_sink(&discard_log, nullptr);
    installed = true;
}

// ---- Wire helpers -----------------------------------------------------------------

constexpr uint32_t kHeader = NB_TALON_HEADER_SIZE;
constexpr uint8_t kRequest = 0;
constexpr uint8_t kReply = 1;
constexpr int kWaitMs = 1000;

uint32_t le32(const uint8_t *at)
{
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

uint32_t be32(const uint8_t *at)
{
    return uint32_t{at[3]} | uint32_t{at[2]} << 8 | uint32_t{at[1]} << 16 | uint32_t{at[0]} << 24;
}

// The size a sender announced, in the byte order its flag names.
uint32_t announced_size(const uint8_t *header)
{
    return header[6] == NB_TALON_LITTLE_ENDIAN ? le32(header + 8) : be32(header + 8);
}

// The size of a header the receive path accepted: it is left in host order.
uint32_t accepted_size(const uint8_t *header)
{
    uint32_t size;
    std::memcpy(&size, header + 8, sizeof size);
    return size;
}

// Whether the octets are nothing but whole messages whose framing a
// receiver accepts: magic, version 0.0 or 1.0, a size within the limit.
// Every one of them must then be taken, whatever its body holds.
bool only_whole_messages(const uint8_t *data, size_t size)
{
    size_t at = 0;
    while (at < size) {
        const uint8_t *header = data + at;
        if (size - at < kHeader || std::memcmp(header, "NBOP", 4) != 0 || header[4] > 1 || header[5] != 0)
            return false;
        uint32_t body = announced_size(header);
        if (body > nb_talon_channel_max_message_size || size - at - kHeader < body)
            return false;
        at += kHeader + body;
    }
    return true;
}

bool ordered(const nb_talon_buffer *buffer)
{
    return buffer->base <= buffer->read_ptr && buffer->read_ptr <= buffer->write_ptr &&
           buffer->write_ptr <= buffer->end;
}

// Whether [at, at + length) lies within [first, end), without forming a
// pointer past either.
bool lies_within(const uint8_t *at, uint32_t length, const uint8_t *first, const uint8_t *end)
{
    return at >= first && at <= end && static_cast<size_t>(end - at) >= length;
}

nb_ipv4_address loopback()
{
    return nb_ipv4_address{{127, 0, 0, 1}};
}

bool readable(nb_socket socket, int timeout_ms)
{
    return nb_socket_wait(socket, NB_KEEL_READABLE, timeout_ms) == 0;
}

// Registering a socket is how keel makes it non-blocking; the dispatchers
// used only for that are never run, so this is never called.
nb_result ignore_events(void *, nb_keel, nb_socket, uint32_t, void *)
{
    return 0;
}

// A blocking stream socket connected to 127.0.0.1:port, sending without
// delay (so that pieces of one octet leave one by one) and never waiting
// longer than a bounded time. Its close resets the connection: one that
// ends in a reset leaves no TIME_WAIT behind, and the many thousands of
// short connections made here would otherwise use up the local ports that
// binding to port 0 draws from, in this program and in those running beside
// it.
nb_socket connect_stream(uint16_t port)
{
    nb_socket socket = nullptr;
    if (nb_tcp_socket_init(&socket) != 0)
        return nullptr;
    linger reset{1, 0};
    set_raw_option(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    nb_socket_options options = nullptr;
    bool ok = nb_socket_options_init(&options) == 0;
    if (ok) {
        nb_socket_options_set_nodelay(options, 1);
        nb_socket_options_set_timeout(options, 2 * kWaitMs);
        ok = nb_socket_set_options(socket, options) == 0;
        nb_socket_options_fina(options);
    }
    if (!ok || nb_socket_connect(socket, loopback(), port) != 0) {
        nb_socket_fina(socket);
        return nullptr;
    }
    return socket;
}

// ---- What the receive path hands to message_in -----------------------------------

// The octets a peer has sent on one channel, in order, and how far the
// receive path has taken whole messages out of them. Every message it takes
// must be exactly the next octets sent.
struct Trace {
    const uint8_t *sent = nullptr;
    size_t sent_size = 0;
    size_t taken = 0;
    // A Reply was taken during the current receive: an exception Reply
    // makes the receive return whatever code it carries.
    bool reply_taken = false;
};

nb_result on_message_in(nb_talon_channel *, uint8_t *message, uint32_t length, uintptr_t user_data)
{
    auto *trace = reinterpret_cast<Trace *>(user_data);
    FUZZ_CHECK(length >= kHeader);
    FUZZ_CHECK(trace->taken <= trace->sent_size && length <= trace->sent_size - trace->taken);
    if (length >= kHeader && trace->taken <= trace->sent_size && length <= trace->sent_size - trace->taken) {
        const uint8_t *expected = trace->sent + trace->taken;
        FUZZ_CHECK(std::memcmp(message, expected, 8) == 0);
        FUZZ_CHECK(announced_size(expected) == length - kHeader);
        FUZZ_CHECK(accepted_size(message) == length - kHeader);
        FUZZ_CHECK(std::memcmp(message + kHeader, expected + kHeader, length - kHeader) == 0);
        trace->reply_taken = trace->reply_taken || message[7] == kReply;
    }
    trace->taken += length;
    return 0;
}

// Results of nb_talon_channel_recv that do not depend on the message.
bool is_receive_code(nb_result rc)
{
    switch (rc) {
    case 0:
    case NB_TALON_TOO_LONG:
    case NB_TALON_NO_MEMORY:
    case NB_TALON_CLOSED:
    case NB_TALON_EXCEPTION:
    case NB_TALON_BAD_MAGIC:
    case NB_TALON_BAD_VERSION:
    case NB_TALON_MARSHAL:
        return true;
    default:
        return false;
    }
}

struct Received {
    nb_result rc = -1;
    nb_talon_message *message = nullptr;
    nb_talon_buffer *buffer = nullptr;
    uint8_t *operation = nullptr;
    uint32_t operation_length = 0;
    uint8_t order = 0xEE;
};

Received receive(nb_talon_channel *channel, Trace *trace, uint32_t read)
{
    Received r;
    if (trace != nullptr)
        trace->reply_taken = false;
    r.rc = nb_talon_channel_recv(channel, nullptr, &r.message, nullptr, &r.operation, &r.operation_length, &r.buffer,
                                 &r.order, read);
    FUZZ_CHECK(is_receive_code(r.rc) || (trace != nullptr && trace->reply_taken));
    FUZZ_CHECK(ordered(channel->recv_buffer));
    FUZZ_CHECK(r.rc == 0 || r.buffer == nullptr);
    return r;
}

// A handed-out message: its header fields as the receive reported them, a
// few reads of its body, each of which must stay inside it, then the move
// past it.
void read_handed_out(nb_talon_channel *channel, const Received &r)
{
    nb_talon_buffer *buffer = r.buffer;
    FUZZ_REQUIRE(buffer == channel->recv_buffer);
    const uint8_t *header = channel->message->header;
    // The message lies where it arrived, within the storage.
    FUZZ_REQUIRE(header >= buffer->base && header + kHeader <= buffer->end);
    const uint8_t *body = header + kHeader;
    const uint8_t *message_end = body + accepted_size(header);
    FUZZ_CHECK(r.message == channel->message);
    FUZZ_CHECK(r.order == header[6]);
    FUZZ_CHECK(header[7] == kRequest || header[7] == kReply);
    if (header[7] == kRequest) {
        const nb_talon_message *message = channel->message;
        FUZZ_CHECK(message->object_key_length <= sizeof message->object_key);
        FUZZ_CHECK(message->operation_length <= sizeof message->operation);
        FUZZ_CHECK(r.operation == message->operation);
        FUZZ_CHECK(r.operation_length == message->operation_length);
    }
    FUZZ_CHECK(ordered(buffer) && buffer->read_ptr >= body && buffer->write_ptr <= message_end);

    for (int turn = 0; turn < 3; ++turn) {
        uint32_t value = 0;
        nb_result rc = nb_talon_buffer_get_ulong(buffer, &value, r.order);
        FUZZ_CHECK(rc == 0 || rc == NB_TALON_MARSHAL);

        uint8_t room[8];
        uint32_t length = sizeof room;
        rc = nb_talon_buffer_get_seq(buffer, room, &length, r.order);
        FUZZ_CHECK(rc == 0 || rc == NB_TALON_TOO_LONG || rc == NB_TALON_MARSHAL);
        FUZZ_CHECK(rc != 0 || length <= sizeof room);

        uint8_t *in_place = nullptr;
        length = 0;
        rc = nb_talon_buffer_get_zerocopy_seq(buffer, &in_place, &length, r.order);
        FUZZ_CHECK(rc == 0 || rc == NB_TALON_TOO_LONG || rc == NB_TALON_MARSHAL);
        if (rc == 0 && length == 0)
            FUZZ_CHECK(in_place == nullptr);
        if (rc == 0 && length != 0)
            FUZZ_CHECK(lies_within(in_place, length, body, message_end));
        FUZZ_CHECK(ordered(buffer) && buffer->read_ptr >= body && buffer->write_ptr <= message_end);
    }

    FUZZ_CHECK(nb_talon_channel_ff(channel, buffer) == 0);
    FUZZ_CHECK(ordered(buffer) && buffer->read_ptr == message_end);
}

// Codes after which a channel's stream cannot go on: the peer left, or the
// framing (or size) at the front of the buffer was refused and stays there.
bool ends_stream(nb_result rc, const Trace &trace)
{
    if (trace.reply_taken) // the code an exception Reply carried
        return false;
    return rc == NB_TALON_CLOSED || rc == NB_TALON_BAD_MAGIC || rc == NB_TALON_BAD_VERSION || rc == NB_TALON_NO_MEMORY;
}

// Takes every whole message out of the channel, as the ORB does: the first
// receive may read the socket, the following ones look only at what is
// buffered, and one more read is tried when they find nothing. A message
// that fails to parse is passed over by the receive itself, so each message
// (of 12 octets at least) takes at most two turns, the one that takes it and
// one that finds nothing buffered after it. Returns 0 when the channel waits
// for more octets, or the code that ended the stream.
nb_result drain_stream(nb_talon_channel *channel, Trace *trace)
{
    size_t turns = 2 * (trace->sent_size / kHeader) + 3;
    uint32_t read = 1;
    for (size_t turn = 0; turn < turns; ++turn) {
        Received r = receive(channel, trace, read);
        if (r.rc == 0 && r.buffer == nullptr) {
            if (read != 0)
                return 0;
            read = 1;
            continue;
        }
        if (r.rc == 0) {
            read_handed_out(channel, r);
            read = 0;
            continue;
        }
        if (ends_stream(r.rc, *trace))
            return r.rc;
    }
    FUZZ_CHECK(!"the receive goes on without consuming what was sent");
    return NB_TALON_CLOSED;
}

// ---- Target: stream channel receive ------------------------------------------------

// A channel over one end of a loopback pair, fed through the other end
// (`far`), with message_in watching what the channel takes.
struct ChannelPair {
    nb_keel keel = nullptr;
    nb_socket far = nullptr;
    nb_talon_channel *channel = nullptr;
    nb_talon_channel_delegate delegate{};

    // A stream: the channel reads from the accepted end.
    bool open_stream(uint32_t buffer_size, Trace *trace)
    {
        nb_socket listener = nullptr;
        if (nb_tcp_socket_init(&listener) != 0)
            return false;
        nb_socket near = nullptr;
        bool ok = nb_socket_bind(listener, loopback(), 0) == 0 && nb_socket_listen(listener, 1) == 0;
        if (ok)
            far = connect_stream(nb_socket_port(listener));
        ok = ok && far != nullptr && nb_socket_accept(listener, &near) == 0;
        nb_socket_fina(listener);
        return ok ? take(near, buffer_size, trace) : false;
    }

    // Datagrams: `far` is connected to the channel's bound socket.
    bool open_datagram(Trace *trace)
    {
        nb_socket near = nullptr;
        if (nb_udp_socket_init(&near) != 0)
            return false;
        bool ok = nb_socket_bind(near, loopback(), 0) == 0 && nb_udp_socket_init(&far) == 0 &&
                  nb_socket_bind(far, loopback(), 0) == 0 &&
                  nb_socket_connect(far, loopback(), nb_socket_port(near)) == 0;
        if (!ok) {
            nb_socket_fina(near);
            return false;
        }
        return take(near, 0, trace);
    }

    // The channel over `near`, which is made non-blocking so that a receive
    // that reads finds the end of what was sent instead of waiting.
    bool take(nb_socket near, uint32_t buffer_size, Trace *trace)
    {
        bool ok = nb_keel_init(&keel) == 0 &&
                  nb_keel_register_socket(keel, near, NB_KEEL_READABLE, nullptr, &ignore_events, nullptr) == 0 &&
                  nb_talon_channel_init(&channel, near, nullptr, buffer_size) == 0;
        if (!ok) {
            nb_socket_fina(near);
            return false;
        }
        delegate.message_in = &on_message_in;
        delegate.user_data = reinterpret_cast<uintptr_t>(trace);
        nb_talon_channel_set_delegate(channel, &delegate);
        return true;
    }

    void close_far()
    {
        nb_socket_fina(far);
        far = nullptr;
    }

    ~ChannelPair()
    {
        nb_talon_channel_fina(channel);
        nb_socket_fina(far);
        if (keel != nullptr)
            nb_keel_fina(keel);
    }
};

// The fixed ways of cutting an input into the pieces the peer sends.
struct Feed {
    const char *name;
    std::vector<size_t> (*pieces)(size_t size);
    uint32_t buffer_size; // of the receiving channel; small ones make it grow
};

std::vector<size_t> whole(size_t size)
{
    return {size};
}

std::vector<size_t> octet_by_octet(size_t size)
{
    return std::vector<size_t>(size, 1);
}

std::vector<size_t> halves(size_t size)
{
    return {size / 2, size - size / 2};
}

std::vector<size_t> five_ten_rest(size_t size)
{
    size_t five = std::min<size_t>(5, size);
    size_t ten = std::min<size_t>(10, size - five);
    return {five, ten, size - five - ten};
}

const Feed stream_feeds[] = {
    {"whole", &whole, 0},
    {"one octet at a time", &octet_by_octet, 0},
    {"two halves", &halves, 24},
    {"5, 10 and the rest", &five_ten_rest, 12},
};

void feed_stream(const uint8_t *data, size_t size, const Feed &feed)
{
    current.feed = feed.name;
    Trace trace{data, 0, 0, false};
    ChannelPair pair;
    FUZZ_REQUIRE(pair.open_stream(feed.buffer_size, &trace));
    nb_socket near = nb_talon_channel_socket(pair.channel);

    nb_result rc = 0;
    size_t at = 0;
    for (size_t piece : feed.pieces(size)) {
        if (piece == 0)
            continue;
        uint32_t written = 0;
        FUZZ_REQUIRE(nb_socket_send(pair.far, data + at, static_cast<uint32_t>(piece), &written) == 0 &&
                     written == piece);
        at += piece;
        trace.sent_size = at;
        FUZZ_REQUIRE(readable(near, kWaitMs));
        rc = drain_stream(pair.channel, &trace);
        if (rc != 0)
            break;
    }
    if (only_whole_messages(data, size))
        FUZZ_CHECK(rc == 0 && trace.taken == size);
    // The peer leaves: unless the stream already ended, a receive must say
    // so, whatever partial message it was collecting.
    pair.close_far();
    if (rc == 0) {
        FUZZ_REQUIRE(readable(near, kWaitMs));
        rc = drain_stream(pair.channel, &trace);
        FUZZ_CHECK(rc != 0);
    }
    FUZZ_CHECK(trace.taken <= trace.sent_size);
}

void fuzz_stream_channel(const uint8_t *data, size_t size)
{
    for (const Feed &feed : stream_feeds)
        feed_stream(data, size, feed);
}

// ---- Target: datagram channel receive ----------------------------------------------

// Larger inputs cannot travel as one datagram.
constexpr size_t kLargestDatagram = 60000;

// One datagram in, at most one message out, and that one the whole
// datagram. Every datagram is read or dropped by one receive, so two turns
// suffice; the third must find nothing.
void send_datagram(ChannelPair &pair, Trace &trace, const uint8_t *datagram, size_t size)
{
    trace = Trace{datagram, size, 0, false};
    uint32_t written = 0;
    FUZZ_REQUIRE(nb_socket_send(pair.far, datagram, static_cast<uint32_t>(size), &written) == 0 && written == size);
    FUZZ_REQUIRE(readable(nb_talon_channel_socket(pair.channel), kWaitMs));
    bool ran_dry = false;
    for (int turn = 0; turn < 3 && !ran_dry; ++turn) {
        Received r = receive(pair.channel, &trace, 1);
        if (r.rc == 0 && r.buffer != nullptr)
            read_handed_out(pair.channel, r);
        ran_dry = r.rc == 0 && r.buffer == nullptr;
    }
    FUZZ_CHECK(ran_dry);
    FUZZ_CHECK(trace.taken == 0 || trace.taken == size);
    // One whole message that fits the channel's buffer is taken; a datagram
    // with a second message behind the first is not one message.
    if (only_whole_messages(datagram, size) && size >= kHeader && announced_size(datagram) == size - kHeader &&
        size <= NB_TALON_DEFAULT_BUFFER_SIZE)
        FUZZ_CHECK(trace.taken == size);
}

void fuzz_datagram_channel(const uint8_t *data, size_t size)
{
    if (size > kLargestDatagram)
        return;
    Trace trace;
    ChannelPair pair;
    FUZZ_REQUIRE(pair.open_datagram(&trace));
    current.feed = "one datagram";
    send_datagram(pair, trace, data, size);
    current.feed = "cut in two datagrams";
    send_datagram(pair, trace, data, size / 2);
    send_datagram(pair, trace, data + size / 2, size - size / 2);
}

// ---- Target: object reference --------------------------------------------------------

size_t linked_profiles(const nb_talon_ior *ior)
{
    size_t count = 0;
    for (const nb_talon_profile *p = ior->profiles; p != nullptr; p = p->next)
        ++count;
    return count;
}

bool same_profile(const nb_talon_profile *a, const nb_talon_profile *b)
{
    return a->tag == b->tag && a->major == b->major && a->minor == b->minor &&
           std::memcmp(a->address.octet, b->address.octet, 4) == 0 && a->port == b->port &&
           a->object_key_length == b->object_key_length &&
           (a->object_key_length == 0 || std::memcmp(a->object_key, b->object_key, a->object_key_length) == 0);
}

// A reference read whole is written out again and read back the same.
void check_round_trip(const nb_talon_object *object)
{
    nb_talon_buffer *buffer = nullptr;
    FUZZ_REQUIRE(nb_talon_buffer_init_with_size(&buffer, 64) == 0);
    nb_talon_object *again = nullptr;
    FUZZ_CHECK(nb_talon_buffer_put_object(buffer, object) == 0);
    FUZZ_CHECK(nb_talon_buffer_get_object(buffer, &again, NB_TALON_LITTLE_ENDIAN) == 0);
    FUZZ_CHECK(buffer->read_ptr == buffer->write_ptr);
    if (again != nullptr && again->ior != nullptr) {
        const nb_talon_ior *a = object->ior;
        const nb_talon_ior *b = again->ior;
        FUZZ_CHECK((a->type_id == nullptr) == (b->type_id == nullptr));
        if (a->type_id != nullptr && b->type_id != nullptr)
            FUZZ_CHECK(std::strcmp(a->type_id, b->type_id) == 0);
        FUZZ_CHECK(a->profile_count == b->profile_count);
        const nb_talon_profile *p = a->profiles;
        const nb_talon_profile *q = b->profiles;
        for (; p != nullptr && q != nullptr; p = p->next, q = q->next)
            FUZZ_CHECK(same_profile(p, q));
        FUZZ_CHECK(p == nullptr && q == nullptr);
    }
    nb_talon_object_fina(again);
    nb_talon_buffer_fina(buffer);
}

// What was read, also after a failure, is made only of octets of the input.
void check_reference(const nb_talon_object *object, nb_result rc, size_t size)
{
    FUZZ_CHECK(object->channel == nullptr && object->profile == nullptr);
    const nb_talon_ior *ior = object->ior;
    FUZZ_REQUIRE(ior != nullptr || rc == NB_TALON_NO_MEMORY);
    if (ior == nullptr)
        return;
    if (ior->type_id != nullptr)
        FUZZ_CHECK(strnlen(ior->type_id, size) < size);
    // Every profile takes at least 22 octets: tag, encapsulation length,
    // byte order, version, a terminated host text, port and key length.
    size_t linked = linked_profiles(ior);
    FUZZ_CHECK(linked <= ior->profile_count && linked <= size / 22);
    for (const nb_talon_profile *p = ior->profiles; p != nullptr; p = p->next)
        FUZZ_CHECK(p->object_key_length < size && (p->object_key != nullptr || p->object_key_length == 0));
    if (rc == 0) {
        FUZZ_CHECK(linked == ior->profile_count);
        check_round_trip(object);
    }
}

void fuzz_object_reference(const uint8_t *data, size_t size)
{
    for (uint8_t order : {uint8_t{1}, uint8_t{0}}) {
        current.feed = order == 1 ? "little endian" : "big endian";
        // An exact copy, so that a read past the input is a read past the
        // allocation.
        Octets octets(data, data + size);
        nb_talon_buffer *buffer = nullptr;
        FUZZ_REQUIRE(nb_talon_buffer_init(&buffer) == 0);
        nb_talon_buffer_set_octets(buffer, octets.data(), static_cast<uint32_t>(size));

        nb_talon_object *object = nullptr;
        nb_result rc = nb_talon_buffer_get_object(buffer, &object, order);
        FUZZ_CHECK(rc == 0 || rc == NB_TALON_TOO_LONG || rc == NB_TALON_NO_MEMORY || rc == NB_TALON_MARSHAL ||
                   rc == NB_KEEL_ERR_RESOLVE);
        FUZZ_CHECK(buffer->base == octets.data() && buffer->write_ptr == buffer->base + size &&
                   buffer->end == buffer->write_ptr && ordered(buffer));
        FUZZ_CHECK(object != nullptr || rc == NB_TALON_NO_MEMORY);
        if (object != nullptr)
            check_reference(object, rc, size);
        nb_talon_object_fina(object);

        // The octets are the vector's: take them back before the release.
        nb_talon_buffer_set_octets(buffer, nullptr, 0);
        nb_talon_buffer_fina(buffer);
    }
}

// ---- Target: object URL --------------------------------------------------------------

constexpr size_t kUrlRoom = 256;
constexpr uint16_t kPortWithoutText = 2809;

// Where the host text of a URL lies: after the first "://", up to the first
// ':' after it, else up to the first '/'. Only the input is prepared with
// it; what the parse makes of a URL is pinned by the object tests' table.
struct HostSpan {
    size_t at = std::string::npos;
    size_t length = 0;
};

HostSpan host_span(const std::string &url)
{
    HostSpan span;
    size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos)
        return span;
    size_t at = scheme_end + 3;
    size_t end = url.find(':', at);
    if (end == std::string::npos)
        end = url.find('/', at);
    if (end != std::string::npos)
        span = {at, end - at};
    return span;
}

bool is_dotted(const std::string &text)
{
    in_addr address;
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// The URL with a host that is neither dotted text nor "localhost" replaced
// by 127.0.0.1, so that no answer of the resolver decides the result and
// the parse goes on to the port and key.
std::string with_safe_host(const std::string &url)
{
    HostSpan span = host_span(url);
    if (span.at == std::string::npos)
        return url;
    std::string host = url.substr(span.at, span.length);
    if (host == "localhost" || is_dotted(host))
        return url;
    return url.substr(0, span.at) + "127.0.0.1" + url.substr(span.at + span.length);
}

// What a parsed object must show of the URL it came from: the scheme of its
// tag in front, its host where the host stands, its key at the end after a
// '/', and the default port when no ':' follows the host.
void check_url_object(const nb_talon_object *object, const std::string &url)
{
    FUZZ_CHECK(object->channel == nullptr && object->profile == nullptr && object->buffer_size == 0);
    const nb_talon_ior *ior = object->ior;
    FUZZ_REQUIRE(ior != nullptr && ior->profiles != nullptr);
    FUZZ_CHECK(ior->type_id == nullptr && ior->profile_count == 1 && ior->next == nullptr);
    const nb_talon_profile *profile = ior->profiles;
    FUZZ_CHECK(profile->next == nullptr && profile->major == 1 && profile->minor == 0);

    const char *scheme = profile->tag == TAG_INTERNET_IOP    ? "iiop://"
                         : profile->tag == TAG_UDP_IOP       ? "uiop://"
                         : profile->tag == TAG_MULTICAST_IOP ? "miop://"
                                                             : nullptr;
    FUZZ_REQUIRE(scheme != nullptr && url.rfind(scheme, 0) == 0);

    HostSpan span = host_span(url);
    FUZZ_REQUIRE(span.at != std::string::npos);
    std::string host = url.substr(span.at, span.length);
    char dotted[16];
    nb_ipv4_address_name(profile->address, dotted, sizeof dotted);
    if (host == "localhost")
        FUZZ_CHECK(std::strcmp(dotted, "127.0.0.1") == 0);
    else
        FUZZ_CHECK(host == dotted);
    if (url[span.at + span.length] == '/')
        FUZZ_CHECK(profile->port == kPortWithoutText);

    size_t key_length = profile->object_key_length;
    FUZZ_REQUIRE(key_length < url.size() - span.at - span.length);
    size_t key_at = url.size() - key_length;
    FUZZ_CHECK(url[key_at - 1] == '/');
    FUZZ_CHECK(key_length == 0 || std::memcmp(profile->object_key, url.data() + key_at, key_length) == 0);
}

void fuzz_object_url(const uint8_t *data, size_t size)
{
    current.feed = "text";
    // The URL is text: it ends at the first NUL of the input.
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string url = with_safe_host(text.substr(0, std::strlen(text.c_str())));

    nb_talon_object *object = nullptr;
    nb_result rc = nb_talon_object_init_from_url(&object, url.c_str(), nullptr, 0);
    FUZZ_CHECK(rc == 0 || rc == NB_TALON_BAD_URL);
    FUZZ_CHECK((rc == 0) == (object != nullptr));
    if (url.size() >= kUrlRoom)
        FUZZ_CHECK(rc == NB_TALON_BAD_URL);
    if (rc == 0 && object != nullptr)
        check_url_object(object, url);
    nb_talon_object_fina(object);
}

// ---- Target: ORB dispatch --------------------------------------------------------------

struct OrbServer;
// The server being fed; the accept hook has no word of its own to find it.
OrbServer *serving = nullptr;

nb_result take_connection(nb_talon_orb *orb, nb_talon_channel *channel);
nb_result connection_closing(nb_talon_channel *channel);
nb_result echo(void *servant, nb_keel dispatcher, nb_talon_orb *orb, nb_talon_channel *channel,
               nb_talon_message *message, nb_talon_buffer *buffer, const char *operation, uint32_t operation_length,
               uint32_t request_id, uint8_t byte_order);

// An ORB on 127.0.0.1 with one servant "Echo". Its first connection is the
// one fed with the input: it is watched through its delegate, which sees
// every message taken and the channel's release.
struct OrbServer {
    nb_keel keel = nullptr;        // runs the ORB
    nb_keel client_keel = nullptr; // only makes the client ends non-blocking
    nb_talon_orb *orb = nullptr;
    uint16_t port = 0;
    nb_talon_orb_delegate orb_delegate{0, &take_connection};
    nb_talon_channel_delegate fed_delegate{};
    Trace trace;
    size_t connections = 0;
    nb_talon_channel *fed = nullptr; // until it is released
    bool fed_released = false;

    bool open()
    {
        static const nb_talon_protocol protocols[] = {{"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, nullptr},
                                                      {nullptr, 0, nullptr, 0, nullptr}};
        char address[16];
        if (nb_keel_init(&keel) != 0 || nb_keel_init(&client_keel) != 0 ||
            nb_talon_orb_init(&orb, keel, protocols, nullptr, nullptr, nullptr) != 0 ||
            nb_talon_orb_register_servant(orb, this, &echo, "Echo", nullptr, nullptr) != 0 ||
            nb_talon_orb_protocol_to_address(orb, "iiop", address, &port) != 0)
            return false;
        nb_talon_orb_set_delegate(orb, &orb_delegate);
        fed_delegate.message_in = &on_message_in;
        fed_delegate.closing = &connection_closing;
        fed_delegate.user_data = reinterpret_cast<uintptr_t>(&trace);
        serving = this;
        return true;
    }

    nb_socket connect_client()
    {
        nb_socket socket = connect_stream(port);
        if (socket != nullptr &&
            nb_keel_register_socket(client_keel, socket, NB_KEEL_READABLE, nullptr, &ignore_events, nullptr) != 0) {
            nb_socket_fina(socket);
            socket = nullptr;
        }
        return socket;
    }

    void run_once() { nb_keel_run_once(keel, 5); }

    // Nothing left for the ORB to do on the fed connection: everything sent
    // has been read and every reply written.
    bool settled(nb_socket client)
    {
        if (fed_released)
            return true;
        return fed != nullptr && !readable(nb_talon_channel_socket(fed), 0) && fed->send_queue_head == nullptr &&
               !readable(client, 0);
    }

    ~OrbServer()
    {
        if (orb != nullptr)
            nb_talon_orb_fina(orb);
        if (keel != nullptr)
            nb_keel_fina(keel);
        if (client_keel != nullptr)
            nb_keel_fina(client_keel);
        serving = nullptr;
    }
};

nb_result take_connection(nb_talon_orb *orb, nb_talon_channel *channel)
{
    OrbServer *server = serving;
    if (++server->connections == 1) {
        server->fed = channel;
        nb_talon_channel_set_delegate(channel, &server->fed_delegate);
    }
    return nb_talon_orb_register_channel(orb, channel);
}

nb_result connection_closing(nb_talon_channel *channel)
{
    OrbServer *server = serving;
    FUZZ_CHECK(channel == server->fed);
    server->fed = nullptr;
    server->fed_released = true;
    return 0;
}

// "echo" takes a string and a ulong and sends both back; any other
// operation is unknown. The arguments are read in the Request's byte order
// and must lie inside the Request.
nb_result echo(void *servant, nb_keel dispatcher, nb_talon_orb *orb, nb_talon_channel *channel,
               nb_talon_message *message, nb_talon_buffer *buffer, const char *operation, uint32_t operation_length,
               uint32_t request_id, uint8_t byte_order)
{
    auto *server = static_cast<OrbServer *>(servant);
    FUZZ_CHECK(orb == server->orb && dispatcher == server->keel);
    FUZZ_CHECK(message == channel->message && buffer == channel->recv_buffer);
    const uint8_t *header = message->header;
    FUZZ_CHECK(header >= buffer->base && header[7] == kRequest && byte_order == header[6]);
    const uint8_t *message_end = header + kHeader + accepted_size(header);
    FUZZ_CHECK(ordered(buffer) && buffer->write_ptr <= message_end);
    FUZZ_CHECK(message->object_key_length == 4 && std::memcmp(message->object_key, "Echo", 4) == 0);
    FUZZ_CHECK(request_id == message->request_id);
    FUZZ_CHECK(operation_length == message->operation_length && operation_length <= sizeof message->operation);
    FUZZ_CHECK(strnlen(operation, sizeof message->operation + 1) <= operation_length);
    if (std::strcmp(operation, "echo") != 0)
        return NB_TALON_BAD_OPERATION;

    char *text = nullptr;
    uint32_t length = 0;
    nb_result rc = nb_talon_buffer_get_zerocopy_cstring(buffer, &text, &length, byte_order);
    if (rc != 0)
        return rc;
    FUZZ_CHECK(length == 0 || lies_within(reinterpret_cast<uint8_t *>(text), length, header + kHeader, message_end));
    uint32_t number = 0;
    rc = nb_talon_buffer_get_ulong(buffer, &number, byte_order);
    if (rc != 0)
        return rc;
    nb_talon_buffer *reply = nullptr;
    rc = nb_talon_channel_start_reply(channel, &reply, request_id, 0);
    if (rc == 0)
        rc = nb_talon_buffer_put_seq(reply, text, length);
    if (rc == 0)
        rc = nb_talon_buffer_put_ulong(reply, number);
    if (rc == 0)
        rc = nb_talon_channel_send(channel, reply, nullptr, nullptr, 0);
    return rc == NB_TALON_QUEUED ? 0 : rc;
}

// Reads whatever has arrived at a non-blocking client end.
void drain_client(nb_socket client, Octets *received)
{
    uint8_t room[4096];
    for (int turn = 0; turn < 64; ++turn) {
        uint32_t count = 0;
        if (nb_socket_recvfrom(client, room, sizeof room, &count, nullptr, nullptr, nullptr, nullptr) != 0 ||
            count == 0)
            return;
        received->insert(received->end(), room, room + count);
    }
}

// Whatever it was sent, the ORB only writes whole, well-framed Replies
// (the last one may be cut short when the ORB dropped the connection).
void check_replies(const Octets &octets)
{
    size_t at = 0;
    while (octets.size() - at >= kHeader) {
        const uint8_t *header = octets.data() + at;
        FUZZ_REQUIRE(std::memcmp(header, "NBOP", 4) == 0 && header[4] == 1 && header[5] == 0 &&
                     header[6] == NB_TALON_LITTLE_ENDIAN && header[7] == kReply);
        uint32_t size = le32(header + 8);
        if (octets.size() - at - kHeader < size)
            return;
        // Service context count, request id and status; the ORB's own
        // replies and Echo's have status 0 or 1.
        FUZZ_REQUIRE(size >= 12);
        uint32_t status = le32(header + 20);
        FUZZ_CHECK(status == 0 || status == 1);
        at += kHeader + size;
    }
}

// The input goes in from one connection while the ORB runs, until it has
// nothing left to do; then the peer leaves, and the ORB must let go of the
// connection.
void feed_orb(OrbServer &server, const uint8_t *data, size_t size)
{
    current.feed = "one connection";
    server.trace = Trace{data, 0, 0, false};
    nb_socket client = server.connect_client();
    FUZZ_REQUIRE(client != nullptr);
    Octets replies;
    size_t at = 0;
    bool sending = size > 0;
    bool settled = false;
    for (int turn = 0; turn < 400 && !settled; ++turn) {
        if (sending) {
            uint32_t written = 0;
            nb_result rc = nb_socket_send(client, data + at, static_cast<uint32_t>(size - at), &written);
            if (rc == 0)
                at += written;
            server.trace.sent_size = at;
            // Done, or the ORB dropped the connection.
            sending = at < size && (rc == 0 || rc == NB_TALON_WOULD_BLOCK);
        }
        server.run_once();
        drain_client(client, &replies);
        settled = !sending && server.settled(client);
    }
    FUZZ_CHECK(settled);
    check_replies(replies);
    FUZZ_CHECK(server.trace.taken <= server.trace.sent_size);
    // Well-framed messages are all served, however broken their bodies:
    // the ORB answers or passes over each one and keeps the connection.
    if (only_whole_messages(data, size))
        FUZZ_CHECK(!server.fed_released && server.trace.taken == size);

    nb_socket_fina(client);
    for (int turn = 0; turn < 200 && !server.fed_released; ++turn)
        server.run_once();
    FUZZ_CHECK(server.fed_released);
    FUZZ_CHECK(server.orb->channels == nullptr);
}

// A fresh, well-formed "_is_a" on a new connection is still answered: a
// Reply with status 0 whose body is the octet 1.
void probe_orb(OrbServer &server)
{
    current.feed = "_is_a afterwards";
    nb_socket socket = server.connect_client();
    FUZZ_REQUIRE(socket != nullptr);
    nb_talon_channel *probe = nullptr;
    if (nb_talon_channel_init(&probe, socket, nullptr, 0) != 0) {
        nb_socket_fina(socket);
        FUZZ_REQUIRE(!"a channel for the probe");
    }
    uint8_t key[] = {'E', 'c', 'h', 'o'};
    nb_talon_profile profile{};
    profile.tag = TAG_INTERNET_IOP;
    profile.address = loopback();
    profile.port = server.port;
    profile.object_key = key;
    profile.object_key_length = sizeof key;
    nb_talon_buffer *request = nullptr;
    bool sent = nb_talon_channel_start_request(probe, &profile, &request, "_is_a", 6, 1) == 0 &&
                nb_talon_buffer_put_cstring(request, "IDL:Echo:1.0") == 0 &&
                nb_talon_channel_send(probe, request, nullptr, nullptr, 0) == 0;
    FUZZ_CHECK(sent);
    bool answered = false;
    for (int turn = 0; sent && turn < 200 && !answered; ++turn) {
        server.run_once();
        Received r = receive(probe, nullptr, 1);
        FUZZ_CHECK(r.rc == 0);
        if (r.rc != 0)
            break;
        if (r.buffer == nullptr)
            continue;
        uint8_t truth = 0;
        FUZZ_CHECK(probe->message->header[7] == kReply);
        FUZZ_CHECK(nb_talon_buffer_get_octet(r.buffer, &truth) == 0 && truth == 1);
        answered = true;
    }
    FUZZ_CHECK(answered);
    nb_talon_channel_fina(probe);
}

void fuzz_orb_dispatch(const uint8_t *data, size_t size)
{
    OrbServer server;
    current.feed = "set-up";
    FUZZ_REQUIRE(server.open());
    feed_orb(server, data, size);
    probe_orb(server);
}

// ---- Targets ----------------------------------------------------------------------------

struct Target {
    const char *name;
    void (*run)(const uint8_t *data, size_t size);
    // The corpus files its mutated inputs start from: messages ("msg_"),
    // references ("ref_") or URLs ("url_"). Every file is replayed through
    // every target; mutants of the target's own kind get past its first
    // checks far more often.
    const char *seed_kind;
    // Mutated inputs of the fixed-seed pass; the socket targets cost more.
    size_t mutations;
};

const Target targets[] = {
    {"StreamChannel", &fuzz_stream_channel, "msg_", 1000},
    {"DatagramChannel", &fuzz_datagram_channel, "msg_", 2000},
    {"ObjectReference", &fuzz_object_reference, "ref_", 3000},
    {"ObjectUrl", &fuzz_object_url, "url_", 3000},
    {"OrbDispatch", &fuzz_orb_dispatch, "msg_", 1000},
};

void run_target(const Target &target, const std::string &origin, const uint8_t *data, size_t size)
{
    quiet_log();
    current = Run{target.name, "", origin, data, size};
    target.run(data, size);
}

} // namespace

#ifdef TALON_FUZZ_ENGINE

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr size_t kTargetCount = std::size(targets);
#ifdef TALON_FUZZ_ONLY
    const Target &target = targets[(TALON_FUZZ_ONLY) % kTargetCount];
#else
    if (size == 0)
        return 0;
    const Target &target = targets[data[0] % kTargetCount];
    ++data;
    --size;
#endif
    run_target(target, "the fuzzing engine's input", data, size);
    return 0;
}

#else

namespace {

// ---- Corpus and mutations -----------------------------------------------------------

struct Seed {
    std::string name;
    Octets octets;
};

// The checked-in seeds, found next to this source file.
const std::vector<Seed> &corpus()
{
    static const std::vector<Seed> seeds = [] {
        std::vector<Seed> loaded;
        std::filesystem::path directory = std::filesystem::path(__FILE__).parent_path() / "corpus";
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator(directory, error)) {
            if (!entry.is_regular_file())
                continue;
            std::ifstream file(entry.path(), std::ios::binary);
            Octets octets((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            loaded.push_back({entry.path().filename().string(), std::move(octets)});
        }
        std::sort(loaded.begin(), loaded.end(), [](const Seed &a, const Seed &b) { return a.name < b.name; });
        return loaded;
    }();
    return seeds;
}

// splitmix64: the same sequence on every machine and library.
struct Random {
    uint64_t state;

    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }

    size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
};

// Values at the edges that the receive path and the readers test: room
// sizes, header size, the largest values.
constexpr uint8_t kEdgeOctets[] = {0, 1, 2, 3, 5, 7, 12, 64, 65, 0x7F, 0x80, 0xFE, 0xFF};
constexpr uint32_t kEdgeLengths[] = {0, 1, 4, 11, 12, 16, 17, 64, 65, 256, 257, 0x7FFFFFFF, 0xFFFFFFF3, 0xFFFFFFFF};
constexpr size_t kLargestMutant = 8192;

Octets mutate(const Octets &seed, Random &random)
{
    Octets out = seed;
    size_t steps = 1 + random.below(4);
    for (size_t step = 0; step < steps; ++step) {
        size_t at = random.below(out.size() + 1);
        switch (random.below(7)) {
        case 0: // flip a bit
            if (at < out.size())
                out[at] ^= static_cast<uint8_t>(1u << random.below(8));
            break;
        case 1: // an edge octet
            if (at < out.size())
                out[at] = kEdgeOctets[random.below(sizeof kEdgeOctets)];
            break;
        case 2: { // an edge length, in either byte order
            uint32_t value = kEdgeLengths[random.below(std::size(kEdgeLengths))];
            bool big = random.below(2) == 1;
            for (size_t i = 0; i < 4 && at + i < out.size(); ++i)
                out[at + i] = static_cast<uint8_t>(value >> (big ? 8 * (3 - i) : 8 * i));
            break;
        }
        case 3: // insert a few random octets
            for (size_t n = 1 + random.below(8); n > 0; --n)
                out.insert(out.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(random.next()));
            break;
        case 4: { // delete a run
            size_t n = std::min(out.size() - at, 1 + random.below(16));
            out.erase(out.begin() + static_cast<ptrdiff_t>(at), out.begin() + static_cast<ptrdiff_t>(at + n));
            break;
        }
        case 5: { // repeat a run elsewhere (two messages in one read, say)
            size_t from = random.below(out.size() + 1);
            size_t n = std::min(out.size() - from, 1 + random.below(out.size() + 1));
            Octets run(out.begin() + static_cast<ptrdiff_t>(from), out.begin() + static_cast<ptrdiff_t>(from + n));
            out.insert(out.begin() + static_cast<ptrdiff_t>(at), run.begin(), run.end());
            break;
        }
        default: // cut short
            out.resize(at);
            break;
        }
    }
    if (out.size() > kLargestMutant)
        out.resize(kLargestMutant);
    return out;
}

// A seed made only of whole messages can also be mutated inside one body,
// with every size put right again, so that the mutant gets past the
// framing to the headers and arguments behind it. False for any other
// seed.
bool mutate_body(const Octets &seed, Random &random, Octets *out)
{
    std::vector<size_t> starts;
    for (size_t at = 0; at < seed.size(); at += kHeader + announced_size(&seed[at])) {
        if (seed.size() - at < kHeader || std::memcmp(&seed[at], "NBOP", 4) != 0 ||
            seed.size() - at - kHeader < announced_size(&seed[at]))
            return false;
        starts.push_back(at);
    }
    if (starts.empty())
        return false;
    size_t chosen = random.below(starts.size());
    out->clear();
    for (size_t i = 0; i < starts.size(); ++i) {
        const uint8_t *header = &seed[starts[i]];
        Octets body(header + kHeader, header + kHeader + announced_size(header));
        if (i == chosen)
            body = mutate(body, random);
        auto size = static_cast<uint32_t>(body.size());
        bool little = header[6] == NB_TALON_LITTLE_ENDIAN;
        out->insert(out->end(), header, header + 8);
        for (int k = 0; k < 4; ++k)
            out->push_back(static_cast<uint8_t>(size >> (little ? 8 * k : 8 * (3 - k))));
        out->insert(out->end(), body.begin(), body.end());
    }
    return true;
}

// Half the mutants of a message seed keep its framing intact.
Octets mutant_of(const Seed &seed, Random &random)
{
    Octets out;
    if (random.below(2) == 0 && mutate_body(seed.octets, random, &out))
        return out;
    return mutate(seed.octets, random);
}

void PrintTo(const Target &target, std::ostream *out)
{
    *out << target.name;
}

class FuzzTarget : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzTarget, SurvivesEverySeed)
{
    // Two dozen seeds at least: an emptied or misplaced corpus must not
    // pass as a run that found nothing.
    ASSERT_GE(corpus().size(), 24u) << "no corpus next to " << __FILE__;
    for (const Seed &seed : corpus())
        run_target(GetParam(), seed.name, seed.octets.data(), seed.octets.size());
}

TEST_P(FuzzTarget, SurvivesMutatedSeeds)
{
    std::vector<const Seed *> seeds;
    for (const Seed &seed : corpus()) {
        if (seed.name.starts_with(GetParam().seed_kind))
            seeds.push_back(&seed);
    }
    ASSERT_GE(seeds.size(), 5u) << "too few seeds named " << GetParam().seed_kind << "*";
    Random random{0x7A10F022u};
    for (size_t i = 0; i < GetParam().mutations; ++i) {
        const Seed &seed = *seeds[i % seeds.size()];
        Octets input = mutant_of(seed, random);
        run_target(GetParam(), "mutant " + std::to_string(i) + " of " + seed.name, input.data(), input.size());
        if (HasFailure())
            break; // one reproducer is enough
    }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, FuzzTarget, ::testing::ValuesIn(targets),
                         [](const ::testing::TestParamInfo<Target> &info) { return std::string(info.param.name); });

} // namespace

#endif
