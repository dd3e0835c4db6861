// keel: sockets over 127.0.0.1, the dispatcher's batch handling, addresses
// and the log.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keel.h"
#include "log_capture.h"
#include "system_sockets.h"

namespace {

constexpr nb_ipv4_address loopback = {{127, 0, 0, 1}};
constexpr int patience_ms = 2000;

struct SocketCloser {
    void operator()(nb_socket_s *socket) const { nb_socket_fina(socket); }
};
using Socket = std::unique_ptr<nb_socket_s, SocketCloser>;

struct KeelCloser {
    void operator()(nb_keel_s *keel) const { nb_keel_fina(keel); }
};
using Keel = std::unique_ptr<nb_keel_s, KeelCloser>;

Socket make_socket(nb_result (*init)(nb_socket *))
{
    nb_socket socket = nullptr;
    EXPECT_EQ(init(&socket), 0);
    return Socket(socket);
}

Keel make_keel()
{
    nb_keel keel = nullptr;
    EXPECT_EQ(nb_keel_init(&keel), 0);
    return Keel(keel);
}

void set_timeout(nb_socket socket, uint32_t milliseconds)
{
    nb_socket_options options = nullptr;
    ASSERT_EQ(nb_socket_options_init(&options), 0);
    nb_socket_options_set_timeout(options, milliseconds);
    EXPECT_EQ(nb_socket_set_options(socket, options), 0);
    nb_socket_options_fina(options);
}

void set_int_option(nb_socket socket, int name, int value)
{
    ASSERT_EQ(set_raw_option(socket, SOL_SOCKET, name, &value, sizeof value), 0);
}

nb_result send_text(nb_socket socket, const std::string &text)
{
    uint32_t written = 0;
    nb_result rc = nb_socket_send(socket, text.data(), static_cast<uint32_t>(text.size()), &written);
    EXPECT_TRUE(rc != 0 || written == text.size()) << "rc " << rc << " written " << written;
    return rc;
}

struct Received {
    nb_result rc;
    std::string text;
    nb_ipv4_address address;
    uint16_t port;
};

Received receive(nb_socket socket, uint32_t room = 256)
{
    std::vector<char> buffer(room);
    uint32_t count = 0;
    Received result{0, "", {{0, 0, 0, 0}}, 0};
    result.rc =
        nb_socket_recvfrom(socket, buffer.data(), room, &count, &result.address, &result.port, nullptr, nullptr);
    result.text.assign(buffer.data(), count);
    return result;
}

// A listener on 127.0.0.1 and a connected client/server pair.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        listener = make_socket(nb_tcp_socket_init);
        ASSERT_EQ(nb_socket_bind(listener.get(), loopback, 0), 0);
        ASSERT_EQ(nb_socket_listen(listener.get(), 5), 0);
        ASSERT_NE(nb_socket_port(listener.get()), 0);
        client = make_socket(nb_tcp_socket_init);
        ASSERT_EQ(nb_socket_connect(client.get(), loopback, nb_socket_port(listener.get())), 0);
        nb_socket accepted = nullptr;
        ASSERT_EQ(nb_socket_accept(listener.get(), &accepted), 0);
        server.reset(accepted);
        // No blocking call of a test may hang.
        set_timeout(client.get(), patience_ms);
        set_timeout(server.get(), patience_ms);
    }

    Socket listener, client, server;
};

// A datagram endpoint on 127.0.0.1 and a client connected to it.
class DatagramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        endpoint = make_socket(nb_udp_socket_init);
        ASSERT_EQ(nb_socket_bind(endpoint.get(), loopback, 0), 0);
        set_timeout(endpoint.get(), patience_ms);
        client = connected_client();
    }

    Socket connected_client()
    {
        Socket socket = make_socket(nb_udp_socket_init);
        EXPECT_EQ(nb_socket_connect(socket.get(), loopback, nb_socket_port(endpoint.get())), 0);
        return socket;
    }

    Socket endpoint, client;
};

// ---- Stream sockets -------------------------------------------------------

TEST_F(StreamTest, ExchangesOctetsAndReportsThePeer)
{
    EXPECT_EQ(nb_socket_is_datagram(client.get()), 0);
    ASSERT_EQ(send_text(client.get(), "hello"), 0);
    Received request = receive(server.get());
    ASSERT_EQ(request.rc, 0);
    EXPECT_EQ(request.text, "hello");
    EXPECT_TRUE(nb_ipv4_address_equals(request.address, loopback));
    EXPECT_EQ(request.port, nb_socket_port(client.get()));

    ASSERT_EQ(send_text(server.get(), "world"), 0);
    Received reply = receive(client.get());
    EXPECT_EQ(reply.rc, 0);
    EXPECT_EQ(reply.text, "world");
    EXPECT_EQ(reply.port, nb_socket_port(listener.get()));
}

struct SlowReaderCase {
    const char *name;
    uint32_t timeout_ms;
    nb_result expected;
};

class SlowReaderTest : public StreamTest, public ::testing::WithParamInterface<SlowReaderCase> {};

