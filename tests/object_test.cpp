// Client objects: the object URL grammar, and the rule that a failing step
// gives the object's channel back so the next request connects afresh.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "buffer.h"
#include "channel.h"
#include "fixtures.h"
#include "log_capture.h"
#include "orb.h"
#include "scripted_keel.h"
#include "talon.h"

namespace {

std::string address_text(nb_ipv4_address address)
{
    char text[16];
    return nb_ipv4_address_name(address, text, sizeof text);
}

struct UrlCase {
    const char *url;
    nb_result rc;
    uint32_t tag;
    const char *host;
    uint16_t port;
    const char *key;
};

TEST(ObjectUrl, GrammarTable)
{
    const UrlCase cases[] = {
        {"iiop://127.0.0.1:700/Echo", 0, TAG_INTERNET_IOP, "127.0.0.1", 700, "Echo"},
        {"uiop://127.0.0.1:700/Echo", 0, TAG_UDP_IOP, "127.0.0.1", 700, "Echo"},
        {"miop://127.0.0.1:700/Echo", 0, TAG_MULTICAST_IOP, "127.0.0.1", 700, "Echo"},
        {"iiop://localhost:9/k", 0, TAG_INTERNET_IOP, "127.0.0.1", 9, "k"},
        {"iiop://127.0.0.1:700/", 0, TAG_INTERNET_IOP, "127.0.0.1", 700, ""},
        {"iiop://127.0.0.1:700/a/b:c", 0, TAG_INTERNET_IOP, "127.0.0.1", 700, "a/b:c"},
        {"iiop://127.0.0.1/Echo", 0, TAG_INTERNET_IOP, "127.0.0.1", 2809, "Echo"},
        {"uiop://127.0.0.1/", 0, TAG_UDP_IOP, "127.0.0.1", 2809, ""},
        // A port is a decimal number from 1 to 65535 without leading
        // zeros, and nothing else.
        {"iiop://127.0.0.1:65535/k", 0, TAG_INTERNET_IOP, "127.0.0.1", 65535, "k"},
        {"iiop://127.0.0.1:1/k", 0, TAG_INTERNET_IOP, "127.0.0.1", 1, "k"},
        {"iiop://127.0.0.1:10/k", 0, TAG_INTERNET_IOP, "127.0.0.1", 10, "k"},
        {"iiop://127.0.0.1:0/k", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"iiop://127.0.0.1:00000/k", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"iiop://127.0.0.1:00080/k", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"iiop://127.0.0.1:080/k", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"iiop://127.0.0.1:65536/k", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"iiop://127.0.0.1:99999/k", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"iiop://127.0.0.1:000080/k", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"iiop://127.0.0.1:4294967297/k", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"iiop://127.0.0.1:34463x/k", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"iiop://127.0.0.1:12ab/k", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"iiop://127.0.0.1: 34463/k", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"iiop://127.0.0.1:80 /k", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"iiop://127.0.0.1:+80/k", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"iiop://127.0.0.1:-1/k", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"iiop://127.0.0.1:/k", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"uiop://127.0.0.1:0x50/k", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        // Refused before the host is looked at.
        {"iiop://no host:99999/k", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        // No host, with or without a port, and IPv6 text, bracketed or not.
        {"iiop://:700/k", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"iiop:///k", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"iiop://[::1]:700/k", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"iiop://[::1]/k", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"iiop://[127.0.0.1]:700/k", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"iiop://::1:700/k", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"IIOP://127.0.0.1:700/Echo", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"iiopx://127.0.0.1:700/Echo", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"iio://127.0.0.1:700/Echo", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"iiop:/127.0.0.1:700/Echo", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"iiop:", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"iiop://127.0.0.1:700", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"iiop://127.0.0.1", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"iiop://127.0.0.1/a:b", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"127.0.0.1:700/Echo", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
        {"", NB_TALON_BAD_URL, 0, nullptr, 0, nullptr},
    };
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(c.url);
        // A handle the object only stores, and a stale value in the out
        // handle that a failure must overwrite with null.
        nb_socket_options options = reinterpret_cast<nb_socket_options>(const_cast<UrlCase *>(&c));
        nb_talon_object *object = reinterpret_cast<nb_talon_object *>(&options);
        ASSERT_EQ(nb_talon_object_init_from_url(&object, c.url, options, 77), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(object, nullptr);
            continue;
        }
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->socket_options, options);
        EXPECT_EQ(object->buffer_size, 77u);
        EXPECT_EQ(object->profile, nullptr);
        EXPECT_EQ(object->channel, nullptr);
        const nb_talon_ior *ior = object->ior;
        ASSERT_NE(ior, nullptr);
        EXPECT_EQ(ior->type_id, nullptr);
        EXPECT_EQ(ior->next, nullptr);
        EXPECT_EQ(ior->profile_count, 1u);
        const nb_talon_profile *profile = ior->profiles;
        ASSERT_NE(profile, nullptr);
        EXPECT_EQ(profile->next, nullptr);
        EXPECT_EQ(profile->tag, c.tag);
        EXPECT_EQ(profile->major, 1);
        EXPECT_EQ(profile->minor, 0);
        EXPECT_EQ(address_text(profile->address), c.host);
        EXPECT_EQ(profile->port, c.port);
        ASSERT_EQ(profile->object_key_length, std::strlen(c.key));
        ASSERT_NE(profile->object_key, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(profile->object_key), profile->object_key_length), c.key);
        EXPECT_EQ(nb_talon_object_fina(object), 0);
    }
}

TEST(ObjectUrl, LengthLimitAndNull)
{
    const std::string head = "iiop://127.0.0.1:1/";
    for (size_t length : {size_t{255}, size_t{256}, size_t{1000}}) {
        SCOPED_TRACE(length);
        std::string url = head + std::string(length - head.size(), 'k');
        nb_talon_object *object = nullptr;
        nb_result rc = nb_talon_object_init_from_url(&object, url.c_str(), nullptr, 0);
        if (length < 256) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(object->ior->profiles->object_key_length, length - head.size());
            nb_talon_object_fina(object);
        } else {
            EXPECT_EQ(rc, NB_TALON_BAD_URL);
            EXPECT_EQ(object, nullptr);
        }
    }
    nb_talon_object *object = nullptr;
    EXPECT_EQ(nb_talon_object_init_from_url(&object, nullptr, nullptr, 0), NB_TALON_BAD_URL);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(nb_talon_object_fina(nullptr), 0);
}

