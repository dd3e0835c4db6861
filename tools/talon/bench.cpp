// talon bench: round-trip latency and rate of "echo", or oneway throughput
// of "ping", against an Echo object.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client.h"
#include "commands.h"
#include "format.h"
#include "json.h"
#include "talon.hpp"

namespace tool {

namespace {

const char bench_usage[] = "usage: talon bench URL [--size N] [--calls N] [--depth N] [--oneway [--batch N]]\n"
                           "                   [--timeout MS] [--json] [--ca FILE] [--cert FILE [--key FILE]]\n"
                           "\n"
                           "Calls \"echo\" on the Echo object at URL (a URL list, a reference in hex or\n"
                           "@FILE as for talon call) with an N-octet sequence (default 64)\n"
                           "--calls times (default 1000) and prints the median and 99th-percentile\n"
                           "round-trip time and the calls per second. With --oneway, sends that many\n"
                           "oneway \"ping\"s, ends with a \"count\" round trip, and prints how many the\n"
                           "servant received and the messages per second. The pings carry a token of\n"
                           "the run's own, by which the servant counts them apart from other clients'.\n"
                           "\n"
                           "  --depth N  keep N echo calls in flight on the one connection (default 1, at\n"
                           "             most 4096), each started as one completes, from an event loop;\n"
                           "             a call's time runs from its start to its reply\n"
                           "  --batch N  oneway pings written N to a write (default 64, at most 4096;\n"
                           "             1 writes each on its own)\n"
                           "  --json     print one JSON object: url, size, calls, depth, p50_ms, p99_ms,\n"
                           "             calls_per_s; with --oneway url, oneway, ok, calls, batch,\n"
                           "             received, elapsed_ms, messages_per_s\n" TALON_TOOL_TLS_USAGE "\n"
                           "Exit status: 0 when every echo came back intact (with --oneway: when the\n"
                           "servant received every ping), 1 otherwise, 2 on bad usage.\n";

using Clock = std::chrono::steady_clock;

constexpr int64_t most_calls = 10'000'000;
constexpr int64_t most_depth = 4096;

double seconds(Clock::duration elapsed)
{
    return std::chrono::duration<double>(elapsed).count();
}

// A token of this run's own, never 0; concurrent runs draw theirs
// independently.
uint32_t fresh_token()
{
    std::random_device random;
    uint32_t token = 0;
    while (token == 0)
        token = random();
    return token;
}

uint32_t servant_count(talon::Object &object, uint32_t token)
{
    return object.call("count", [&](talon::Writer &w) { w.put_ulong(token); }).results().get_ulong();
}

// The pings carry a token of this run's own, which the servant counts apart
// (count with the token), so runs against one servant at once each count
// their own pings alone. A servant that counts no tokens answers count with
// its total of requests, never 0 since that counts the count itself: then
// the total's growth between two counts is all there is to go by, and other
// clients' requests meanwhile count too.
int bench_oneway(talon::Object &object, const std::string &url, int64_t calls, int64_t batch, bool json)
{
    uint32_t token = fresh_token();
    uint32_t before = servant_count(object, token);
    bool by_token = before == 0;
    object.set_batch(static_cast<uint32_t>(batch));
    Clock::time_point start = Clock::now();
    for (int64_t i = 0; i < calls; ++i)
        object.post("ping", [&](talon::Writer &w) { w.put_ulong(token); });
    // The count's reply comes after every ping sent before it was handled
    // (the call writes any held back first).
    uint32_t after = servant_count(object, token);
    Clock::duration elapsed = Clock::now() - start;
    uint32_t received = by_token ? after : after - before - 1;
    if (!by_token)
        std::fprintf(stderr, "talon bench: the servant counts no tokens; its total counts other clients' requests "
                             "too\n");
    double rate = static_cast<double>(calls) / seconds(elapsed);
    if (json) {
        print_json({{"url", url},
                    {"oneway", true},
                    {"ok", received == static_cast<uint32_t>(calls)},
                    {"calls", calls},
                    {"batch", batch},
                    {"received", received},
                    {"elapsed_ms", to_ms(elapsed)},
                    {"messages_per_s", rate}});
    } else {
        std::printf("oneway ping to %s, %lld sent, %lld to a write\n", url.c_str(), static_cast<long long>(calls),
                    static_cast<long long>(batch));
        std::printf("  received  %u\n", received);
        std::printf("  elapsed   %s\n", milliseconds(elapsed).c_str());
        std::printf("  rate      %.0f messages/s\n", rate);
    }
    if (received == static_cast<uint32_t>(calls))
        return exit_ok;
    // A lost message is a failed run on any transport; over datagrams the
    // cause may be the transport itself, so say so.
    bool datagrams = url.rfind("iiop:", 0) != 0;
    std::fprintf(stderr, "talon bench: the servant received %u of %lld pings%s\n", received,
                 static_cast<long long>(calls), datagrams ? " (datagrams may be dropped: try fewer --calls)" : "");
    return exit_failed;
}

void echo_once(talon::Object &object, const std::vector<uint8_t> &payload)
{
    talon::ReplyView reply = object.call("echo", [&](talon::Writer &w) { w.put_seq(payload); });
    std::span<const uint8_t> back = reply.results().get_seq_view();
    if (!std::equal(back.begin(), back.end(), payload.begin(), payload.end()))
        throw talon::Error(NB_TALON_MARSHAL, "echo returned other octets than it was sent");
}

int report_echo(std::vector<Clock::duration> &latencies, Clock::duration elapsed, const std::string &url, int64_t size,
                int64_t depth, bool json)
{
    std::sort(latencies.begin(), latencies.end());
    size_t n = latencies.size();
    size_t p99 = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n))) - 1;
    Clock::duration median = latencies[n / 2];
    Clock::duration high = latencies[std::min(p99, n - 1)];
    double rate = static_cast<double>(n) / seconds(elapsed);
    if (json) {
        print_json({{"url", url},
                    {"size", size},
                    {"calls", static_cast<int64_t>(n)},
                    {"depth", depth},
                    {"p50_ms", to_ms(median)},
                    {"p99_ms", to_ms(high)},
                    {"calls_per_s", rate}});
        return exit_ok;
    }
    std::printf("echo of %lld octets to %s, %zu calls", static_cast<long long>(size), url.c_str(), n);
    if (depth > 1)
        std::printf(", %lld in flight", static_cast<long long>(depth));
    std::printf("\n  median    %s\n", milliseconds(median).c_str());
    std::printf("  99th      %s\n", milliseconds(high).c_str());
    std::printf("  rate      %.0f calls/s\n", rate);
    return exit_ok;
}

