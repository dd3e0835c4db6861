// Figures of calls that complete later, each beside a baseline measured in
// the same run:
//
//   - 64 echo calls in flight on one bound object's connection beside one in
//     flight (call_async both), and beside a plain pipelined epoll client
//     writing the same 64 Requests at once to a plain epoll server that
//     answers them all in one write;
//   - 64 concurrent delay(200) calls through `talon proxy` to `talon serve`,
//     beside the 12.8 s they would take one after another;
//   - the median round trip of a 16-octet echo through `talon proxy` beside
//     the same call made directly.
//
// Variants of a pair alternate round by round and the median of the
// per-round ratios is printed. A target missed is printed, not fatal; only
// a benchmark that could not run fails the program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "talon.hpp"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr uint32_t kPayload = 16;
constexpr uint32_t kDepth = 64;
constexpr auto kRoundTime = std::chrono::milliseconds(150);
constexpr char kKey[] = "Echo";

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// ---- Servers ---------------------------------------------------------------------

// An ORB with an echo servant under kKey, on a thread of its own.
class TalonServer {
public:
    TalonServer()
        : thread_([this] {
              talon::Dispatcher dispatcher;
              talon::Orb orb(dispatcher, {{"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, "NODELAY"}});
              talon::Object reference = orb.add_servant(kKey, [](talon::Request &r) {
                  std::span<const uint8_t> octets = r.args().get_seq_view();
                  r.reply([&](talon::Writer &w) { w.put_seq(octets); });
              });
              url_.set_value(reference.urls().front());
              while (!stop_)
                  dispatcher.run_once(20);
          })
    {
        url = url_.get_future().get();
    }
    ~TalonServer()
    {
        stop_ = true;
        thread_.join();
    }
    std::string url;

private:
    std::promise<std::string> url_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

uint32_t load(const uint8_t *at)
{
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

void put_ulong(std::vector<uint8_t> &out, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A plain epoll server of the same protocol, one connection at a time:
// frames the stream and answers every Request of one read with the Reply
// talon would write, all in one write.
class PlainServer {
public:
    PlainServer()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        ready_ = ::bind(listener_, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0 && ::listen(listener_, 4) == 0 &&
                 ::getsockname(listener_, reinterpret_cast<sockaddr *>(&at), &length) == 0;
        port = ntohs(at.sin_port);
        if (ready_)
            thread_ = std::thread([this] { run(); });
    }
    ~PlainServer()
    {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        ::close(listener_);
    }
    bool ready() const { return ready_; }
    uint16_t port = 0;

private:
    void run()
    {
        int epoll = ::epoll_create1(0);
        while (!stop_) {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0)
                break;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
            serve(epoll, fd);
            ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
            ::close(fd);
        }
        ::close(epoll);
    }

    void serve(int epoll, int fd)
    {
        std::vector<uint8_t> in(64 * 1024);
        std::vector<uint8_t> out;
        size_t used = 0;
        while (!stop_) {
            epoll_event event{};
            if (::epoll_wait(epoll, &event, 1, 20) <= 0)
                continue;
            ssize_t n = ::recv(fd, in.data() + used, in.size() - used, 0);
            if (n <= 0)
                return;
            used += static_cast<size_t>(n);
            out.clear();
            size_t at = 0;
            while (used - at >= 12 && used - at >= 12 + load(&in[at + 8])) {
                uint32_t size = load(&in[at + 8]);
                // Service contexts (none), request id, response expected,
                // key, operation, principal, then the arguments.
                const uint8_t *p = &in[at + 12 + 4];
                uint32_t id = load(p);
                p += 5;
                p += 4 + load(p);
                p += 4 + load(p);
                p += 4;
                const uint8_t *end = &in[at + 12 + size];
                const uint8_t header[12] = {'N', 'B', 'O', 'P', 1, 0, 1, 1, 0, 0, 0, 0};
                size_t start = out.size();
                out.insert(out.end(), header, header + 12);
                put_ulong(out, 0);
                put_ulong(out, id);
                put_ulong(out, 0);
                out.insert(out.end(), p, end);
                uint32_t body = static_cast<uint32_t>(out.size() - start - 12);
                for (int i = 0; i < 4; i++)
                    out[start + 8 + i] = static_cast<uint8_t>(body >> (8 * i));
                at += 12 + size;
            }
            std::memmove(in.data(), in.data() + at, used - at);
            used -= at;
            for (size_t sent = 0; sent < out.size();) {
                ssize_t w = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (w <= 0)
                    return;
                sent += static_cast<size_t>(w);
            }
        }
    }

    int listener_ = -1;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A `talon` tool process and the first URL it prints.
struct ToolProcess {
    pid_t pid = -1;
    std::string url;

    bool start(std::vector<std::string> args)
    {
        int out[2];
        if (pipe(out) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        args.insert(args.begin(), TALON_TOOL_PATH);
        std::vector<char *> argv;
        for (std::string &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid, TALON_TOOL_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            pid = -1;
            return false;
        }
        char c = 0;
        while (url.size() < 256 && read(out[0], &c, 1) == 1 && c != '\n')
            url.push_back(c);
        close(out[0]);
        return url.rfind("iiop://", 0) == 0;
    }
    ~ToolProcess()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
};

// ---- Calls in flight -------------------------------------------------------------

// Calls per second of echo with `depth` calls in flight on `object`'s one
// connection for kRoundTime; -1 when a call failed. The client's
// allocations while it is measured are added to *allocated, its calls to
// *calls.
double async_rate(talon::Dispatcher &dispatcher, talon::Object &object, uint32_t depth, uint64_t *allocated = nullptr,
                  uint64_t *calls = nullptr)
{
    // The loop's state behind one pointer: a completion that captures only
    // it fits a std::function without allocating, as a server's would.
    struct Loop {
        talon::Object &object;
        std::vector<uint8_t> payload = std::vector<uint8_t>(kPayload, 0x5a);
        uint64_t done = 0;
        uint32_t in_flight = 0;
        bool failed = false;
        bool starting = true;

        void start_one()
        {
            ++in_flight;
            object.call_async(
                "echo", [this](talon::Writer &w) { w.put_seq(payload); },
                [this](talon::CallOutcome &outcome) {
                    --in_flight;
                    if (!outcome.ok() || outcome.reply().results().get_seq_view().size() != kPayload) {
                        failed = true;
                        return;
                    }
                    ++done;
                    if (starting)
                        start_one();
                });
        }
    } loop{object};
    uint64_t &done = loop.done;
    uint32_t &in_flight = loop.in_flight;
    bool &failed = loop.failed;
    bool &starting = loop.starting;
    for (uint32_t i = 0; i < depth; ++i)
        loop.start_one();
    // One loop turn first, so the figure is not of the connect.
    dispatcher.run_once(20);
    uint64_t before = done;
    uint64_t allocations_before = allocations;
    counting = true;
    Clock::time_point start = Clock::now();
    while (!failed && Clock::now() - start < kRoundTime)
        dispatcher.run_once(20);
    double elapsed = seconds_since(start);
    counting = false;
    uint64_t counted = done - before;
    if (allocated != nullptr && calls != nullptr) {
        *allocated += allocations - allocations_before;
        *calls += counted;
    }
    starting = false;
    for (int turns = 0; in_flight > 0 && turns < 1000; ++turns)
        dispatcher.run_once(20);
    return failed || in_flight > 0 ? -1 : static_cast<double>(counted) / elapsed;
}

// Calls per second of a plain pipelined client on epoll, against the plain
// server: writes kDepth Requests at once, waits for readable, frames the
// Replies as they come in, and writes the next kDepth once all are in.
double plain_rate(uint16_t port, const std::vector<uint8_t> &batch, size_t reply_octets)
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
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int epoll = ::epoll_create1(0);
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.fd = fd;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &watch);
    std::vector<uint8_t> in(64 * 1024);
    size_t used = 0;
    // Replies that never come (a batch taken wrongly) end the run, not hang it.
    auto exchange = [&] {
        if (::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(batch.size()))
            return false;
        size_t framed = 0;
        for (uint32_t replies = 0; replies < kDepth;) {
            epoll_event event{};
            if (::epoll_wait(epoll, &event, 1, 2000) != 1)
                return false;
            ssize_t n = ::recv(fd, in.data() + used, in.size() - used, 0);
            if (n <= 0)
                return false;
            used += static_cast<size_t>(n);
            while (used - framed >= 12 && used - framed >= 12 + load(&in[framed + 8])) {
                framed += 12 + load(&in[framed + 8]);
                ++replies;
            }
        }
        std::memmove(in.data(), in.data() + framed, used - framed);
        used -= framed;
        return framed == reply_octets;
    };
    bool fine = exchange();
    uint64_t batches = 0;
    Clock::time_point start = Clock::now();
    while (fine && Clock::now() - start < kRoundTime) {
        fine = exchange();
        ++batches;
    }
    double elapsed = seconds_since(start);
    ::close(epoll);
    ::close(fd);
    return fine ? static_cast<double>(batches * kDepth) / elapsed : -1;
}

// The Requests of kDepth echo calls as the wrapper writes them, taken from
// the wire by a plain server that records the first read of its connection.
std::vector<uint8_t> wrapper_requests(talon::Dispatcher &dispatcher, size_t *reply_octets)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    std::vector<uint8_t> octets;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&at), &length) != 0) {
        ::close(listener);
        return octets;
    }
    std::string url = "iiop://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/" + kKey;
    {
        talon::Object object = talon::Object::from_url(dispatcher, url, 2000);
        std::vector<uint8_t> payload(kPayload, 0x5a);
        std::vector<talon::PendingCall> calls;
        for (uint32_t i = 0; i < kDepth; ++i)
            calls.push_back(object.call_async(
                "echo", [&](talon::Writer &w) { w.put_seq(payload); }, [](talon::CallOutcome &) {}, 2000));
        int fd = ::accept(listener, nullptr, nullptr);
        dispatcher.run_once(0); // the turn's Requests leave together
        std::vector<uint8_t> room(64 * 1024);
        for (int reads = 0; reads < 100 && fd >= 0; ++reads) {
            ssize_t n = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
            if (n > 0)
                octets.insert(octets.end(), room.data(), room.data() + n);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Complete once kDepth messages are in.
            size_t count = 0;
            for (size_t p = 0; p + 12 <= octets.size() && p + 12 + load(&octets[p + 8]) <= octets.size();
                 p += 12 + load(&octets[p + 8]))
                ++count;
            if (count == kDepth)
                break;
        }
        for (talon::PendingCall &call : calls)
            call.cancel();
        dispatcher.run_once(0);
        if (fd >= 0)
            ::close(fd);
        // Each Reply: header, no contexts, id, status, then the sequence.
        *reply_octets = kDepth * (12 + 4 + 4 + 4 + 4 + kPayload);
    }
    ::close(listener);
    return octets;
}

bool in_flight()
{
    TalonServer talon;
    PlainServer plain;
    if (!plain.ready())
        return false;
    talon::Dispatcher dispatcher;
    size_t reply_octets = 0;
    std::vector<uint8_t> batch = wrapper_requests(dispatcher, &reply_octets);
    if (batch.empty())
        return false;
    talon::Object object = talon::Object::from_url(dispatcher, talon.url, 2000);
    std::vector<double> one;
    std::vector<double> deep;
    std::vector<double> raw;
    std::vector<double> over_one;
    std::vector<double> over_plain;
    uint64_t deep_allocations = 0;
    uint64_t deep_calls = 0;
    for (int round = 0; round < kRounds; ++round) {
        one.push_back(async_rate(dispatcher, object, 1));
        deep.push_back(async_rate(dispatcher, object, kDepth, &deep_allocations, &deep_calls));
        raw.push_back(plain_rate(plain.port, batch, reply_octets));
        if (one.back() <= 0 || deep.back() <= 0 || raw.back() <= 0) {
            std::fprintf(stderr, "bench_async: a call in flight failed\n");
            return false;
        }
        over_one.push_back(deep.back() / one.back());
        over_plain.push_back(deep.back() / raw.back());
    }
    double ratio_one = median(over_one);
    double ratio_plain = median(over_plain);
    std::printf("echo of %u octets on one connection, call_async (median of %d rounds)\n", kPayload, kRounds);
    std::printf("  1 in flight              %10.0f calls/s\n", median(one));
    std::printf("  64 in flight             %10.0f calls/s\n", median(deep));
    std::printf("  plain client and server  %10.0f calls/s (64 Requests per write, the same octets)\n", median(raw));
    std::printf("  ratio 64/1               %10.2f x   (target >= 10)%s\n", ratio_one,
                ratio_one >= 10 ? "" : "  under");
    std::printf("  ratio 64/plain           %10.3f     (target >= 0.80)%s\n", ratio_plain,
                ratio_plain >= 0.8 ? "" : "  under");
    double per_call = deep_calls == 0 ? 0 : static_cast<double>(deep_allocations) / static_cast<double>(deep_calls);
    // A few while the first round's lists grow to their size are not per call.
    std::printf("  client allocations       %10.4f per call at 64 in flight, %llu in %llu calls (target 0)%s%s\n\n",
                per_call, static_cast<unsigned long long>(deep_allocations),
                static_cast<unsigned long long>(deep_calls), per_call < 0.001 ? "" : "  over",
                counts_malloc ? "" : " (operator new only)");
    return true;
}

// ---- Through the proxy -------------------------------------------------------------

// Seconds until `count` delay(ms) calls started at once on one connection
// through `url` are all answered; -1 when one failed.
double concurrent_delays(const std::string &url, uint32_t count, int32_t ms)
{
    talon::Dispatcher dispatcher;
    talon::Object object = talon::Object::from_url(dispatcher, url, 5000);
    // Connected and warm before the clock starts.
    if (object.call("delay", [](talon::Writer &w) { w.put_long(0); }).results().get_long() != 0)
        return -1;
    uint32_t answered = 0;
    bool failed = false;
    Clock::time_point start = Clock::now();
    for (uint32_t i = 0; i < count; ++i)
        object.call_async(
            "delay", [&](talon::Writer &w) { w.put_long(ms); },
            [&](talon::CallOutcome &outcome) {
                ++answered;
                failed = failed || !outcome.ok() || outcome.reply().results().get_long() != ms;
            },
            5000);
    for (int turns = 0; answered < count && turns < 1000; ++turns)
        dispatcher.run_once(20);
    double elapsed = seconds_since(start);
    return failed || answered < count ? -1 : elapsed;
}

// The median round trip, in seconds, of `calls` synchronous 16-octet echoes.
double echo_p50(talon::Object &object, int calls)
{
    std::vector<uint8_t> payload(kPayload, 0x5a);
    std::vector<double> times;
    for (int i = 0; i < calls; ++i) {
        Clock::time_point before = Clock::now();
        talon::ReplyView reply = object.call("echo", [&](talon::Writer &w) { w.put_seq(payload); });
        if (reply.results().get_seq_view().size() != kPayload)
            return -1;
        times.push_back(seconds_since(before));
    }
    return median(times);
}

bool proxy()
{
    ToolProcess target;
    if (!target.start({"serve", "--endpoint", "iiop,iiop,127.0.0.1,0,NODELAY"})) {
        std::fprintf(stderr, "bench_async: talon serve did not start\n");
        return false;
    }
    ToolProcess proxy;
    if (!proxy.start({"proxy", "--to", target.url, "--endpoint", "iiop,iiop,127.0.0.1,0,NODELAY"})) {
        std::fprintf(stderr, "bench_async: talon proxy did not start\n");
        return false;
    }
    constexpr uint32_t kDelays = 64;
    constexpr int32_t kDelayMs = 200;
    double delays = concurrent_delays(proxy.url, kDelays, kDelayMs);
    if (delays < 0) {
        std::fprintf(stderr, "bench_async: a delay through the proxy failed\n");
        return false;
    }
    std::printf("through talon proxy to talon serve\n");
    std::printf("  %u delay(%d) at once    %10.3f s   (one after another %.1f s; target <= 0.5 s)%s\n", kDelays,
                kDelayMs, delays, kDelays * kDelayMs / 1000.0, delays <= 0.5 ? "" : "  over");

    talon::Object direct = talon::Object::from_url(target.url);
    talon::Object proxied = talon::Object::from_url(proxy.url);
    std::vector<double> direct_p50;
    std::vector<double> proxied_p50;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
        direct_p50.push_back(echo_p50(direct, 400));
        proxied_p50.push_back(echo_p50(proxied, 400));
        if (direct_p50.back() <= 0 || proxied_p50.back() <= 0)
            return false;
        ratios.push_back(proxied_p50.back() / direct_p50.back());
    }
    double ratio = median(ratios);
    std::printf("  echo of %u octets, p50 direct   %8.3f ms\n", kPayload, median(direct_p50) * 1e3);
    std::printf("  echo of %u octets, p50 proxied  %8.3f ms\n", kPayload, median(proxied_p50) * 1e3);
    std::printf("  ratio proxied/direct     %10.2f x   (target <= 2.5)%s\n", ratio, ratio <= 2.5 ? "" : "  over");
    return true;
}

} // namespace

int main()
{
    // The figures are for comparison; a target missed is shown, not fatal.
    // Only a benchmark that could not run fails the program.
    bool ran = false;
    try {
        ran = in_flight();
        ran = proxy() && ran;
    } catch (const talon::Error &error) {
        std::fprintf(stderr, "bench_async: %s\n", error.what());
        ran = false;
    }
    return ran ? 0 : 1;
}