TEST(ObjectChannel, SetChannelHoldsExactlyOneReference)
{
    nb_talon_object *object = nullptr;
    ASSERT_EQ(nb_talon_object_init_from_url(&object, "iiop://127.0.0.1:1/k", nullptr, 0), 0);
    nb_talon_channel *channels[2] = {};
    for (nb_talon_channel *&channel : channels) {
        nb_socket socket = nullptr;
        ASSERT_EQ(nb_tcp_socket_init(&socket), 0);
        ASSERT_EQ(nb_talon_channel_init(&channel, socket, nullptr, 0), 0);
    }

    ASSERT_EQ(nb_talon_object_set_channel(object, channels[0]), 0);
    EXPECT_EQ(channels[0]->ref_count, 2u);
    EXPECT_EQ(object->profile, object->ior->profiles);
    ASSERT_EQ(nb_talon_object_set_channel(object, channels[0]), 0);
    EXPECT_EQ(channels[0]->ref_count, 2u);
    ASSERT_EQ(nb_talon_object_set_channel(object, channels[1]), 0);
    EXPECT_EQ(channels[0]->ref_count, 1u);
    EXPECT_EQ(channels[1]->ref_count, 2u);

    nb_talon_channel *got = nullptr;
    EXPECT_EQ(nb_talon_object_channel(object, &got), 0);
    EXPECT_EQ(got, channels[1]);
    EXPECT_EQ(channels[1]->ref_count, 2u);

    nb_talon_object_fina(object);
    EXPECT_EQ(channels[1]->ref_count, 1u);
    nb_talon_channel_fina(channels[0]);
    nb_talon_channel_fina(channels[1]);
}