std::vector<uint8_t> echo_payload(int64_t size)
{
    std::vector<uint8_t> payload(static_cast<size_t>(size));
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i);
    return payload;
}

int bench_echo(talon::Object &object, const std::string &url, int64_t calls, int64_t size, bool json)
{
    std::vector<uint8_t> payload = echo_payload(size);
    // The first call opens the connection; it is not measured.
    echo_once(object, payload);

    std::vector<Clock::duration> latencies;
    latencies.reserve(static_cast<size_t>(calls));
    Clock::time_point start = Clock::now();
    for (int64_t i = 0; i < calls; ++i) {
        Clock::time_point before = Clock::now();
        echo_once(object, payload);
        latencies.push_back(Clock::now() - before);
    }
    return report_echo(latencies, Clock::now() - start, url, size, 1, json);
}

// `depth` calls in flight on the object's one connection: each completion
// checks its echo and starts the next call, until `calls` have completed.
// The first failure ends the run (thrown once the calls in flight are over).
class DeepEcho {
public:
    DeepEcho(talon::Object &object, int64_t calls, int64_t size, uint32_t timeout_ms)
        : object_(object), payload_(echo_payload(size)), calls_(calls), timeout_ms_(timeout_ms)
    {
        latencies_.reserve(static_cast<size_t>(calls));
    }

