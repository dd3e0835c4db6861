// Channel and codec figures, each beside the limit of this machine:
//
//   - a Request/Reply round trip (the payload echoed back) over a loopback
//     TCP connection between two channels, one thread per side, beside a
//     plain send/recv ping-pong of exactly the same octets each way;
//   - nb_talon_buffer_put_seq and get_seq beside memcpy of the same length.
//
// Both variants of a pair are measured in alternating rounds and the medians
// compared, so drift of the machine during the run affects both alike.
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "talon.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kPayloads[] = {16, 1024, 64 * 1024, 1024 * 1024};
// Many short rounds, each variant once per round: the median of the
// per-round ratios compares the two under the same conditions even while
// other work comes and goes on the machine.
constexpr int kRounds = 41;
constexpr auto kRoundTime = std::chrono::milliseconds(15);
constexpr int kCodecRounds = 15;
constexpr auto kCodecRoundTime = std::chrono::milliseconds(10);
constexpr const char kOperation[] = "echo";
constexpr uint8_t kKey[] = {'b', 'e', 'n', 'c', 'h'};

bool ok(nb_result rc, const char *what)
{
    if (rc != 0)
        std::fprintf(stderr, "bench_channel: %s failed with %d\n", what, rc);
    return rc == 0;
}

// Keeps the compiler from dropping work whose result nobody reads.
void escape(const void *p)
{
    asm volatile("" : : "g"(p) : "memory");
}

// Nanoseconds per call of `batch`, which performs `count` operations, run
// until `duration` has passed.
double ns_per_op(const std::function<bool()> &batch, uint64_t count, Clock::duration duration)
{
    uint64_t done = 0;
    Clock::time_point start = Clock::now();
    Clock::time_point now = start;
    while (now - start < duration) {
        if (!batch())
            return -1;
        done += count;
        now = Clock::now();
    }
    return std::chrono::duration<double, std::nano>(now - start).count() / static_cast<double>(done);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// ---- Threads ----------------------------------------------------------------------

// The client side runs on one CPU and every peer thread on another, the same
// two for both variants, so that both pay the same for waking each other.
struct CpuPair {
    int client = -1;
    int peer = -1;
};

CpuPair pick_cpus()
{
    cpu_set_t allowed;
    CpuPair pair;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return pair;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; cpu--) {
        if (!CPU_ISSET(cpu, &allowed))
            continue;
        if (pair.peer < 0)
            pair.peer = cpu;
        else if (pair.client < 0)
            pair.client = cpu;
    }
    return pair;
}

const CpuPair kCpus = pick_cpus();