TEST(ObjectChannel, ReferenceWithoutProfilesHasNothingToConnect)
{
    nb_talon_object *object = nullptr;
    ASSERT_EQ(nb_talon_object_init(&object), 0);
    ASSERT_EQ(nb_talon_ior_init(&object->ior), 0);
    nb_talon_channel *channel = nullptr;
    EXPECT_EQ(nb_talon_object_channel(object, &channel), NB_TALON_BAD_VALUE);
    EXPECT_EQ(channel, nullptr);
    EXPECT_EQ(object->channel, nullptr);
    nb_talon_buffer *buffer = nullptr;
    EXPECT_EQ(nb_talon_object_start_request(object, "op", 3, 1, &buffer), NB_TALON_BAD_VALUE);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(object->channel, nullptr);
    EXPECT_EQ(nb_talon_object_send(object, nullptr, nullptr, nullptr, 0), NB_TALON_BAD_VALUE);
    nb_talon_object_fina(object);
}

// ---- A call against a hand-driven peer --------------------------------------

struct Wire {
    std::vector<uint8_t> octets;
    void u8(uint8_t v) { octets.push_back(v); }
    void u32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            octets.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void text(const char *s)
    {
        u32(static_cast<uint32_t>(std::strlen(s) + 1));
        octets.insert(octets.end(), s, s + std::strlen(s) + 1);
    }
};

std::vector<uint8_t> framed(uint8_t type, const Wire &body)
{
    Wire message;
    for (char c : std::string("NBOP"))
        message.u8(static_cast<uint8_t>(c));
    message.u8(1);
    message.u8(0);
    message.u8(1);
    message.u8(type);
    message.u32(static_cast<uint32_t>(body.octets.size()));
    message.octets.insert(message.octets.end(), body.octets.begin(), body.octets.end());
    return message.octets;
}

std::vector<uint8_t> reply(uint32_t status, uint32_t code)
{
    Wire body;
    body.u32(0);
    body.u32(1);
    body.u32(status);
    if (status == 1) {
        body.text("IDL:omg.org/CORBA/BAD_OPERATION:1.0");
        body.u32(0);
        body.u32(code);
    } else {
        body.u32(code); // one result
    }
    return framed(1, body);
}

class ObjectCall : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(nb_socket_options_init(&options_), 0);
        nb_socket_options_set_timeout(options_, 5000);
        ASSERT_EQ(nb_tcp_socket_init(&listener_), 0);
        nb_ipv4_address loopback;
        ASSERT_EQ(nb_ipv4_address_init_from_name(&loopback, "127.0.0.1"), 0);
        ASSERT_EQ(nb_socket_bind(listener_, loopback, 0), 0);
        ASSERT_EQ(nb_socket_listen(listener_, 5), 0);
        ASSERT_EQ(nb_socket_set_options(listener_, options_), 0);
        url_ = "iiop://127.0.0.1:" + std::to_string(nb_socket_port(listener_)) + "/Echo";
    }
    void TearDown() override
    {
        for (nb_socket peer : peers_)
            nb_socket_fina(peer);
        nb_socket_fina(listener_);
        nb_socket_options_fina(options_);
    }

    nb_socket accept_peer()
    {
        nb_socket peer = nullptr;
        EXPECT_EQ(nb_socket_accept(listener_, &peer), 0);
        if (peer != nullptr) {
            nb_socket_set_options(peer, options_);
            peers_.push_back(peer);
        }
        return peer;
    }

    void write_message(nb_socket peer, const std::vector<uint8_t> &octets)
    {
        uint32_t written = 0;
        ASSERT_EQ(nb_socket_send(peer, octets.data(), static_cast<uint32_t>(octets.size()), &written), 0);
        ASSERT_EQ(written, octets.size());
    }

    nb_socket_options options_ = nullptr;
    nb_socket listener_ = nullptr;
    std::vector<nb_socket> peers_;
    std::string url_;
};

