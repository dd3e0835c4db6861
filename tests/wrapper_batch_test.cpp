// The wrapper's throughput paths: oneway calls held back and written in one
// write, replies read where they lie, and calls that allocate nothing.
// Writes are counted, and made to fall short, through the scripted keel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "alloc.h"
#include "channel.h"
#include "fixtures.h"
#include "log_capture.h"
#include "scripted_keel.h"
#include "system_sockets.h"
#include "talon.hpp"

namespace {

// Allocations made through operator new by the thread that counts them.
thread_local bool counting_news = false;
thread_local uint64_t news = 0;

} // namespace

// The replacements pair malloc with free; GCC cannot see that new here is
// malloc once they are inlined into callers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void *operator new(size_t size)
{
    if (counting_news)
        ++news;
    if (void *block = std::malloc(size != 0 ? size : 1))
        return block;
    throw std::bad_alloc();
}

void operator delete(void *block) noexcept
{
    std::free(block);
}

void operator delete(void *block, size_t) noexcept
{
    std::free(block);
}

// Every other form, so that no block of one family is freed by the other.
void *operator new[](size_t size)
{
    return operator new(size);
}
void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    try {
        return operator new(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return operator new(size, std::nothrow);
}
void operator delete[](void *block) noexcept
{
    std::free(block);
}
void operator delete[](void *block, size_t) noexcept
{
    std::free(block);
}
void operator delete(void *block, const std::nothrow_t &) noexcept
{
    std::free(block);
}
void operator delete[](void *block, const std::nothrow_t &) noexcept
{
    std::free(block);
}

namespace {

using Octets = std::vector<uint8_t>;

constexpr uint32_t call_timeout_ms = 2000;

// A listening socket on 127.0.0.1 that records what one client sends.
class RawPeer {
public:
    RawPeer()
    {
        EXPECT_EQ(nb_tcp_socket_init(&listener_), 0);
        EXPECT_EQ(nb_socket_bind(listener_, loopback(), 0), 0);
        EXPECT_EQ(nb_socket_listen(listener_, 4), 0);
    }
    ~RawPeer()
    {
        if (accepted_ != nullptr)
            nb_socket_fina(accepted_);
        nb_socket_fina(listener_);
    }
    std::string url() const { return "iiop://127.0.0.1:" + std::to_string(nb_socket_port(listener_)) + "/Calc"; }
    // Closes the connection accepted.
    void close()
    {
        nb_socket_fina(accepted_);
        accepted_ = nullptr;
    }

    // Exactly `count` octets, within the test's timeout.
    Octets take(size_t count)
    {
        if (accepted_ == nullptr) {
            EXPECT_EQ(nb_socket_accept(listener_, &accepted_), 0);
            set_timeout(accepted_);
        }
        Octets octets(count);
        size_t have = 0;
        for (int reads = 0; have < count && reads < 10000; ++reads) {
            uint32_t received = 0;
            nb_result rc = nb_socket_recvfrom(accepted_, octets.data() + have, static_cast<uint32_t>(count - have),
                                              &received, nullptr, nullptr, nullptr, nullptr);
            if (rc != 0 || received == 0)
                break;
            have += received;
        }
        octets.resize(have);
        return octets;
    }

private:
    nb_socket listener_ = nullptr;
    nb_socket accepted_ = nullptr;
};

nb_result code_of(const std::function<void()> &step)
{
    try {
        step();
    } catch (const talon::Error &error) {
        return error.code();
    }
    return 0;
}

// Oneway "put" calls carrying their index and a string, `count` of them,
// through `send` (post or oneway); the request ids start at 100.
template <class Send> void send_puts(talon::Object &object, int count, Send send)
{
    nb_talon_request_id = 99;
    for (int i = 0; i < count; ++i)
        send(object, [i](talon::Writer &w) { w.put_ulong(static_cast<uint32_t>(i)).put_string("batched"); });
}

void post_put(talon::Object &object, const std::function<void(talon::Writer &)> &fill)
{
    object.post("put", fill);
}

void oneway_put(talon::Object &object, const std::function<void(talon::Writer &)> &fill)
{
    object.oneway("put", fill);
}

// What `count` puts look like sent one by one.
Octets unbatched_octets(int count)
{
    RawPeer peer;
    talon::Object object = talon::Object::from_url(peer.url(), call_timeout_ms);
    send_puts(object, count, oneway_put);
    Octets head = peer.take(12);
    EXPECT_EQ(head.size(), 12u);
    size_t one = 12 + le32(head, 8);
    Octets rest = peer.take(one * static_cast<size_t>(count) - 12);
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
}

// The writes made on the object's socket.
size_t writes_on(const ScriptedKeel &keel, talon::Object &object)
{
    nb_socket socket = nb_talon_channel_socket(object.channel());
    return static_cast<size_t>(
        std::count_if(keel.sends().begin(), keel.sends().end(),
                      [&](const ScriptedKeel::SendCall &call) { return call.socket == socket; }));
}

TEST(WrapperBatch, HeldBackOnewaysGoOutAsTheSameOctetsInOneWritePerBatch)
{
    constexpr int count = 10;
    const Octets expected = unbatched_octets(count);
    ASSERT_EQ(expected.size() % count, 0u);
    struct Case {
        uint32_t batch;
        int writes;
    } cases[] = {{1, 10}, {3, 4}, {10, 1}, {64, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE("batch " + std::to_string(c.batch));
        RawPeer peer;
        talon::Object object = talon::Object::from_url(peer.url(), call_timeout_ms);
        object.set_batch(c.batch);
        ScriptedKeel keel;
        send_puts(object, count, post_put);
        // A full batch went out; a partial one waits for flush.
        EXPECT_EQ(object.held_back(), count % c.batch);
        object.flush();
        EXPECT_EQ(object.held_back(), 0u);
        EXPECT_EQ(writes_on(keel, object), static_cast<size_t>(c.writes));
        EXPECT_EQ(peer.take(expected.size()), expected);
    }

    // The octet limit also ends a batch: two puts pass 100 octets.
    RawPeer peer;
    talon::Object object = talon::Object::from_url(peer.url(), call_timeout_ms);
    object.set_batch(64, 100);
    ScriptedKeel keel;
    send_puts(object, count, post_put);
    EXPECT_EQ(writes_on(keel, object), static_cast<size_t>(count / 2));
    EXPECT_EQ(peer.take(expected.size()), expected);
}

TEST(WrapperBatch, WhatTheSocketLeavesIsFinishedOrQueuedInOrder)
{
    constexpr int count = 10;
    const Octets expected = unbatched_octets(count);

    // Without an ORB the rest is written before flush returns, also when the
    // socket took less than a message header.
    for (uint32_t taken : {5u, 40u}) {
        SCOPED_TRACE("first write takes " + std::to_string(taken));
        RawPeer peer;
        talon::Object object = talon::Object::from_url(peer.url(), call_timeout_ms);
        object.channel();
        ScriptedKeel keel;
        keel.send_takes(taken);
        keel.send_answers(NB_TALON_WOULD_BLOCK);
        send_puts(object, count, post_put);
        object.flush();
        EXPECT_GE(writes_on(keel, object), 3u);
        EXPECT_EQ(object.get()->channel->send_queue_head, nullptr);
        EXPECT_EQ(peer.take(expected.size()), expected);
    }

    // With an ORB the rest waits in the channel's queue; a later batch goes
    // behind it without touching the socket, and the ORB drains both.
    RawPeer peer;
    talon::Dispatcher dispatcher;
    talon::Orb orb(dispatcher, {});
    talon::Object object = talon::Object::from_url(peer.url(), call_timeout_ms);
    nb_talon_channel *channel = object.channel();
    ASSERT_EQ(nb_talon_channel_retain(channel), 0);
    ASSERT_EQ(nb_talon_orb_register_channel(orb.get(), channel), 0);
    ScriptedKeel keel;
    keel.send_takes(30);
    keel.send_answers(NB_TALON_WOULD_BLOCK);
    nb_talon_request_id = 99;
    for (int i = 0; i < count; ++i) {
        object.post("put", [i](talon::Writer &w) { w.put_ulong(static_cast<uint32_t>(i)).put_string("batched"); });
        if (i == 5)
            object.flush();
    }
    ASSERT_NE(channel->send_queue_head, nullptr);
    size_t writes_before = writes_on(keel, object);
    object.flush();
    EXPECT_EQ(writes_on(keel, object), writes_before); // queued behind, not written
    for (int i = 0; i < 200 && channel->send_queue_head != nullptr; ++i)
        dispatcher.run_once(10);
    EXPECT_EQ(channel->send_queue_head, nullptr);
    EXPECT_EQ(peer.take(expected.size()), expected);
}

// A peer on 127.0.0.1 with small receive buffers that accepts one client and
// reads what it sends at its pace: at once, 1 KiB every 20 ms, or nothing
// until told that the client is done. Each reads until the client's end of
// the stream, in a bounded number of reads.
class PacedPeer {
public:
    enum class Pace { keeps_up, trickles, stops };

    explicit PacedPeer(Pace pace) : pace_(pace)
    {
        EXPECT_EQ(nb_tcp_socket_init(&listener_), 0);
        int small = 4096;
        EXPECT_EQ(set_raw_option(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        EXPECT_EQ(nb_socket_bind(listener_, loopback(), 0), 0);
        EXPECT_EQ(nb_socket_listen(listener_, 4), 0);
        reader_ = std::thread([this] { read(); });
    }
    ~PacedPeer()
    {
        client_done();
        if (reader_.joinable())
            reader_.join();
        nb_socket_fina(listener_);
    }
    std::string url() const { return "iiop://127.0.0.1:" + std::to_string(nb_socket_port(listener_)) + "/Calc"; }
    void client_done() { done_.store(true); }
    // Everything the client sent up to the end of its stream.
    Octets octets()
    {
        client_done();
        reader_.join();
        return arrived_;
    }

private:
    void read()
    {
        nb_socket accepted = nullptr;
        if (nb_socket_accept(listener_, &accepted) != 0)
            return;
        set_timeout(accepted, 5000);
        for (int waits = 0; pace_ == Pace::stops && !done_.load() && waits < 1000; ++waits)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        uint8_t room[1024];
        for (int reads = 0; reads < 20000; ++reads) {
            uint32_t count = 0;
            if (nb_socket_recvfrom(accepted, room, sizeof room, &count, nullptr, nullptr, nullptr, nullptr) != 0 ||
                count == 0)
                break;
            arrived_.insert(arrived_.end(), room, room + count);
            if (pace_ == Pace::trickles)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        nb_socket_fina(accepted);
    }

    Pace pace_;
    nb_socket listener_ = nullptr;
    std::atomic<bool> done_{false};
    Octets arrived_;
    std::thread reader_;
};

// 60 puts of about a kilobyte each, held back as one batch of 65 KB.
constexpr int big_batch = 60;
void post_big_puts(talon::Object &object)
{
    nb_talon_request_id = 99;
    std::string text(1024, 'k');
    for (int i = 0; i < big_batch; ++i)
        object.post("put", [&](talon::Writer &w) { w.put_ulong(static_cast<uint32_t>(i)).put_string(text); });
}

// What the big batch looks like on the wire.
Octets big_batch_octets()
{
    PacedPeer peer(PacedPeer::Pace::keeps_up);
    {
        talon::Object object = talon::Object::from_url(peer.url(), call_timeout_ms);
        object.set_batch(1);
        post_big_puts(object);
    }
    return peer.octets();
}

bool is_prefix(const Octets &part, const Octets &whole)
{
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

TEST(WrapperBatch, ABatchThePeerDoesNotTakeInTimeFailsWithinTheTimeoutAndNothingGoesTwice)
{
    const Octets expected = big_batch_octets();
    ASSERT_GT(expected.size(), 60000u);
    constexpr uint32_t timeout_ms = 300;
    struct Case {
        const char *name;
        PacedPeer::Pace pace;
        bool cut_short; // the socket takes 40 octets, then the next write fails with 9002
        bool by_destructor;
        nb_result expected;
    } cases[] = {
        {"a reader that keeps up", PacedPeer::Pace::keeps_up, false, false, 0},
        {"a reader too slow for the timeout", PacedPeer::Pace::trickles, false, false, NB_KEEL_ERR_TIMEOUT},
        {"a reader that stops, the batch left to the destructor", PacedPeer::Pace::stops, false, true,
         NB_KEEL_ERR_TIMEOUT},
        {"a write cut short by a timeout", PacedPeer::Pace::keeps_up, true, false, NB_KEEL_ERR_TIMEOUT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PacedPeer peer(c.pace);
        LogCapture log;
        auto object = std::make_unique<talon::Object>(talon::Object::from_url(peer.url(), timeout_ms));
        object->set_batch(64, 1u << 20);
        int small = 4096;
        ASSERT_EQ(
            set_raw_option(nb_talon_channel_socket(object->channel()), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        post_big_puts(*object);
        std::unique_ptr<ScriptedKeel> keel;
        if (c.cut_short) {
            keel = std::make_unique<ScriptedKeel>();
            keel->send_takes(40);
            keel->send_answers(NB_KEEL_ERR_TIMEOUT);
        }
        auto start = std::chrono::steady_clock::now();
        nb_result code = 0;
        if (c.by_destructor) {
            object.reset();
        } else {
            try {
                object->flush();
            } catch (const talon::Error &error) {
                code = error.code();
            }
        }
        auto elapsed = std::chrono::steady_clock::now() - start;
        // The timeout bounds the flush as a whole, not each wait for room.
        EXPECT_LT(elapsed, std::chrono::milliseconds(5 * timeout_ms));
        keel.reset();
        if (c.by_destructor) {
            ASSERT_EQ(log.entries().size(), 1u);
            EXPECT_EQ(log.entries()[0].function, "talon::Object::~Object");
            EXPECT_NE(log.entries()[0].message.find("60 oneway calls held back were lost"), std::string::npos)
                << log.entries()[0].message;
            EXPECT_NE(log.entries()[0].message.find("TIMEOUT (9002)"), std::string::npos);
        } else {
            EXPECT_EQ(code, c.expected);
            // A failed channel is given back: the next call connects afresh.
            EXPECT_EQ(object->get()->channel == nullptr, c.expected != 0);
        }
        object.reset();
        Octets arrived = peer.octets();
        // Every octet at most once and in order; all of them unless the
        // flush failed.
        EXPECT_TRUE(is_prefix(arrived, expected)) << arrived.size() << " octets";
        if (c.expected == 0) {
            EXPECT_EQ(arrived.size(), expected.size());
        } else {
            EXPECT_LT(arrived.size(), expected.size());
        }
        if (c.cut_short) {
            EXPECT_EQ(arrived.size(), 40u);
        }
    }
}

// "sum" adds two longs; "tick" counts; "calls" answers the count. The iiop
// endpoint takes `options`.
class CalcServer {
public:
    explicit CalcServer(std::string options = "NODELAY")
        : options_(std::move(options)), thread_([this] {
              talon::Dispatcher dispatcher;
              talon::Orb orb(dispatcher, {{"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, options_},
                                          {"uiop", TAG_UDP_IOP, "127.0.0.1", 0, ""}});
              talon::Object reference = orb.add_servant("Calc", [ticks = uint32_t{0}](talon::Request &request) mutable {
                  if (request.is("sum")) {
                      int32_t a = request.args().get_long();
                      int32_t b = request.args().get_long();
                      request.reply([&](talon::Writer &w) { w.put_long(a + b); });
                  } else if (request.is("tick")) {
                      ++ticks;
                  } else if (request.is("calls")) {
                      request.reply([&](talon::Writer &w) { w.put_ulong(ticks); });
                  }
              });
              urls_.set_value(reference.urls());
              for (int i = 0; !stop_ && i < 100000; ++i)
                  dispatcher.run_once(10);
          })
    {
        std::vector<std::string> urls = urls_.get_future().get();
        url = urls.at(0);
        datagram_url = urls.at(1);
    }
    ~CalcServer()
    {
        stop_ = true;
        thread_.join();
    }
    std::string url; // iiop
    std::string datagram_url;

private:
    std::string options_;
    std::promise<std::vector<std::string>> urls_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(WrapperBatch, HeldBackOnewaysGoBeforeTheNextCallOrUnbatchedOneway)
{
    CalcServer server;
    talon::Object calc = talon::Object::from_url(server.url, call_timeout_ms);
    uint32_t before = calc.call("calls").results().get_ulong();
    for (int i = 0; i < 5; ++i)
        calc.post("tick");
    EXPECT_EQ(calc.held_back(), 5u);
    EXPECT_EQ(calc.call("calls").results().get_ulong(), before + 5);
    EXPECT_EQ(calc.held_back(), 0u);
    calc.post("tick");
    calc.oneway("tick");
    EXPECT_EQ(calc.call("calls").results().get_ulong(), before + 7);
    {
        talon::Object gone = talon::Object::from_url(server.url, call_timeout_ms);
        gone.post("tick");
    } // the last holder flushes
    EXPECT_EQ(calc.call("calls").results().get_ulong(), before + 8);

    // One datagram carries one message: nothing is held back there.
    talon::Object datagrams = talon::Object::from_url(server.datagram_url, call_timeout_ms);
    for (int i = 0; i < 3; ++i)
        datagrams.post("tick");
    EXPECT_EQ(datagrams.held_back(), 0u);
    EXPECT_EQ(datagrams.call("calls").results().get_ulong(), before + 11);
}

TEST(WrapperBatch, CallsAfterThePeerClosedTheConnectionGoOutOnAFreshOne)
{
    // Each server closes a connection idle for a second; the client sees the
    // end of the stream before anything of its next calls is written.
    auto ten_posts = [](talon::Object &o) {
        for (int i = 0; i < 10; ++i)
            o.post("tick");
    };
    auto nothing = [](talon::Object &) {};
    struct Case {
        const char *name;
        std::function<void(talon::Object &)> before_the_close;
        std::function<void(talon::Object &)> after_the_close;
        uint32_t ticks;
    };
    const Case cases[] = {
        {"posts and a flush", nothing,
         [&](talon::Object &o) {
             ten_posts(o);
             o.flush();
         },
         10},
        {"posts left to the next call", nothing, ten_posts, 10},
        {"posts before the close, flushed after it", ten_posts, [](talon::Object &o) { o.flush(); }, 10},
        {"a oneway", nothing, [](talon::Object &o) { o.oneway("tick"); }, 1},
        {"nothing but the next call", nothing, nothing, 0},
    };
    constexpr size_t count = std::size(cases);
    std::vector<std::unique_ptr<CalcServer>> servers;
    std::vector<talon::Object> objects;
    std::vector<uint32_t> before;
    for (size_t i = 0; i < count; ++i) {
        servers.push_back(std::make_unique<CalcServer>("NODELAY IDLE=1"));
        objects.push_back(talon::Object::from_url(servers.back()->url, call_timeout_ms));
        before.push_back(objects.back().call("calls").results().get_ulong());
        cases[i].before_the_close(objects.back());
    }
    for (talon::Object &object : objects)
        ASSERT_EQ(nb_socket_wait(nb_talon_channel_socket(object.get()->channel), NB_KEEL_READABLE, 5000), 0);
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(cases[i].name);
        uint32_t after = 0;
        EXPECT_EQ(code_of([&] {
                      cases[i].after_the_close(objects[i]);
                      after = objects[i].call("calls").results().get_ulong();
                  }),
                  0);
        // The ORB counts per servant, so the count goes on over the new
        // connection.
        EXPECT_EQ(after, before[i] + cases[i].ticks);
    }

    // A close that comes once the Request went out fails the call: it is
    // never sent again.
    RawPeer peer;
    std::thread closing([&] {
        EXPECT_EQ(peer.take(12).size(), 12u);
        peer.close();
    });
    talon::Object calc = talon::Object::from_url(peer.url(), call_timeout_ms);
    EXPECT_EQ(code_of([&] { (void)calc.call("calls"); }), NB_TALON_CLOSED);
    closing.join();
}

TEST(WrapperReply, ResultsAreReadInPlaceWithinTheirReply)
{
    CalcServer server;
    talon::Object calc = talon::Object::from_url(server.url, call_timeout_ms);
    talon::Object other = talon::Object::from_url(server.url, call_timeout_ms);
    ASSERT_EQ(calc.channel(), other.channel());
    nb_talon_buffer *received = calc.channel()->recv_buffer;

    talon::ReplyView view = calc.call("sum", [](talon::Writer &w) { w.put_long(40).put_long(2); });
    // The results lie in the channel's receive storage, not in a copy.
    EXPECT_GE(view.body().data(), received->base);
    EXPECT_LE(view.body().data() + view.body().size(), received->end);
    EXPECT_EQ(view.body().size(), 4u);
    EXPECT_EQ(view.results().get_long(), 42);
    nb_result past_the_end = 0;
    try {
        view.results().get_long();
    } catch (const talon::Error &error) {
        past_the_end = error.code();
    }
    EXPECT_EQ(past_the_end, NB_TALON_MARSHAL);

    // The channel is between messages: an object sharing it calls next.
    EXPECT_EQ(other.call("sum", [](talon::Writer &w) { w.put_long(1).put_long(2); }).results().get_long(), 3);
    // The copying form outlives later calls.
    talon::Reply kept = calc.call("sum", [](talon::Writer &w) { w.put_long(5).put_long(6); });
    for (int i = 0; i < 3; ++i)
        (void)calc.call("sum", [](talon::Writer &w) { w.put_long(0).put_long(0); });
    EXPECT_NE(kept.body().data(), nullptr);
    EXPECT_EQ(kept.results().get_long(), 11);
}

TEST(WrapperReply, AViewGoesStaleOnceItsResultsMayBeGoneAndThenRefusesToRead)
{
    CalcServer server;
    struct Objects {
        talon::Object calc;
        talon::Object sharing;   // the same connection
        talon::Object datagrams; // a connection of its own
    };
    auto sum = [](talon::Object &object, int32_t a, int32_t b) {
        return object.call("sum", [&](talon::Writer &w) { w.put_long(a).put_long(b); });
    };
    struct Case {
        const char *name;
        std::function<void(Objects &)> after; // what happens after the view of 1 + 2 is made
        bool stale;
    };
    const Case cases[] = {
        {"nothing", [](Objects &) {}, false},
        {"a call on another connection",
         [&](Objects &o) { EXPECT_EQ(sum(o.datagrams, 5, 5).results().get_long(), 10); }, false},
        {"a later call on the same object",
         [&](Objects &o) { EXPECT_EQ(sum(o.calc, 10, 20).results().get_long(), 30); }, true},
        {"a call on an object sharing the connection",
         [&](Objects &o) { EXPECT_EQ(sum(o.sharing, 7, 7).results().get_long(), 14); }, true},
        {"a first call of an object that joins the connection",
         [&](Objects &o) {
             talon::Object joining = talon::Object::from_url(o.calc.urls()[0], call_timeout_ms);
             EXPECT_EQ(sum(joining, 4, 4).results().get_long(), 8);
         },
         true},
        {"a post on the same object", [](Objects &o) { o.calc.post("tick"); }, true},
        {"the end of every object on the connection",
         [](Objects &o) {
             o.calc = talon::Object();
             o.sharing = talon::Object();
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Objects objects{talon::Object::from_url(server.url, call_timeout_ms),
                        talon::Object::from_url(server.url, call_timeout_ms),
                        talon::Object::from_url(server.datagram_url, call_timeout_ms)};
        ASSERT_EQ(objects.calc.channel(), objects.sharing.channel());
        talon::ReplyView view = sum(objects.calc, 1, 2);
        talon::ReplyView copy = view;
        talon::Reader &reader = view.results(); // taken while fresh
        talon::Reply kept = view;
        c.after(objects);
        EXPECT_EQ(view.fresh(), !c.stale);
        EXPECT_EQ(copy.fresh(), !c.stale);
        // Every way into the results: the view, a copy made before, the
        // reader taken before, the octets.
        const std::function<int32_t()> reads[] = {
            [&] { return copy.results().get_long(); }, [&] { return reader.get_long(); },
            [&] { return static_cast<int32_t>(view.body().size()); }, // read above, so none left
        };
        const int32_t fresh_values[] = {3, 3, 0};
        for (size_t i = 0; i < std::size(reads); ++i) {
            int32_t value = -1;
            nb_result code = 0;
            try {
                value = reads[i]();
            } catch (const talon::Error &error) {
                code = error.code();
            }
            EXPECT_EQ(code, c.stale ? NB_TALON_BAD_VALUE : 0) << "read " << i;
            if (!c.stale) {
                EXPECT_EQ(value, fresh_values[i]) << "read " << i;
            }
        }
        EXPECT_EQ(kept.results().get_long(), 3); // a Reply keeps its copy
    }
}

TEST(WrapperReply, CallsAndPostsAllocateNothingOnceTheChannelIsOpen)
{
    CalcServer server;
    talon::Object calc = talon::Object::from_url(server.url, call_timeout_ms);
    std::string name(40, 'x'); // an operation name past the small-string size
    // Warm up: connect, and let buffers reach their working size.
    (void)calc.call("sum", [](talon::Writer &w) { w.put_long(1).put_long(1); });
    calc.post("tick");
    calc.flush();
    (void)calc.call("calls");

    nb_talon_failing_allocation = 1u << 30;
    counting_news = true;
    news = 0;
    int64_t sum = 0;
    for (int i = 0; i < 200; ++i) {
        sum += calc.call("sum", [i](talon::Writer &w) { w.put_long(i).put_long(1); }).results().get_long();
        calc.post("tick");
        calc.post(name);
    }
    calc.flush();
    counting_news = false;
    uint32_t countdown = nb_talon_failing_allocation;
    nb_talon_failing_allocation = 0;
    EXPECT_EQ(news, 0u);
    EXPECT_EQ(countdown, 1u << 30); // the library allocated nothing either
    EXPECT_EQ(sum, 199 * 200 / 2 + 200);
}

} // namespace