void pin_to(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// ---- A loopback connection -----------------------------------------------------

nb_ipv4_address loopback()
{
    nb_ipv4_address address{};
    nb_ipv4_address_init_from_name(&address, "127.0.0.1");
    return address;
}

// Two connected stream sockets with TCP_NODELAY, through keel like every
// talon socket.
bool connect_pair(nb_socket *client, nb_socket *server)
{
    nb_socket listener = nullptr;
    nb_socket_options options = nullptr;
    bool made = ok(nb_tcp_socket_init(&listener), "listener") && ok(nb_socket_bind(listener, loopback(), 0), "bind") &&
                ok(nb_socket_listen(listener, 1), "listen") && ok(nb_tcp_socket_init(client), "socket") &&
                ok(nb_socket_connect(*client, loopback(), nb_socket_port(listener)), "connect") &&
                ok(nb_socket_accept(listener, server), "accept") && ok(nb_socket_options_init(&options), "options");
    if (made) {
        nb_socket_options_set_nodelay(options, 1);
        made = ok(nb_socket_set_options(*client, options), "nodelay") &&
               ok(nb_socket_set_options(*server, options), "nodelay");
    }
    nb_socket_options_fina(options);
    nb_socket_fina(listener);
    return made;
}

// The octets of the Request and the Reply that carry `payload` octets.
uint32_t request_length(uint32_t payload)
{
    return 12 + 4 + 4 + 1 + 4 + sizeof kKey + 4 + sizeof kOperation + 4 + 4 + payload;
}

uint32_t reply_length(uint32_t payload)
{
    return 12 + 4 + 4 + 4 + 4 + payload;
}

// ---- Raw ping-pong -------------------------------------------------------------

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

bool recv_all(int fd, uint8_t *octets, size_t length)
{
    while (length > 0) {
        ssize_t n = ::recv(fd, octets, length, 0);
        if (n <= 0)
            return false;
        octets += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

class RawPingPong {
public:
    explicit RawPingPong(uint32_t payload) : out_(request_length(payload), 0x5a), in_(reply_length(payload))
    {
        ready_ = connect_pair(&client_, &server_);
        if (ready_)
            peer_ = std::thread(&RawPingPong::serve, server_, request_length(payload), reply_length(payload));
    }
    ~RawPingPong()
    {
        nb_socket_fina(client_);
        if (peer_.joinable())
            peer_.join();
        nb_socket_fina(server_);
    }
    bool ready() const { return ready_; }

    bool round_trip()
    {
        int fd = nb_socket_descriptor(client_);
        return send_all(fd, out_.data(), out_.size()) && recv_all(fd, in_.data(), in_.size());
    }

private:
    static void serve(nb_socket socket, uint32_t request, uint32_t reply)
    {
        pin_to(kCpus.peer);
        int fd = nb_socket_descriptor(socket);
        std::vector<uint8_t> in(request);
        std::vector<uint8_t> out(reply, 0xa5);
        while (recv_all(fd, in.data(), in.size()) && send_all(fd, out.data(), out.size())) {
        }
    }

    nb_socket client_ = nullptr;
    nb_socket server_ = nullptr;
    std::vector<uint8_t> out_;
    std::vector<uint8_t> in_;
    std::thread peer_;
    bool ready_ = false;
};

// ---- Talon round trip -----------------------------------------------------------

class TalonEcho {
public:
    explicit TalonEcho(uint32_t payload) : payload_(payload, 0x5a)
    {
        profile_.tag = TAG_INTERNET_IOP;
        profile_.object_key = const_cast<uint8_t *>(kKey);
        profile_.object_key_length = sizeof kKey;
        nb_socket client = nullptr;
        nb_socket server = nullptr;
        ready_ = connect_pair(&client, &server) && ok(nb_talon_channel_init(&client_, client, nullptr, 0), "channel") &&
                 ok(nb_talon_channel_init(&server_, server, nullptr, 0), "channel");
        if (ready_)
            peer_ = std::thread(&TalonEcho::serve, server_);
    }
    ~TalonEcho()
    {
        nb_talon_channel_fina(client_);
        if (peer_.joinable())
            peer_.join();
        nb_talon_channel_fina(server_);
    }
    bool ready() const { return ready_; }

    bool round_trip()
    {
        nb_talon_buffer *out = nullptr;
        nb_result rc = nb_talon_channel_start_request(client_, &profile_, &out, kOperation, sizeof kOperation, 1);
        if (rc == 0)
            rc = nb_talon_buffer_put_seq(out, payload_.data(), static_cast<uint32_t>(payload_.size()));
        if (rc == 0)
            rc = nb_talon_channel_send(client_, out, nullptr, nullptr, 0);
        nb_talon_buffer *in = nullptr;
        uint8_t order = 0;
        if (rc == 0)
            rc = nb_talon_channel_recv(client_, nullptr, nullptr, nullptr, nullptr, nullptr, &in, &order, 1);
        uint8_t *results = nullptr;
        uint32_t length = 0;
        if (rc == 0 && in != nullptr)
            rc = nb_talon_buffer_get_zerocopy_seq(in, &results, &length, order);
        if (rc != 0 || in == nullptr || length != payload_.size())
            return false;
        escape(results);
        nb_talon_channel_ff(client_, in);
        return true;
    }

private:
    // Echoes every Request's sequence back in its Reply, until the client
    // closes the connection.
    static void serve(nb_talon_channel *channel)
    {
        pin_to(kCpus.peer);
        for (;;) {
            nb_talon_message *message = nullptr;
            nb_talon_buffer *in = nullptr;
            uint8_t order = 0;
            if (nb_talon_channel_recv(channel, nullptr, &message, nullptr, nullptr, nullptr, &in, &order, 1) != 0)
                return;
            if (in == nullptr)
                continue;
            uint8_t *arguments = nullptr;
            uint32_t length = 0;
            nb_talon_buffer *out = nullptr;
            nb_result rc = nb_talon_buffer_get_zerocopy_seq(in, &arguments, &length, order);
            if (rc == 0)
                rc = nb_talon_channel_start_reply(channel, &out, message->request_id, 0);
            if (rc == 0)
                rc = nb_talon_buffer_put_seq(out, arguments, length);
            if (rc == 0)
                rc = nb_talon_channel_send(channel, out, nullptr, nullptr, 0);
            if (rc != 0)
                return;
            nb_talon_channel_ff(channel, in);
        }
    }

    std::vector<uint8_t> payload_;
    nb_talon_profile profile_{};
    nb_talon_channel *client_ = nullptr;
    nb_talon_channel *server_ = nullptr;
    std::thread peer_;
    bool ready_ = false;
};

// ---- Reporting ------------------------------------------------------------------

const char *size_text(uint32_t payload, char *text, size_t room)
{
    if (payload >= 1024 * 1024)
        std::snprintf(text, room, "%u MiB", payload / (1024 * 1024));
    else if (payload >= 1024)
        std::snprintf(text, room, "%u KiB", payload / 1024);
    else
        std::snprintf(text, room, "%u B", payload);
    return text;
}

bool round_trips()
{
    std::printf("Request/Reply round trip over loopback TCP beside a raw ping-pong of the same octets\n");
    std::printf("%10s %12s %12s %8s %8s\n", "payload", "raw us", "talon us", "ratio", "limit");
    bool all_ran = true;
    for (uint32_t payload : kPayloads) {
        RawPingPong raw(payload);
        TalonEcho talon(payload);
        if (!raw.ready() || !talon.ready())
            return false;
        std::vector<double> raw_ns;
        std::vector<double> talon_ns;
        std::vector<double> ratios;
        // Warm up both (the receive buffers grow to the message length once).
        raw.round_trip();
        talon.round_trip();
        // Which variant goes first alternates, so neither always meets the
        // machine as the other left it.
        for (int round = 0; round < kRounds; round++) {
            bool raw_first = round % 2 == 0;
            for (int turn = 0; turn < 2; turn++) {
                if ((turn == 0) == raw_first)
                    raw_ns.push_back(ns_per_op([&] { return raw.round_trip(); }, 1, kRoundTime));
                else
                    talon_ns.push_back(ns_per_op([&] { return talon.round_trip(); }, 1, kRoundTime));
            }
            ratios.push_back(talon_ns.back() / raw_ns.back());
        }
        double r = median(raw_ns);
        double t = median(talon_ns);
        double ratio = median(ratios);
        all_ran = all_ran && r > 0 && t > 0;
        double limit = payload <= 1024 ? 1.03 : 1.10;
        char text[16];
        std::printf("%10s %12.2f %12.2f %8.3f %8.2f%s\n", size_text(payload, text, sizeof text), r / 1000, t / 1000,
                    ratio, limit, ratio <= limit ? "" : "  over");
    }
    return all_ran;
}

// Each sequence operation is measured beside a memcpy between the very same
// octets it moves (into the buffer's storage for put, out of it for get), so
// that alignment and cache placement are alike for both.
bool sequences()
{
    std::printf("\nSequence put/get beside memcpy of the same octets (speed relative to memcpy)\n");
    std::printf("%10s %9s %9s %9s %9s %7s %7s %7s\n", "length", "copy in", "put ns", "copy out", "get ns", "put", "get",
                "limit");
    bool all_ran = true;
    for (uint32_t length : kPayloads) {
        uint64_t count = std::max<uint64_t>(1, (1u << 22) / length);
        std::vector<uint8_t> source(length, 0x5a);
        std::vector<uint8_t> destination(length);
        nb_talon_buffer *buffer = nullptr;
        if (!ok(nb_talon_buffer_init_with_size(&buffer, length + 4), "buffer"))
            return false;
        uint8_t *value = buffer->base + 4; // where a sequence's octets lie
        // A length only known at run time, as the codec sees it.
        volatile uint32_t opaque = length;
        auto copy_in = [&] {
            for (uint64_t i = 0; i < count; i++) {
                std::memcpy(value, source.data(), opaque);
                escape(value);
            }
            return true;
        };
        auto put = [&] {
            for (uint64_t i = 0; i < count; i++) {
                buffer->write_ptr = buffer->base;
                if (nb_talon_buffer_put_seq(buffer, source.data(), opaque) != 0)
                    return false;
                escape(buffer->base);
            }
            return true;
        };
        auto copy_out = [&] {
            for (uint64_t i = 0; i < count; i++) {
                std::memcpy(destination.data(), value, opaque);
                escape(destination.data());
            }
            return true;
        };
        auto get = [&] {
            for (uint64_t i = 0; i < count; i++) {
                buffer->read_ptr = buffer->base;
                uint32_t room = opaque;
                if (nb_talon_buffer_get_seq(buffer, destination.data(), &room, NB_TALON_LITTLE_ENDIAN) != 0)
                    return false;
                escape(destination.data());
            }
            return true;
        };
        std::vector<double> copy_in_ns;
        std::vector<double> put_ns;
        std::vector<double> copy_out_ns;
        std::vector<double> get_ns;
        for (int round = 0; round < kCodecRounds; round++) {
            copy_in_ns.push_back(ns_per_op(copy_in, count, kCodecRoundTime));
            put_ns.push_back(ns_per_op(put, count, kCodecRoundTime));
            copy_out_ns.push_back(ns_per_op(copy_out, count, kCodecRoundTime));
            get_ns.push_back(ns_per_op(get, count, kCodecRoundTime));
        }
        nb_talon_buffer_fina(buffer);
        double ci = median(copy_in_ns);
        double p = median(put_ns);
        double co = median(copy_out_ns);
        double g = median(get_ns);
        all_ran = all_ran && ci > 0 && p > 0 && co > 0 && g > 0;
        char text[16];
        std::printf("%10s %9.1f %9.1f %9.1f %9.1f %7.2f %7.2f %7.2f%s\n", size_text(length, text, sizeof text), ci, p,
                    co, g, ci / p, co / g, 0.8, (ci / p >= 0.8 && co / g >= 0.8) ? "" : "  under");
    }
    return all_ran;
}

} // namespace

int main()
{
    // The figures are for comparison; a target missed is shown, not fatal.
    // Only a benchmark that could not run fails the program.
    pin_to(kCpus.client);
    bool ran = round_trips();
    ran = sequences() && ran;
    return ran ? 0 : 1;
}