TEST_F(ObjectCall, ReplyKeepsTheChannelAndAnExceptionDropsIt)
{
    nb_talon_object *object = nullptr;
    ASSERT_EQ(nb_talon_object_init_from_url(&object, url_.c_str(), options_, 0), 0);

    nb_talon_buffer *buffer = nullptr;
    ASSERT_EQ(nb_talon_object_start_request(object, "ping", 5, 1, &buffer), 0);
    ASSERT_NE(object->channel, nullptr);
    EXPECT_EQ(object->profile, object->ior->profiles);
    EXPECT_EQ(object->channel->send_buffer->base, buffer->base);
    ASSERT_EQ(nb_talon_object_send(object, buffer, nullptr, nullptr, 0), 0);

    nb_socket first = accept_peer();
    ASSERT_NE(first, nullptr);
    std::vector<uint8_t> request = read_message(first);
    // Request header: contexts, id, response expected, key "Echo", "ping".
    ASSERT_EQ(request.size(), 12u + 4 + 4 + 1 + 4 + 4 + 4 + 5 + 4);
    EXPECT_EQ(request[20], 1);
    EXPECT_EQ(std::string(request.begin() + 25, request.begin() + 29), "Echo");
    EXPECT_EQ(std::string(request.begin() + 33, request.begin() + 38), std::string("ping", 5));

    write_message(first, reply(0, 42));
    nb_talon_message *message = nullptr;
    nb_talon_buffer *results = nullptr;
    uint8_t order = 0;
    ASSERT_EQ(nb_talon_object_recv(object, &message, &results, &order, 1), 0);
    ASSERT_NE(results, nullptr);
    EXPECT_EQ(order, 1);
    uint32_t value = 0;
    EXPECT_EQ(nb_talon_buffer_get_ulong(results, &value, order), 0);
    EXPECT_EQ(value, 42u);
    nb_talon_channel *kept = object->channel;
    EXPECT_NE(kept, nullptr);
    nb_talon_channel_ff(kept, results);

    ASSERT_EQ(nb_talon_object_start_request(object, "ping", 5, 1, &buffer), 0);
    EXPECT_EQ(object->channel, kept);
    ASSERT_EQ(nb_talon_object_send(object, buffer, nullptr, nullptr, 0), 0);
    read_message(first);
    write_message(first, reply(1, NB_TALON_BAD_OPERATION));
    results = nullptr;
    EXPECT_EQ(nb_talon_object_recv(object, &message, &results, &order, 1), NB_TALON_BAD_OPERATION);
    EXPECT_EQ(results, nullptr);
    EXPECT_EQ(object->channel, nullptr);
    EXPECT_EQ(object->profile, nullptr);

    // The dropped channel was the only hold: its connection is closed.
    uint8_t octet = 0;
    uint32_t got = 0;
    EXPECT_EQ(nb_socket_recvfrom(first, &octet, 1, &got, nullptr, nullptr, nullptr, nullptr), NB_TALON_CLOSED);

    // The next request connects afresh.
    ASSERT_EQ(nb_talon_object_start_request(object, "ping", 5, 0, &buffer), 0);
    ASSERT_NE(object->channel, nullptr);
    ASSERT_EQ(nb_talon_object_send(object, buffer, nullptr, nullptr, 0), 0);
    nb_socket second = accept_peer();
    ASSERT_NE(second, nullptr);
    request = read_message(second);
    ASSERT_GT(request.size(), 20u);
    EXPECT_EQ(request[20], 0); // oneway
    nb_talon_object_fina(object);
}

TEST_F(ObjectCall, PeerClosingDropsTheChannel)
{
    nb_talon_object *object = nullptr;
    ASSERT_EQ(nb_talon_object_init_from_url(&object, url_.c_str(), options_, 0), 0);
    nb_talon_channel *channel = nullptr;
    ASSERT_EQ(nb_talon_object_channel(object, &channel), 0);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(object->channel, channel);
    EXPECT_EQ(channel->ref_count, 1u);
    nb_socket peer = accept_peer();
    ASSERT_NE(peer, nullptr);
    nb_socket_fina(peer);
    peers_.clear();

    nb_talon_message *message = nullptr;
    nb_talon_buffer *results = nullptr;
    uint8_t order = 0;
    EXPECT_EQ(nb_talon_object_recv(object, &message, &results, &order, 1), NB_TALON_CLOSED);
    EXPECT_EQ(object->channel, nullptr);
    EXPECT_EQ(object->profile, nullptr);
    nb_talon_object_fina(object);
}

