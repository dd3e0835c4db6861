// The wrapper over references with several profiles: a server stopped
// mid-run (calls go on at the next profile; a call in flight fails once,
// unless it is idempotent and is sent again), round_robin spreading calls,
// and the same rules for calls that complete later.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scripted_keel.h"
#include "system_sockets.h"
#include "talon.hpp"

namespace {

constexpr uint32_t call_timeout_ms = 2000;

// The server side of a connection goes, as when its process dies: the
// client reads the end of the stream, and nothing more is sent on it.
void cut(nb_talon_channel *channel)
{
#ifdef _WIN32
    shutdown(descriptor_of(nb_talon_channel_socket(channel)), SD_BOTH);
#else
    shutdown(descriptor_of(nb_talon_channel_socket(channel)), SHUT_RDWR);
#endif
}

// The port of an iiop URL the ORB made ("iiop://127.0.0.1:4000/S").
uint16_t port_of(const std::string &url)
{
    size_t colon = url.rfind(':');
    return static_cast<uint16_t>(std::stoul(url.substr(colon + 1, url.find('/', colon) - colon - 1)));
}

// A port on 127.0.0.1 that refuses connects: bound, never listening.
class RefusingPort {
public:
    RefusingPort()
    {
        nb_ipv4_address loopback{};
        EXPECT_EQ(nb_ipv4_address_init_from_name(&loopback, "127.0.0.1"), 0);
        EXPECT_EQ(nb_tcp_socket_init(&socket_), 0);
        EXPECT_EQ(nb_socket_bind(socket_, loopback, 0), 0);
    }
    ~RefusingPort() { nb_socket_fina(socket_); }
    std::string item() const { return "127.0.0.1:" + std::to_string(nb_socket_port(socket_)); }

private:
    nb_socket socket_ = nullptr;
};

// An ORB on a thread of its own. "id" answers the server's port; "work"
// does too, unless the server is made to stop on it: then it keeps the
// Request unanswered and stops, closing every connection with the call in
// flight.
class ServerThread {
public:
    explicit ServerThread(bool stops_on_work = false) : stops_on_work_(stops_on_work), thread_([this] { serve(); })
    {
        port = ready_.get_future().get();
    }
    ~ServerThread() { join(); }
    // Returns once the server is gone, its listener closed.
    void join()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::string item() const { return "127.0.0.1:" + std::to_string(port); }

