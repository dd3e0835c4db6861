// One event loop per thread: threads that each run their own keel, ORB and
// client objects share no library state. Each thread serves an Echo servant
// and calls both its own and the other thread's, pumping its own dispatcher
// while it waits, so neither blocks the other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "alloc.h"
#include "channel.h"
#include "talon.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int calls_per_object = 300;

talon::Handler echo_servant()
{
    return [](talon::Request &request) {
        uint32_t value = request.args().get_ulong();
        request.reply([&](talon::Writer &w) { w.put_ulong(value); });
    };
}

struct Outcome {
    std::string failure;
    std::vector<uint32_t> request_ids;
    nb_talon_channel *own_channel = nullptr;
    nb_talon_channel *own_channel_again = nullptr;
    nb_talon_channel *peer_channel = nullptr;
    uint32_t failing_allocation_seen = 0;
};

// Sends `value`, runs the thread's own dispatcher until the reply is
// readable (the peer thread serves its ORB meanwhile), then takes the reply.
bool call(talon::Dispatcher &dispatcher, talon::Object &object, uint32_t value, Outcome &out)
{
    nb_talon_buffer *request = nullptr;
    nb_result rc = nb_talon_object_start_request(object.get(), "echo", 5, 1, &request);
    if (rc == 0) {
        out.request_ids.push_back(nb_talon_request_id_of(request));
        rc = nb_talon_buffer_put_ulong(request, value);
    }
    if (rc == 0)
        rc = nb_talon_object_send(object.get(), request, nullptr, nullptr, 0);
    if (rc != 0) {
        out.failure = "send: " + talon::describe(rc);
        return false;
    }
    nb_socket socket = nb_talon_channel_socket(object.get()->channel);
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    for (int round = 0; nb_socket_wait(socket, NB_KEEL_READABLE, 0) != 0; ++round) {
        if (round > 20000 || Clock::now() > deadline) {
            out.failure = "no reply in time";
            return false;
        }
        dispatcher.run_once(1);
    }
    nb_talon_buffer *results = nullptr;
    uint8_t order = NB_TALON_LITTLE_ENDIAN;
    rc = nb_talon_object_recv(object.get(), nullptr, &results, &order, 1);
    uint32_t back = 0;
    if (rc == 0 && results != nullptr)
        rc = nb_talon_buffer_get_ulong(results, &back, order);
    if (rc == 0 && results != nullptr)
        nb_talon_channel_ff(object.get()->channel, results);
    if (rc != 0 || results == nullptr || back != value) {
        out.failure =
            "reply: " + talon::describe(rc) + " value " + std::to_string(back) + " for " + std::to_string(value);
        return false;
    }
    return true;
}

TEST(Threads, EachThreadRunsItsOwnOrbAndClientsConcurrently)
{
    constexpr int threads = 2;
    std::string urls[threads];
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> finished{0};
    Outcome outcomes[threads];

    auto run = [&](int self) {
        Outcome &out = outcomes[self];
        talon::Dispatcher dispatcher;
        talon::Orb orb(dispatcher, {{"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, ""}});
        talon::Object servant = orb.add_servant("Echo", echo_servant());
        urls[self] = orb.url("iiop", "Echo");
        // Each thread fails allocations far ahead; the other never sees it.
        nb_talon_failing_allocation = 1000000u + static_cast<uint32_t>(self);
        ++ready;
        for (int spin = 0; !go && spin < 100000; ++spin)
            std::this_thread::yield();
        {
            talon::Object own = talon::Object::from_url(urls[self]);
            talon::Object own_again = talon::Object::from_url(urls[self]);
            talon::Object peer = talon::Object::from_url(urls[1 - self]);
            for (int i = 0; i < calls_per_object && out.failure.empty(); ++i) {
                uint32_t base = static_cast<uint32_t>(self) << 24 | static_cast<uint32_t>(i) << 4;
                if (!call(dispatcher, own, base | 1, out) || !call(dispatcher, own_again, base | 2, out) ||
                    !call(dispatcher, peer, base | 3, out))
                    break;
            }
            out.own_channel = own.get()->channel;
            out.own_channel_again = own_again.get()->channel;
            out.peer_channel = peer.get()->channel;
        }
        out.failing_allocation_seen = nb_talon_failing_allocation;
        nb_talon_failing_allocation = 0;
        // Serve the peer until it is done with this thread's ORB too.
        ++finished;
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        while (finished < threads && Clock::now() < deadline)
            dispatcher.run_once(1);
    };

    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
        workers.emplace_back(run, i);
    for (int spin = 0; ready < threads && spin < 1000000; ++spin)
        std::this_thread::yield();
    go = true;
    for (std::thread &worker : workers)
        worker.join();

    EXPECT_EQ(nb_talon_failing_allocation, 0u);
    for (int self = 0; self < threads; ++self) {
        const Outcome &out = outcomes[self];
        SCOPED_TRACE("thread " + std::to_string(self));
        EXPECT_EQ(out.failure, "");
        // The counter is the thread's own: its Requests are numbered 1, 2,
        // 3... with no gaps left by the other thread's.
        ASSERT_EQ(out.request_ids.size(), static_cast<size_t>(3 * calls_per_object));
        for (size_t i = 0; i < out.request_ids.size(); ++i)
            ASSERT_EQ(out.request_ids[i], i + 1) << "request " << i;
        // Objects of one thread to one server join one connection; the
        // other thread's objects to that server never join it.
        EXPECT_EQ(out.own_channel, out.own_channel_again);
        EXPECT_NE(out.own_channel, outcomes[1 - self].peer_channel);
        // The thread's own allocation countdown moved only by its own
        // allocations (fewer than 100000 of them).
        EXPECT_LT(out.failing_allocation_seen, 1000000u + static_cast<uint32_t>(self));
        EXPECT_GT(out.failing_allocation_seen, 900000u);
    }
    // Nothing is left on this thread's list of shared connections.
    EXPECT_EQ(nb_talon_shared_channels, nullptr);
}

} // namespace