TEST_F(ObjectCall, QueuedSendKeepsTheChannel)
{
    // Only a channel an ORB serves can queue: hand the object's channel to
    // one, and have the socket refuse the first write.
    nb_keel keel = nullptr;
    ASSERT_EQ(nb_keel_init(&keel), 0);
    nb_talon_orb *orb = nullptr;
    const nb_talon_protocol none[] = {{nullptr, 0, nullptr, 0, nullptr}};
    ASSERT_EQ(nb_talon_orb_init(&orb, keel, none, nullptr, nullptr, nullptr), 0);
    nb_talon_object *object = nullptr;
    ASSERT_EQ(nb_talon_object_init_from_url(&object, url_.c_str(), options_, 0), 0);
    ASSERT_EQ(nb_talon_orb_register_bidirectional_object(orb, object), 0);
    nb_talon_channel *channel = object->channel;

    nb_talon_buffer *buffer = nullptr;
    ASSERT_EQ(nb_talon_object_start_request(object, "ping", 5, 1, &buffer), 0);
    {
        ScriptedKeel script;
        script.send_answers(NB_TALON_WOULD_BLOCK);
        EXPECT_EQ(nb_talon_object_send(object, buffer, nullptr, nullptr, 0), NB_TALON_QUEUED);
    }
    EXPECT_EQ(object->channel, channel);
    EXPECT_EQ(object->profile, object->ior->profiles);
    // The ORB writes it out when the socket becomes writable.
    nb_socket socket = nb_talon_channel_socket(channel);
    EXPECT_EQ(nb_talon_orb_event_handler(orb, keel, socket, NB_TALON_EVENT_WRITE, channel), 0);
    EXPECT_EQ(channel->send_queue_head, nullptr);
    nb_socket peer = accept_peer();
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(read_message(peer).size(), 12u + 4 + 4 + 1 + 4 + 4 + 4 + 5 + 4);

    write_message(peer, reply(1, NB_TALON_BAD_OPERATION));
    ASSERT_EQ(nb_socket_wait(socket, NB_TALON_EVENT_READ, 5000), 0);
    nb_talon_message *message = nullptr;
    nb_talon_buffer *results = nullptr;
    uint8_t order = 0;
    EXPECT_EQ(nb_talon_object_recv(object, &message, &results, &order, 1), NB_TALON_BAD_OPERATION);
    EXPECT_EQ(object->channel, nullptr);
    EXPECT_EQ(channel->ref_count, 1u); // the ORB's hold remains
    nb_talon_object_fina(object);
    nb_talon_orb_fina(orb);
    nb_keel_fina(keel);
}

// ---- A Request where the Reply is awaited ------------------------------------

// A peer that sends back every octet it gets: the client's own Request is all
// that comes back.
TEST_F(ObjectCall, ReflectedRequestIsPassedOverAndTheReceiveTimesOut)
{
    nb_socket_options quick = nullptr;
    ASSERT_EQ(nb_socket_options_init(&quick), 0);
    nb_socket_options_set_timeout(quick, 200);
    nb_talon_object *object = nullptr;
    ASSERT_EQ(nb_talon_object_init_from_url(&object, url_.c_str(), quick, 0), 0);
    nb_talon_buffer *buffer = nullptr;
    ASSERT_EQ(nb_talon_object_start_request(object, "add", 4, 1, &buffer), 0);
    ASSERT_EQ(nb_talon_buffer_put_long(buffer, 5), 0);
    ASSERT_EQ(nb_talon_buffer_put_long(buffer, -7), 0);
    ASSERT_EQ(nb_talon_object_send(object, buffer, nullptr, nullptr, 0), 0);
    nb_socket peer = accept_peer();
    ASSERT_NE(peer, nullptr);
    write_message(peer, read_message(peer));

    LogCapture log;
    nb_talon_message *message = nullptr;
    nb_talon_buffer *results = nullptr;
    uint8_t order = 0;
    EXPECT_EQ(nb_talon_object_recv(object, &message, &results, &order, 1), NB_KEEL_ERR_TIMEOUT);
    EXPECT_EQ(results, nullptr);
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(object->channel, nullptr);
    ASSERT_EQ(log.entries().size(), 1u);
    const LogEntry &entry = log.entries()[0];
    EXPECT_EQ(entry.level, 1);
    EXPECT_EQ(entry.file, "src/talon/object.cpp");
    EXPECT_TRUE(LeadsToItsCall(entry));
    EXPECT_EQ(entry.function, "nb_talon_object_recv");
    std::string peer_text = "127.0.0.1, " + std::to_string(nb_socket_port(listener_));
    EXPECT_NE(entry.message.find(peer_text), std::string::npos) << entry.message;
    nb_talon_object_fina(object);
    nb_socket_options_fina(quick);
}