    uint16_t port = 0;

private:
    void serve()
    {
        bool published = false;
        try {
            talon::Dispatcher dispatcher;
            talon::Orb orb(dispatcher, {{"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, "NODELAY"}});
            uint16_t own = port_of(orb.url("iiop", "S"));
            std::optional<talon::DeferredReply> kept;
            orb.add_servant("S", [&](talon::Request &request) {
                if (request.is("work") && stops_on_work_) {
                    kept.emplace(request.defer());
                    cut(request.channel());
                    stop_ = true;
                    return;
                }
                request.reply([&](talon::Writer &w) { w.put_ulong(own); });
            });
            ready_.set_value(own);
            published = true;
            for (int turn = 0; turn < 100000 && !stop_; ++turn)
                dispatcher.run_once(10);
        } catch (...) {
            if (!published)
                ready_.set_exception(std::current_exception());
        }
    }

    bool stops_on_work_;
    std::promise<uint16_t> ready_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string url_of(const std::vector<std::string> &items)
{
    std::string url = "iiop://";
    for (size_t i = 0; i < items.size(); ++i)
        url += (i == 0 ? "" : ",") + items[i];
    return url + "/S";
}

uint32_t answered_by(talon::Object &object, const char *operation, bool idempotent = false)
{
    auto none = [](talon::Writer &) {};
    talon::ReplyView reply =
        idempotent ? object.call(operation, none, talon::idempotent) : object.call(operation, none);
    return reply.results().get_ulong();
}

nb_result code_of(const std::function<void()> &step)
{
    try {
        step();
    } catch (const talon::Error &error) {
        return error.code();
    }
    return 0;
}

TEST(WrapperFailover, ServerStoppedMidRun)
{
    struct Case {
        const char *name;
        bool idempotent;
    };
    const Case cases[] = {{"a call in flight fails once with its code", false},
                          {"an idempotent call in flight is sent again and succeeds", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        nb_keel_backoff_clear();
        RefusingPort dead;
        ServerThread first(true);
        ServerThread second;
        talon::Object object =
            talon::Object::from_url(url_of({dead.item(), first.item(), second.item()}), call_timeout_ms);
        EXPECT_EQ(answered_by(object, "id"), first.port);
        EXPECT_EQ(answered_by(object, "id"), first.port);
        if (c.idempotent) {
            EXPECT_EQ(answered_by(object, "work", true), second.port);
        } else {
            EXPECT_EQ(code_of([&] { (void)answered_by(object, "work"); }), NB_TALON_CLOSED);
        }
        // From then on the calls go to the next profile, the stopped server
        // (refusing now) and the dead port both backing off.
        first.join();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(answered_by(object, "id"), second.port);
    }
    nb_keel_backoff_clear();
}

// A send that writes none of the Request (the platform refuses the first
// write at once) is no reason to fail the call: it goes to the next profile.
// The servers send nothing before a Request reaches them, so the scripted
// answer is the client's first send.
TEST(WrapperFailover, ASendThatWroteNothingGoesOnToTheNextProfile)
{
    const nb_result refusals[] = {NB_KEEL_ERR_CONNECTION_ABORTED, NB_TALON_CLOSED};
    for (nb_result refusal : refusals) {
        SCOPED_TRACE(refusal);
        nb_keel_backoff_clear();
        ServerThread first;
        ServerThread second;
        talon::Object object = talon::Object::from_url(url_of({first.item(), second.item()}), call_timeout_ms);
        ScriptedKeel keel;
        keel.send_answers(refusal);
        EXPECT_EQ(answered_by(object, "id"), second.port);
        ASSERT_GE(keel.sends().size(), 2u);
        EXPECT_EQ(keel.sends()[0].result, refusal);
        EXPECT_EQ(keel.sends()[1].result, 0);
    }
    nb_keel_backoff_clear();
}

TEST(WrapperFailover, RoundRobinSpreadsCallsOverTheLiveServers)
{
    nb_keel_backoff_clear();
    RefusingPort dead;
    ServerThread a;
    ServerThread b;
    talon::Object object = talon::Object::from_url(url_of({a.item(), dead.item(), b.item()}), call_timeout_ms);
    EXPECT_EQ(object.policy(), talon::Policy::pick_first);
    object.set_policy(talon::Policy::round_robin);
    std::vector<uint32_t> order;
    for (int i = 0; i < 8; ++i)
        order.push_back(answered_by(object, "id"));
    // In turn, the dead profile passed over every time.
    for (size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(order[i], i % 2 == 0 ? a.port : b.port) << "call " << i;

    // pick_first again: the calls stay with the first that works.
    object.set_policy(talon::Policy::pick_first);
    uint32_t kept = answered_by(object, "id");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(answered_by(object, "id"), kept);
    nb_keel_backoff_clear();
}

// ---- Calls that complete later ----------------------------------------------

// A server on the test's own dispatcher that keeps every "keep" Request for
// the test to answer, or to drop by stopping the server.
struct LoopServer {
    talon::Dispatcher &dispatcher;
    std::optional<talon::Orb> orb;
    std::vector<talon::DeferredReply> kept;
    std::vector<nb_talon_channel *> kept_on;
    uint16_t port = 0;

    explicit LoopServer(talon::Dispatcher &d) : dispatcher(d)
    {
        orb.emplace(dispatcher, std::vector<talon::Endpoint>{{"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, "NODELAY"}});
        port = port_of(orb->url("iiop", "S"));
        orb->add_servant("S", [this](talon::Request &request) {
            if (request.is("keep")) {
                kept.push_back(request.defer());
                kept_on.push_back(request.channel());
                return;
            }
            request.reply([&](talon::Writer &w) { w.put_ulong(port); });
        });
    }
    // Closes every connection, with the kept Requests unanswered.
    void stop()
    {
        for (nb_talon_channel *channel : kept_on)
            cut(channel);
        kept.clear();
        kept_on.clear();
        orb.reset();
    }
    std::string item() const { return "127.0.0.1:" + std::to_string(port); }
};

void run_until(talon::Dispatcher &dispatcher, const std::function<bool()> &done)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int turn = 0; turn < 100000 && !done() && std::chrono::steady_clock::now() < until; ++turn)
        dispatcher.run_once(10);
}

TEST(WrapperFailoverAsync, ConnectsPastDeadPeersAndSendsIdempotentCallsAgainAfterALoss)
{
    struct Case {
        const char *name;
        bool idempotent;
        nb_result code;
        bool answered_by_second;
    };
    const Case cases[] = {{"a call in flight completes once with CLOSED", false, NB_TALON_CLOSED, false},
                          {"an idempotent call is sent again on the next profile", true, 0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        nb_keel_backoff_clear();
        talon::Dispatcher dispatcher;
        RefusingPort dead;
        LoopServer first(dispatcher);
        LoopServer second(dispatcher);
        talon::Object object =
            talon::Object::from_url(dispatcher, url_of({dead.item(), first.item(), second.item()}), call_timeout_ms);
        int completions = 0;
        nb_result code = -1;
        uint32_t by = 0;
        talon::Completion done = [&](talon::CallOutcome &outcome) {
            ++completions;
            code = outcome.code();
            by = outcome.ok() ? outcome.reply().results().get_ulong() : 0;
        };
        // The idempotent attempt asks "keep" first; the server that gets it
        // again answers at once, being told to by the test below.
        auto fill = [](talon::Writer &) {};
        if (c.idempotent)
            object.call_async("keep", fill, done, call_timeout_ms, talon::idempotent);
        else
            object.call_async("keep", fill, done, call_timeout_ms);
        run_until(dispatcher, [&] { return !first.kept.empty(); });
        ASSERT_EQ(first.kept.size(), 1u) << "the dead profile was not passed over";
        first.stop();
        run_until(dispatcher, [&] { return completions > 0 || !second.kept.empty(); });
        if (!second.kept.empty()) {
            second.kept.front().reply([&](talon::Writer &w) { w.put_ulong(second.port); });
            second.kept.clear();
            second.kept_on.clear();
        }
        run_until(dispatcher, [&] { return completions > 0; });
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(by, c.answered_by_second ? second.port : 0u);

        // Either way the next call connects to the second server, the first
        // now refusing.
        completions = 0;
        object.call_async("id", done, call_timeout_ms);
        run_until(dispatcher, [&] { return completions > 0; });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(by, second.port);
    }
    nb_keel_backoff_clear();
}

} // namespace