TEST_P(SlowReaderTest, BlockingSendEndsWithinItsTimeoutAsAWhole)
{
    // The reader drains 64 KiB every 10 ms, so each system send() makes some
    // progress: the timeout bounds the whole send all the same, and the
    // count written says exactly what went.
    const SlowReaderCase &c = GetParam();
    std::vector<uint8_t> octets(4u << 20);
    for (size_t i = 0; i < octets.size(); ++i)
        octets[i] = static_cast<uint8_t>(i * 7);
    set_int_option(client.get(), SO_SNDBUF, 65536);
    set_int_option(server.get(), SO_RCVBUF, 65536);
    set_timeout(client.get(), c.timeout_ms);

    std::vector<uint8_t> arrived;
    std::thread reader([&] {
        std::vector<uint8_t> room(65536);
        for (int read = 0; read < 100000 && arrived.size() < octets.size(); ++read) {
            uint32_t count = 0;
            if (nb_socket_recvfrom(server.get(), room.data(), 65536, &count, nullptr, nullptr, nullptr, nullptr) != 0)
                break;
            arrived.insert(arrived.end(), room.begin(), room.begin() + count);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    uint32_t written = 0;
    EXPECT_EQ(nb_socket_send(client.get(), octets.data(), static_cast<uint32_t>(octets.size()), &written), c.expected);
    raw_shutdown_send(client.get()); // the reader meets the end after what went
    reader.join();
    ASSERT_LE(written, octets.size());
    EXPECT_EQ(written == octets.size(), c.expected == 0);
    EXPECT_TRUE(arrived == std::vector<uint8_t>(octets.begin(), octets.begin() + written));
}

// The whole transfer takes about 0.7 s.
INSTANTIATE_TEST_SUITE_P(Keel, SlowReaderTest,
                         ::testing::Values(SlowReaderCase{"WithinTheTimeout", 5000, 0},
                                           SlowReaderCase{"PastTheTimeout", 150, NB_KEEL_ERR_TIMEOUT}),
                         [](const auto &info) { return std::string(info.param.name); });

struct CloseCase {
    const char *name;
    bool leave_unread_data; // closing with unread data resets the connection
};

class PeerCloseTest : public StreamTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(PeerCloseTest, ReceiveAndSendReportClosed)
{
    if (GetParam().leave_unread_data) {
        ASSERT_EQ(send_text(client.get(), "unread"), 0);
        ASSERT_EQ(nb_socket_wait(server.get(), NB_KEEL_READABLE, patience_ms), 0);
    }
    server.reset();
    ASSERT_EQ(nb_socket_wait(client.get(), NB_KEEL_READABLE, patience_ms), 0);
    EXPECT_EQ(receive(client.get()).rc, NB_KEEL_CLOSED);

    // The first octets may still be taken; the reset they draw makes a later
    // send fail, and that must be a result, not SIGPIPE.
    nb_result rc = 0;
    for (int attempt = 0; attempt < 100 && rc == 0; ++attempt)
        rc = send_text(client.get(), "more");
    EXPECT_EQ(rc, NB_KEEL_CLOSED);
}

INSTANTIATE_TEST_SUITE_P(Keel, PeerCloseTest, ::testing::Values(CloseCase{"Orderly", false}, CloseCase{"Reset", true}),
                         [](const auto &info) { return std::string(info.param.name); });

struct PeerStateCase {
    const char *name;
    const char *sent;       // by the server before it acts, or null
    bool server_closes;     // and, with unread data of the client's, resets
    bool client_sent_first; // so that the server's close is a reset
    int closed;
    const char *then_received; // what a receive then gives, or null for CLOSED
};

class PeerStateTest : public StreamTest, public ::testing::WithParamInterface<PeerStateCase> {};

TEST_P(PeerStateTest, PeerClosedLooksWithoutConsuming)
{
    const PeerStateCase &c = GetParam();
    if (c.client_sent_first) {
        ASSERT_EQ(send_text(client.get(), "unread"), 0);
        ASSERT_EQ(nb_socket_wait(server.get(), NB_KEEL_READABLE, patience_ms), 0);
    }
    if (c.sent != nullptr) {
        ASSERT_EQ(send_text(server.get(), c.sent), 0);
    }
    if (c.server_closes)
        server.reset();
    if (c.sent != nullptr || c.server_closes) {
        ASSERT_EQ(nb_socket_wait(client.get(), NB_KEEL_READABLE, patience_ms), 0);
    }
    EXPECT_EQ(nb_socket_peer_closed(client.get()) & 0xff, c.closed);
    EXPECT_EQ(nb_socket_peer_closed(client.get()) & 0xff, c.closed) << "a second look sees the same";
    if (c.then_received == nullptr) {
        EXPECT_EQ(receive(client.get()).rc, NB_KEEL_CLOSED);
    } else if (*c.then_received != '\0') {
        Received received = receive(client.get());
        EXPECT_EQ(received.rc, 0);
        EXPECT_EQ(received.text, c.then_received);
    }
}

INSTANTIATE_TEST_SUITE_P(Keel, PeerStateTest,
                         ::testing::Values(PeerStateCase{"Idle", nullptr, false, false, 0, ""},
                                           PeerStateCase{"DataWaiting", "reply", false, false, 0, "reply"},
                                           PeerStateCase{"DataAheadOfTheEnd", "last", true, false, 0, "last"},
                                           PeerStateCase{"Closed", nullptr, true, false, 1, nullptr},
                                           PeerStateCase{"Reset", nullptr, true, true, 1, nullptr}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(KeelSocket, PeerClosedAndTimeoutOfOtherSockets)
{
    EXPECT_EQ(nb_socket_peer_closed(nullptr), 0);
    EXPECT_EQ(nb_socket_timeout(nullptr), 0u);
    Socket datagram = make_socket(nb_udp_socket_init);
    EXPECT_EQ(nb_socket_peer_closed(datagram.get()), 0);
    Socket unconnected = make_socket(nb_tcp_socket_init);
    EXPECT_EQ(nb_socket_peer_closed(unconnected.get()), 0);
    EXPECT_EQ(nb_socket_timeout(unconnected.get()), 0u);
    set_timeout(unconnected.get(), 1234);
    EXPECT_EQ(nb_socket_timeout(unconnected.get()), 1234u);
}

TEST_F(StreamTest, NonBlockingSocketTakesWhatFitsThenGives207)
{
    Keel keel = make_keel();
    auto ignore = [](void *, nb_keel, nb_socket, uint32_t, void *) -> nb_result { return 0; };
    ASSERT_EQ(nb_keel_register_socket(keel.get(), client.get(), NB_KEEL_READABLE, nullptr, ignore, nullptr), 0);
    set_int_option(client.get(), SO_SNDBUF, 4096);

    Received nothing = receive(client.get());
    EXPECT_EQ(nothing.rc, 0);
    EXPECT_EQ(nothing.text.size(), 0u);

    std::vector<uint8_t> chunk(65536, 0x5a);
    nb_result rc = 0;
    uint32_t written = 0;
    uint64_t total = 0;
    for (int attempt = 0; attempt < 2000 && rc == 0; ++attempt) {
        rc = nb_socket_send(client.get(), chunk.data(), static_cast<uint32_t>(chunk.size()), &written);
        EXPECT_LE(written, chunk.size());
        total += written;
    }
    EXPECT_EQ(rc, NB_KEEL_WOULD_BLOCK);
    EXPECT_EQ(written, 0u);
    EXPECT_GT(total, 0u);

    // Draining the peer makes the socket writable again.
    for (uint64_t drained = 0; drained < total;) {
        Received part = receive(server.get(), 65536);
        ASSERT_EQ(part.rc, 0);
        drained += part.text.size();
    }
    EXPECT_EQ(nb_socket_wait(client.get(), NB_KEEL_WRITABLE, patience_ms), 0);
    EXPECT_EQ(nb_keel_unregister_socket(keel.get(), client.get()), 0);
}

TEST_F(StreamTest, BlockingCallsGive9002WhenTheirTimeoutExpires)
{
    set_timeout(server.get(), 50);
    EXPECT_EQ(receive(server.get()).rc, NB_KEEL_ERR_TIMEOUT);

    // Nobody reads on the server side, so the buffers fill and the rest of
    // the send waits past the timeout.
    set_int_option(client.get(), SO_SNDBUF, 4096);
    set_timeout(client.get(), 50);
    std::vector<uint8_t> octets(16u << 20);
    uint32_t written = 0;
    EXPECT_EQ(nb_socket_send(client.get(), octets.data(), static_cast<uint32_t>(octets.size()), &written),
              NB_KEEL_ERR_TIMEOUT);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, octets.size());
}

TEST(KeelSocket, ConnectionRefusedGivesTheSystemCode)
{
    // Bound but not listening: nothing accepts on that port.
    Socket closed = make_socket(nb_tcp_socket_init);
    ASSERT_EQ(nb_socket_bind(closed.get(), loopback, 0), 0);
    Socket client = make_socket(nb_tcp_socket_init);
    EXPECT_EQ(nb_socket_connect(client.get(), loopback, nb_socket_port(closed.get())), 10061)
        << "the same number on every platform";
}

TEST(KeelSocket, ConnectWithATimeoutGivesUpOnAListenerThatNeverAccepts)
{
    // A listener that never accepts has a queue that fills; a connect beyond
    // it waits for the system's SYN retries unless the timeout bounds it.
    Socket listener = make_socket(nb_tcp_socket_init);
    ASSERT_EQ(nb_socket_bind(listener.get(), loopback, 0), 0);
    ASSERT_EQ(nb_socket_listen(listener.get(), 0), 0);
    const uint32_t timeout_ms = 200;
    std::vector<Socket> queued;
    nb_result rc = 0;
    auto started = std::chrono::steady_clock::now();
    for (int attempt = 0; attempt < 32 && rc == 0; ++attempt) {
        Socket client = make_socket(nb_tcp_socket_init);
        set_timeout(client.get(), timeout_ms);
        started = std::chrono::steady_clock::now();
        rc = nb_socket_connect(client.get(), loopback, nb_socket_port(listener.get()));
        queued.push_back(std::move(client));
    }
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(rc, NB_KEEL_ERR_TIMEOUT) << "32 connections queued on a listener that never accepts";
    EXPECT_LT(waited, std::chrono::milliseconds(10 * timeout_ms));

    // A connection that was made is blocking again: a receive waits out the
    // timeout rather than finding nothing at once.
    ASSERT_GE(queued.size(), 2u);
    EXPECT_EQ(receive(queued.front().get()).rc, NB_KEEL_ERR_TIMEOUT);
}

TEST(KeelSocket, RefusesBadArguments)
{
    Socket socket = make_socket(nb_udp_socket_init);
    char room[4];
    uint32_t count = 0;
    int reserved = 0;
    EXPECT_EQ(nb_socket_send(nullptr, room, 1, &count), NB_KEEL_ERR_ARGUMENT);
    EXPECT_EQ(nb_socket_send(socket.get(), nullptr, 1, &count), NB_KEEL_ERR_ARGUMENT);
    EXPECT_EQ(nb_socket_recvfrom(socket.get(), room, 4, &count, nullptr, nullptr, &reserved, nullptr),
              NB_KEEL_ERR_ARGUMENT);
    EXPECT_EQ(nb_socket_wait(socket.get(), 4, 0), NB_KEEL_ERR_ARGUMENT);
    EXPECT_EQ(nb_socket_join_multicast_group(socket.get(), loopback, nb_ipv4_address{{231, 255, 255, 250}}, 256),
              NB_KEEL_ERR_ARGUMENT);
    EXPECT_EQ(nb_socket_fina(nullptr), 0);
}

TEST(KeelSocket, WaitReportsReadinessOrTimeout)
{
    Socket socket = make_socket(nb_udp_socket_init);
    ASSERT_EQ(nb_socket_bind(socket.get(), loopback, 0), 0);
    EXPECT_EQ(nb_socket_wait(socket.get(), NB_KEEL_READABLE, 20), NB_KEEL_ERR_TIMEOUT);
    EXPECT_EQ(nb_socket_wait(socket.get(), NB_KEEL_WRITABLE, 0), 0);

    // Waiting as long as the socket's own timeout ends with that timeout.
    set_timeout(socket.get(), 20);
    EXPECT_EQ(nb_socket_wait(socket.get(), NB_KEEL_READABLE, NB_KEEL_WAIT_SOCKET_TIMEOUT), NB_KEEL_ERR_TIMEOUT);
}

// ---- Datagram sockets -----------------------------------------------------

TEST_F(DatagramTest, EndpointAnswersTheLatestSender)
{
    EXPECT_NE(nb_socket_is_datagram(endpoint.get()), 0);
    Socket other = connected_client();
    for (nb_socket asker : {client.get(), other.get()}) {
        ASSERT_EQ(send_text(asker, "ping"), 0);
        Received request = receive(endpoint.get());
        ASSERT_EQ(request.rc, 0);
        EXPECT_EQ(request.text, "ping");
        EXPECT_TRUE(nb_ipv4_address_equals(request.address, loopback));
        EXPECT_EQ(request.port, nb_socket_port(asker));

        ASSERT_EQ(send_text(endpoint.get(), "pong"), 0);
        ASSERT_EQ(nb_socket_wait(asker, NB_KEEL_READABLE, patience_ms), 0);
        Received reply = receive(asker);
        EXPECT_EQ(reply.rc, 0);
        EXPECT_EQ(reply.text, "pong");
        EXPECT_EQ(reply.port, nb_socket_port(endpoint.get()));
    }
    // Only the latest sender was answered the second time.
    EXPECT_EQ(nb_socket_wait(client.get(), NB_KEEL_READABLE, 20), NB_KEEL_ERR_TIMEOUT);
}

TEST_F(DatagramTest, DatagramLargerThanTheRoomGives9003)
{
    std::string large;
    for (int i = 0; i < 100; ++i)
        large.push_back(static_cast<char>('a' + i % 26));
    ASSERT_EQ(send_text(client.get(), large), 0);
    ASSERT_EQ(send_text(client.get(), "next"), 0);

    Received cut = receive(endpoint.get(), 10);
    EXPECT_EQ(cut.rc, NB_KEEL_ERR_TRUNCATED);
    EXPECT_EQ(cut.text, large.substr(0, 10));
    EXPECT_EQ(cut.port, nb_socket_port(client.get()));
    // The rest of the cut datagram is gone, not handed out as the next one.
    Received next = receive(endpoint.get(), 10);
    EXPECT_EQ(next.rc, 0);
    EXPECT_EQ(next.text, "next");
}

TEST_F(DatagramTest, ReceiveTimeoutGives9002)
{
    set_timeout(endpoint.get(), 50);
    EXPECT_EQ(receive(endpoint.get()).rc, NB_KEEL_ERR_TIMEOUT);
}

// ---- Dispatcher -----------------------------------------------------------

struct Delivery {
    int handler;
    nb_socket socket;
    uint32_t ready;
    void *extra;
};

// Records every delivery; on_call lets a test act from inside the handler.
struct Recorder {
    std::vector<Delivery> deliveries;
    std::function<void(nb_keel, nb_socket)> on_call;

    void record(int handler, nb_keel keel, nb_socket socket, uint32_t ready, void *extra)
    {
        deliveries.push_back(Delivery{handler, socket, ready, extra});
        if (on_call)
            on_call(keel, socket);
    }
};

nb_result first_handler(void *data, nb_keel keel, nb_socket socket, uint32_t ready, void *extra)
{
    static_cast<Recorder *>(data)->record(1, keel, socket, ready, extra);
    return 0;
}

nb_result second_handler(void *data, nb_keel keel, nb_socket socket, uint32_t ready, void *extra)
{
    static_cast<Recorder *>(data)->record(2, keel, socket, ready, extra);
    return 0;
}

TEST_F(StreamTest, DispatcherReportsReadableAndWritable)
{
    Keel keel = make_keel();
    Recorder recorder;
    int server_tag = 0, client_tag = 0;
    ASSERT_EQ(
        nb_keel_register_socket(keel.get(), server.get(), NB_KEEL_READABLE, &recorder, first_handler, &server_tag), 0);
    ASSERT_EQ(
        nb_keel_register_socket(keel.get(), client.get(), NB_KEEL_WRITABLE, &recorder, first_handler, &client_tag), 0);

    ASSERT_EQ(nb_keel_run_once(keel.get(), patience_ms), 0);
    ASSERT_EQ(recorder.deliveries.size(), 1u);
    EXPECT_EQ(recorder.deliveries[0].socket, client.get());
    EXPECT_EQ(recorder.deliveries[0].ready, NB_KEEL_WRITABLE);
    EXPECT_EQ(recorder.deliveries[0].extra, &client_tag);

    ASSERT_EQ(nb_keel_unregister_socket(keel.get(), client.get()), 0);
    ASSERT_EQ(send_text(client.get(), "x"), 0);
    ASSERT_EQ(nb_keel_run_once(keel.get(), patience_ms), 0);
    ASSERT_EQ(recorder.deliveries.size(), 2u);
    EXPECT_EQ(recorder.deliveries[1].socket, server.get());
    EXPECT_EQ(recorder.deliveries[1].ready, NB_KEEL_READABLE);
    EXPECT_EQ(recorder.deliveries[1].extra, &server_tag);
    EXPECT_EQ(receive(server.get()).text, "x");

    EXPECT_EQ(nb_keel_unregister_socket(keel.get(), server.get()), 0);
    EXPECT_EQ(nb_keel_unregister_socket(keel.get(), server.get()), NB_KEEL_ERR_NOT_REGISTERED);
}

TEST_F(StreamTest, RegisteringAgainReplacesTheRegistration)
{
    Keel keel = make_keel();
    Recorder recorder;
    int first_extra = 0, second_extra = 0;
    ASSERT_EQ(
        nb_keel_register_socket(keel.get(), client.get(), NB_KEEL_WRITABLE, &recorder, first_handler, &first_extra), 0);
    ASSERT_EQ(
        nb_keel_register_socket(keel.get(), client.get(), NB_KEEL_WRITABLE, &recorder, second_handler, &second_extra),
        0);
    ASSERT_EQ(nb_keel_run_once(keel.get(), patience_ms), 0);
    ASSERT_EQ(recorder.deliveries.size(), 1u);
    EXPECT_EQ(recorder.deliveries[0].handler, 2);
    EXPECT_EQ(recorder.deliveries[0].extra, &second_extra);

    // Narrowed to readable: the writable socket with nothing to read is
    // no longer reported.
    ASSERT_EQ(
        nb_keel_register_socket(keel.get(), client.get(), NB_KEEL_READABLE, &recorder, second_handler, &second_extra),
        0);
    ASSERT_EQ(nb_keel_run_once(keel.get(), 20), 0);
    EXPECT_EQ(recorder.deliveries.size(), 1u);
    EXPECT_EQ(nb_keel_unregister_socket(keel.get(), client.get()), 0);
}

// Two readable sockets in one batch; the handler of whichever comes first
// removes the other, which must then get nothing and not be touched.
class RemovalInBatchTest : public DatagramTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RemovalInBatchTest, RemovedSocketGetsNoEvent)
{
    bool unregister_first = GetParam();
    Socket second = make_socket(nb_udp_socket_init);
    ASSERT_EQ(nb_socket_bind(second.get(), loopback, 0), 0);
    Socket to_second = make_socket(nb_udp_socket_init);
    ASSERT_EQ(nb_socket_connect(to_second.get(), loopback, nb_socket_port(second.get())), 0);
    ASSERT_EQ(send_text(client.get(), "a"), 0);
    ASSERT_EQ(send_text(to_second.get(), "b"), 0);
    ASSERT_EQ(nb_socket_wait(endpoint.get(), NB_KEEL_READABLE, patience_ms), 0);
    ASSERT_EQ(nb_socket_wait(second.get(), NB_KEEL_READABLE, patience_ms), 0);

    Keel keel = make_keel();
    Recorder recorder;
    Socket *sockets[2] = {&endpoint, &second};
    recorder.on_call = [&](nb_keel dispatcher, nb_socket current) {
        for (Socket *other : sockets) {
            if (*other == nullptr || other->get() == current)
                continue;
            if (unregister_first) {
                EXPECT_EQ(nb_keel_unregister_socket(dispatcher, other->get()), 0);
            }
            // Closing it frees the socket record while the batch still holds
            // an event that was fetched for it.
            other->reset();
        }
    };
    for (Socket *socket : sockets)
        ASSERT_EQ(
            nb_keel_register_socket(keel.get(), socket->get(), NB_KEEL_READABLE, &recorder, first_handler, nullptr), 0);

    ASSERT_EQ(nb_keel_run_once(keel.get(), patience_ms), 0);
    ASSERT_EQ(recorder.deliveries.size(), 1u);
    nb_socket survivor = recorder.deliveries[0].socket;

    // Level-triggered: the survivor, still unread, comes again; nobody else.
    recorder.on_call = nullptr;
    ASSERT_EQ(nb_keel_run_once(keel.get(), patience_ms), 0);
    ASSERT_EQ(recorder.deliveries.size(), 2u);
    EXPECT_EQ(recorder.deliveries[1].socket, survivor);
    EXPECT_EQ(nb_keel_unregister_socket(keel.get(), survivor), 0);
}

INSTANTIATE_TEST_SUITE_P(Keel, RemovalInBatchTest, ::testing::Values(true, false),
                         [](const auto &info) { return std::string(info.param ? "Unregistered" : "ClosedOnly"); });

TEST(KeelDispatcher, SocketAndDispatcherMayBeReleasedInEitherOrder)
{
    for (bool socket_first : {true, false}) {
        Keel keel = make_keel();
        Socket socket = make_socket(nb_udp_socket_init);
        Recorder recorder;
        ASSERT_EQ(
            nb_keel_register_socket(keel.get(), socket.get(), NB_KEEL_WRITABLE, &recorder, first_handler, nullptr), 0);
        if (socket_first) {
            socket.reset();
            EXPECT_EQ(nb_keel_run_once(keel.get(), 0), 0);
            EXPECT_TRUE(recorder.deliveries.empty());
        } else {
            keel.reset();
            Keel other = make_keel();
            EXPECT_EQ(nb_keel_unregister_socket(other.get(), socket.get()), NB_KEEL_ERR_NOT_REGISTERED);
        }
    }
}

TEST_F(StreamTest, RunDeliversUntilStopped)
{
    Keel keel = make_keel();
    Recorder recorder;
    recorder.on_call = [&](nb_keel dispatcher, nb_socket) {
        if (recorder.deliveries.size() == 3)
            nb_keel_stop(dispatcher);
    };
    ASSERT_EQ(nb_keel_register_socket(keel.get(), client.get(), NB_KEEL_WRITABLE, &recorder, first_handler, nullptr),
              0);
    EXPECT_EQ(nb_keel_run(keel.get()), 0);
    EXPECT_EQ(recorder.deliveries.size(), 3u);
    EXPECT_EQ(nb_keel_unregister_socket(keel.get(), client.get()), 0);
}

TEST_F(StreamTest, GatheredSendWritesThePiecesInOrder)
{
    const nb_socket_piece pieces[] = {{"ab", 2}, {"", 0}, {"cde", 3}, {"f", 1}};
    uint32_t written = 0;
    ASSERT_EQ(nb_socket_sendv(client.get(), pieces, 4, &written), 0);
    EXPECT_EQ(written, 6u);
    std::string got;
    for (int reads = 0; got.size() < 6 && reads < 10; ++reads) {
        Received r = receive(server.get());
        ASSERT_EQ(r.rc, 0);
        got += r.text;
    }
    EXPECT_EQ(got, "abcdef");
    nb_socket_piece too_many[NB_SOCKET_MAX_PIECES + 1] = {};
    EXPECT_EQ(nb_socket_sendv(client.get(), too_many, NB_SOCKET_MAX_PIECES + 1, &written), NB_KEEL_ERR_ARGUMENT);
}

struct TimerLog {
    std::vector<int> fired;
    nb_keel keel = nullptr;
    void *rearm = nullptr; // set again once, 1 ms on
};

void timer_fired(void *data, nb_keel keel)
{
    auto *slot = static_cast<std::pair<TimerLog *, int> *>(data);
    slot->first->fired.push_back(slot->second);
    if (slot->first->rearm == data) {
        slot->first->rearm = nullptr;
        nb_keel_set_timer(keel, data, nb_keel_now_ms() + 1, timer_fired);
    }
}

// The dispatcher wakes for the earliest deadline even with nothing ready,
// fires each timer once in deadline order, and a handler may set its timer
// again; a removed timer never fires.
TEST(KeelTimers, FireOnceAtTheirDeadlines)
{
    Keel keel = make_keel();
    TimerLog log;
    std::pair<TimerLog *, int> first{&log, 1}, second{&log, 2}, removed{&log, 3};
    uint64_t now = nb_keel_now_ms();
    ASSERT_EQ(nb_keel_set_timer(keel.get(), &second, now + 40, timer_fired), 0);
    ASSERT_EQ(nb_keel_set_timer(keel.get(), &first, now + 500, timer_fired), 0);
    ASSERT_EQ(nb_keel_set_timer(keel.get(), &first, now + 10, timer_fired), 0); // moved earlier
    ASSERT_EQ(nb_keel_set_timer(keel.get(), &removed, now + 20, timer_fired), 0);
    ASSERT_EQ(nb_keel_set_timer(keel.get(), &removed, 0, nullptr), 0);
    log.rearm = &second;
    for (int i = 0; i < 100 && log.fired.size() < 3; ++i)
        ASSERT_EQ(nb_keel_run_once(keel.get(), 1000), 0);
    EXPECT_EQ(log.fired, (std::vector<int>{1, 2, 2}));
    EXPECT_GE(nb_keel_now_ms(), now + 40);
    // Nothing is left: a wait runs its whole (short) timeout and fires nothing.
    EXPECT_EQ(nb_keel_run_once(keel.get(), 30), 0);
    EXPECT_EQ(log.fired.size(), 3u);
    EXPECT_EQ(nb_keel_set_timer(keel.get(), &first, now, nullptr), NB_KEEL_ERR_ARGUMENT);
}

// ---- Addresses ------------------------------------------------------------

struct NameCase {
    const char *text;
    nb_result rc;
    nb_ipv4_address expected;
};

TEST(KeelAddress, InitFromName)
{
    const NameCase cases[] = {
        {"127.0.0.1", 0, {{127, 0, 0, 1}}},
        {"10.20.30.40", 0, {{10, 20, 30, 40}}},
        {"255.255.255.255", 0, {{255, 255, 255, 255}}},
        {"0.0.0.0", 0, {{0, 0, 0, 0}}},
        {"localhost", 0, {{127, 0, 0, 1}}},
        {"", NB_KEEL_ERR_RESOLVE, {}},
        {"256.1.2.3", NB_KEEL_ERR_RESOLVE, {}},
        {"1.2.3", NB_KEEL_ERR_RESOLVE, {}},
        {"1.2.3.4.5", NB_KEEL_ERR_RESOLVE, {}},
        {"not a host", NB_KEEL_ERR_RESOLVE, {}},
        {"bad..name", NB_KEEL_ERR_RESOLVE, {}},
        {"-bad", NB_KEEL_ERR_RESOLVE, {}},
        {"bad-.name", NB_KEEL_ERR_RESOLVE, {}},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.text);
        nb_ipv4_address address = {{9, 9, 9, 9}};
        EXPECT_EQ(nb_ipv4_address_init_from_name(&address, c.text), c.rc);
        if (c.rc == 0) {
            EXPECT_TRUE(nb_ipv4_address_equals(address, c.expected));
        }
    }
}

struct RenderCase {
    nb_ipv4_address address;
    uint32_t length;
    const char *expected;
};

TEST(KeelAddress, NameIsBoundedByTheRoom)
{
    const RenderCase cases[] = {
        {{{192, 168, 1, 20}}, 16, "192.168.1.20"},
        {{{255, 255, 255, 255}}, 16, "255.255.255.255"},
        {{{255, 255, 255, 255}}, 8, "255.255"},
        {{{0, 0, 0, 0}}, 16, "0.0.0.0"},
        {{{10, 0, 0, 1}}, 1, ""},
    };
    for (const RenderCase &c : cases) {
        SCOPED_TRACE(c.expected);
        char buffer[32];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(nb_ipv4_address_name(c.address, buffer, c.length), buffer);
        EXPECT_STREQ(buffer, c.expected);
        for (size_t i = c.length; i < sizeof buffer; ++i)
            ASSERT_EQ(buffer[i], '#') << "written past the room at " << i;
    }
}

TEST(KeelAddress, AnyThisHostAndComparison)
{
    nb_ipv4_address address = {{1, 2, 3, 4}};
    ASSERT_EQ(nb_ipv4_address_init(&address), 0);
    EXPECT_TRUE(nb_ipv4_address_is_any(address));
    EXPECT_FALSE(nb_ipv4_address_is_any(loopback));
    EXPECT_FALSE(nb_ipv4_address_equals(loopback, nb_ipv4_address{{127, 0, 0, 2}}));

    ASSERT_EQ(nb_ipv4_address_init_from_address(&address, loopback), 0);
    EXPECT_TRUE(nb_ipv4_address_equals(address, loopback));
    ASSERT_EQ(nb_ipv4_address_init_from_this_host(&address), 0);
    EXPECT_FALSE(nb_ipv4_address_is_any(address));
}

// ---- Log ------------------------------------------------------------------

TEST(KeelLog, SinkReceivesTheFormattedEntry)
{
    LogCapture capture;
    _nb_log_header("src/talon/orb.cpp", 123);
    _nb_log(1, "nb_talon_orb_dispatch_message", "unknown object '%s'\n", "key");
    // The header belongs to one entry only.
    _nb_log(2, "f", "%d-%s", 7, "x");
    ASSERT_EQ(capture.entries().size(), 2u);
    const LogEntry &entry = capture.entries()[0];
    EXPECT_EQ(entry.level, 1);
    EXPECT_EQ(entry.file, "src/talon/orb.cpp");
    EXPECT_EQ(entry.line, 123);
    EXPECT_EQ(entry.function, "nb_talon_orb_dispatch_message");
    EXPECT_EQ(entry.message, "unknown object 'key'\n");
    EXPECT_EQ(capture.entries()[1].file, "");
    EXPECT_EQ(capture.entries()[1].line, 0);
    EXPECT_EQ(capture.entries()[1].message, "7-x");
}

TEST(KeelLog, MinimumLevelAndLongMessages)
{
    LogCapture capture;
    nb_log_set_level(2);
    _nb_log_header("a.cpp", 1);
    _nb_log(1, "f", "dropped");
    EXPECT_TRUE(capture.entries().empty());

    std::string long_text(5000, 'q');
    _nb_log_header("a.cpp", 2);
    _nb_log(2, "f", "%s", long_text.c_str());
    ASSERT_EQ(capture.entries().size(), 1u);
    const std::string &message = capture.entries()[0].message;
    EXPECT_LT(message.size(), long_text.size());
    EXPECT_GT(message.size(), 0u);
    EXPECT_EQ(long_text.compare(0, message.size(), message), 0);
}

// Runs body with standard error sent to a temporary file; returns what it
// wrote there.
std::string capture_stderr(const std::function<void()> &body)
{
    std::fflush(stderr);
    FILE *file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    if (file == nullptr)
        return "";
    int saved = dup(2);
    dup2(fileno(file), 2);
    body();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::rewind(file);
    std::string text;
    char chunk[256];
    for (size_t count; (count = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        text.append(chunk, count);
    std::fclose(file);
    return text;
}

TEST(KeelLog, DefaultSinkWritesOneLinePerEntry)
{
    std::string text = capture_stderr([] {
        _nb_log_header("src/talon/buffer.cpp", 7);
        _nb_log(2, "nb_talon_buffer_underflow", "internal error\n");
        _nb_log_header("src/talon/orb.cpp", 8);
        _nb_log(1, "nb_talon_orb_protocol_to_url", "unknown protocol: %s", "xyz");
        _nb_log_header("src/talon/channel.cpp", 9);
        _nb_log(0, "hidden", "below the default level\n");
    });
    EXPECT_EQ(text, "ERROR src/talon/buffer.cpp:7 nb_talon_buffer_underflow: internal error\n"
                    "WARNING src/talon/orb.cpp:8 nb_talon_orb_protocol_to_url: unknown protocol: xyz\n");
}

TEST(KeelLog, ErrorPassesTheCodeThrough)
{
    for (nb_result code : {0, 5, 207, 9001, -1})
        EXPECT_EQ(nb_error(code), code);
}

TEST(KeelLog, CodesHaveNamesAndMeanings)
{
    struct Case {
        nb_result code;
        const char *name; // null: keel does not define the code
    };
    const Case cases[] = {
        {NB_KEEL_ERR_TIMEOUT, "TIMEOUT"},
        {NB_KEEL_ERR_SYSTEM, "SYSTEM"},
        {10004, "EINTR"},
        {10048, "EADDRINUSE"},
        {10060, "ETIMEDOUT"},
        {10061, "ECONNREFUSED"},
        {10024, "EMFILE"},
        {NB_KEEL_WOULD_BLOCK, "WOULD_BLOCK"},
        {10000, nullptr},
        {10054, nullptr},
        {510, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        const char *name = nb_keel_result_name(c.code);
        const char *meaning = nb_keel_result_meaning(c.code);
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr);
            EXPECT_EQ(meaning, nullptr);
            continue;
        }
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, c.name);
        ASSERT_NE(meaning, nullptr);
        EXPECT_GT(std::strlen(meaning), 0u);
    }
}

// ---- Multicast ------------------------------------------------------------

bool environment_is(const char *name, const char *value)
{
    const char *found = std::getenv(name);
    return found != nullptr && std::strcmp(found, value) == 0;
}

TEST(KeelMulticast, MembersOnOneHostShareTheGroupPort)
{
    // Multicast needs a route, which only the private test network has.
    if (!environment_is("TALON_PRIVATE_NET", "1")) {
        if (environment_is("TALON_REQUIRE_MULTICAST", "1"))
            FAIL() << "TALON_REQUIRE_MULTICAST=1 but TALON_PRIVATE_NET is not set";
        GTEST_SKIP() << "set TALON_PRIVATE_NET=1 inside a private network to run";
    }
    const nb_ipv4_address group = {{231, 255, 255, 250}};
    Socket members[2] = {make_socket(nb_multicast_socket_init), make_socket(nb_multicast_socket_init)};
    ASSERT_EQ(nb_socket_bind(members[0].get(), nb_ipv4_address_any(), 0), 0);
    uint16_t port = nb_socket_port(members[0].get());
    ASSERT_EQ(nb_socket_bind(members[1].get(), nb_ipv4_address_any(), port), 0);
    for (Socket &member : members)
        ASSERT_EQ(nb_socket_join_multicast_group(member.get(), loopback, group, 1), 0);

    Socket sender = make_socket(nb_multicast_socket_init);
    ASSERT_EQ(nb_socket_join_multicast_group(sender.get(), loopback, group, 1), 0);
    ASSERT_EQ(nb_socket_connect(sender.get(), group, port), 0);
    ASSERT_EQ(send_text(sender.get(), "hello group"), 0);

    for (Socket &member : members) {
        ASSERT_EQ(nb_socket_wait(member.get(), NB_KEEL_READABLE, patience_ms), 0);
        Received message = receive(member.get());
        EXPECT_EQ(message.rc, 0);
        EXPECT_EQ(message.text, "hello group");
        EXPECT_EQ(message.port, nb_socket_port(sender.get()));
    }
}

} // namespace
