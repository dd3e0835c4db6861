// Calls that complete later (Object::call_async, call_co) and replies given
// later (Request::defer): matching, order, deadlines, cancellation, loss of
// the connection and destruction, each completing a call exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "talon.hpp"

namespace {

// A server on the test's own dispatcher: "echo" answers at once, "keep"
// defers every request for the test to answer, "boom" fails.
struct Server {
    // The ORB's initializer below reads this reference, so it has to be declared before `orb`. The
    // dispatcher itself must outlive the server.
    talon::Dispatcher &dispatcher;
    talon::Orb orb{dispatcher, {{"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, "NODELAY"}}};
    // Pairs of argument and reply, in the order the requests came. Declared after `orb`, so a
    // destroyed Server drops these replies while its ORB still exists; a test that wants the ORB
    // gone first has to move them out.
    std::vector<std::pair<int32_t, talon::DeferredReply>> kept;

    // The servant captures `this`, so a Server has to stay at one address for as long as its ORB
    // can dispatch.
    explicit Server(talon::Dispatcher &d) : dispatcher(d)
    {
        orb.add_servant("S", [this](talon::Request &request) {
            if (request.is("boom"))
                throw talon::Error(NB_TALON_BAD_OPERATION);
            // Read only after "boom" has thrown, so "boom" can be called without arguments, while
            // every other operation must send a long.
            int32_t value = request.args().get_long();
            if (request.is("keep")) {
                // Returning without a reply is allowed here because defer() has handed the duty to
                // answer to the kept object.
                kept.emplace_back(value, request.defer());
                return;
            }
            request.reply([&](talon::Writer &w) { w.put_long(value); });
        });
    }
    std::string url() { return orb.url("iiop", "S"); }
};

// The outcome of each call, by the value it sent.
struct Log {
    struct Entry {
        int32_t value;
        nb_result code;
        int32_t result;
    };
    // In the order the completions ran, which the ordering test relies on.
    std::vector<Entry> entries;
    // Completions per value. A total alone can hide a duplicate: one call completed twice and
    // another not at all still add up.
    std::map<int32_t, int> times;

    // The closure keeps a bare pointer to this Log, so the Log must still exist whenever the call
    // may complete, the destruction of the calling object included.
    talon::Completion completion(int32_t value)
    {
        return [this, value](talon::CallOutcome &outcome) {
            // Results are read only from a successful outcome. A failed call is logged with result
            // 0, so `code` and not `result` tells the two apart.
            int32_t result = outcome.ok() ? outcome.reply().results().get_long() : 0;
            entries.push_back({value, outcome.code(), result});
            ++times[value];
        };
    }
};

void fill_long(talon::Writer &w, int32_t value)
{
    w.put_long(value);
}

// Runs the loop until `done` or a bound of turns and time.
void run_until(talon::Dispatcher &dispatcher, const std::function<bool()> &done)
{
    // A steady clock, so a change of the system time can neither cut the wait short nor stretch
    // it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // `done` is tested before each turn, so a condition that already holds costs no turn. Running
    // into a bound is not reported; callers must check the condition again afterwards, which is
    // why assertions follow the waits.
    for (int turn = 0; turn < 100000 && !done() && std::chrono::steady_clock::now() < until; ++turn)
        dispatcher.run_once(10);
}

TEST(AsyncCalls, HundredsInFlightCompleteOnceWithTheirOwnResults)
{
    // Declared first and so destroyed last: the server and the object both work on this
    // dispatcher.
    talon::Dispatcher dispatcher;
    Server server(dispatcher);
    talon::Object object = talon::Object::from_url(dispatcher, server.url(), 2000);
    Log log;
    constexpr int32_t calls = 300;
    // All 300 calls start without a single turn of the loop in between, so they are in flight
    // together. Each lambda copies `i`, and the echoed value ties a result to its call.
    for (int32_t i = 0; i < calls; ++i)
        object.call_async(
            "echo", [i](talon::Writer &w) { fill_long(w, i); }, log.completion(i));
    EXPECT_TRUE(log.entries.empty()) << "a completion ran inside call_async";
    EXPECT_EQ(object.pending_calls(), static_cast<uint32_t>(calls));
    run_until(dispatcher, [&] { return log.entries.size() == calls; });
    ASSERT_EQ(log.entries.size(), static_cast<size_t>(calls));
    // The entries may come in any order, so each is checked against its own value. Were call 7
    // completed twice in place of call 8, the size would still be 300 but `times[7]` would be 2.
    for (const Log::Entry &e : log.entries) {
        EXPECT_EQ(e.code, 0);
        EXPECT_EQ(e.result, e.value);
        EXPECT_EQ(log.times[e.value], 1);
    }
    EXPECT_EQ(object.pending_calls(), 0u);
}

TEST(AsyncCalls, CompleteInTheOrderTheirRepliesArrive)
{
    talon::Dispatcher dispatcher;
    Server server(dispatcher);
    talon::Object object = talon::Object::from_url(dispatcher, server.url(), 2000);
    Log log;
    for (int32_t i = 0; i < 5; ++i)
        object.call_async(
            "keep", [i](talon::Writer &w) { fill_long(w, i); }, log.completion(i));
    // Every request has to be held by the server before the first answer, or the answers could not
    // be given in an order of the test's choosing.
    run_until(dispatcher, [&] { return server.kept.size() == 5; });
    ASSERT_EQ(server.kept.size(), 5u);
    // Indexes into `kept`. Requests are expected to arrive as sent, so index 3 holds value 3: its
    // answer is 30, and the first log entry must be value 3 with result 30.
    const std::vector<int> order{3, 0, 4, 1, 2};
    for (int at : order) {
        auto &kept = server.kept[static_cast<size_t>(at)];
        int32_t value = kept.first;
        kept.second.reply([&](talon::Writer &w) { w.put_long(value * 10); });
        // Counted after the reply is given but before the loop turns again, so the wait below ends
        // with this reply's completion. Waiting each time keeps two replies from being under way
        // together, which would blur the order.
        size_t before = log.entries.size();
        run_until(dispatcher, [&] { return log.entries.size() > before; });
    }
    ASSERT_EQ(log.entries.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(log.entries[i].value, order[i]);
        EXPECT_EQ(log.entries[i].result, order[i] * 10);
    }
}

// Every way a call can end, and what comes after it, completes it once with
// the code of whatever came first.
TEST(AsyncCalls, ExactlyOnceWhateverComesFirst)
{
    struct Case {
        const char *what;
        // Done to the call (and the server's kept reply) once it is in flight.
        std::function<void(talon::PendingCall &, Server &, talon::Object &, talon::Dispatcher &)> race;
        // The code of whichever event comes first; the later ones must not change it.
        nb_result code;
    };
    // Answers everything kept but leaves the spent replies in the list.
    auto answer = [](Server &s) {
        for (auto &kept : s.kept) {
            int32_t value = kept.first;
            kept.second.reply([&](talon::Writer &w) { w.put_long(value); });
        }
    };
    // A fixed number of turns instead of a condition, since several cases must show that nothing
    // more happens.
    auto settle = [](talon::Dispatcher &d) {
        for (int i = 0; i < 20; ++i)
            d.run_once(5);
    };
    const std::vector<Case> cases = {
        {"reply, then cancel",
         [&](auto &call, auto &s, auto &, auto &d) {
             // The loop runs between reply and cancel, so the call has already completed with 0
             // when the cancel comes.
             answer(s);
             settle(d);
             call.cancel();
         },
         0},
        {"cancel, then the reply",
         [&](auto &call, auto &s, auto &, auto &d) {
             call.cancel();
             // The second cancel must be harmless too: it may not complete the call again.
             call.cancel();
             answer(s);
             settle(d);
         },
         NB_TALON_CANCELLED},
        {"timeout, then the reply",
         [&](auto &, auto &s, auto &, auto &d) {
             // The call began before this point, so 80 ms from here is certain to lie beyond its
             // 50 ms deadline.
             auto past = std::chrono::steady_clock::now() + std::chrono::milliseconds(80);
             run_until(d, [&] { return std::chrono::steady_clock::now() > past; }); // the 50 ms deadline
             answer(s);
             settle(d);
         },
         NB_KEEL_ERR_TIMEOUT},
        {"the server goes, then cancel",
         [&](auto &call, auto &s, auto &, auto &d) {
             // Only the kept reply is destroyed; the Server lives on. A reply dropped unanswered
             // makes the ORB send an exception, hence NB_TALON_EXCEPTION and not NB_TALON_CLOSED.
             s.kept.clear();
             settle(d);
             call.cancel();
         },
         NB_TALON_EXCEPTION},
        {"the object goes",
         [&](auto &call, auto &, auto &o, auto &) {
             // Assigning an empty Object destroys the channel under the call and cancels it. The
             // handle outlives that, and cancelling through it must do nothing more.
             o = talon::Object();
             call.cancel();
         },
         NB_TALON_CANCELLED},
    };
    // Each case gets its own dispatcher, server and connection, so a late reply from one cannot
    // reach the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        talon::Dispatcher dispatcher;
        auto server = std::make_unique<Server>(dispatcher);
        talon::Object object = talon::Object::from_url(dispatcher, server->url(), 2000);
        Log log;
        // The case's name picks the deadline: a name starting with "timeout" gets 50 ms. Renaming
        // that case would leave it with 2000 ms, and the reply would win.
        uint32_t timeout = std::string(c.what).starts_with("timeout") ? 50 : 2000;
        talon::PendingCall call = object.call_async(
            "keep", [](talon::Writer &w) { fill_long(w, 7); }, log.completion(7), timeout);
        // The race starts only once the server holds the request, so no case acts on a call that
        // has not been sent.
        run_until(dispatcher, [&] { return !server->kept.empty(); });
        ASSERT_EQ(server->kept.size(), 1u);
        c.race(call, *server, object, dispatcher);
        run_until(dispatcher, [&] { return !log.entries.empty(); });
        // The wait above stops at the first completion; these extra turns give a wrong second one
        // the chance to show up in the log.
        for (int i = 0; i < 10; ++i)
            dispatcher.run_once(5);
        ASSERT_EQ(log.entries.size(), 1u);
        EXPECT_EQ(log.entries[0].code, c.code);
        EXPECT_FALSE(call.pending());
    }
}

TEST(AsyncCalls, LostConnectionCompletesEveryCallOnceWithClosed)
{
    talon::Dispatcher dispatcher;
    auto server = std::make_unique<Server>(dispatcher);
    talon::Object object = talon::Object::from_url(dispatcher, server->url(), 2000);
    Log log;
    for (int32_t i = 0; i < 10; ++i)
        object.call_async(
            "keep", [i](talon::Writer &w) { fill_long(w, i); }, log.completion(i));
    run_until(dispatcher, [&] { return server->kept.size() == 10; });
    // Overwriting each reply with an empty one destroys it unanswered while the ORB is alive, so
    // the ORB still answers in its place. This half is the contrast to the second, where the ORB
    // goes first.
    for (auto &kept : server->kept)
        kept.second = talon::DeferredReply(); // answered with UNKNOWN
    server->kept.clear();
    run_until(dispatcher, [&] { return log.entries.size() == 10; });
    ASSERT_EQ(log.entries.size(), 10u);
    for (const Log::Entry &e : log.entries)
        EXPECT_EQ(e.code, NB_TALON_EXCEPTION) << "a reply destroyed unanswered answers UNKNOWN (500)";
    // The second half counts from nothing, so ten entries there again mean ten calls.
    log.entries.clear();
    log.times.clear();
    for (int32_t i = 20; i < 30; ++i)
        object.call_async(
            "keep", [i](talon::Writer &w) { fill_long(w, i); }, log.completion(i));
    run_until(dispatcher, [&] { return server->kept.size() == 10; });
    // Without this move the Server's destructor would drop the replies before its ORB, as in the
    // first half, and the calls could end with an exception instead of NB_TALON_CLOSED.
    auto kept = std::move(server->kept);
    server.reset(); // the ORB lets go of the connection
    // Its ORB gone, the replies kept are dropped, not answered with UNKNOWN,
    // and with the last hold on it the connection closes.
    kept.clear();
    run_until(dispatcher, [&] { return log.entries.size() == 10; });
    ASSERT_EQ(log.entries.size(), 10u);
    for (const Log::Entry &e : log.entries) {
        EXPECT_EQ(e.code, NB_TALON_CLOSED);
        EXPECT_EQ(log.times[e.value], 1);
    }
}

TEST(AsyncCalls, ExceptionRepliesCarryTheirCodeAndBody)
{
    talon::Dispatcher dispatcher;
    Server server(dispatcher);
    talon::Object object = talon::Object::from_url(dispatcher, server.url(), 2000);
    // Zero doubles as "not completed yet" for the wait below, which works because this call is
    // expected to fail.
    nb_result code = 0;
    uint32_t status = 0;
    size_t body = 0;
    // No function to write arguments is given; the servant throws for "boom" before it reads any.
    object.call_async("boom", [&](talon::CallOutcome &o) {
        code = o.code();
        status = o.reply_status();
        body = o.reply_body().size();
    });
    run_until(dispatcher, [&] { return code != 0; });
    EXPECT_EQ(code, NB_TALON_BAD_OPERATION);
    EXPECT_EQ(status, NB_TALON_REPLY_EXCEPTION);
    EXPECT_GT(body, 8u);
}

TEST(AsyncCalls, DeferredReplyAfterItsClientWentAwayIsDropped)
{
    talon::Dispatcher dispatcher;
    Server server(dispatcher);
    {
        // The inner scope destroys the object with its call still in flight. That completes the
        // call, so the completion captures nothing that could already be gone.
        talon::Object object = talon::Object::from_url(dispatcher, server.url(), 2000);
        object.call_async(
            "keep", [](talon::Writer &w) { fill_long(w, 1); }, [](talon::CallOutcome &) {});
        run_until(dispatcher, [&] { return !server.kept.empty(); });
    }
    for (int i = 0; i < 10; ++i)
        dispatcher.run_once(5); // the server sees the connection close
    ASSERT_EQ(server.kept.size(), 1u);
    // Replying to a client that has left must neither throw nor leave the reply pending; it counts
    // as used up although nobody receives it.
    server.kept[0].second.reply([](talon::Writer &w) { w.put_long(1); });
    EXPECT_FALSE(server.kept[0].second.pending());
    // The server goes on serving.
    talon::Object again = talon::Object::from_url(dispatcher, server.url(), 2000);
    // Zero means no answer yet, so the value echoed below must not be zero.
    int32_t got = 0;
    again.call_async(
        "echo", [](talon::Writer &w) { fill_long(w, 5); },
        [&](talon::CallOutcome &o) { got = o.reply().results().get_long(); });
    run_until(dispatcher, [&] { return got != 0; });
    EXPECT_EQ(got, 5);
}

// A server on a thread of its own, so that a synchronous call can wait.
TEST(AsyncCalls, SynchronousCallPassesOtherRepliesToTheirCalls)
{
    // Shared by both threads, hence atomic.
    std::atomic<bool> stop{false};
    // Hands over the URL once the server exists; the client's get() blocks until then, so it
    // cannot connect too early.
    std::promise<std::string> url;
    std::thread serving([&] {
        // The dispatcher and server are created, run and destroyed on this one thread; the test's
        // thread touches them only through the connection.
        talon::Dispatcher d;
        Server s(d);
        url.set_value(s.url());
        while (!stop)
            d.run_once(10);
    });
    {
        talon::Dispatcher dispatcher;
        talon::Object object = talon::Object::from_url(dispatcher, url.get_future().get(), 2000);
        Log log;
        for (int32_t i = 0; i < 3; ++i)
            object.call_async(
                "echo", [i](talon::Writer &w) { fill_long(w, i); }, log.completion(i));
        // The three echoes were sent before this call on the same object, so their replies can
        // arrive while it waits. They have to be set aside for their own calls, not dropped or
        // taken for this one's answer.
        talon::ReplyView view = object.call("echo", [](talon::Writer &w) { w.put_long(99); });
        EXPECT_TRUE(log.entries.empty()) << "a completion ran inside the synchronous call";
        // A reply set aside does not end its call: all three count as pending until the loop runs
        // their completions.
        EXPECT_EQ(object.pending_calls(), 3u);
        run_until(dispatcher, [&] { return log.entries.size() == 3; });
        ASSERT_EQ(log.entries.size(), 3u);
        for (const Log::Entry &e : log.entries) {
            EXPECT_EQ(e.code, 0);
            EXPECT_EQ(e.result, e.value);
        }
        // The copies the completions read from are no part of the channel.
        EXPECT_TRUE(view.fresh());
        EXPECT_EQ(view.results().get_long(), 99);

        // A Reply kept that way wins over what comes after it: a cancel
        // and the object's destruction.
        Log late;
        {
            // The URL comes from the first object because the promise's future has already been
            // used up.
            talon::Object second = talon::Object::from_url(dispatcher, object.urls().front(), 2000);
            // The synchronous call that follows sends 8 and waits, during which the reply to 7 is
            // received and kept. No turn of the loop comes after it, so the completion is still
            // owed when the cancel arrives.
            talon::PendingCall kept = second.call_async(
                "echo", [](talon::Writer &w) { fill_long(w, 7); }, late.completion(7));
            (void)second.call("echo", [](talon::Writer &w) { w.put_long(8); });
            // The kept reply has already decided the outcome, so the cancel neither changes it nor
            // runs the completion on the spot.
            kept.cancel();
            EXPECT_TRUE(late.entries.empty());
        }
        // Leaving the scope destroyed the object, which delivered the owed completion: code 0 and
        // result 7, not NB_TALON_CANCELLED. `late` is declared outside that scope so that it can
        // still be written to.
        ASSERT_EQ(late.entries.size(), 1u);
        EXPECT_EQ(late.entries[0].code, 0);
        EXPECT_EQ(late.entries[0].result, 7);
    }
    // The flag has to be set before the join, which would otherwise wait for ever. The client
    // objects are gone by now, so the server outlives their connections.
    stop = true;
    serving.join();
}

// A datagram endpoint answers whoever sent its latest datagram; a reply
// given later still goes to the client that asked, even when both clients'
// calls carry the same request id.
TEST(AsyncCalls, DatagramRepliesGivenLaterReachTheirOwnRequester)
{
    talon::Dispatcher dispatcher;
    talon::Orb orb(dispatcher, {{"uiop", TAG_UDP_IOP, "127.0.0.1", 0, ""}});
    std::vector<std::pair<int32_t, talon::DeferredReply>> kept;
    // Defers every request whatever its operation, so both clients are waiting at the same time.
    orb.add_servant("S", [&](talon::Request &request) {
        int32_t value = request.args().get_long();
        kept.emplace_back(value, request.defer());
    });
    talon::Object first = talon::Object::from_url(dispatcher, orb.url("uiop", "S"), 2000);
    talon::Object second = talon::Object::from_url(dispatcher, orb.url("uiop", "S"), 2000);
    Log log;
    first.call_async(
        "keep", [](talon::Writer &w) { fill_long(w, 1); }, log.completion(1));
    // Waiting here fixes the order: `first` is kept[0], and the datagram the endpoint saw last is
    // the one from `second`.
    run_until(dispatcher, [&] { return kept.size() == 1; });
    second.call_async(
        "keep", [](talon::Writer &w) { fill_long(w, 2); }, log.completion(2));
    run_until(dispatcher, [&] { return kept.size() == 2; });
    ASSERT_EQ(kept.size(), 2u);
    // The first requester is answered after the second one's datagram came.
    for (auto &[value, later] : kept) {
        // Call 1 must get 10 and call 2 must get 20. Had both replies gone to the latest sender,
        // call 1 would get no answer and time out.
        int32_t answer = value * 10;
        later.reply([&](talon::Writer &w) { w.put_long(answer); });
    }
    run_until(dispatcher, [&] { return log.entries.size() == 2; });
    ASSERT_EQ(log.entries.size(), 2u);
    for (const Log::Entry &e : log.entries) {
        EXPECT_EQ(e.code, 0) << "call " << e.value;
        EXPECT_EQ(e.result, e.value * 10) << "call " << e.value;
    }
}

// A port on 127.0.0.1 whose connects never finish: it listens with a full
// queue and never accepts.
class SilentPort {
public:
    // The port is known only after binding, and the queue can be filled only after listening, so
    // the order of these steps matters.
    SilentPort()
    {
        listener_ = open_bound();
        EXPECT_EQ(nb_socket_listen(listener_, 0), 0);
        port = nb_socket_port(listener_);
        EXPECT_TRUE(fill_listen_queue(port, fillers_)) << "a listen queue of length 0 kept taking connects";
    }
    ~SilentPort()
    {
        for (nb_socket filler : fillers_)
            nb_socket_fina(filler);
        nb_socket_fina(listener_);
    }
    // Binds to port 0, so the system picks a free one. Static, because a test also uses it alone
    // for a port that is bound but never listens. The caller owns the socket and must release it.
    static nb_socket open_bound()
    {
        nb_socket socket = nullptr;
        EXPECT_EQ(nb_tcp_socket_init(&socket), 0);
        EXPECT_EQ(nb_socket_bind(socket, loopback(), 0), 0);
        return socket;
    }
    uint16_t port = 0;

private:
    nb_socket listener_ = nullptr;
    // These connects occupy the queue, so they stay open for the object's whole life; closing them
    // early could let a new connect through.
    std::vector<nb_socket> fillers_;
};

// A bound object's connect does not hold the loop: other objects' calls
// complete while it is under way, and its calls complete once, with the
// connect's failure, when it fails (refused) or its time is up.
TEST(AsyncCalls, ConnectsWithoutHoldingTheLoop)
{
    talon::Dispatcher dispatcher;
    Server live(dispatcher);
    talon::Object other = talon::Object::from_url(dispatcher, live.url(), 2000);
    SilentPort silent;
    nb_socket refusing = SilentPort::open_bound(); // bound, never listening
    struct Case {
        const char *name;
        uint16_t port;
        nb_result code;
    } const cases[] = {{"a connect that never finishes", silent.port, NB_KEEL_ERR_TIMEOUT},
                       {"a refused connect", nb_socket_port(refusing), NB_KEEL_ERR_REFUSED}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before each case and again after the last, so that no case or later test starts
        // with the backoff from earlier failed connects.
        nb_keel_backoff_clear();
        talon::Object dead =
            talon::Object::from_url(dispatcher, "iiop://127.0.0.1:" + std::to_string(c.port) + "/S", 300);
        Log log;
        nb_result thrown = 0;
        // Declared outside the try block because it is examined after it; if call_async throws, it
        // stays empty.
        talon::PendingCall call;
        try {
            // The call's own limit of 2000 ms lies well within the five seconds of run_until, so a
            // timeout is logged before the wait gives up.
            call = dead.call_async(
                "echo", [](talon::Writer &w) { fill_long(w, 1); }, log.completion(1), 2000);
        } catch (const talon::Error &error) {
            thrown = error.code(); // refused before the connect could be under way
        }
        Log others;
        other.call_async(
            "echo", [](talon::Writer &w) { fill_long(w, 2); }, others.completion(2));
        run_until(dispatcher, [&] { return others.entries.size() == 1; });
        ASSERT_EQ(others.entries.size(), 1u);
        EXPECT_EQ(others.entries[0].code, 0);
        // Asked only of the connect that cannot finish. A refused one may rightly have failed
        // before the other call completed.
        if (c.code == NB_KEEL_ERR_TIMEOUT) {
            EXPECT_TRUE(call.pending()) << "the other object's call waited for this connect";
        }
        // After a throw nothing may be logged, so this wait then runs to its bound and gives a
        // wrong completion time to appear.
        run_until(dispatcher, [&] { return !log.entries.empty(); });
        // A failure is reported in one way only, by the exception or by the completion, and
        // carries the same code in both.
        if (thrown != 0) {
            EXPECT_EQ(thrown, c.code);
            EXPECT_TRUE(log.entries.empty());
        } else {
            ASSERT_EQ(log.entries.size(), 1u);
            EXPECT_EQ(log.entries[0].code, c.code);
        }
    }
    nb_socket_fina(refusing);
    nb_keel_backoff_clear();
}

// A coroutine keeps reference and pointer parameters as they are, so the object and both results
// must live until it has finished.
talon::Task sum_two(talon::Object &object, int32_t *sum, nb_result *failure)
{
    try {
        talon::Reply a = co_await object.call_co("echo", [](talon::Writer &w) { w.put_long(20); });
        // Sent only after the first reply has resumed the coroutine, so the two calls run one
        // after the other.
        talon::Reply b = co_await object.call_co("echo", [](talon::Writer &w) { w.put_long(22); });
        *sum = a.results().get_long() + b.results().get_long();
        // The failed reply is thrown out of the co_await and lands in the same handler as a call
        // that could not start. `*sum` is written before this, so the caller may read it once
        // `*failure` is set.
        co_await object.call_co("boom", [](talon::Writer &) {});
    } catch (const talon::Error &error) {
        *failure = error.code();
    }
}

TEST(AsyncCalls, CoroutinesAwaitRepliesAndFailures)
{
    talon::Dispatcher dispatcher;
    Server server(dispatcher);
    talon::Object object = talon::Object::from_url(dispatcher, server.url(), 2000);
    int32_t sum = 0;
    nb_result failure = 0;
    // The returned Task is dropped at once; the coroutine goes on as the loop delivers its
    // replies. The test must therefore wait for `failure` before its locals go away.
    sum_two(object, &sum, &failure);
    run_until(dispatcher, [&] { return failure != 0; });
    EXPECT_EQ(sum, 42);
    EXPECT_EQ(failure, NB_TALON_BAD_OPERATION);
}

TEST(AsyncCalls, UnboundObjectsAndTheLimitRefuseToStart)
{
    talon::Dispatcher dispatcher;
    Server server(dispatcher);
    talon::Object unbound = talon::Object::from_url(server.url(), 2000);
    int ran = 0;
    // A call refused by an exception must not run its completion as well; the final count of `ran`
    // covers this one too.
    EXPECT_THROW(unbound.call_async("echo", [&](talon::CallOutcome &) { ++ran; }), talon::Error);
    talon::Object object = talon::Object::from_url(dispatcher, server.url(), 2000);
    object.set_max_pending(2);
    // Shared by all three calls, so `ran` cannot tell them apart, only how many completed.
    auto count = [&](talon::CallOutcome &) { ++ran; };
    object.call_async(
        "keep", [](talon::Writer &w) { fill_long(w, 1); }, count);
    object.call_async(
        "keep", [](talon::Writer &w) { fill_long(w, 2); }, count);
    try {
        object.call_async(
            "keep", [](talon::Writer &w) { fill_long(w, 3); }, count);
        ADD_FAILURE() << "a third call started";
    } catch (const talon::Error &error) {
        EXPECT_EQ(error.code(), NB_TALON_TOO_LONG);
    }
    object = talon::Object(); // cancels the two in flight, at once
    // Two completions for the two calls in flight, and none for the unbound call or the third. The
    // loop never ran, so both came from the assignment itself.
    EXPECT_EQ(ran, 2);
}

} // namespace
