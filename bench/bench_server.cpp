// Server figures under the traffic patterns that stress a broker, each beside
// a baseline measured in the same run:
//
//   - oneway throughput of 32-octet messages on a fresh connection, and on a
//     connection that first carried one 1 MiB message (the receive storage
//     must not make later small messages dearer);
//   - pipelined echo, 64 requests per write, beside a plain epoll server that
//     answers the very same octets, with the server's write calls counted per
//     batch;
//   - 64 concurrent connections, one call in flight on each, beside the same
//     plain server;
//   - the round trip of one large echo (64 KiB, 1 MiB) after another on one
//     connection, beside the same plain server, which keeps its storage: the
//     ORB must not pay for giving storage back between messages that keep
//     coming.
//
// The talon server is a real ORB with an endpoint, driven by keel in its own
// thread; clients are plain sockets that write prepared octets, so the figures
// are the server's.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "talon.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr uint32_t kOnewayPayload = 32;
constexpr uint32_t kOnewayCount = 200000;
constexpr uint32_t kOnewaysPerWrite = 256;
constexpr uint32_t kLargePayload = 1024 * 1024;
constexpr uint32_t kEchoPayload = 16;
constexpr uint32_t kPipelineDepth = 64;
constexpr auto kPipelineTime = std::chrono::milliseconds(150);
constexpr int kConnections = 64;
constexpr auto kConcurrentTime = std::chrono::milliseconds(150);
constexpr uint32_t kLargeEchoPayloads[] = {64 * 1024, 1024 * 1024};
constexpr int kLargeEchoRounds = 21;
constexpr auto kLargeEchoTime = std::chrono::milliseconds(40);
constexpr const char kKey[] = "bench";
constexpr const char kEcho[] = "echo";
constexpr const char kSink[] = "sink";

// ---- Counting the server's writes ----------------------------------------------
//
// Every socket write of a server thread is counted: these definitions stand
// in front of the C library's for the whole process (keel calls them too), and
// count only on threads that asked to be counted.

thread_local std::atomic<uint64_t> *counted_writes = nullptr;

template <typename F> F next_definition(F, const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void count_write()
{
    if (counted_writes != nullptr)
        counted_writes->fetch_add(1, std::memory_order_relaxed);
}

} // namespace

extern "C" ssize_t send(int fd, const void *octets, size_t length, int flags)
{
    static auto real = next_definition(&send, "send");
    count_write();
    return real(fd, octets, length, flags);
}

extern "C" ssize_t sendto(int fd, const void *octets, size_t length, int flags, const struct sockaddr *to,
                          socklen_t to_length)
{
    static auto real = next_definition(&sendto, "sendto");
    count_write();
    return real(fd, octets, length, flags, to, to_length);
}

extern "C" ssize_t sendmsg(int fd, const struct msghdr *message, int flags)
{
    static auto real = next_definition(&sendmsg, "sendmsg");
    count_write();
    return real(fd, message, flags);
}

extern "C" ssize_t writev(int fd, const struct iovec *pieces, int count)
{
    static auto real = next_definition(&writev, "writev");
    count_write();
    return real(fd, pieces, count);
}