    std::vector<Clock::duration> &run(talon::Dispatcher &dispatcher, int64_t depth)
    {
        for (int64_t i = 0; i < depth && started_ < calls_; ++i)
            start_one();
        // Each turn completes calls or ends at a deadline the loop keeps; the
        // wait is bounded all the same, so that a lost completion cannot hang.
        while (in_flight_ > 0)
            dispatcher.run_once(200);
        if (failure_)
            throw *failure_;
        return latencies_;
    }

private:
    void start_one()
    {
        ++started_;
        ++in_flight_;
        Clock::time_point before = Clock::now();
        object_.call_async(
            "echo", [&](talon::Writer &w) { w.put_seq(payload_); },
            [this, before](talon::CallOutcome &outcome) { done(outcome, before); }, timeout_ms_);
    }

    void done(talon::CallOutcome &outcome, Clock::time_point before)
    {
        --in_flight_;
        if (failure_)
            return;
        if (!outcome.ok()) {
            failure_ = outcome.error();
            return;
        }
        std::span<const uint8_t> back = outcome.reply().results().get_seq_view();
        if (!std::equal(back.begin(), back.end(), payload_.begin(), payload_.end())) {
            failure_ = talon::Error(NB_TALON_MARSHAL, "echo returned other octets than it was sent");
            return;
        }
        latencies_.push_back(Clock::now() - before);
        if (started_ < calls_) {
            try {
                start_one();
            } catch (const talon::Error &error) {
                failure_ = error;
            }
        }
    }

    talon::Object &object_;
    std::vector<uint8_t> payload_;
    int64_t calls_;
    uint32_t timeout_ms_;
    int64_t started_ = 0;
    int64_t in_flight_ = 0;
    std::vector<Clock::duration> latencies_;
    std::optional<talon::Error> failure_;
};

int bench_deep(talon::Object &object, talon::Dispatcher &dispatcher, const std::string &url, int64_t calls,
               int64_t size, int64_t depth, uint32_t timeout, bool json)
{
    // The bound object connects here; one round of `depth` calls then warms
    // the path, unmeasured.
    DeepEcho warm(object, depth, size, timeout);
    warm.run(dispatcher, depth);
    DeepEcho deep(object, calls, size, timeout);
    Clock::time_point start = Clock::now();
    std::vector<Clock::duration> &latencies = deep.run(dispatcher, depth);
    return report_echo(latencies, Clock::now() - start, url, size, depth, json);
}

int run_bench(const Args &args)
{
    if (args.positional().size() != 1)
        throw UsageError("want exactly one URL");
    const std::string &url = args.positional()[0];
    // The whole Request is checked against its transport once the URL is
    // known.
    int64_t size = integer_option(args, "size", 0, TALON_MAX_MESSAGE_SIZE, 64);
    int64_t calls = integer_option(args, "calls", 1, most_calls, 1000);
    bool oneway = args.flag("oneway");
    if (oneway && args.value("size"))
        throw UsageError("--size is for echo; oneway pings carry no arguments");
    if (!oneway && args.value("batch"))
        throw UsageError("--batch is for --oneway; echo calls wait for each reply");
    int64_t batch = integer_option(args, "batch", 1, 4096, 64);
    if (oneway && args.value("depth"))
        throw UsageError("--depth is for echo; oneway pings wait for nothing");
    int64_t depth = integer_option(args, "depth", 1, most_depth, 1);
    bool json = args.flag("json");
    uint32_t timeout = timeout_option(args);
    try {
        // Before the object, which a bound one must not outlive.
        talon::Dispatcher dispatcher;
        talon::Object object = open_object(url, timeout, tls_option(args));
        if (!oneway)
            check_request_size(object, 4, 4 + static_cast<uint64_t>(size)); // "echo", one sequence
        if (oneway)
            return bench_oneway(object, url, calls, batch, json);
        if (!args.value("depth"))
            return bench_echo(object, url, calls, size, json);
        object.bind(dispatcher);
        return bench_deep(object, dispatcher, url, calls, size, depth, timeout, json);
    } catch (const talon::Error &error) {
        std::fprintf(stderr, "talon bench: %s\n", error.what());
        if (json) {
            Json out = {{"url", url}};
            put_failure(out, error);
            print_json(out);
        }
        return exit_failed;
    }
}

} // namespace

const Command bench_command = {
    "bench",     "measure echo round trips or oneway ping throughput",
    bench_usage, {{"size", "calls", "timeout", "batch", "depth", "ca", "cert", "key"}, {"oneway", "json"}},
    run_bench,
};

} // namespace tool
