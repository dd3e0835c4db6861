// A server facing careless or hostile peers: output that is never read,
// sizes announced ahead of the octets, large messages, floods, the
// descriptor limit, connection caps, stalled and idle connections, and the
// endpoint options that set each limit. The ORB runs on the test's thread;
// clients are plain sockets, so every step is under the test's control.
#include <gtest/gtest.h>

#ifdef _WIN32
// These tests drive their clients with POSIX calls (fork, rlimit, ioctl,
// fcntl, /proc); the ORB code they exercise is the same on every platform.
TEST(Limits, NeedPosixClients)
{
    GTEST_SKIP() << "the limits tests drive their clients with POSIX calls (fork, rlimit, ioctl); "
                    "the ORB code under test is platform-independent and runs them on Linux";
}
#else

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "fixtures.h"
#include "log.h"
#include "log_capture.h"
#include "talon.h"

namespace {

using Clock = std::chrono::steady_clock;

void put32(Octets &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_block(Octets &out, const void *octets, uint32_t length)
{
    put32(out, length);
    const auto *p = static_cast<const uint8_t *>(octets);
    out.insert(out.end(), p, p + length);
}

// A Request for `key` carrying one octet sequence of `payload` octets.
Octets request(uint32_t id, bool twoway, const std::string &key, const char *operation, uint32_t payload)
{
    Octets out = {'N', 'B', 'O', 'P', 1, 0, 1, 0, 0, 0, 0, 0};
    put32(out, 0);
    put32(out, id);
    out.push_back(twoway ? 1 : 0);
    put_block(out, key.data(), static_cast<uint32_t>(key.size()));
    put_block(out, operation, static_cast<uint32_t>(std::strlen(operation) + 1));
    put32(out, 0);
    Octets body(payload, 0x5a);
    put_block(out, body.data(), payload);
    uint32_t size = static_cast<uint32_t>(out.size() - NB_TALON_HEADER_SIZE);
    for (int i = 0; i < 4; ++i)
        out[8 + i] = static_cast<uint8_t>(size >> (8 * i));
    return out;
}

size_t capacity(const nb_talon_buffer *buffer)
{
    return buffer == nullptr ? 0 : static_cast<size_t>(buffer->end - buffer->base);
}

// What the queue's buffers hold in storage, used or not.
size_t queued_storage(const nb_talon_channel *channel)
{
    size_t total = 0;
    for (const nb_talon_buffer *b = channel->send_queue_head; b != nullptr; b = b->next)
        total += capacity(b);
    return total;
}

size_t queued_octets(const nb_talon_channel *channel)
{
    size_t total = 0;
    for (const nb_talon_buffer *b = channel->send_queue_head; b != nullptr; b = b->next)
        total += static_cast<size_t>(b->write_ptr - b->read_ptr);
    return total;
}

// "echo" answers with the sequence it got; "sink" only counts.
struct Servant {
    int sunk = 0;
    int echoed = 0;
};

nb_result serve(void *servant, nb_keel, nb_talon_orb *, nb_talon_channel *channel, nb_talon_message *,
                nb_talon_buffer *args, const char *operation, uint32_t, uint32_t request_id, uint8_t order)
{
    auto *state = static_cast<Servant *>(servant);
    uint8_t *octets = nullptr;
    uint32_t length = 0;
    nb_result rc = nb_talon_buffer_get_zerocopy_seq(args, &octets, &length, order);
    if (rc != 0)
        return rc;
    if (std::strcmp(operation, "sink") == 0) {
        state->sunk++;
        return 0;
    }
    state->echoed++;
    nb_talon_buffer *reply = nullptr;
    rc = nb_talon_channel_start_reply(channel, &reply, request_id, 0);
    if (rc == 0)
        rc = nb_talon_buffer_put_seq(reply, octets, length);
    if (rc == 0)
        rc = nb_talon_channel_send(channel, reply, nullptr, nullptr, 0);
    return rc == NB_TALON_QUEUED ? 0 : rc;
}

nb_result count_closed(void *observer, nb_keel, nb_talon_orb *, nb_talon_channel *, void *)
{
    ++*static_cast<int *>(observer);
    return 0;
}

// A server with one endpoint (or a uiop one beside), the servant "S", and
// plain client sockets.
class Limits : public ::testing::Test {
protected:
    void start(const char *options, bool with_datagram_endpoint = false)
    {
        ASSERT_EQ(nb_keel_init(&keel), 0);
        options_ = options;
        table[0] = {"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, options_.c_str()};
        if (with_datagram_endpoint)
            table[1] = {"uiop", TAG_UDP_IOP, "127.0.0.1", 0, ""};
        ASSERT_EQ(nb_talon_orb_init(&orb, keel, table, &closed, count_closed, nullptr), 0);
        ASSERT_EQ(nb_talon_orb_register_servant(orb, &servant, serve, "S", nullptr, nullptr), 0);
        char address[16];
        ASSERT_EQ(nb_talon_orb_protocol_to_address(orb, "iiop", address, &port), 0);
        if (with_datagram_endpoint) {
            ASSERT_EQ(nb_talon_orb_protocol_to_address(orb, "uiop", address, &datagram_port), 0);
        }
    }

    void TearDown() override
    {
        for (nb_socket s : clients)
            nb_socket_fina(s);
        nb_talon_orb_fina(orb);
        nb_keel_fina(keel);
    }

    nb_socket connect_client(uint16_t to = 0)
    {
        nb_socket s = nullptr;
        EXPECT_EQ(nb_tcp_socket_init(&s), 0);
        set_timeout(s);
        EXPECT_EQ(nb_socket_connect(s, loopback(), to == 0 ? port : to), 0);
        clients.push_back(s);
        return s;
    }

    // A client whose receive buffer is set small before it connects, so the
    // window it offers stays small.
    nb_socket connect_with_receive_buffer(int octets)
    {
        nb_socket s = nullptr;
        EXPECT_EQ(nb_tcp_socket_init(&s), 0);
        set_timeout(s);
        EXPECT_EQ(setsockopt(nb_socket_descriptor(s), SOL_SOCKET, SO_RCVBUF, &octets, sizeof octets), 0);
        EXPECT_EQ(nb_socket_connect(s, loopback(), port), 0);
        clients.push_back(s);
        return s;
    }

    // Runs the dispatcher until the condition holds, for at most `limit`.
    template <typename Condition>
    bool pump_until(Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(3000))
    {
        Clock::time_point start = Clock::now();
        while (!condition()) {
            if (Clock::now() - start > limit)
                return false;
            nb_keel_run_once(keel, 10);
        }
        return true;
    }

    void pump_for(std::chrono::milliseconds time)
    {
        Clock::time_point start = Clock::now();
        while (Clock::now() - start < time)
            nb_keel_run_once(keel, 10);
    }

    // Sends without blocking what the socket takes now.
    static size_t send_some(nb_socket s, const Octets &octets, size_t from)
    {
        uint32_t written = 0;
        int fd = nb_socket_descriptor(s);
        int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        ssize_t n = ::send(fd, octets.data() + from, octets.size() - from, MSG_NOSIGNAL);
        fcntl(fd, F_SETFL, flags);
        written = n > 0 ? static_cast<uint32_t>(n) : 0;
        return written;
    }

    void send_all(nb_socket s, const Octets &octets)
    {
        uint32_t written = 0;
        ASSERT_EQ(nb_socket_send(s, octets.data(), static_cast<uint32_t>(octets.size()), &written), 0);
        ASSERT_EQ(written, octets.size());
    }

    // The octets a client has been sent so far, without waiting.
    static size_t readable(nb_socket s)
    {
        int count = 0;
        ioctl(nb_socket_descriptor(s), FIONREAD, &count);
        return static_cast<size_t>(count);
    }

    static bool closed_by_peer(nb_socket s)
    {
        uint8_t octet;
        int fd = nb_socket_descriptor(s);
        int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        ssize_t n = ::recv(fd, &octet, 1, MSG_PEEK);
        fcntl(fd, F_SETFL, flags);
        return n == 0 || (n < 0 && errno != EAGAIN);
    }

    // The ORB's channel for the connection accepted last (newest first).
    nb_talon_channel *newest_channel() const
    {
        for (nb_talon_channel *c = orb->channels; c != nullptr; c = c->orb_next) {
            if ((nb_socket_is_datagram(nb_talon_channel_socket(c)) & 0xff) == 0)
                return c;
        }
        return nullptr;
    }

    nb_talon_channel *datagram_channel() const
    {
        for (nb_talon_channel *c = orb->channels; c != nullptr; c = c->orb_next) {
            if ((nb_socket_is_datagram(nb_talon_channel_socket(c)) & 0xff) != 0)
                return c;
        }
        return nullptr;
    }

    int stream_channels() const
    {
        int count = 0;
        for (nb_talon_channel *c = orb->channels; c != nullptr; c = c->orb_next)
            count += (nb_socket_is_datagram(nb_talon_channel_socket(c)) & 0xff) == 0 ? 1 : 0;
        return count;
    }

    // One echo round trip on a client, the server pumped meanwhile.
    bool round_trip(nb_socket s, uint32_t id)
    {
        Octets call = request(id, true, "S", "echo", 8);
        uint32_t written = 0;
        if (nb_socket_send(s, call.data(), static_cast<uint32_t>(call.size()), &written) != 0)
            return false;
        size_t reply = NB_TALON_HEADER_SIZE + 4 + 4 + 4 + 4 + 8;
        if (!pump_until([&] { return readable(s) >= reply; }))
            return false;
        Octets got = read_message(s);
        return got.size() == reply && le32(got, 16) == id;
    }

    nb_keel keel = nullptr;
    nb_talon_orb *orb = nullptr;
    nb_talon_protocol table[3] = {};
    std::string options_;
    Servant servant;
    int closed = 0;
    uint16_t port = 0;
    uint16_t datagram_port = 0;
    std::vector<nb_socket> clients;
};

// A peer that pipelines large echoes and never reads stops being read once
// its queued replies pass the limit; memory stays bounded by the limit plus
// a message, and another client is served all the while.
TEST_F(Limits, ReaderThatNeverReadsIsPausedWhileOthersAreServed)
{
    start("MAXQUEUE=262144");
    nb_socket greedy = connect_client();
    Octets calls;
    for (uint32_t i = 0; i < 512; ++i) {
        Octets one = request(i, true, "S", "echo", 64 * 1024);
        calls.insert(calls.end(), one.begin(), one.end());
    }
    size_t sent = 0;
    size_t most_queued = 0;
    // Bounded: once the server stops reading, the client's sends stop
    // going anywhere.
    for (int round = 0; round < 400 && sent < calls.size(); ++round) {
        sent += send_some(greedy, calls, sent);
        nb_keel_run_once(keel, 5);
        if (nb_talon_channel *c = newest_channel())
            most_queued = std::max(most_queued, queued_octets(c));
    }
    EXPECT_LT(sent, calls.size()) << "the server kept reading a peer that never reads";
    EXPECT_GT(servant.echoed, 0);
    EXPECT_LE(most_queued, 262144u + 2 * (64 * 1024 + 64));

    nb_socket polite = connect_client();
    EXPECT_TRUE(round_trip(polite, 7));
    int echoed = servant.echoed;
    // Once the greedy peer reads, its connection is served again.
    Octets drain(1 << 20);
    for (int round = 0; round < 2000 && servant.echoed < echoed + 10; ++round) {
        for (int reads = 0;
             reads < 64 && ::recv(nb_socket_descriptor(greedy), drain.data(), drain.size(), MSG_DONTWAIT) > 0;
             ++reads) {
        }
        sent += send_some(greedy, calls, sent);
        nb_keel_run_once(keel, 1);
    }
    EXPECT_GT(servant.echoed, echoed);
}

// A header that announces a large message makes the storage grow only with
// the octets that really arrive, and storage grown for a large message,
// received or sent, goes back once the connection has gone the TRIM
// interval without another.
TEST_F(Limits, StorageFollowsTheOctetsThatArrive)
{
    start("TRIM=100");
    nb_socket client = connect_client();
    Octets big = request(1, false, "S", "sink", 1024 * 1024);
    // The header and a few octets: the announced megabyte is not reserved.
    send_all(client, Octets(big.begin(), big.begin() + 40));
    ASSERT_TRUE(pump_until([&] { return newest_channel() != nullptr; }));
    pump_for(std::chrono::milliseconds(50));
    nb_talon_channel *channel = newest_channel();
    EXPECT_LE(capacity(channel->recv_buffer), size_t{2 * NB_TALON_DEFAULT_BUFFER_SIZE});
    // Half of it: at most about twice what arrived.
    send_all(client, Octets(big.begin() + 40, big.begin() + 512 * 1024));
    pump_for(std::chrono::milliseconds(100));
    EXPECT_LE(capacity(channel->recv_buffer), size_t{2 * 512 * 1024});
    send_all(client, Octets(big.begin() + 512 * 1024, big.end()));
    ASSERT_TRUE(pump_until([&] { return servant.sunk == 1; }));
    EXPECT_TRUE(pump_until([&] { return capacity(channel->recv_buffer) == NB_TALON_DEFAULT_BUFFER_SIZE; }));
    // A large reply leaves no large send buffer behind either.
    Octets echo = request(2, true, "S", "echo", 256 * 1024);
    send_all(client, echo);
    ASSERT_TRUE(pump_until([&] { return servant.echoed == 1; }));
    pump_for(std::chrono::milliseconds(20));
    Octets reply = read_message(client);
    EXPECT_EQ(reply.size(), NB_TALON_HEADER_SIZE + 16 + 256 * 1024);
    EXPECT_TRUE(pump_until([&] {
        return capacity(channel->send_buffer) <= NB_TALON_DEFAULT_BUFFER_SIZE &&
               capacity(channel->recv_buffer) == NB_TALON_DEFAULT_BUFFER_SIZE;
    }));
}

// Storage grown for large messages is kept while they keep coming, each
// well within the TRIM interval of the one before, for longer than the
// interval: no message has to grow it again. Once they stop it goes back,
// and not before the interval has passed.
TEST_F(Limits, StorageIsKeptWhileLargeMessagesKeepComing)
{
    constexpr auto kInterval = std::chrono::milliseconds(300);
    constexpr auto kGap = std::chrono::milliseconds(100);
    start("TRIM=300");
    struct {
        const char *what;
        bool twoway;
        uint32_t payload;
        nb_talon_buffer *nb_talon_channel::*buffer;
        size_t grown; // the least capacity the message needs
    } cases[] = {
        {"receive storage", false, 1024 * 1024, &nb_talon_channel::recv_buffer, 1024 * 1024},
        // A request short of the receive storage a stream keeps: only the
        // reply needs storage grown for it.
        {"send storage", true, 32 * 1024, &nb_talon_channel::send_buffer, 32 * 1024},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int held = stream_channels();
        nb_socket client = connect_client();
        ASSERT_TRUE(pump_until([&] { return stream_channels() == held + 1; }));
        nb_talon_channel *channel = newest_channel();
        // The server's socket takes a whole reply, which so leaves from the
        // send buffer and not from the queue.
        int room = 1024 * 1024;
        ASSERT_EQ(setsockopt(nb_socket_descriptor(nb_talon_channel_socket(channel)), SOL_SOCKET, SO_SNDBUF, &room,
                             sizeof room),
                  0);
        Octets call = request(1, c.twoway, "S", c.twoway ? "echo" : "sink", c.payload);
        Clock::time_point served;
        // 3 s at most: six calls, each followed by a pause of kGap.
        for (int i = 0; i < 6; ++i) {
            int done = servant.sunk + servant.echoed;
            size_t sent = 0;
            ASSERT_TRUE(pump_until([&] {
                sent += send_some(client, call, sent);
                return sent == call.size() && servant.sunk + servant.echoed > done;
            })) << "call "
                << i;
            if (c.twoway) {
                EXPECT_EQ(read_message(client).size(), NB_TALON_HEADER_SIZE + 16 + c.payload);
            }
            served = Clock::now();
            EXPECT_GE(capacity(channel->*c.buffer), c.grown) << "given back at once after call " << i;
            pump_for(kGap);
            EXPECT_GE(capacity(channel->*c.buffer), c.grown) << "given back while calls keep coming, after " << i;
        }
        ASSERT_TRUE(pump_until([&] { return capacity(channel->*c.buffer) <= NB_TALON_DEFAULT_BUFFER_SIZE; }));
        // Within a sixteenth of the interval, storage may go back with other
        // storage due a little later.
        EXPECT_GE(Clock::now() - served, kInterval - kInterval / 16);
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPlainAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPlainAllocator = false;
#else
constexpr bool kPlainAllocator = true;
#endif
#else
constexpr bool kPlainAllocator = true;
#endif

size_t resident_octets()
{
    FILE *statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    unsigned long resident = 0;
    if (statm != nullptr) {
        if (std::fscanf(statm, "%lu %lu", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The memory of large messages goes back to the system once their
// connections have gone the TRIM interval (by default a second) without
// another, not only to the allocator: two seconds after ten 8 MiB messages
// on ten connections the process's resident size is back where it was.
TEST_F(Limits, LargeMessagesGiveTheirMemoryBack)
{
    if (!kPlainAllocator)
        GTEST_SKIP() << "the sanitizer's allocator keeps freed memory on purpose";
    start("");
    constexpr int kConnections = 10;
    constexpr uint32_t kSize = 8 * 1024 * 1024;
    Octets big = request(1, false, "S", "sink", kSize);
    std::vector<nb_socket> senders;
    for (int i = 0; i < kConnections; ++i)
        senders.push_back(connect_client());
    ASSERT_TRUE(pump_until([&] { return stream_channels() == kConnections; }));
    pump_for(std::chrono::milliseconds(20));
    size_t before = resident_octets();
    std::vector<size_t> sent(kConnections, 0);
    Clock::time_point start_time = Clock::now();
    while (servant.sunk < kConnections && Clock::now() - start_time < std::chrono::seconds(10)) {
        for (int i = 0; i < kConnections; ++i)
            sent[i] += send_some(senders[i], big, sent[i]);
        nb_keel_run_once(keel, 1);
    }
    ASSERT_EQ(servant.sunk, kConnections);
    size_t peak = resident_octets();
    // Kept, the storage would be 80 MiB more.
    constexpr size_t kMargin = size_t{8} * 1024 * 1024;
    pump_until([&] { return resident_octets() < before + kMargin; }, std::chrono::milliseconds(2000));
    size_t after = resident_octets();
    EXPECT_LT(after, before + kMargin) << "before " << before << " peak " << peak << " after " << after;
    EXPECT_LT(after, size_t{64} * 1024 * 1024);
}

// Replies count against the output limit with the storage that holds them,
// however small they are: a peer that pipelines pings and never reads holds
// at most the limit and one read's replies, and the server stops reading it.
TEST_F(Limits, SmallRepliesCountWithTheirStorage)
{
    constexpr size_t kLimit = 65536;
    start("MAXQUEUE=65536");
    nb_socket greedy = nullptr;
    ASSERT_EQ(nb_tcp_socket_init(&greedy), 0);
    clients.push_back(greedy);
    int small = 4096;
    setsockopt(nb_socket_descriptor(greedy), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    set_timeout(greedy);
    ASSERT_EQ(nb_socket_connect(greedy, loopback(), port), 0);
    Octets calls;
    // More than the sockets' buffers on both sides hold.
    for (uint32_t i = 0; i < 1000000; ++i) {
        Octets one = request(i, true, "S", "echo", 0);
        calls.insert(calls.end(), one.begin(), one.end());
    }
    size_t resident_before = resident_octets();
    size_t sent = 0;
    size_t most_held = 0;
    // Bounded: once the server stops reading, the sends stop going anywhere.
    for (int round = 0; round < 600 && sent < calls.size(); ++round) {
        sent += send_some(greedy, calls, sent);
        nb_keel_run_once(keel, 2);
        if (nb_talon_channel *c = newest_channel())
            most_held = std::max(most_held, queued_storage(c));
    }
    EXPECT_LT(sent, calls.size()) << "the server kept reading a peer that never reads";
    EXPECT_GT(servant.echoed, 0);
    // Each reply in a buffer of its own would hold 4 KiB a ping.
    EXPECT_LE(most_held, kLimit + 2 * 64 * 1024) << servant.echoed << " replies";
    if (kPlainAllocator) {
        EXPECT_LT(resident_octets(), resident_before + 16u * 1024 * 1024);
    }
}

// Replies to requests that arrived together leave together, in order.
TEST_F(Limits, PipelinedRepliesComeBackInOrder)
{
    start("");
    nb_socket client = connect_client();
    Octets calls;
    for (uint32_t i = 1; i <= 64; ++i) {
        Octets one = request(i, true, "S", "echo", 16);
        calls.insert(calls.end(), one.begin(), one.end());
    }
    send_all(client, calls);
    size_t reply = NB_TALON_HEADER_SIZE + 16 + 16;
    ASSERT_TRUE(pump_until([&] { return readable(client) >= 64 * reply; }));
    for (uint32_t i = 1; i <= 64; ++i) {
        Octets got = read_message(client);
        ASSERT_EQ(got.size(), reply);
        EXPECT_EQ(le32(got, 16), i);
    }
}

// One readable event on a flooded datagram endpoint takes a bounded number
// of datagrams, so a TCP client is answered while the flood is still queued.
TEST_F(Limits, DatagramFloodLeavesStreamClientsServed)
{
    start("", true);
    nb_socket flood = nullptr;
    ASSERT_EQ(nb_udp_socket_init(&flood), 0);
    clients.push_back(flood);
    ASSERT_EQ(nb_socket_connect(flood, loopback(), datagram_port), 0);
    // Framed well enough to be looked at, then dropped: the announced size
    // is not the datagram's.
    const uint8_t junk[64] = {'N', 'B', 'O', 'P', 1, 0, 1, 0, 99, 0, 0, 0};
    for (int i = 0; i < 2000; ++i) {
        uint32_t written = 0;
        nb_socket_send(flood, junk, sizeof junk, &written);
    }
    nb_socket client = connect_client();
    ASSERT_TRUE(pump_until([&] { return newest_channel() != nullptr; }));
    Octets call = request(3, true, "S", "echo", 8);
    send_all(client, call);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    nb_keel_run_once(keel, 100);
    nb_keel_run_once(keel, 100);
    EXPECT_GT(readable(client), 0u) << "the stream client waited behind the flood";
    EXPECT_GT(readable(nb_talon_channel_socket(datagram_channel())), 0u) << "the flood was drained in one go";
}

// MAXCONN: connections beyond the cap are closed at once; those held are
// served, and a place freed is taken again.
TEST_F(Limits, ConnectionCapClosesTheExcess)
{
    start("MAXCONN=2");
    nb_socket first = connect_client();
    nb_socket second = connect_client();
    ASSERT_TRUE(pump_until([&] { return stream_channels() == 2; }));
    nb_socket third = connect_client();
    ASSERT_TRUE(pump_until([&] { return closed_by_peer(third); }));
    EXPECT_EQ(stream_channels(), 2);
    EXPECT_TRUE(round_trip(first, 1));
    EXPECT_TRUE(round_trip(second, 2));
    nb_socket_fina(first);
    clients.erase(clients.begin());
    ASSERT_TRUE(pump_until([&] { return stream_channels() == 1; }));
    nb_socket fourth = connect_client();
    EXPECT_TRUE(round_trip(fourth, 4));
}

// STALL closes a connection that started a message and sent nothing more;
// IDLE closes one with nothing in flight; neither touches an active one.
TEST_F(Limits, StalledAndIdleConnectionsAreClosed)
{
    start("STALL=1 IDLE=2");
    LogCapture log;
    nb_socket stalled = connect_client();
    nb_socket quiet = connect_client();
    nb_socket busy = connect_client();
    Octets call = request(1, true, "S", "echo", 8);
    send_all(stalled, Octets(call.begin(), call.begin() + 5));
    ASSERT_TRUE(pump_until([&] { return stream_channels() == 3; }));
    Clock::time_point start_time = Clock::now();
    uint32_t id = 10;
    bool busy_served = true;
    // Bounded to about four seconds: the busy client calls every 300 ms.
    while (Clock::now() - start_time < std::chrono::milliseconds(3500)) {
        busy_served = busy_served && round_trip(busy, id++);
        pump_for(std::chrono::milliseconds(300));
        if (Clock::now() - start_time < std::chrono::milliseconds(900)) {
            EXPECT_FALSE(closed_by_peer(stalled)) << "closed before its stall timeout";
        }
    }
    EXPECT_TRUE(closed_by_peer(stalled));
    EXPECT_TRUE(closed_by_peer(quiet));
    EXPECT_TRUE(busy_served);
    EXPECT_FALSE(closed_by_peer(busy));
    EXPECT_EQ(closed, 2);
    // Each close says why and names the peer, also one that never sent
    // anything; its file and line lead to the call.
    const std::pair<nb_socket, const char *> closes[] = {{stalled, "no progress for 1 s"}, {quiet, "idle for 2 s"}};
    for (const auto &[peer, why] : closes) {
        std::string from = "from 127.0.0.1:" + std::to_string(nb_socket_port(peer)) + ": " + why;
        auto said = std::find_if(log.entries().begin(), log.entries().end(),
                                 [&](const LogEntry &e) { return e.message.find(from) != std::string::npos; });
        ASSERT_NE(said, log.entries().end()) << from;
        EXPECT_TRUE(LeadsToItsCall(*said));
    }
}

// Output the peer takes is progress, also while a queue past MAXQUEUE holds
// reading paused: of two clients that call for a reply many times larger
// than their socket buffers, one reading it slowly but steadily for longer
// than STALL gets all of it, the one that takes nothing is closed.
TEST_F(Limits, SlowButSteadyReaderIsNotTakenForStalled)
{
    start("STALL=1 MAXQUEUE=65536");
    LogCapture log;
    constexpr uint32_t kPayload = 512 * 1024;
    constexpr size_t kReply = NB_TALON_HEADER_SIZE + 16 + kPayload;
    constexpr int kSmallBuffer = 16 * 1024;
    nb_socket steady = connect_with_receive_buffer(kSmallBuffer);
    ASSERT_TRUE(pump_until([&] { return stream_channels() == 1; }));
    nb_talon_channel *steady_channel = newest_channel();
    nb_socket stopped = connect_with_receive_buffer(kSmallBuffer);
    ASSERT_TRUE(pump_until([&] { return stream_channels() == 2; }));
    // The server's side takes little too, so the replies wait in its queue.
    for (nb_talon_channel *c = orb->channels; c != nullptr; c = c->orb_next) {
        int fd = nb_socket_descriptor(nb_talon_channel_socket(c));
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer), 0);
    }
    Octets call = request(1, true, "S", "echo", kPayload);
    size_t sent[2] = {0, 0};
    size_t received = 0;
    Octets room(64 * 1024);
    Clock::time_point start_time = Clock::now();
    Clock::time_point last_read = start_time;
    // Bounded by count and by time: a read of at most 64 KiB every 100 ms.
    for (int round = 0; round < 20000 && received < kReply && Clock::now() - start_time < std::chrono::seconds(10);
         ++round) {
        sent[0] += send_some(steady, call, sent[0]);
        sent[1] += send_some(stopped, call, sent[1]);
        if (Clock::now() - last_read >= std::chrono::milliseconds(100)) {
            ssize_t n = ::recv(nb_socket_descriptor(steady), room.data(), room.size(), MSG_DONTWAIT);
            received += n > 0 ? static_cast<size_t>(n) : 0;
            last_read = Clock::now();
        }
        nb_keel_run_once(keel, 10);
    }
    auto elapsed = Clock::now() - start_time;
    EXPECT_EQ(received, kReply);
    ASSERT_GT(elapsed, std::chrono::milliseconds(1200)) << "read faster than STALL: nothing was shown";
    EXPECT_TRUE(pump_until([&] { return closed == 1; })) << "the client that reads nothing was not closed";
    EXPECT_EQ(closed, 1);
    bool steady_served = false;
    for (nb_talon_channel *c = orb->channels; c != nullptr; c = c->orb_next)
        steady_served = steady_served || c == steady_channel;
    EXPECT_TRUE(steady_served) << "the steady reader was closed";
    EXPECT_TRUE(std::any_of(log.entries().begin(), log.entries().end(), [](const LogEntry &e) {
        return e.message.find("no progress for 1 s") != std::string::npos;
    }));
}

// A message above the endpoint's MAXMSG closes the connection, like one
// above the build's maximum.
TEST_F(Limits, MessageAboveTheEndpointMaximumIsRefused)
{
    start("MAXMSG=1024");
    nb_socket client = connect_client();
    EXPECT_TRUE(round_trip(client, 1));
    send_all(client, request(2, true, "S", "echo", 2048));
    EXPECT_TRUE(pump_until([&] { return closed_by_peer(client); }));
}

struct RefusedStreamCase {
    const char *what;
    Octets header;
    const char *why;
};

// A connection closed for what its peer sent leaves one warning naming the
// peer and the reason.
TEST_F(Limits, StreamsClosedForWhatTheySentSaySo)
{
    const RefusedStreamCase cases[] = {
        {"bad magic", {'N', 'B', 'O', 'X', 1, 0, 1, 0, 8, 0, 0, 0}, "without the NBOP magic"},
        {"bad version", {'N', 'B', 'O', 'P', 2, 0, 1, 0, 8, 0, 0, 0}, "version other than"},
        {"above MAXMSG", {'N', 'B', 'O', 'P', 1, 0, 1, 0, 0, 8, 0, 0}, "of 2048 octets, above the 1024 accepted"},
        {"above any size", {'N', 'B', 'O', 'P', 1, 0, 1, 0, 0xff, 0xff, 0xff, 0xff}, "of 4294967295 octets"},
    };
    start("MAXMSG=1024");
    for (const RefusedStreamCase &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        nb_socket client = connect_client();
        send_all(client, c.header);
        EXPECT_TRUE(pump_until([&] { return closed_by_peer(client); }));
        std::string said = "closing the connection from 127.0.0.1:" + std::to_string(nb_socket_port(client));
        size_t lines = 0;
        for (const LogEntry &e : log.entries()) {
            if (e.message.find(said) == std::string::npos)
                continue;
            ++lines;
            EXPECT_EQ(e.level, 1);
            EXPECT_NE(e.message.find(c.why), std::string::npos) << e.message;
            EXPECT_TRUE(LeadsToItsCall(e));
        }
        EXPECT_EQ(lines, 1u);
    }
}

struct FloodCase {
    const char *what;
    Octets message; // sent this many times
    const char *line;
};

// Lines that peer input causes are rate-limited: a burst, then, once the
// interval is over, a summary that counts the rest, written even when the
// call site stays quiet.
TEST_F(Limits, LogLinesCausedByPeersAreRateLimited)
{
    constexpr uint32_t kFlood = 500;
    const Octets cut_short = {'N', 'B', 'O', 'P', 1, 0, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0};
    const FloodCase cases[] = {
        {"unknown objects", request(1, false, "nobody", "op", 0), "unknown object"},
        {"twoway operations called oneway", request(1, false, "S", "echo", 0), "is oneway"},
        {"headers cut short", cut_short, "internal error"},
        {"headers cut short", cut_short, "runs past the end"},
    };
    uint64_t interval = nb_talon_log_interval_ms;
    nb_talon_log_interval_ms = 300;
    start("");
    for (const FloodCase &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        nb_socket client = connect_client();
        Octets calls;
        for (uint32_t i = 0; i < kFlood; ++i)
            calls.insert(calls.end(), c.message.begin(), c.message.end());
        send_all(client, calls);
        EXPECT_TRUE(round_trip(client, 900));
        size_t written = 0;
        unsigned summarised = 0;
        // The line's own call site: summaries are told apart by their file
        // and line.
        auto count = [&] {
            written = 0;
            summarised = 0;
            const LogEntry *first = nullptr;
            for (const LogEntry &entry : log.entries()) {
                EXPECT_TRUE(LeadsToItsCall(entry));
                if (entry.message.find(c.line) != std::string::npos) {
                    ++written;
                    first = first != nullptr ? first : &entry;
                }
                unsigned n = 0;
                if (first != nullptr && entry.file == first->file && entry.line == first->line &&
                    std::sscanf(entry.message.c_str(), "%u similar lines suppressed", &n) == 1)
                    summarised += n;
            }
        };
        count();
        EXPECT_GE(written, 1u);
        EXPECT_LE(written, 20u);
        // Quiet from here on: the summary comes by itself.
        pump_until(
            [&] {
                count();
                return written + summarised >= kFlood;
            },
            std::chrono::milliseconds(3000));
        EXPECT_EQ(written + summarised, kFlood) << written << " written, " << summarised << " summarised";
    }
    nb_talon_log_interval_ms = interval;
}

struct OptionCase {
    const char *options;
    nb_result expected;
    // What the one warning of a refused entry says after the entry's name:
    // the word and the range its keyword takes.
    std::string warning; // empty: no warning at all
};

class LimitOptions : public ::testing::TestWithParam<OptionCase> {};

// A limit keyword with a missing, malformed or out-of-range value fails the
// entry with 3 and one warning that names the entry, the word and the
// keyword's range; unknown words are still ignored.
TEST_P(LimitOptions, ValueIsCheckedWhenTheEndpointOpens)
{
    const OptionCase &c = GetParam();
    nb_keel keel = nullptr;
    ASSERT_EQ(nb_keel_init(&keel), 0);
    nb_talon_protocol table[] = {{"edge", TAG_INTERNET_IOP, "127.0.0.1", 0, c.options}, {nullptr, 0, nullptr, 0, ""}};
    nb_talon_orb *orb = nullptr;
    LogCapture log;
    EXPECT_EQ(nb_talon_orb_init(&orb, keel, table, nullptr, nullptr, nullptr), c.expected) << c.options;
    std::vector<std::string> warnings;
    for (const LogEntry &entry : log.entries())
        if (entry.level >= 1) {
            EXPECT_EQ(entry.function, "nb_talon_orb_init");
            EXPECT_TRUE(LeadsToItsCall(entry));
            warnings.push_back(entry.message);
        }
    if (c.warning.empty()) {
        EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
        ASSERT_EQ(warnings.size(), 1u) << c.options;
        EXPECT_EQ(warnings[0], std::string("endpoint 'edge': ") + c.warning + "\n");
    }
    nb_talon_orb_fina(orb);
    nb_keel_fina(keel);
}

INSTANTIATE_TEST_SUITE_P(
    Keywords, LimitOptions,
    ::testing::Values(
        OptionCase{"NODELAY IDLE=30", 0, ""}, OptionCase{"BACKLOG=16 MAXCONN=100", 0, ""},
        OptionCase{"MAXQUEUE=65536 MAXMSG=1024 STALL=5 IDLE=0", 0, ""},
        OptionCase{"BACKLOG=2147483647 MAXCONN=4294967295 MAXQUEUE=4294967295 STALL=86400 IDLE=86400", 0, ""},
        OptionCase{"SOMETHING=5 NODELAY", 0, ""},
        OptionCase{"IDLE", 3, "'IDLE' is no limit: IDLE=n takes decimal n from 0 to 86400"},
        OptionCase{"IDLE=", 3, "'IDLE=' is no limit: IDLE=n takes decimal n from 0 to 86400"},
        OptionCase{"IDLE=abc", 3, "'IDLE=abc' is no limit: IDLE=n takes decimal n from 0 to 86400"},
        OptionCase{"MAXCONN=0", 3, "'MAXCONN=0' is no limit: MAXCONN=n takes decimal n from 1 to 4294967295"},
        OptionCase{"MAXCONN=-1", 3, "'MAXCONN=-1' is no limit: MAXCONN=n takes decimal n from 1 to 4294967295"},
        OptionCase{"MAXMSG=4294967295", 3,
                   "'MAXMSG=4294967295' is no limit: MAXMSG=n takes decimal n from 1 to " +
                       std::to_string(nb_talon_channel_max_message_size)},
        OptionCase{"STALL=1x", 3, "'STALL=1x' is no limit: STALL=n takes decimal n from 0 to 86400"},
        OptionCase{"BACKLOG=0", 3, "'BACKLOG=0' is no limit: BACKLOG=n takes decimal n from 1 to 2147483647"},
        OptionCase{"MAXQUEUE=99999999999", 3,
                   "'MAXQUEUE=99999999999' is no limit: MAXQUEUE=n takes decimal n from 1 to 4294967295"},
        OptionCase{"NODELAY STALL= IDLE=x", 3, "'STALL=' is no limit: STALL=n takes decimal n from 0 to 86400"},
        OptionCase{"TRIM=250", 0, ""}, OptionCase{"TRIM=86400000", 0, ""},
        OptionCase{"TRIM=0", 3, "'TRIM=0' is no limit: TRIM=n takes decimal n from 1 to 86400000"},
        OptionCase{"TRIM=86400001", 3, "'TRIM=86400001' is no limit: TRIM=n takes decimal n from 1 to 86400000"},
        OptionCase{"TRIM=1s", 3, "'TRIM=1s' is no limit: TRIM=n takes decimal n from 1 to 86400000"}));

// At the descriptor limit the server neither spins nor gives up: a child
// process with a low limit serves, is flooded with connections, and answers
// a new client once some of them are gone.
TEST(DescriptorLimit, ReachedWithoutSpinningAndRecovered)
{
    int to_parent[2];
    int to_child[2];
    ASSERT_EQ(pipe(to_parent), 0);
    ASSERT_EQ(pipe(to_child), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit limit{32, 32};
        setrlimit(RLIMIT_NOFILE, &limit);
        nb_keel keel = nullptr;
        nb_talon_orb *orb = nullptr;
        // A cap above the descriptor limit, so that accepting runs out.
        nb_talon_protocol table[] = {{"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, "MAXCONN=1000"},
                                     {nullptr, 0, nullptr, 0, ""}};
        Servant servant;
        char address[16];
        uint16_t port = 0;
        if (nb_keel_init(&keel) != 0 || nb_talon_orb_init(&orb, keel, table, nullptr, nullptr, nullptr) != 0 ||
            nb_talon_orb_register_servant(orb, &servant, serve, "S", nullptr, nullptr) != 0 ||
            nb_talon_orb_protocol_to_address(orb, "iiop", address, &port) != 0)
            _exit(2);
        if (write(to_parent[1], &port, sizeof port) != sizeof port)
            _exit(2);
        // Serves until told to report, counting the loop's turns.
        fcntl(to_child[0], F_SETFL, O_NONBLOCK);
        uint32_t turns = 0;
        char command = 0;
        for (int i = 0; i < 100000 && read(to_child[0], &command, 1) != 1; ++i) {
            nb_keel_run_once(keel, 50);
            ++turns;
        }
        if (write(to_parent[1], &turns, sizeof turns) != sizeof turns)
            _exit(2);
        for (int i = 0; i < 200 && read(to_child[0], &command, 1) != 1; ++i)
            nb_keel_run_once(keel, 20);
        nb_talon_orb_fina(orb);
        nb_keel_fina(keel);
        _exit(0);
    }
    uint16_t port = 0;
    ASSERT_EQ(read(to_parent[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    std::vector<nb_socket> flood;
    for (int i = 0; i < 48; ++i) {
        nb_socket s = nullptr;
        ASSERT_EQ(nb_tcp_socket_init(&s), 0);
        set_timeout(s);
        if (nb_socket_connect(s, loopback(), port) == 0)
            flood.push_back(s);
        else
            nb_socket_fina(s);
    }
    // A second of being at the limit: a loop that waits turns about 20 times,
    // one that spins thousands.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_EQ(write(to_child[1], "r", 1), 1);
    uint32_t turns = 0;
    ASSERT_EQ(read(to_parent[0], &turns, sizeof turns), static_cast<ssize_t>(sizeof turns));
    EXPECT_LT(turns, 400u) << "the server spun at the descriptor limit";
    for (nb_socket s : flood)
        nb_socket_fina(s);
    // With the flood gone, a new client is served.
    nb_socket client = nullptr;
    ASSERT_EQ(nb_tcp_socket_init(&client), 0);
    set_timeout(client);
    ASSERT_EQ(nb_socket_connect(client, loopback(), port), 0);
    Octets call = request(5, true, "S", "echo", 8);
    uint32_t written = 0;
    ASSERT_EQ(nb_socket_send(client, call.data(), static_cast<uint32_t>(call.size()), &written), 0);
    Octets got = read_message(client);
    EXPECT_EQ(got.size(), NB_TALON_HEADER_SIZE + 16u + 8u);
    nb_socket_fina(client);
    ASSERT_EQ(write(to_child[1], "q", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace

#endif