namespace {

bool ok(nb_result rc, const char *what)
{
    if (rc != 0)
        std::fprintf(stderr, "bench_server: %s failed with %d\n", what, rc);
    return rc == 0;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- Messages, built by hand -----------------------------------------------------

void put_ulong(std::vector<uint8_t> &out, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void put_seq(std::vector<uint8_t> &out, const void *octets, uint32_t length)
{
    put_ulong(out, length);
    const auto *p = static_cast<const uint8_t *>(octets);
    out.insert(out.end(), p, p + length);
}

// A Request carrying one octet sequence, appended to `out`.
void append_request(std::vector<uint8_t> &out, uint32_t id, bool twoway, const char *operation, uint32_t payload)
{
    size_t start = out.size();
    const uint8_t header[12] = {'N', 'B', 'O', 'P', 1, 0, 1, 0, 0, 0, 0, 0};
    out.insert(out.end(), header, header + 12);
    put_ulong(out, 0); // service contexts
    put_ulong(out, id);
    out.push_back(twoway ? 1 : 0);
    put_seq(out, kKey, sizeof kKey - 1);
    put_seq(out, operation, static_cast<uint32_t>(std::strlen(operation) + 1));
    put_ulong(out, 0); // principal
    std::vector<uint8_t> body(payload, 0x5a);
    put_seq(out, body.data(), payload);
    uint32_t size = static_cast<uint32_t>(out.size() - start - 12);
    for (int i = 0; i < 4; i++)
        out[start + 8 + i] = static_cast<uint8_t>(size >> (8 * i));
}

uint32_t reply_length(uint32_t payload)
{
    return 12 + 4 + 4 + 4 + 4 + payload;
}

// ---- Plain sockets -----------------------------------------------------------------

int connect_to(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const uint8_t *octets, size_t length)
{
    while (length > 0) {
        ssize_t n = ::send(fd, octets, length, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        octets += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool recv_exactly(int fd, uint8_t *room, size_t length)
{
    while (length > 0) {
        ssize_t n = ::recv(fd, room, length, 0);
        if (n <= 0)
            return false;
        room += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// ---- The talon server ------------------------------------------------------------

struct ServantState {
    std::atomic<uint64_t> sunk{0};
};

nb_result bench_servant(void *servant, nb_keel, nb_talon_orb *, nb_talon_channel *channel, nb_talon_message *,
                        nb_talon_buffer *args, const char *operation, uint32_t, uint32_t request_id, uint8_t order)
{
    auto *state = static_cast<ServantState *>(servant);
    uint8_t *octets = nullptr;
    uint32_t length = 0;
    nb_result rc = nb_talon_buffer_get_zerocopy_seq(args, &octets, &length, order);
    if (rc != 0)
        return rc;
    if (std::strcmp(operation, kSink) == 0) {
        state->sunk.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    nb_talon_buffer *reply = nullptr;
    rc = nb_talon_channel_start_reply(channel, &reply, request_id, 0);
    if (rc == 0)
        rc = nb_talon_buffer_put_seq(reply, octets, length);
    if (rc == 0)
        rc = nb_talon_channel_send(channel, reply, nullptr, nullptr, 0);
    return rc == NB_TALON_QUEUED ? 0 : rc;
}

// Restricts a thread to one CPU; a negative CPU leaves it as it is.
void pin(pthread_t thread, int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(thread, sizeof set, &set);
}

class Server {
public:
    virtual ~Server() = default;
    virtual uint16_t port() const = 0;
    uint64_t writes() const { return writes_.load(); }
    uint64_t sunk() const { return servant_.sunk.load(); }
    void pin_to(int cpu) { pin(thread_.native_handle(), cpu); }

protected:
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> writes_{0};
    ServantState servant_;
    std::thread thread_;
};

class TalonServer : public Server {
public:
    TalonServer()
    {
        static nb_talon_protocol protocols[] = {
            {"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, "NODELAY"},
            {nullptr, 0, nullptr, 0, nullptr},
        };
        ready_ = ok(nb_keel_init(&keel_), "keel") &&
                 ok(nb_talon_orb_init(&orb_, keel_, protocols, nullptr, nullptr, nullptr), "orb") &&
                 ok(nb_talon_orb_register_servant(orb_, &servant_, bench_servant, kKey, nullptr, nullptr), "servant") &&
                 ok(nb_talon_orb_protocol_to_address(orb_, "iiop", address_, &port_), "address");
        if (ready_)
            thread_ = std::thread([this] { run(); });
    }
    ~TalonServer() override
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        nb_talon_orb_fina(orb_);
        nb_keel_fina(keel_);
    }
    bool ready() const { return ready_; }
    uint16_t port() const override { return port_; }

private:
    void run()
    {
        counted_writes = &writes_;
        while (!stopping_)
            nb_keel_run_once(keel_, 20);
    }

    nb_keel keel_ = nullptr;
    nb_talon_orb *orb_ = nullptr;
    char address_[16] = {};
    uint16_t port_ = 0;
    bool ready_ = false;
};

// A plain epoll server of the same protocol, as lean as it can be: it frames
// the stream, counts oneways, and answers every twoway Request with the
// Reply talon would write, all the replies to one read in one write.
class RawServer : public Server {
public:
    RawServer()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ready_ = ::bind(listener_, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0 &&
                 ::listen(listener_, SOMAXCONN) == 0 &&
                 ::getsockname(listener_, reinterpret_cast<sockaddr *>(&at), &length) == 0;
        port_ = ntohs(at.sin_port);
        epoll_ = ::epoll_create1(0);
        if (ready_)
            thread_ = std::thread([this] { run(); });
    }
    ~RawServer() override
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        ::close(epoll_);
        ::close(listener_);
    }
    bool ready() const { return ready_; }
    uint16_t port() const override { return port_; }

private:
    struct Connection {
        int fd = -1;
        std::vector<uint8_t> in;
        size_t used = 0;
    };

    void run()
    {
        counted_writes = &writes_;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = nullptr;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &event);
        std::vector<Connection *> connections;
        epoll_event events[64];
        std::vector<uint8_t> out;
        while (!stopping_) {
            int n = ::epoll_wait(epoll_, events, 64, 20);
            for (int i = 0; i < n; i++) {
                auto *connection = static_cast<Connection *>(events[i].data.ptr);
                if (connection == nullptr) {
                    accept_one(connections);
                    continue;
                }
                if (!serve(connection, out)) {
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, connection->fd, nullptr);
                    ::close(connection->fd);
                    connection->fd = -1;
                    std::vector<uint8_t>().swap(connection->in);
                }
            }
        }
        for (Connection *connection : connections) {
            if (connection->fd >= 0)
                ::close(connection->fd);
            delete connection;
        }
    }

    void accept_one(std::vector<Connection *> &connections)
    {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK);
        if (fd < 0)
            return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto *connection = new Connection;
        connection->fd = fd;
        connection->in.resize(64 * 1024);
        connections.push_back(connection);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = connection;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }

    static uint32_t load(const uint8_t *at)
    {
        return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
    }

    bool serve(Connection *connection, std::vector<uint8_t> &out)
    {
        ssize_t n = ::recv(connection->fd, connection->in.data() + connection->used,
                           connection->in.size() - connection->used, 0);
        if (n <= 0)
            return n < 0 && errno == EAGAIN;
        connection->used += static_cast<size_t>(n);
        if (connection->used == connection->in.size())
            connection->in.resize(2 * connection->in.size());
        out.clear();
        size_t at = 0;
        const uint8_t *in = connection->in.data();
        while (connection->used - at >= 12) {
            uint32_t size = load(in + at + 8);
            if (connection->used - at < 12 + size)
                break;
            // Service contexts (none), request id, response expected, key,
            // operation, principal, then the payload sequence.
            const uint8_t *p = in + at + 12 + 4;
            uint32_t id = load(p);
            bool twoway = p[4] != 0;
            p += 5;
            p += 4 + load(p);
            p += 4 + load(p);
            p += 4;
            uint32_t payload = load(p);
            if (twoway) {
                const uint8_t header[12] = {'N', 'B', 'O', 'P', 1, 0, 1, 1, 0, 0, 0, 0};
                size_t start = out.size();
                out.insert(out.end(), header, header + 12);
                put_ulong(out, 0);
                put_ulong(out, id);
                put_ulong(out, 0);
                put_seq(out, p + 4, payload);
                uint32_t body = static_cast<uint32_t>(out.size() - start - 12);
                for (int i = 0; i < 4; i++)
                    out[start + 8 + i] = static_cast<uint8_t>(body >> (8 * i));
            } else {
                servant_.sunk.fetch_add(1, std::memory_order_relaxed);
            }
            at += 12 + size;
        }
        std::memmove(connection->in.data(), in + at, connection->used - at);
        connection->used -= at;
        // The clients read everything they are sent, so a blocking-style
        // loop over a non-blocking socket finishes.
        for (size_t sent = 0; sent < out.size();) {
            ssize_t w = ::send(connection->fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (w < 0 && errno != EAGAIN)
                return false;
            if (w > 0)
                sent += static_cast<size_t>(w);
        }
        return true;
    }

    int listener_ = -1;
    int epoll_ = -1;
    uint16_t port_ = 0;
    bool ready_ = false;
};

// ---- Oneway throughput -------------------------------------------------------------

// Messages per second the server takes in, fed 256 oneways per write; with
// `after_large`, the connection first carries one 1 MiB oneway.
double oneway_rate(bool after_large)
{
    TalonServer server;
    if (!server.ready())
        return -1;
    int fd = connect_to(server.port());
    if (fd < 0)
        return -1;
    uint64_t expected = 0;
    std::vector<uint8_t> octets;
    if (after_large) {
        append_request(octets, 1, false, kSink, kLargePayload);
        if (!send_all(fd, octets.data(), octets.size()))
            return -1;
        expected = 1;
        for (int i = 0; i < 5000 && server.sunk() < expected; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    octets.clear();
    for (uint32_t i = 0; i < kOnewaysPerWrite; i++)
        append_request(octets, i, false, kSink, kOnewayPayload);
    Clock::time_point start = Clock::now();
    for (uint32_t sent = 0; sent < kOnewayCount; sent += kOnewaysPerWrite) {
        if (!send_all(fd, octets.data(), octets.size()))
            return -1;
    }
    expected += kOnewayCount / kOnewaysPerWrite * kOnewaysPerWrite;
    // Bounded: a server that stalls gives a rate of 0, not a hang.
    while (server.sunk() < expected && seconds_since(start) < 20)
        std::this_thread::yield();
    double elapsed = seconds_since(start);
    ::close(fd);
    return static_cast<double>(server.sunk() - (after_large ? 1 : 0)) / elapsed;
}

bool oneways()
{
    std::vector<double> fresh;
    std::vector<double> after;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; round++) {
        fresh.push_back(oneway_rate(false));
        after.push_back(oneway_rate(true));
        if (fresh.back() <= 0 || after.back() <= 0)
            return false;
        ratios.push_back(after.back() / fresh.back());
    }
    double ratio = median(ratios);
    std::printf("Oneway %u-octet messages, %u per write, into one connection\n", kOnewayPayload, kOnewaysPerWrite);
    std::printf("%28s %14s\n", "connection", "msgs/s");
    std::printf("%28s %14.0f\n", "fresh", median(fresh));
    std::printf("%28s %14.0f\n", "after one 1 MiB message", median(after));
    std::printf("%28s %14.3f (target >= 0.90)%s\n", "ratio after/fresh", ratio, ratio >= 0.9 ? "" : "  under");
    return true;
}

// ---- Pipelined echo -----------------------------------------------------------------

struct PipelineFigures {
    double calls_per_s = -1;
    double writes_per_batch = -1;
};

PipelineFigures pipelined(Server &server)
{
    PipelineFigures figures;
    int fd = connect_to(server.port());
    if (fd < 0)
        return figures;
    std::vector<uint8_t> batch;
    for (uint32_t i = 0; i < kPipelineDepth; i++)
        append_request(batch, i + 1, true, kEcho, kEchoPayload);
    std::vector<uint8_t> replies(kPipelineDepth * reply_length(kEchoPayload));
    // One batch first, so connection set-up is not counted.
    bool fine = send_all(fd, batch.data(), batch.size()) && recv_exactly(fd, replies.data(), replies.size());
    uint64_t batches = 0;
    uint64_t writes_before = server.writes();
    Clock::time_point start = Clock::now();
    while (fine && Clock::now() - start < kPipelineTime) {
        fine = send_all(fd, batch.data(), batch.size()) && recv_exactly(fd, replies.data(), replies.size());
        batches++;
    }
    double elapsed = seconds_since(start);
    uint64_t writes = server.writes() - writes_before;
    ::close(fd);
    if (!fine || batches == 0)
        return figures;
    figures.calls_per_s = static_cast<double>(batches * kPipelineDepth) / elapsed;
    figures.writes_per_batch = static_cast<double>(writes) / static_cast<double>(batches);
    return figures;
}

bool pipelines()
{
    TalonServer talon;
    RawServer raw;
    if (!talon.ready() || !raw.ready())
        return false;
    std::vector<double> talon_rate;
    std::vector<double> raw_rate;
    std::vector<double> ratios;
    std::vector<double> talon_writes;
    for (int round = 0; round < kRounds; round++) {
        PipelineFigures r = pipelined(raw);
        PipelineFigures t = pipelined(talon);
        if (r.calls_per_s <= 0 || t.calls_per_s <= 0)
            return false;
        raw_rate.push_back(r.calls_per_s);
        talon_rate.push_back(t.calls_per_s);
        talon_writes.push_back(t.writes_per_batch);
        ratios.push_back(t.calls_per_s / r.calls_per_s);
    }
    double ratio = median(ratios);
    double writes = median(talon_writes);
    std::printf("\nPipelined echo of %u octets, %u requests per write, beside a plain epoll server\n", kEchoPayload,
                kPipelineDepth);
    std::printf("%28s %14.0f\n", "plain server calls/s", median(raw_rate));
    std::printf("%28s %14.0f\n", "talon calls/s", median(talon_rate));
    std::printf("%28s %14.3f (target >= 0.80)%s\n", "ratio talon/plain", ratio, ratio >= 0.8 ? "" : "  under");
    std::printf("%28s %14.2f (target <= 1 per read's worth)%s\n", "talon writes per batch", writes,
                writes <= 1.5 ? "" : "  over");
    return true;
}

// ---- Concurrent connections ------------------------------------------------------------

// Calls per second with one call in flight on each of 64 connections, all
// driven from one client thread through epoll.
double concurrent_rate(Server &server)
{
    std::vector<int> fds;
    for (int i = 0; i < kConnections; i++) {
        int fd = connect_to(server.port());
        if (fd < 0)
            break;
        fds.push_back(fd);
    }
    double rate = -1;
    int epoll = ::epoll_create1(0);
    std::vector<uint8_t> request;
    append_request(request, 7, true, kEcho, kEchoPayload);
    const size_t reply = reply_length(kEchoPayload);
    std::vector<std::vector<uint8_t>> rooms(fds.size(), std::vector<uint8_t>(reply));
    std::vector<size_t> got(fds.size(), 0);
    bool fine = fds.size() == static_cast<size_t>(kConnections);
    // One call on each first, so that accepting is not counted.
    for (size_t i = 0; fine && i < fds.size(); i++)
        fine = send_all(fds[i], request.data(), request.size()) && recv_exactly(fds[i], rooms[i].data(), reply);
    for (size_t i = 0; fine && i < fds.size(); i++) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        fine =
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, fds[i], &event) == 0 && send_all(fds[i], request.data(), request.size());
    }
    uint64_t calls = 0;
    Clock::time_point start = Clock::now();
    epoll_event events[kConnections];
    while (fine && Clock::now() - start < kConcurrentTime) {
        int n = ::epoll_wait(epoll, events, kConnections, 1000);
        fine = n > 0;
        for (int e = 0; fine && e < n; e++) {
            size_t i = events[e].data.u64;
            ssize_t r = ::recv(fds[i], rooms[i].data() + got[i], reply - got[i], 0);
            fine = r > 0;
            if (!fine)
                break;
            got[i] += static_cast<size_t>(r);
            if (got[i] == reply) {
                got[i] = 0;
                calls++;
                fine = send_all(fds[i], request.data(), request.size());
            }
        }
    }
    double elapsed = seconds_since(start);
    if (fine)
        rate = static_cast<double>(calls) / elapsed;
    for (int fd : fds)
        ::close(fd);
    ::close(epoll);
    return rate;
}

bool concurrent()
{
    TalonServer talon;
    RawServer raw;
    if (!talon.ready() || !raw.ready())
        return false;
    std::vector<double> talon_rate;
    std::vector<double> raw_rate;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; round++) {
        double r = concurrent_rate(raw);
        double t = concurrent_rate(talon);
        if (r <= 0 || t <= 0)
            return false;
        raw_rate.push_back(r);
        talon_rate.push_back(t);
        ratios.push_back(t / r);
    }
    std::printf("\n%d concurrent connections, one %u-octet echo in flight on each\n", kConnections, kEchoPayload);
    std::printf("%28s %14.0f\n", "plain server calls/s", median(raw_rate));
    std::printf("%28s %14.0f\n", "talon calls/s", median(talon_rate));
    std::printf("%28s %14.3f\n", "ratio talon/plain", median(ratios));
    return true;
}

// ---- Large echo ------------------------------------------------------------------------

// Microseconds per round trip of the prepared call, one after the other on an
// open connection for about kLargeEchoTime; -1 when the connection failed.
double large_echo_us(int fd, const std::vector<uint8_t> &call, std::vector<uint8_t> &reply)
{
    uint64_t calls = 0;
    Clock::time_point start = Clock::now();
    while (Clock::now() - start < kLargeEchoTime) {
        if (!send_all(fd, call.data(), call.size()) || !recv_exactly(fd, reply.data(), reply.size()))
            return -1;
        calls++;
    }
    return seconds_since(start) * 1e6 / static_cast<double>(calls);
}

// The client on one CPU and both servers on another, the same two for both:
// a round trip of a large message is mostly copies and wake-ups, and both
// servers then pay alike for them.
struct CpuPair {
    int client = -1;
    int server = -1;
};

CpuPair pick_cpus()
{
    cpu_set_t allowed;
    CpuPair pair;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return pair;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && pair.client < 0; cpu--) {
        if (!CPU_ISSET(cpu, &allowed))
            continue;
        if (pair.server < 0)
            pair.server = cpu;
        else
            pair.client = cpu;
    }
    return pair;
}

bool large_echo(uint32_t payload, CpuPair cpus)
{
    TalonServer talon;
    RawServer raw;
    if (!talon.ready() || !raw.ready())
        return false;
    talon.pin_to(cpus.server);
    raw.pin_to(cpus.server);
    int talon_fd = connect_to(talon.port());
    int raw_fd = connect_to(raw.port());
    std::vector<uint8_t> call;
    append_request(call, 1, true, kEcho, payload);
    std::vector<uint8_t> reply(reply_length(payload));
    // One call each first: the plain server's storage grows once, and so
    // may talon's.
    bool fine = talon_fd >= 0 && raw_fd >= 0 && large_echo_us(raw_fd, call, reply) > 0 &&
                large_echo_us(talon_fd, call, reply) > 0;
    std::vector<double> talon_us;
    std::vector<double> raw_us;
    std::vector<double> ratios;
    for (int round = 0; fine && round < kLargeEchoRounds; round++) {
        // Which goes first alternates, so neither always meets the machine
        // as the other left it.
        bool raw_first = round % 2 == 0;
        double first = large_echo_us(raw_first ? raw_fd : talon_fd, call, reply);
        double second = large_echo_us(raw_first ? talon_fd : raw_fd, call, reply);
        double r = raw_first ? first : second;
        double t = raw_first ? second : first;
        fine = r > 0 && t > 0;
        raw_us.push_back(r);
        talon_us.push_back(t);
        ratios.push_back(t / r);
    }
    if (talon_fd >= 0)
        ::close(talon_fd);
    if (raw_fd >= 0)
        ::close(raw_fd);
    if (!fine)
        return false;
    double ratio = median(ratios);
    char size[16];
    if (payload >= 1024 * 1024)
        std::snprintf(size, sizeof size, "%u MiB", payload / (1024 * 1024));
    else
        std::snprintf(size, sizeof size, "%u KiB", payload / 1024);
    std::printf("%10s %14.1f %14.1f %8.3f (target <= 1.20)%s\n", size, median(raw_us), median(talon_us), ratio,
                ratio <= 1.2 ? "" : "  over");
    return true;
}

bool large_echoes()
{
    std::printf("\nLarge echo, one call after another on one connection, beside a plain epoll server\n");
    std::printf("%10s %14s %14s %8s\n", "payload", "plain us", "talon us", "ratio");
    cpu_set_t before;
    bool restore = sched_getaffinity(0, sizeof before, &before) == 0;
    CpuPair cpus = pick_cpus();
    pin(pthread_self(), cpus.client);
    bool ran = true;
    for (uint32_t payload : kLargeEchoPayloads)
        ran = large_echo(payload, cpus) && ran;
    if (restore)
        sched_setaffinity(0, sizeof before, &before);
    return ran;
}

} // namespace

int main()
{
    // The figures are for comparison; a target missed is shown, not fatal.
    // Only a benchmark that could not run fails the program.
    bool ran = oneways();
    ran = pipelines() && ran;
    ran = concurrent() && ran;
    ran = large_echoes() && ran;
    return ran ? 0 : 1;
}
