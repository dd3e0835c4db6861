// Figures of failing over, each beside a baseline measured in the same run:
//
//   - with the first profile refusing connections, the median round trip of
//     calls after the first (on the object that failed over, and with a
//     fresh object per call, which must pass the dead peer over again)
//     beside the same calls made directly to the live server: target at
//     most 1.2 times;
//   - with the first profile never accepting (its listen queue full), the
//     first call beside the connect timeout, as a bare connect to that peer
//     takes it, plus a direct call (target at most 1.05 times), and the fresh-object calls that
//     follow within the back-off beside direct ones: target at most 1.2
//     times, since they skip the silent peer instead of waiting for it.
//
// Variants of a pair alternate round by round and the median of the
// per-round ratios is printed. A target missed is printed, not fatal; only a
// benchmark that could not run fails the program.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "talon.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr int kCallsPerRound = 200;
constexpr uint32_t kConnectTimeoutMs = 200;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

nb_ipv4_address loopback()
{
    nb_ipv4_address address{};
    nb_ipv4_address_init_from_name(&address, "127.0.0.1");
    return address;
}

// An ORB answering "ping" under "Echo", on a thread of its own.
class Server {
public:
    Server()
        : thread_([this] {
              talon::Dispatcher dispatcher;
              talon::Orb orb(dispatcher, {{"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, "NODELAY"}});
              talon::Object reference = orb.add_servant("Echo", [](talon::Request &r) { r.reply(); });
              std::string url = reference.urls().front();
              url_.set_value(url.substr(7, url.rfind('/') - 7)); // host:port
              while (!stop_)
                  dispatcher.run_once(20);
          })
    {
        item = url_.get_future().get();
    }
    ~Server()
    {
        stop_ = true;
        thread_.join();
    }
    std::string item;

private:
    std::promise<std::string> url_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A port on 127.0.0.1 that refuses (bound, not listening), or that never
// accepts (listening, its queue filled): held until the end.
class DeadPort {
public:
    explicit DeadPort(bool silent)
    {
        nb_tcp_socket_init(&socket_);
        nb_socket_bind(socket_, loopback(), 0);
        port_ = nb_socket_port(socket_);
        if (!silent)
            return;
        nb_socket_listen(socket_, 0);
        nb_socket_options options = nullptr;
        nb_socket_options_init(&options);
        nb_socket_options_set_timeout(options, 100);
        for (int i = 0; i < 8; ++i) {
            nb_socket filler = nullptr;
            nb_tcp_socket_init(&filler);
            nb_socket_set_options(filler, options);
            fillers_.push_back(filler);
            if (nb_socket_connect(filler, loopback(), port_) == NB_KEEL_ERR_TIMEOUT)
                break;
        }
        nb_socket_options_fina(options);
    }
    ~DeadPort()
    {
        for (nb_socket filler : fillers_)
            nb_socket_fina(filler);
        nb_socket_fina(socket_);
    }
    std::string item() const { return "127.0.0.1:" + std::to_string(port_); }

    // How long a connect with the timeout takes here: the timeout as the
    // platform keeps it.
    double connect_ms(uint32_t timeout_ms) const
    {
        nb_socket_options options = nullptr;
        nb_socket_options_init(&options);
        nb_socket_options_set_timeout(options, timeout_ms);
        nb_socket socket = nullptr;
        nb_tcp_socket_init(&socket);
        nb_socket_set_options(socket, options);
        Clock::time_point start = Clock::now();
        nb_socket_connect(socket, loopback(), port_);
        double taken = ms_since(start);
        nb_socket_fina(socket);
        nb_socket_options_fina(options);
        return taken;
    }

private:
    nb_socket socket_ = nullptr;
    uint16_t port_ = 0;
    std::vector<nb_socket> fillers_;
};

std::string url_of(const std::string &items)
{
    return "iiop://" + items + "/Echo";
}

// The median round trip of calls on one object, after a first call that
// opens its connection.
double steady_p50(const std::string &url)
{
    talon::Object object = talon::Object::from_url(url, 2000);
    (void)object.call("ping");
    std::vector<double> times;
    for (int i = 0; i < kCallsPerRound; ++i) {
        Clock::time_point start = Clock::now();
        (void)object.call("ping");
        times.push_back(ms_since(start));
    }
    return median(times);
}

// The median time of a call on a fresh object each time: choosing a
// profile and connecting are part of it.
double fresh_p50(const std::string &url, int calls)
{
    std::vector<double> times;
    for (int i = 0; i < calls; ++i) {
        Clock::time_point start = Clock::now();
        talon::Object object = talon::Object::from_url(url, kConnectTimeoutMs);
        (void)object.call("ping");
        times.push_back(ms_since(start));
    }
    return median(times);
}

void report(const char *what, double ratio, double target)
{
    std::printf("  %-58s %6.3f  (target <= %.2f) %s\n", what, ratio, target, ratio <= target ? "met" : "MISSED");
}

int run()
{
    Server server;
    std::string direct = url_of(server.item);

    std::printf("bench_failover: %d rounds of %d calls, connect timeout %u ms\n", kRounds, kCallsPerRound,
                kConnectTimeoutMs);
    {
        DeadPort refusing(false);
        std::string failing = url_of(refusing.item() + "," + server.item);
        std::vector<double> steady;
        std::vector<double> fresh;
        for (int round = 0; round < kRounds; ++round) {
            nb_keel_backoff_clear();
            (void)fresh_p50(failing, 1); // the first call, which meets the refusal
            double base = steady_p50(direct);
            steady.push_back(steady_p50(failing) / base);
            double fresh_base = fresh_p50(direct, kCallsPerRound / 4);
            fresh.push_back(fresh_p50(failing, kCallsPerRound / 4) / fresh_base);
        }
        std::printf("first profile refusing (p50 beside direct calls):\n");
        report("calls after the first, one object", median(steady), 1.2);
        report("calls after the first, a fresh object each", median(fresh), 1.2);
    }
    {
        DeadPort silent(true);
        std::string failing = url_of(silent.item() + "," + server.item);
        std::vector<double> first;
        std::vector<double> later;
        for (int round = 0; round < kRounds; ++round) {
            nb_keel_backoff_clear();
            double direct_call = fresh_p50(direct, 5);
            double timeout = silent.connect_ms(kConnectTimeoutMs);
            Clock::time_point start = Clock::now();
            (void)fresh_p50(failing, 1);
            first.push_back(ms_since(start) / (timeout + direct_call));
            // Well within the shortest back-off (four fifths of a second).
            double fresh_base = fresh_p50(direct, kCallsPerRound / 4);
            later.push_back(fresh_p50(failing, kCallsPerRound / 4) / fresh_base);
        }
        std::printf("first profile never accepting:\n");
        report("first call beside the connect timeout and a direct call", median(first), 1.05);
        report("later calls within the back-off, beside direct (p50)", median(later), 1.2);
    }
    nb_keel_backoff_clear();
    return 0;
}

} // namespace

int main()
{
    try {
        return run();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_failover: %s\n", error.what());
        return 1;
    }
}
