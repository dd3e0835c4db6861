// Throughput figures of the C++ wrapper and of a server on several cores,
// each as a ratio against its baseline measured in the same run:
//
//   - oneway pings held back 64 to a write, beside one write each;
//   - the wrapper's echo round trip beside the C API's, at 16 B and 1 KiB,
//     with the allocations per call of each (counted by this program's own
//     malloc and operator new);
//   - `talon serve --threads 4` beside `--threads 1`, 16 connections calling
//     at once.
//
// Variants of a pair alternate round by round and the median of the
// per-round ratios is printed, so drift of the machine affects both alike.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "talon.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes its argument by value, so sorting leaves the caller's per-round order alone. The vector
// must not be empty. With an odd count this is the true middle, for example values[4] of 9 rounds.
// With an even count it would be the upper of the two middle values, not their mean.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Reads the affinity mask of the process rather than the number of cores, so a restriction set
// from outside is respected. The result is in ascending order, and is empty when the mask cannot
// be read.
std::vector<int> allowed_cpus()
{
    std::vector<int> cpus;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed))
                cpus.push_back(cpu);
    return cpus;
}

// Pins only the calling thread. A negative cpu means that no CPU is known and leaves the thread
// where it is. New threads inherit the mask of the thread that creates them.
void pin_to(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The client runs on the last allowed CPU, an in-process server on the one
// before it (both the same one on a single CPU).
const std::vector<int> cpus = allowed_cpus();
// Must stay below cpus, since globals of one source file are initialised in the order they are
// written. With CPUs 0 to 3 allowed, the client gets 3 and the server 2.
const int client_cpu = cpus.empty() ? -1 : cpus.back();
const int server_cpu = cpus.size() < 2 ? client_cpu : cpus[cpus.size() - 2];

// ---- An in-process server --------------------------------------------------------

// "echo" returns its sequence, "ping" counts, "count" answers the count; on
// a thread of its own with its own dispatcher.
class Server {
public:
    // The constructor returns only once the new thread has published its URL, so a caller can
    // connect right away. Only the constructing thread writes url; the server thread hands it over
    // through the promise.
    Server()
        : thread_([this] {
              // The thread starts with the mask of its creator, which main has pinned to the
              // client's CPU, so it has to move itself.
              pin_to(server_cpu);
              talon::Dispatcher dispatcher;
              // Port 0 lets the system choose a free port, which is why the URL has to be asked of
              // the reference afterwards.
              talon::Orb orb(dispatcher, {{"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, "NODELAY"}});
              talon::Object reference = orb.add_servant("Bench", [pings = uint32_t{0}](talon::Request &r) mutable {
                  if (r.is("echo")) {
                      // The view owns nothing. It is written into the reply while the request is
                      // still at hand, without a vector in between.
                      std::span<const uint8_t> octets = r.args().get_seq_view();
                      r.reply([&](talon::Writer &w) { w.put_seq(octets); });
                  } else if (r.is("ping")) {
                      // No reply here: the client posts pings oneway and learns their number from
                      // a later count call.
                      ++pings;
                  } else if (r.is("count")) {
                      r.reply([&](talon::Writer &w) { w.put_ulong(pings); });
                  }
              });
              url_.set_value(reference.urls().front());
              while (!stop_)
                  dispatcher.run_once(20);
          })
    {
        url = url_.get_future().get();
    }
    // The flag must be set before the join, or the loop would never end. It is read only between
    // two run_once calls, so the join waits for the current one to return.
    ~Server()
    {
        stop_ = true;
        thread_.join();
    }
    std::string url;

private:
    std::promise<std::string> url_;
    std::atomic<bool> stop_{false};
    // Declared last on purpose: the thread uses url_ and stop_ as soon as it starts, and members
    // are built in declaration order.
    std::thread thread_;
};

// ---- Oneway batches ------------------------------------------------------------

bool oneways()
{
    Server server;
    talon::Object object = talon::Object::from_url(server.url);
    // The servant's count keeps growing over the rounds, so each run is judged by its difference
    // from this value.
    uint32_t received = object.call("count").results().get_ulong();
    // Messages per second of `count` pings, `batch` to a write, up to the
    // reply to the count call that follows them.
    auto rate = [&](uint32_t batch, uint32_t count) {
        object.set_batch(batch);
        Clock::time_point start = Clock::now();
        for (uint32_t i = 0; i < count; ++i)
            object.post("ping");
        // This call waits for its reply, so the time measured includes the server's handling of
        // the pings and not just the writing of them.
        uint32_t now = object.call("count").results().get_ulong();
        double elapsed = seconds_since(start);
        // If received is 20000 and a batched run follows, now must be 220000 for the difference to
        // be 200000. The subtraction is unsigned, so it stays right even if the counter wraps. A
        // mismatch gives -1, which the caller takes for lost pings.
        bool all = now - received == count;
        received = now;
        return all ? count / elapsed : -1.0;
    };
    std::vector<double> single;
    std::vector<double> batched;
    std::vector<double> ratios;
    for (int round = 0; round < 9; ++round) {
        // The two runs differ in length, but both give messages per second and so remain
        // comparable.
        double one = rate(1, 20000);
        double many = rate(64, 200000);
        if (one <= 0 || many <= 0) {
            std::fprintf(stderr, "bench_throughput: pings were lost\n");
            return false;
        }
        single.push_back(one);
        batched.push_back(many);
        ratios.push_back(many / one);
    }
    // The median of the per-round ratios need not equal the quotient of the two medians printed
    // above it.
    double ratio = median(ratios);
    std::printf("oneway pings (43 octets each), server on cpu %d, client on cpu %d (median of 9 rounds)\n", server_cpu,
                client_cpu);
    std::printf("  one per write    %10.0f msgs/s\n", median(single));
    std::printf("  64 per write     %10.0f msgs/s\n", median(batched));
    std::printf("  ratio            %10.2f x   (target >= 10)%s\n", ratio, ratio >= 10 ? "" : "  under");
    std::printf("  batched rate     %10s     (target >= 1 M msgs/s with the server on its own core)%s\n\n",
                median(batched) >= 1e6 ? "met" : "not met", median(batched) >= 1e6 ? "" : "  under");
    return true;
}

// ---- Wrapper beside the C API ------------------------------------------------------

bool echo_c(nb_talon_object *object, const std::vector<uint8_t> &payload)
{
    // Each step runs only while rc is still 0, so the first failure skips the rest and ends as a
    // false result.
    nb_talon_buffer *request = nullptr;
    nb_result rc = nb_talon_object_start_request(object, "echo", 5, 1, &request);
    if (rc == 0)
        rc = nb_talon_buffer_put_seq(request, payload.data(), static_cast<uint32_t>(payload.size()));
    if (rc == 0)
        rc = nb_talon_object_send(object, request, nullptr, nullptr, 0);
    nb_talon_buffer *results = nullptr;
    // Receive is given the address of this, and the sequence is then decoded with whatever order
    // it holds.
    uint8_t order = NB_TALON_LITTLE_ENDIAN;
    // A receive may succeed and still leave results null, so it is repeated until results arrive,
    // an error occurs or 64 tries are used up.
    for (int tries = 0; rc == 0 && results == nullptr && tries < 64; ++tries)
        rc = nb_talon_object_recv(object, nullptr, &results, &order, 1);
    uint8_t *octets = nullptr;
    uint32_t length = 0;
    if (rc == 0)
        rc = nb_talon_buffer_get_zerocopy_seq(results, &octets, &length, order);
    // The length is compared first, so memcmp never reads past the payload, and it is not called
    // at all for an empty sequence.
    bool same =
        rc == 0 && length == payload.size() && (length == 0 || std::memcmp(octets, payload.data(), length) == 0);
    // Released only after the comparison, because octets points into this buffer and not at a
    // copy.
    if (results != nullptr)
        nb_talon_channel_ff(object->channel, results);
    return same;
}

// The reply is kept in a named variable because the span refers to its data and must not outlive
// it. The four-iterator form of std::equal also returns false when the lengths differ.
bool echo_wrapper(talon::Object &object, const std::vector<uint8_t> &payload)
{
    talon::ReplyView reply = object.call("echo", [&](talon::Writer &w) { w.put_seq(payload); });
    std::span<const uint8_t> back = reply.results().get_seq_view();
    return std::equal(back.begin(), back.end(), payload.begin(), payload.end());
}

bool wrapper_beside_c()
{
    Server server;
    // Both variants call through one connection: the objects share it.
    talon::Object wrapped = talon::Object::from_url(server.url);
    talon::Object plain = talon::Object::from_url(server.url);
    std::printf("echo round trip, wrapper beside the C API, one connection (median of 41 rounds)\n");
    std::printf("%8s %12s %12s %8s %14s %14s\n", "payload", "C ns/call", "C++ ns/call", "ratio", "C allocs/call",
                "C++ allocs/call");
    bool all_ran = true;
    for (uint32_t size : {16u, 1024u}) {
        std::vector<uint8_t> payload(size);
        // The low byte of i * 7 runs through all 256 values before repeating, so shifted or
        // truncated data shows up. For example, i = 37 gives 259, stored as 3.
        for (uint32_t i = 0; i < size; ++i)
            payload[i] = static_cast<uint8_t>(i * 7);
        // Warm-up: connect, and let buffers reach their working size.
        for (int i = 0; i < 200; ++i)
            all_ran = echo_c(plain.get(), payload) && echo_wrapper(wrapped, payload) && all_ran;
        constexpr int calls = 2000;
        // Times one variant for a full set of calls and adds its allocations to a running total.
        // Counting is on only inside this function, so the vectors filled between rounds are left
        // out. Both variants go through std::function and carry the same call overhead.
        auto time = [&](const std::function<bool()> &one, uint64_t *allocated) {
            counting = true;
            uint64_t before = allocations;
            Clock::time_point start = Clock::now();
            // In the loop below, one() stands to the left of && so that every call is made even
            // after a mismatch, and the time always covers the full count.
            bool same = true;
            for (int i = 0; i < calls; ++i)
                same = one() && same;
            // For example, 0.05 s for 2000 calls gives 25000 ns per call.
            double ns = seconds_since(start) * 1e9 / calls;
            *allocated += allocations - before;
            counting = false;
            return same ? ns : -1.0;
        };
        std::vector<double> c_ns;
        std::vector<double> cxx_ns;
        std::vector<double> ratios;
        uint64_t c_allocations = 0;
        uint64_t cxx_allocations = 0;
        for (int round = 0; round < 41; ++round) {
            double c = time([&] { return echo_c(plain.get(), payload); }, &c_allocations);
            double cxx = time([&] { return echo_wrapper(wrapped, payload); }, &cxx_allocations);
            if (c <= 0 || cxx <= 0) {
                std::fprintf(stderr, "bench_throughput: an echo came back changed\n");
                return false;
            }
            c_ns.push_back(c);
            cxx_ns.push_back(cxx);
            // Here the wrapper is the numerator, so a value above 1 means it is slower: 20600 ns
            // against 20000 ns gives 1.03, just within the target.
            ratios.push_back(cxx / c);
        }
        double ratio = median(ratios);
        // The 41 must match the number of rounds above. Over 82000 calls a single allocation
        // prints as 0.000, but the line is still marked, because the test looks at the raw count.
        double total_calls = 41.0 * calls;
        std::printf("%6u B %12.0f %12.0f %8.3f %14.3f %14.3f   (targets: ratio <= 1.03, 0 allocs)%s\n", size,
                    median(c_ns), median(cxx_ns), ratio, static_cast<double>(c_allocations) / total_calls,
                    static_cast<double>(cxx_allocations) / total_calls,
                    ratio <= 1.03 && cxx_allocations == 0 ? "" : "  under");
    }
    if (!counts_malloc)
        std::printf("  (allocations counted through operator new only: no glibc, or a sanitizer build)\n");
    std::printf("\n");
    return all_ran;
}

// ---- Server threads ----------------------------------------------------------------

// A `talon serve` process and the first URL it prints.
struct ServeProcess {
    // Stays -1 until a process has been started; the destructor relies on this.
    pid_t pid = -1;
    std::string url;

    bool start(const char *tool, int threads)
    {
        int out[2];
        if (pipe(out) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child, standard output becomes the write end of the pipe, and the read end is
        // closed.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // A named string, because argv holds a pointer into it that must stay valid until
        // posix_spawn returns.
        std::string count = std::to_string(threads);
        const char *argv[] = {
            tool, "serve", "--threads", count.c_str(), "--endpoint", "iiop,iiop,127.0.0.1,0,NODELAY", nullptr};
        int rc = posix_spawn(&pid, tool, &actions, nullptr, const_cast<char *const *>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its own write end. Otherwise, if the child exited without printing
        // a line, the read below would never see the end of the pipe.
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            // A failed spawn leaves pid unspecified, so it is reset to keep the destructor from
            // signalling some other process.
            pid = -1;
            return false;
        }
        // Reads one byte at a time up to the newline, the end of the pipe or 256 characters. This
        // blocks until the tool has printed its line.
        char c = 0;
        while (url.size() < 256 && read(out[0], &c, 1) == 1 && c != '\n')
            url.push_back(c);
        close(out[0]);
        // When this is false the child may still be running. Its pid is kept, so the destructor
        // stops it.
        return url.rfind("iiop://", 0) == 0;
    }
    // The guard matters: kill with pid -1 would signal every process this user may signal. Waiting
    // reaps the child and makes sure it is gone before the caller goes on.
    ~ServeProcess()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
};

// Calls per second of `connections` client threads, each with its own
// object and so its own connection, echoing 16 octets for `duration`.
double calls_per_second(const std::string &url, int connections, Clock::duration duration)
{
    // The client threads use these by reference, which holds because all of them are joined before
    // the function returns.
    std::atomic<uint64_t> calls{0};
    std::atomic<bool> failed{false};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < connections; ++i) {
        clients.emplace_back([&] {
            try {
                talon::Object object = talon::Object::from_url(url);
                std::vector<uint8_t> payload(16, 0x5a);
                // One echo before reporting ready, so that connecting is not part of the measured
                // time.
                echo_wrapper(object, payload);
                ++ready;
                while (!go)
                    std::this_thread::yield();
                // Counted locally and added once at the end, so the clients do not contend for the
                // shared counter on each call.
                uint64_t mine = 0;
                Clock::time_point end = Clock::now() + duration;
                while (Clock::now() < end) {
                    if (!echo_wrapper(object, payload))
                        failed = true;
                    ++mine;
                }
                calls += mine;
            } catch (const talon::Error &error) {
                // An exception leaving a thread would end the program, so it becomes a failed run.
                // Counting the client as ready spares the main thread the full wait for one that
                // could not connect.
                std::fprintf(stderr, "bench_throughput: %s\n", error.what());
                failed = true;
                ++ready;
            }
        });
    }
    // The wait is bounded, and go is set even when it runs out, since the clients that are ready
    // would otherwise spin for ever.
    Clock::time_point wait_until = Clock::now() + std::chrono::seconds(10);
    while (ready < connections && Clock::now() < wait_until)
        std::this_thread::yield();
    Clock::time_point start = Clock::now();
    go = true;
    for (std::thread &client : clients)
        client.join();
    // Measured up to the last join rather than taken as the nominal duration, so calls that finish
    // after the deadline are matched by their time. For example, 14000 calls in 0.7 s give 20000
    // per second.
    double elapsed = seconds_since(start);
    return failed ? -1.0 : static_cast<double>(calls) / elapsed;
}

bool server_threads(const char *tool)
{
    constexpr int connections = 16;
    std::vector<double> one;
    std::vector<double> four;
    std::vector<double> ratios;
    for (int round = 0; round < 3; ++round) {
        double rates[2] = {};
        for (int threads : {1, 4}) {
            // Lives for one pass of the loop. Its destructor stops this server before the next
            // starts, so the two never compete for the CPUs.
            ServeProcess serve;
            if (!serve.start(tool, threads)) {
                std::fprintf(stderr, "bench_throughput: could not start %s serve --threads %d\n", tool, threads);
                return false;
            }
            double rate = calls_per_second(serve.url, connections, std::chrono::milliseconds(700));
            if (rate <= 0)
                return false;
            rates[threads == 1 ? 0 : 1] = rate;
        }
        one.push_back(rates[0]);
        four.push_back(rates[1]);
        ratios.push_back(rates[1] / rates[0]);
    }
    double ratio = median(ratios);
    unsigned cores = std::thread::hardware_concurrency();
    std::printf("talon serve, %d connections echoing 16 octets, %u cores online, %zu allowed (median of 3 rounds)\n",
                connections, cores, cpus.size());
    std::printf("  --threads 1      %10.0f calls/s\n", median(one));
    std::printf("  --threads 4      %10.0f calls/s\n", median(four));
    // Marked only when at least 8 CPUs are allowed to this process, whatever the number online: a
    // ratio of 1.5 on 4 CPUs is printed without a mark.
    std::printf("  ratio            %10.2f x   (target >= 3 on 8 or more cores)%s\n", ratio,
                cpus.size() >= 8 && ratio < 3 ? "  under" : "");
    return true;
}

} // namespace

int main()
{
    // The figures are for comparison; a target missed is shown, not fatal.
    // Only a benchmark that could not run fails the program.
    pin_to(client_cpu);
    bool ran = oneways();
    // The call stands to the left of && so that each part runs even when an earlier one failed.
    ran = wrapper_beside_c() && ran;
    // The client threads of the last part run on any CPU.
    cpu_set_t all;
    // Without this, the client threads and the spawned servers would inherit the pinning to
    // client_cpu and all share one CPU.
    CPU_ZERO(&all);
    for (int cpu : cpus)
        CPU_SET(cpu, &all);
    pthread_setaffinity_np(pthread_self(), sizeof all, &all);
    ran = server_threads(TALON_TOOL_PATH) && ran;
    return ran ? 0 : 1;
}
