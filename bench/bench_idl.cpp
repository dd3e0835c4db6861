// A call through a stub talon-idl generated from idl/echo.idl beside the
// same call written by hand on the wrapper, against one servant in the same
// run: add (two longs, a long back) and echo (16 octets, copied out of the
// reply into a vector either way), and add completing later (add_async
// beside call_async).
//
// Variants alternate round by round, each round a fixed number of calls;
// the median of the per-round ratios (generated over hand-written) is
// printed beside the target of 1.03, and so are the allocations each call
// makes on the calling thread (target: none beyond the hand-written call's).
// A target missed is printed, not fatal; only a benchmark that could not run
// fails the program.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "echo.idl.hpp"
#include "talon.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Short rounds, many of them: the two variants meet the same load.
constexpr int kRounds = 101;
constexpr int kCalls = 500;
constexpr uint32_t kPayload = 16;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The client and the server each on a processor of its own (the last two
// allowed), so that neither waits for the other to be scheduled.
int pick_cpu(int skip)
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return -1;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; cpu--)
        if (CPU_ISSET(cpu, &allowed) && skip-- == 0)
            return cpu;
    return -1;
}

void pin_to(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The servant, generated; both clients call it.
class Echo : public echo::EchoServant {
public:
    std::vector<uint8_t> echo(std::span<const uint8_t> octets) override { return {octets.begin(), octets.end()}; }
    std::string echo_string(std::string_view text) override { return std::string(text); }
    int32_t add(int32_t a, int32_t b) override
    {
        return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
    }
    void ping() override {}
    uint32_t count() override { return 0; }
    void fail(uint32_t code) override { throw talon::Error(static_cast<nb_result>(code)); }
    int32_t delay(int32_t ms) override { return ms; }
};

class Server {
public:
    Server()
        : thread_([this] {
              pin_to(pick_cpu(0));
              talon::Dispatcher dispatcher;
              Echo servant;
              talon::Orb orb(dispatcher, {{"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, "NODELAY"}});
              servant.serve(orb, "Echo");
              url_.set_value(orb.url("iiop", "Echo"));
              while (!stop_)
                  dispatcher.run_once(20);
          })
    {}
    ~Server()
    {
        stop_ = true;
        thread_.join();
    }
    std::string url() { return url_.get_future().get(); }

private:
    std::promise<std::string> url_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Measured {
    double seconds;
    double allocations_per_call;
};

template <class Call> Measured measure(Call &&call)
{
    allocations = 0;
    counting = true;
    auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i)
        call(i);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    counting = false;
    return {seconds, static_cast<double>(allocations) / kCalls};
}

// Alternates the two variants; prints the median round trips and ratio.
template <class Hand, class Generated> bool compare(const char *what, Hand &&hand, Generated &&generated)
{
    std::vector<double> ratios;
    std::vector<double> hand_rtt;
    std::vector<double> generated_rtt;
    double hand_allocations = 0;
    double generated_allocations = 0;
    measure(hand); // warm: the connection is open, the buffers grown
    measure(generated);
    for (int round = 0; round < kRounds; ++round) {
        bool generated_first = round % 2 == 1;
        Measured h{};
        Measured g{};
        if (generated_first) {
            g = measure(generated);
            h = measure(hand);
        } else {
            h = measure(hand);
            g = measure(generated);
        }
        ratios.push_back(g.seconds / h.seconds);
        hand_rtt.push_back(h.seconds / kCalls);
        generated_rtt.push_back(g.seconds / kCalls);
        hand_allocations = std::max(hand_allocations, h.allocations_per_call);
        generated_allocations = std::max(generated_allocations, g.allocations_per_call);
    }
    double ratio = median(ratios);
    bool allocations_ok = generated_allocations <= hand_allocations;
    std::printf("%s (median of %d rounds of %d calls)\n", what, kRounds, kCalls);
    std::printf("  hand-written on the wrapper  %8.2f us per call, %.2f allocations per call\n", median(hand_rtt) * 1e6,
                hand_allocations);
    std::printf("  generated stub               %8.2f us per call, %.2f allocations per call%s\n",
                median(generated_rtt) * 1e6, generated_allocations, allocations_ok ? "" : "  over");
    std::printf("  ratio generated/hand-written %8.3f x  (target <= 1.03)%s\n\n", ratio, ratio <= 1.03 ? "" : "  over");
    return true;
}

} // namespace

int main()
{
    try {
        pin_to(pick_cpu(1));
        Server server;
        std::string url = server.url();
        talon::Object object = talon::Object::from_url(url, 2000);
        echo::Echo stub = echo::Echo::from_url(url, 2000);
        int32_t sink = 0;
        compare(
            "add(long, long) -> long",
            [&](int i) {
                talon::ReplyView reply = object.call("add", [&](talon::Writer &w) { w.put_long(i).put_long(1); });
                sink += reply.results().get_long();
            },
            [&](int i) { sink += stub.add(i, 1); });
        const std::vector<uint8_t> payload(kPayload, 0x5a);
        size_t octets = 0;
        compare(
            "echo(sequence<octet>) of 16 octets -> sequence<octet>",
            [&](int) {
                talon::ReplyView reply = object.call("echo", [&](talon::Writer &w) { w.put_seq(payload); });
                octets += reply.results().get_seq().size();
            },
            [&](int) { octets += stub.echo(payload).size(); });

        // The same on a bound object, completing later: one call in flight,
        // the loop run until its completion.
        talon::Dispatcher dispatcher;
        talon::Object bound = talon::Object::from_url(dispatcher, url, 2000);
        echo::Echo bound_stub = echo::Echo::from_url(dispatcher, url, 2000);
        auto wait = [&](const bool &done) {
            for (int turn = 0; turn < 10000 && !done; ++turn)
                dispatcher.run_once(100);
        };
        compare(
            "add(long, long) -> long, call_async and add_async",
            [&](int i) {
                bool done = false;
                bound.call_async(
                    "add", [&](talon::Writer &w) { w.put_long(i).put_long(1); },
                    [&](talon::CallOutcome &outcome) {
                        sink += outcome.reply().results().get_long();
                        done = true;
                    });
                wait(done);
            },
            [&](int i) {
                bool done = false;
                bound_stub.add_async(i, 1, [&](talon::Result<int32_t> &result) {
                    sink += result.value();
                    done = true;
                });
                wait(done);
            });
        if (sink == 0 || octets == 0)
            std::printf("(no results)\n");
        return 0;
    } catch (const talon::Error &error) {
        std::fprintf(stderr, "bench_idl: %s\n", error.what());
        return 1;
    }
}