nb_result add_servant(void *, nb_keel, nb_talon_orb *, nb_talon_channel *channel, nb_talon_message *,
                      nb_talon_buffer *buffer, const char *, uint32_t, uint32_t request_id, uint8_t order)
{
    int32_t a = 0;
    int32_t b = 0;
    nb_result rc = nb_talon_buffer_get_long(buffer, &a, order);
    if (rc == 0)
        rc = nb_talon_buffer_get_long(buffer, &b, order);
    nb_talon_buffer *out = nullptr;
    if (rc == 0)
        rc = nb_talon_channel_start_reply(channel, &out, request_id, 0);
    if (rc == 0)
        rc = nb_talon_buffer_put_long(out, a + b);
    if (rc == 0)
        rc = nb_talon_channel_send(channel, out, nullptr, nullptr, 0);
    return rc;
}

// The same reflecting peer, on a connection an ORB serves: the reflected
// Request reaches the ORB's servant, whose Reply the peer reflects too, and
// that Reply is what the receive hands back.
TEST_F(ObjectCall, RequestOnAConnectionAnOrbServesIsDispatchedWhileTheReplyIsAwaited)
{
    nb_keel keel = nullptr;
    ASSERT_EQ(nb_keel_init(&keel), 0);
    nb_talon_orb *orb = nullptr;
    const nb_talon_protocol none[] = {{nullptr, 0, nullptr, 0, nullptr}};
    ASSERT_EQ(nb_talon_orb_init(&orb, keel, none, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(nb_talon_orb_register_servant(orb, nullptr, &add_servant, "Echo", nullptr, nullptr), 0);
    nb_talon_object *object = nullptr;
    ASSERT_EQ(nb_talon_object_init_from_url(&object, url_.c_str(), options_, 0), 0);
    ASSERT_EQ(nb_talon_orb_register_bidirectional_object(orb, object), 0);
    nb_socket socket = nb_talon_channel_socket(object->channel);

    nb_talon_buffer *buffer = nullptr;
    ASSERT_EQ(nb_talon_object_start_request(object, "add", 4, 1, &buffer), 0);
    uint32_t request_id = nb_talon_request_id_of(buffer);
    ASSERT_EQ(nb_talon_buffer_put_long(buffer, 5), 0);
    ASSERT_EQ(nb_talon_buffer_put_long(buffer, -7), 0);
    ASSERT_EQ(nb_talon_object_send(object, buffer, nullptr, nullptr, 0), 0);
    nb_socket peer = accept_peer();
    ASSERT_NE(peer, nullptr);
    write_message(peer, read_message(peer));

    // The connection is the ORB's (non-blocking): each receive takes what
    // has arrived.
    nb_talon_message *message = nullptr;
    nb_talon_buffer *results = nullptr;
    uint8_t order = 0;
    ASSERT_EQ(nb_socket_wait(socket, NB_TALON_EVENT_READ, 5000), 0);
    EXPECT_EQ(nb_talon_object_recv(object, &message, &results, &order, 1), 0);
    EXPECT_EQ(results, nullptr);
    std::vector<uint8_t> answer = read_message(peer);
    ASSERT_EQ(answer.size(), 28u);
    EXPECT_EQ(answer[7], 1);
    EXPECT_EQ(le32(answer, 16), request_id);
    EXPECT_EQ(le32(answer, 24), static_cast<uint32_t>(-2));
    write_message(peer, answer);

    ASSERT_EQ(nb_socket_wait(socket, NB_TALON_EVENT_READ, 5000), 0);
    ASSERT_EQ(nb_talon_object_recv(object, &message, &results, &order, 1), 0);
    ASSERT_NE(results, nullptr);
    EXPECT_EQ(nb_talon_reply_request_id(results, order), request_id);
    int32_t sum = 0;
    EXPECT_EQ(nb_talon_buffer_get_long(results, &sum, order), 0);
    EXPECT_EQ(sum, -2);
    nb_talon_channel_ff(object->channel, results);
    nb_talon_object_fina(object);
    nb_talon_orb_fina(orb);
    nb_keel_fina(keel);
}

} // namespace
