// End to end over loopback: a server ORB with stream and datagram endpoints
// on 127.0.0.1, running in a thread of its own with its own dispatcher, and
// clients calling it through objects built from its URLs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "talon.h"

namespace {

using namespace std::chrono_literals;

// ---- The server -----------------------------------------------------------------

struct ServerState {
    std::atomic<int> accepted{0};
    std::atomic<int> closed{0};
    std::atomic<int> notes{0};
    std::atomic<int> callbacks_sent{0};
    std::atomic<nb_result> big_send_result{-1};
    std::atomic<bool> big_sent{false};
};

nb_result reply_with(nb_talon_channel *channel, uint32_t request_id, uint32_t value)
{
    nb_talon_buffer *out = nullptr;
    nb_result rc = nb_talon_channel_start_reply(channel, &out, request_id, 0);
    if (rc == 0)
        rc = nb_talon_buffer_put_ulong(out, value);
    if (rc == 0)
        rc = nb_talon_channel_send(channel, out, nullptr, nullptr, 0);
    return rc == NB_TALON_QUEUED ? 0 : rc;
}

nb_result echo_sequence(nb_talon_channel *channel, nb_talon_buffer *buffer, uint32_t request_id, uint8_t order)
{
    uint8_t *octets = nullptr;
    uint32_t length = 0;
    nb_result rc = nb_talon_buffer_allocate_and_get_seq(buffer, &octets, &length, order);
    nb_talon_buffer *out = nullptr;
    if (rc == 0)
        rc = nb_talon_channel_start_reply(channel, &out, request_id, 0);
    if (rc == 0)
        rc = nb_talon_buffer_put_seq(out, octets, length);
    if (rc == 0)
        rc = nb_talon_channel_send(channel, out, nullptr, nullptr, 0);
    std::free(octets);
    return rc == NB_TALON_QUEUED ? 0 : rc;
}

nb_result send_big_reply(ServerState *state, nb_talon_channel *channel, nb_talon_buffer *buffer, uint32_t request_id,
                         uint8_t order)
{
    uint32_t length = 0;
    nb_result rc = nb_talon_buffer_get_ulong(buffer, &length, order);
    if (rc != 0)
        return rc;
    std::vector<uint8_t> octets(length);
    for (uint32_t i = 0; i < length; ++i)
        octets[i] = static_cast<uint8_t>(i * 7);
    nb_talon_buffer *out = nullptr;
    rc = nb_talon_channel_start_reply(channel, &out, request_id, 0);
    if (rc == 0)
        rc = nb_talon_buffer_put_seq(out, octets.data(), length);
    if (rc == 0)
        rc = nb_talon_channel_send(channel, out, nullptr, nullptr, 0);
    state->big_send_result = rc;
    state->big_sent = true;
    return rc == NB_TALON_QUEUED ? 0 : rc;
}

// Calls the peer back over the connection the call came in on.
nb_result call_back(ServerState *state, nb_talon_channel *channel)
{
    nb_talon_object *peer = nullptr;
    // The reference only supplies the key; the call uses the existing
    // connection and connects nowhere.
    nb_result rc = nb_talon_object_init_from_url(&peer, "iiop://127.0.0.1:1/Callback", nullptr, 0);
    if (rc != 0)
        return rc;
    nb_talon_buffer *out = nullptr;
    rc = nb_talon_object_set_channel(peer, channel);
    if (rc == 0)
        rc = nb_talon_object_start_request(peer, "ping", 5, 0, &out);
    if (rc == 0)
        rc = nb_talon_buffer_put_ulong(out, 77);
    if (rc == 0)
        rc = nb_talon_object_send(peer, out, nullptr, nullptr, 0);
    if (rc == 0)
        ++state->callbacks_sent;
    nb_talon_object_fina(peer);
    return rc == NB_TALON_QUEUED ? 0 : rc;
}

nb_result echo_servant(void *data, nb_keel, nb_talon_orb *, nb_talon_channel *channel, nb_talon_message *,
                       nb_talon_buffer *buffer, const char *operation, uint32_t, uint32_t request_id, uint8_t order)
{
    auto *state = static_cast<ServerState *>(data);
    const std::string name = operation;
    uint32_t value = 0;
    if (name == "echo")
        return echo_sequence(channel, buffer, request_id, order);
    if (name == "big")
        return send_big_reply(state, channel, buffer, request_id, order);
    if (name == "callback") {
        nb_result rc = call_back(state, channel);
        return rc != 0 ? rc : reply_with(channel, request_id, 1);
    }
    if (name == "count")
        return reply_with(channel, request_id, static_cast<uint32_t>(state->notes.load()));
    nb_result rc = nb_talon_buffer_get_ulong(buffer, &value, order);
    if (rc != 0)
        return rc;
    if (name == "note") {
        state->notes += static_cast<int>(value);
        return 0;
    }
    if (name == "fail")
        return static_cast<nb_result>(value);
    return NB_TALON_BAD_OPERATION;
}

nb_result count_closed(void *observer, nb_keel, nb_talon_orb *, nb_talon_channel *, void *)
{
    ++static_cast<ServerState *>(observer)->closed;
    return 0;
}

nb_result count_accepted(nb_talon_orb *orb, nb_talon_channel *channel)
{
    // The observer word carries the state; the ORB serves the connection.
    ++static_cast<ServerState *>(orb->observer)->accepted;
    return nb_talon_orb_register_channel(orb, channel);
}

// The server's dispatcher, ORB and servant live and die in its own thread;
// only the atomics in its state are shared.
class Server {
public:
    Server()
    {
        std::promise<void> ready;
        std::future<void> started = ready.get_future();
        thread_ = std::thread([this, &ready] { run(ready); });
        started.wait();
    }
    ~Server()
    {
        stop_ = true;
        thread_.join();
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    bool ok() const { return setup_result_ == 0; }
    std::string url(const std::string &scheme, const std::string &key) const
    {
        uint16_t port = scheme == "iiop" ? stream_port_ : datagram_port_;
        return scheme + "://127.0.0.1:" + std::to_string(port) + "/" + key;
    }
    uint16_t stream_port() const { return stream_port_; }
    ServerState &state() { return state_; }

private:
    void run(std::promise<void> &ready)
    {
        nb_keel keel = nullptr;
        nb_talon_orb *orb = nullptr;
        const nb_talon_protocol table[] = {
            {"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, "NODELAY"},
            {"uiop", TAG_UDP_IOP, "127.0.0.1", 0, nullptr},
            {nullptr, 0, nullptr, 0, nullptr},
        };
        nb_talon_orb_delegate delegate{0, &count_accepted};
        setup_result_ = nb_keel_init(&keel);
        if (setup_result_ == 0)
            setup_result_ = nb_talon_orb_init(&orb, keel, table, &state_, &count_closed, nullptr);
        if (setup_result_ == 0) {
            nb_talon_orb_set_delegate(orb, &delegate);
            setup_result_ = nb_talon_orb_register_servant(orb, &state_, &echo_servant, "Echo", nullptr, nullptr);
            char address[16];
            nb_talon_orb_protocol_to_address(orb, "iiop", address, &stream_port_);
            nb_talon_orb_protocol_to_address(orb, "uiop", address, &datagram_port_);
        }
        ready.set_value();
        // At most a minute, whatever the test does.
        for (int i = 0; i < 3000 && !stop_ && setup_result_ == 0; ++i)
            nb_keel_run_once(keel, 20);
        nb_talon_orb_fina(orb);
        if (keel != nullptr)
            nb_keel_fina(keel);
    }

    std::thread thread_;
    std::atomic<bool> stop_{false};
    ServerState state_;
    nb_result setup_result_ = -1;
    uint16_t stream_port_ = 0;
    uint16_t datagram_port_ = 0;
};

// Waits, for at most five seconds, until the condition holds.
template <typename Condition> bool eventually(Condition condition)
{
    for (int i = 0; i < 500; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// ---- The client -------------------------------------------------------------------

class Client : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.ok());
        ASSERT_EQ(nb_socket_options_init(&options_), 0);
        nb_socket_options_set_timeout(options_, 5000);
    }
    void TearDown() override
    {
        for (nb_talon_object *object : objects_)
            nb_talon_object_fina(object);
        nb_socket_options_fina(options_);
    }

    nb_talon_object *object(const std::string &url)
    {
        nb_talon_object *object = nullptr;
        EXPECT_EQ(nb_talon_object_init_from_url(&object, url.c_str(), options_, 0), 0);
        objects_.push_back(object);
        return object;
    }

    nb_result start(nb_talon_object *object, const char *operation, nb_talon_buffer **buffer, uint8_t twoway = 1)
    {
        return nb_talon_object_start_request(object, operation, static_cast<uint32_t>(std::strlen(operation) + 1),
                                             twoway, buffer);
    }

    nb_result send_ulong(nb_talon_object *object, const char *operation, uint32_t value, uint8_t twoway = 1)
    {
        nb_talon_buffer *buffer = nullptr;
        nb_result rc = start(object, operation, &buffer, twoway);
        if (rc == 0)
            rc = nb_talon_buffer_put_ulong(buffer, value);
        if (rc == 0)
            rc = nb_talon_object_send(object, buffer, nullptr, nullptr, 0);
        return rc;
    }

    // Blocks for the Reply; on success *results stands at the results.
    nb_result receive(nb_talon_object *object, nb_talon_buffer **results, uint8_t *order)
    {
        nb_talon_message *message = nullptr;
        *results = nullptr;
        nb_result rc = nb_talon_object_recv(object, &message, results, order, 1);
        if (rc == 0 && *results == nullptr)
            return -1; // the socket timed out without a whole message
        return rc;
    }

    nb_result call_ulong(nb_talon_object *object, const char *operation, uint32_t argument, uint32_t *result)
    {
        nb_result rc = send_ulong(object, operation, argument);
        nb_talon_buffer *results = nullptr;
        uint8_t order = 0;
        if (rc == 0)
            rc = receive(object, &results, &order);
        if (rc == 0) {
            rc = nb_talon_buffer_get_ulong(results, result, order);
            nb_talon_channel_ff(object->channel, results);
        }
        return rc;
    }

    std::vector<uint8_t> echo(nb_talon_object *object, const std::vector<uint8_t> &octets)
    {
        nb_talon_buffer *buffer = nullptr;
        EXPECT_EQ(start(object, "echo", &buffer), 0);
        if (buffer == nullptr)
            return {};
        nb_talon_buffer_put_seq(buffer, octets.data(), static_cast<uint32_t>(octets.size()));
        EXPECT_EQ(nb_talon_object_send(object, buffer, nullptr, nullptr, 0), 0);
        nb_talon_buffer *results = nullptr;
        uint8_t order = 0;
        EXPECT_EQ(receive(object, &results, &order), 0);
        if (results == nullptr)
            return {};
        std::vector<uint8_t> back(octets.size() + 1);
        uint32_t length = static_cast<uint32_t>(back.size());
        EXPECT_EQ(nb_talon_buffer_get_seq(results, back.data(), &length, order), 0);
        back.resize(length);
        nb_talon_channel_ff(object->channel, results);
        return back;
    }

    Server server_;
    nb_socket_options options_ = nullptr;
    std::vector<nb_talon_object *> objects_;
};

TEST_F(Client, EchoOfASequenceOverEachTransport)
{
    // A datagram of any size up to the largest UDP payload arrives whole.
    struct {
        const char *scheme;
        std::vector<size_t> sizes;
    } cases[] = {{"iiop", {0, 1, 1000, 100000}}, {"uiop", {0, 1, 1000, 60000}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scheme);
        nb_talon_object *echoer = object(server_.url(c.scheme, "Echo"));
        for (size_t size : c.sizes) {
            SCOPED_TRACE(size);
            std::vector<uint8_t> octets(size);
            for (size_t i = 0; i < size; ++i)
                octets[i] = static_cast<uint8_t>(i * 13 + size);
            EXPECT_EQ(echo(echoer, octets), octets);
        }
        EXPECT_NE(echoer->channel, nullptr);
    }
}

TEST_F(Client, BigEndianPeerIsAnsweredInKind)
{
    struct Wire {
        std::vector<uint8_t> octets;
        void u8(uint8_t v) { octets.push_back(v); }
        void u32be(uint32_t v)
        {
            for (int shift = 24; shift >= 0; shift -= 8)
                octets.push_back(static_cast<uint8_t>(v >> shift));
        }
        void block(const std::string &s)
        {
            u32be(static_cast<uint32_t>(s.size()));
            octets.insert(octets.end(), s.begin(), s.end());
        }
    } body, message;
    body.u32be(0);
    body.u32be(0x01020304);
    body.u8(1);
    body.block("Echo");
    body.block(std::string("echo", 5));
    body.u32be(0);
    body.block("abc");
    message.octets = {'N', 'B', 'O', 'P', 1, 0, 0, 0};
    message.u32be(static_cast<uint32_t>(body.octets.size()));
    message.octets.insert(message.octets.end(), body.octets.begin(), body.octets.end());

    nb_socket peer = nullptr;
    ASSERT_EQ(nb_tcp_socket_init(&peer), 0);
    nb_socket_set_options(peer, options_);
    nb_ipv4_address loopback;
    nb_ipv4_address_init_from_name(&loopback, "127.0.0.1");
    ASSERT_EQ(nb_socket_connect(peer, loopback, server_.stream_port()), 0);
    uint32_t written = 0;
    ASSERT_EQ(nb_socket_send(peer, message.octets.data(), static_cast<uint32_t>(message.octets.size()), &written), 0);

    // The reply is written little endian: id, status 0, then the sequence.
    const std::vector<uint8_t> expected = {'N', 'B', 'O', 'P', 1, 0, 1, 1, 19, 0, 0, 0, 0,   0,   0,  0,
                                           4,   3,   2,   1,   0, 0, 0, 0, 3,  0, 0, 0, 'a', 'b', 'c'};
    std::vector<uint8_t> got;
    for (int reads = 0; got.size() < expected.size() && reads < 100; ++reads) {
        uint8_t room[64];
        uint32_t count = 0;
        if (nb_socket_recvfrom(peer, room, sizeof room, &count, nullptr, nullptr, nullptr, nullptr) != 0 || count == 0)
            break;
        got.insert(got.end(), room, room + count);
    }
    EXPECT_EQ(got, expected);
    nb_socket_fina(peer);
}

TEST_F(Client, PipelinedRequestsAreAnsweredInOrder)
{
    nb_talon_object *echoer = object(server_.url("iiop", "Echo"));
    for (uint32_t i = 0; i < 3; ++i) {
        nb_talon_buffer *buffer = nullptr;
        ASSERT_EQ(start(echoer, "echo", &buffer), 0);
        std::vector<uint8_t> octets(10 + i, static_cast<uint8_t>(i));
        nb_talon_buffer_put_seq(buffer, octets.data(), static_cast<uint32_t>(octets.size()));
        ASSERT_EQ(nb_talon_object_send(echoer, buffer, nullptr, nullptr, 0), 0);
    }
    for (uint32_t i = 0; i < 3; ++i) {
        nb_talon_buffer *results = nullptr;
        uint8_t order = 0;
        ASSERT_EQ(receive(echoer, &results, &order), 0);
        uint8_t back[16];
        uint32_t length = sizeof back;
        ASSERT_EQ(nb_talon_buffer_get_seq(results, back, &length, order), 0);
        EXPECT_EQ(length, 10 + i);
        EXPECT_EQ(back[0], i);
        nb_talon_channel_ff(echoer->channel, results);
    }
}

TEST_F(Client, IsAAndSystemExceptions)
{
    nb_talon_object *echoer = object(server_.url("iiop", "Echo"));
    nb_talon_buffer *buffer = nullptr;
    ASSERT_EQ(start(echoer, "_is_a", &buffer), 0);
    nb_talon_buffer_put_cstring(buffer, "IDL:Whatever:1.0");
    ASSERT_EQ(nb_talon_object_send(echoer, buffer, nullptr, nullptr, 0), 0);
    nb_talon_buffer *results = nullptr;
    uint8_t order = 0;
    ASSERT_EQ(receive(echoer, &results, &order), 0);
    uint8_t truth = 0;
    EXPECT_EQ(nb_talon_buffer_get_octet(results, &truth), 0);
    EXPECT_EQ(truth, 1);
    nb_talon_channel_ff(echoer->channel, results);

    // A handler's code comes back as the result of the receive, and the
    // failed call gives the channel back.
    for (uint32_t code : {uint32_t{NB_TALON_BAD_OPERATION}, uint32_t{NB_TALON_MARSHAL}, uint32_t{7}}) {
        SCOPED_TRACE(code);
        uint32_t ignored = 0;
        EXPECT_EQ(call_ulong(echoer, "fail", code, &ignored), static_cast<nb_result>(code));
        EXPECT_EQ(echoer->channel, nullptr);
    }
    uint32_t ignored = 0;
    EXPECT_EQ(call_ulong(echoer, "no_such_operation", 0, &ignored), NB_TALON_BAD_OPERATION);

    nb_talon_object *nobody = object(server_.url("iiop", "Nobody"));
    EXPECT_EQ(call_ulong(nobody, "count", 0, &ignored), NB_TALON_OBJECT_NOT_EXIST);
    EXPECT_EQ(nobody->channel, nullptr);
    // Each failure closed its connection; the next call connects afresh.
    uint32_t notes = 1;
    EXPECT_EQ(call_ulong(echoer, "count", 0, &notes), 0);
    EXPECT_EQ(notes, 0u);
}

TEST_F(Client, OnewayCallGetsNoReply)
{
    for (const char *scheme : {"iiop", "uiop"}) {
        SCOPED_TRACE(scheme);
        nb_talon_object *echoer = object(server_.url(scheme, "Echo"));
        int before = server_.state().notes;
        ASSERT_EQ(send_ulong(echoer, "note", 3, 0), 0);
        ASSERT_EQ(send_ulong(echoer, "note", 4, 0), 0);
        // The first Reply to arrive is the one to this call.
        uint32_t notes = 0;
        ASSERT_EQ(call_ulong(echoer, "count", 0, &notes), 0);
        EXPECT_EQ(static_cast<int>(notes), before + 7);
    }
}

TEST_F(Client, ReplyTooLargeForOneWriteIsQueuedAndFlushed)
{
    const uint32_t size = 12u << 20;
    nb_talon_object *echoer = object(server_.url("iiop", "Echo"));
    ASSERT_EQ(send_ulong(echoer, "big", size), 0);
    // Not reading until the server has written what the socket took.
    ASSERT_TRUE(eventually([&] { return server_.state().big_sent.load(); }));
    EXPECT_EQ(server_.state().big_send_result.load(), NB_TALON_QUEUED);
    nb_talon_buffer *results = nullptr;
    uint8_t order = 0;
    ASSERT_EQ(receive(echoer, &results, &order), 0);
    uint8_t *octets = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(nb_talon_buffer_get_zerocopy_seq(results, &octets, &length, order), 0);
    ASSERT_EQ(length, size);
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < size; ++i)
        wrong += octets[i] != static_cast<uint8_t>(i * 7);
    EXPECT_EQ(wrong, 0u);
    nb_talon_channel_ff(echoer->channel, results);
    uint32_t notes = 1;
    EXPECT_EQ(call_ulong(echoer, "count", 0, &notes), 0);
}

TEST_F(Client, TwoClientsShareOneConnectionAndClosingIsObserved)
{
    const std::string url = server_.url("iiop", "Echo");
    nb_talon_object *first = object(url);
    nb_talon_object *second = object(url);
    uint32_t notes = 1;
    ASSERT_EQ(call_ulong(first, "count", 0, &notes), 0);
    {
        LogCapture log;
        nb_talon_buffer *buffer = nullptr;
        ASSERT_EQ(start(second, "count", &buffer), 0);
        ASSERT_EQ(log.entries().size(), 1u);
        EXPECT_EQ(log.entries()[0].level, 0);
        EXPECT_EQ(log.entries()[0].message,
                  "sharing connection to 127.0.0.1, " + std::to_string(server_.stream_port()) + "\n");
        ASSERT_EQ(nb_talon_object_send(second, buffer, nullptr, nullptr, 0), 0);
    }
    EXPECT_EQ(second->channel, first->channel);
    EXPECT_EQ(first->channel->ref_count, 2u);
    nb_talon_buffer *results = nullptr;
    uint8_t order = 0;
    ASSERT_EQ(receive(second, &results, &order), 0);
    nb_talon_channel_ff(second->channel, results);
    EXPECT_EQ(server_.state().accepted.load(), 1);

    // The connection closes with its last holder, and the server notices.
    nb_talon_object_fina(first);
    objects_.erase(objects_.begin());
    ASSERT_EQ(call_ulong(second, "count", 0, &notes), 0);
    EXPECT_EQ(server_.state().closed.load(), 0);
    nb_talon_object_fina(second);
    objects_.clear();
    EXPECT_TRUE(eventually([&] { return server_.state().closed.load() == 1; }));
    EXPECT_EQ(server_.state().accepted.load(), 1);
}

// ---- Calls in both directions over one connection ------------------------------

struct Callback {
    int pings = 0;
    uint32_t value = 0;
};

nb_result callback_servant(void *data, nb_keel, nb_talon_orb *, nb_talon_channel *, nb_talon_message *,
                           nb_talon_buffer *buffer, const char *operation, uint32_t, uint32_t, uint8_t order)
{
    auto *callback = static_cast<Callback *>(data);
    if (std::string(operation) != "ping")
        return NB_TALON_BAD_OPERATION;
    ++callback->pings;
    return nb_talon_buffer_get_ulong(buffer, &callback->value, order);
}

TEST_F(Client, BidirectionalObjectIsCalledBackOverItsConnection)
{
    nb_keel keel = nullptr;
    ASSERT_EQ(nb_keel_init(&keel), 0);
    nb_talon_orb *orb = nullptr;
    const nb_talon_protocol none[] = {{nullptr, 0, nullptr, 0, nullptr}};
    ASSERT_EQ(nb_talon_orb_init(&orb, keel, none, nullptr, nullptr, nullptr), 0);
    Callback callback;
    ASSERT_EQ(nb_talon_orb_register_servant(orb, &callback, &callback_servant, "Callback", nullptr, nullptr), 0);

    nb_talon_object *echoer = object(server_.url("iiop", "Echo"));
    ASSERT_EQ(nb_talon_orb_register_bidirectional_object(orb, echoer), 0);
    nb_talon_channel *channel = echoer->channel;
    ASSERT_EQ(orb->channels, channel);
    ASSERT_EQ(send_ulong(echoer, "callback", 0), 0);

    // The connection is this ORB's now (non-blocking): the client polls it,
    // dispatching the peer's Request that comes ahead of the Reply.
    nb_result rc = -1;
    nb_talon_buffer *results = nullptr;
    uint8_t order = 0;
    for (int i = 0; i < 100 && results == nullptr; ++i) {
        nb_talon_message *message = nullptr;
        rc = nb_talon_object_recv(echoer, &message, &results, &order, 1);
        if (rc != 0)
            break;
        if (results != nullptr && message->header[7] == 0) {
            nb_talon_orb_dispatch_message(orb, channel, message, results, order);
            results = nullptr;
        } else if (results == nullptr) {
            nb_socket_wait(nb_talon_channel_socket(channel), 1, 100);
        }
    }
    ASSERT_EQ(rc, 0);
    ASSERT_NE(results, nullptr);
    uint32_t value = 0;
    EXPECT_EQ(nb_talon_buffer_get_ulong(results, &value, order), 0);
    EXPECT_EQ(value, 1u);
    nb_talon_channel_ff(channel, results);
    EXPECT_EQ(callback.pings, 1);
    EXPECT_EQ(callback.value, 77u);
    EXPECT_EQ(server_.state().callbacks_sent.load(), 1);

    nb_talon_orb_fina(orb);
    EXPECT_EQ(echoer->channel, channel);
    EXPECT_EQ(channel->orb, nullptr);
    nb_keel_fina(keel);
}

} // namespace
