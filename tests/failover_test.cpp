// Failing over between the profiles of one reference: the URL list grammar,
// the choice of profile in nb_talon_object_start_request (dead and live
// peers in mixed orders), and the back-off of peers that could not be
// reached, timed on the scripted platform's clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "scripted_keel.h"
#include "talon.h"

namespace {

std::string address_text(nb_ipv4_address address)
{
    char text[16];
    return nb_ipv4_address_name(address, text, sizeof text);
}

std::vector<std::pair<std::string, uint16_t>> endpoints_of(const nb_talon_object *object)
{
    std::vector<std::pair<std::string, uint16_t>> found;
    for (const nb_talon_profile *p = object->ior->profiles; p != nullptr; p = p->next)
        found.emplace_back(address_text(p->address), p->port);
    return found;
}

struct ListCase {
    const char *url;
    nb_result rc;
    std::vector<std::pair<std::string, uint16_t>> endpoints;
    const char *key;
};

TEST(UrlList, GrammarTable)
{
    const ListCase cases[] = {
        {"iiop://127.0.0.1:7001,127.0.0.1:7002/Echo", 0, {{"127.0.0.1", 7001}, {"127.0.0.1", 7002}}, "Echo"},
        // Each item gets the default port on its own.
        {"iiop://127.0.0.1,127.0.0.2:9/k", 0, {{"127.0.0.1", 2809}, {"127.0.0.2", 9}}, "k"},
        {"iiop://127.0.0.2:9,127.0.0.1/k", 0, {{"127.0.0.2", 9}, {"127.0.0.1", 2809}}, "k"},
        {"iiop://localhost:1,127.0.0.3:2,127.0.0.4:3/", 0, {{"127.0.0.1", 1}, {"127.0.0.3", 2}, {"127.0.0.4", 3}}, ""},
        // In a list the key is all behind the first '/', ':' and ',' too.
        {"iiop://127.0.0.1:1,127.0.0.1:2/a:b,c/d", 0, {{"127.0.0.1", 1}, {"127.0.0.1", 2}}, "a:b,c/d"},
        // A comma only in the key is no list: the URL parses as one item.
        {"iiop://127.0.0.1:1/a,b", 0, {{"127.0.0.1", 1}}, "a,b"},
        {"iiop://127.0.0.1/a,b", 0, {{"127.0.0.1", 2809}}, "a,b"},
        // A malformed item makes the whole URL malformed.
        {"iiop://127.0.0.1:1,/k", NB_TALON_BAD_URL, {}, nullptr},
        {"iiop://,127.0.0.1:1/k", NB_TALON_BAD_URL, {}, nullptr},
        {"iiop://127.0.0.1:1,,127.0.0.1:2/k", NB_TALON_BAD_URL, {}, nullptr},
        {"iiop://127.0.0.1:1,127.0.0.1:0/k", NB_TALON_BAD_URL, {}, nullptr},
        {"iiop://127.0.0.1:1,127.0.0.1:/k", NB_TALON_BAD_URL, {}, nullptr},
        {"iiop://127.0.0.1:1,127.0.0.1:2:3/k", NB_TALON_BAD_URL, {}, nullptr},
        {"iiop://127.0.0.1:1,:2/k", NB_TALON_BAD_URL, {}, nullptr},
        {"iiop://127.0.0.1:1,[::1]:2/k", NB_TALON_BAD_URL, {}, nullptr},
        {"iiop://127.0.0.1:1,127.0.0.1:65536/k", NB_TALON_BAD_URL, {}, nullptr},
        {"iiop://127.0.0.1:1,127.0.0.1:2", NB_TALON_BAD_URL, {}, nullptr},
        // Malformed beats unresolvable: nothing is resolved before every
        // item has been read.
        {"iiop://1.2.3:1,127.0.0.1:x/k", NB_TALON_BAD_URL, {}, nullptr},
        // An item that does not resolve fails the URL with the resolver's code.
        {"iiop://127.0.0.1:1,1.2.3:2/k", NB_KEEL_ERR_RESOLVE, {}, nullptr},
    };
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.url);
        nb_talon_object *object = nullptr;
        ASSERT_EQ(nb_talon_object_init_from_url(&object, c.url, nullptr, 0), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(object, nullptr);
            continue;
        }
        ObjectPtr owner(object);
        EXPECT_EQ(endpoints_of(object), c.endpoints);
        EXPECT_EQ(object->ior->profile_count, c.endpoints.size());
        for (const nb_talon_profile *p = object->ior->profiles; p != nullptr; p = p->next) {
            EXPECT_EQ(p->tag, TAG_INTERNET_IOP);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(p->object_key), p->object_key_length), c.key);
        }
    }
}

// ---- Peers ------------------------------------------------------------------

// What a port on 127.0.0.1 does with a connect.
enum class Peer {
    live,    // listens and accepts (its queue takes the connect)
    refused, // bound, not listening: the connect is refused at once
    silent,  // listens, its queue full, never accepts: the connect times out
};

class Peers {
public:
    ~Peers()
    {
        for (nb_socket socket : sockets_)
            nb_socket_fina(socket);
    }

    uint16_t add(Peer kind)
    {
        nb_socket socket = open_bound();
        if (kind != Peer::refused) {
            EXPECT_EQ(nb_socket_listen(socket, kind == Peer::silent ? 0 : 16), 0);
        }
        uint16_t port = nb_socket_port(socket);
        if (kind == Peer::silent)
            fill_queue(port);
        return port;
    }

private:
    nb_socket open_bound()
    {
        nb_socket socket = nullptr;
        EXPECT_EQ(nb_tcp_socket_init(&socket), 0);
        EXPECT_EQ(nb_socket_bind(socket, loopback(), 0), 0);
        sockets_.push_back(socket);
        return socket;
    }

    void fill_queue(uint16_t port)
    {
        EXPECT_TRUE(fill_listen_queue(port, sockets_)) << "a listen queue of length 0 kept taking connects";
    }

    std::vector<nb_socket> sockets_;
};

std::string url_of(const std::vector<uint16_t> &ports)
{
    std::string url = "iiop://";
    for (size_t i = 0; i < ports.size(); ++i)
        url += (i == 0 ? "127.0.0.1:" : ",127.0.0.1:") + std::to_string(ports[i]);
    return url + "/Echo";
}

class Options {
public:
    explicit Options(uint32_t timeout_ms)
    {
        EXPECT_EQ(nb_socket_options_init(&options_), 0);
        nb_socket_options_set_timeout(options_, timeout_ms);
    }
    ~Options() { nb_socket_options_fina(options_); }
    nb_socket_options get() const { return options_; }

private:
    nb_socket_options options_ = nullptr;
};

// Starts a request on a fresh object for the URL; the port of the profile
// it went to (0 on failure) and the result.
std::pair<uint16_t, nb_result> start_on(const std::string &url, nb_socket_options options)
{
    nb_talon_object *object = nullptr;
    EXPECT_EQ(nb_talon_object_init_from_url(&object, url.c_str(), options, 0), 0);
    ObjectPtr owner(object);
    nb_talon_buffer *buffer = nullptr;
    nb_result rc = nb_talon_object_start_request(object, "ping", 5, 1, &buffer);
    if (rc != 0) {
        EXPECT_EQ(object->channel, nullptr);
        EXPECT_EQ(object->profile, nullptr);
        return {0, rc};
    }
    EXPECT_NE(object->channel, nullptr);
    EXPECT_EQ(object->channel->peer_port, object->profile->port);
    // The Request is addressed with the chosen profile's key.
    EXPECT_EQ(buffer, object->channel->send_buffer);
    return {object->profile->port, 0};
}

struct OrderCase {
    const char *name;
    std::vector<Peer> peers;
    int answering;       // index of the peer the request goes to, -1: none
    nb_result rc;        // of the start
    nb_result last_code; // what the dead peers are recorded with
};

TEST(ProfileChoice, DeadAndLivePeersInMixedOrders)
{
    const OrderCase cases[] = {
        {"refused first", {Peer::refused, Peer::live}, 1, 0, NB_KEEL_ERR_REFUSED},
        {"live first", {Peer::live, Peer::refused}, 0, 0, 0},
        {"two refused", {Peer::refused, Peer::refused, Peer::live}, 2, 0, NB_KEEL_ERR_REFUSED},
        {"silent first", {Peer::silent, Peer::live}, 1, 0, NB_KEEL_ERR_TIMEOUT},
        {"refused, silent", {Peer::refused, Peer::silent, Peer::live}, 2, 0, 0},
        {"all refused", {Peer::refused, Peer::refused}, -1, NB_KEEL_ERR_REFUSED, NB_KEEL_ERR_REFUSED},
        {"all silent", {Peer::silent}, -1, NB_KEEL_ERR_TIMEOUT, NB_KEEL_ERR_TIMEOUT},
    };
    Options options(200);
    for (const OrderCase &c : cases) {
        SCOPED_TRACE(c.name);
        nb_keel_backoff_clear();
        Peers peers;
        std::vector<uint16_t> ports;
        for (Peer kind : c.peers)
            ports.push_back(peers.add(kind));
        auto [port, rc] = start_on(url_of(ports), options.get());
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(port, c.answering < 0 ? 0 : ports[static_cast<size_t>(c.answering)]);
        // Every dead peer before the one that answered was tried and now
        // backs off; the one that answered and those after it do not.
        size_t tried = c.answering < 0 ? ports.size() : static_cast<size_t>(c.answering);
        for (size_t i = 0; i < ports.size(); ++i) {
            SCOPED_TRACE(i);
            nb_keel_backoff state{};
            bool recorded = (nb_keel_backoff_get(loopback(), ports[i], &state) & 0xff) != 0;
            EXPECT_EQ(recorded, i < tried);
            if (recorded && c.last_code != 0) {
                EXPECT_EQ(state.failure, c.last_code);
            }
        }
    }
    nb_keel_backoff_clear();
}

// The clock the scripted platform gives the library, from a start far from 0.
constexpr uint64_t t0 = 1000000;

class Backoff : public ::testing::Test {
protected:
    void SetUp() override
    {
        nb_keel_backoff_clear();
        keel_.clock_at(t0);
    }
    void TearDown() override { nb_keel_backoff_clear(); }

    // The ports connected to since the previous call, in order.
    std::vector<uint16_t> connects_since()
    {
        std::vector<uint16_t> ports;
        for (size_t i = seen_; i < keel_.connects().size(); ++i)
            ports.push_back(keel_.connects()[i].port);
        seen_ = keel_.connects().size();
        return ports;
    }

    ScriptedKeel keel_;
    Options options_{200};
    size_t seen_ = 0;
};

TEST_F(Backoff, DeadPeerIsSkippedUntilItsBackoffHasPassedAndTheBackoffDoubles)
{
    Peers peers;
    uint16_t dead = peers.add(Peer::refused);
    uint16_t live = peers.add(Peer::live);
    std::string url = url_of({dead, live});
    // Each failure in a row doubles the back-off, spread by a fifth either
    // way: probes just inside the shortest and just past the longest.
    struct Probe {
        uint64_t at;       // since t0
        bool dead_tried;   // whether the start connects to the dead peer
        uint32_t failures; // recorded afterwards
    };
    uint64_t second = 1201;
    uint64_t third = second + 2401;
    const Probe probes[] = {
        {0, true, 1},     {799, false, 1},          {second, true, 2}, {second + 1599, false, 2},
        {third, true, 3}, {third + 3199, false, 3},
    };
    for (const Probe &probe : probes) {
        SCOPED_TRACE(probe.at);
        keel_.clock_at(t0 + probe.at);
        auto [port, rc] = start_on(url, options_.get());
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(port, live);
        std::vector<uint16_t> expected = probe.dead_tried ? std::vector<uint16_t>{dead, live} : std::vector{live};
        EXPECT_EQ(connects_since(), expected);
        nb_keel_backoff state{};
        ASSERT_NE(nb_keel_backoff_get(loopback(), dead, &state) & 0xff, 0);
        EXPECT_EQ(state.failures, probe.failures);
        EXPECT_EQ(state.failure, NB_KEEL_ERR_REFUSED);
    }
}

TEST_F(Backoff, DoublesUpToTheLongestWithJitter)
{
    // The recorded back-off for each failure in a row: 1 s doubling to 30 s,
    // each within a fifth of its base.
    const uint64_t bases[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000, 30000};
    Peers peers;
    uint16_t dead = peers.add(Peer::refused);
    uint64_t now = t0;
    bool any_spread = false;
    for (uint64_t base : bases) {
        SCOPED_TRACE(base);
        keel_.clock_at(now);
        // A reference with one profile tries it even while it backs off.
        EXPECT_EQ(start_on(url_of({dead}), options_.get()).second, NB_KEEL_ERR_REFUSED);
        nb_keel_backoff state{};
        ASSERT_NE(nb_keel_backoff_get(loopback(), dead, &state) & 0xff, 0);
        EXPECT_EQ(state.failed_ms, now);
        uint64_t delay = state.due_ms - state.failed_ms;
        EXPECT_GE(delay, base - base / 5);
        EXPECT_LE(delay, base + base / 5);
        any_spread = any_spread || delay != base;
        now = state.due_ms;
    }
    // Ten back-offs all exactly on their base would mean no jitter.
    EXPECT_TRUE(any_spread);
}

TEST_F(Backoff, EveryPeerBackingOffTriesTheOneDueFirst)
{
    Peers peers;
    uint16_t first = peers.add(Peer::refused);
    uint16_t second = peers.add(Peer::refused);
    std::string url = url_of({first, second});
    EXPECT_EQ(start_on(url, options_.get()).second, NB_KEEL_ERR_REFUSED);
    EXPECT_EQ(connects_since(), (std::vector<uint16_t>{first, second}));

    // The second failed later (or at the same moment with a shorter
    // jitter): whichever is due first is the one tried, and only it.
    nb_keel_backoff a{};
    nb_keel_backoff b{};
    ASSERT_NE(nb_keel_backoff_get(loopback(), first, &a) & 0xff, 0);
    ASSERT_NE(nb_keel_backoff_get(loopback(), second, &b) & 0xff, 0);
    uint16_t due_first = a.due_ms <= b.due_ms ? first : second;
    keel_.clock_at(t0 + 100);
    EXPECT_EQ(start_on(url, options_.get()).second, NB_KEEL_ERR_REFUSED);
    EXPECT_EQ(connects_since(), std::vector<uint16_t>{due_first});
}

TEST_F(Backoff, SuccessForgetsTheFailures)
{
    Peers peers;
    uint16_t first = peers.add(Peer::live);
    uint16_t second = peers.add(Peer::live);
    std::string url = url_of({first, second});
    // The first peer's connect fails once, as if it had been down.
    keel_.connect_answers(NB_KEEL_ERR_REFUSED);
    EXPECT_EQ(start_on(url, options_.get()), std::make_pair(second, nb_result{0}));
    ASSERT_NE(nb_keel_backoff_get(loopback(), first, nullptr) & 0xff, 0);

    keel_.clock_at(t0 + 1201);
    EXPECT_EQ(start_on(url, options_.get()), std::make_pair(first, nb_result{0}));
    EXPECT_EQ(nb_keel_backoff_get(loopback(), first, nullptr) & 0xff, 0);
    EXPECT_EQ(connects_since(), (std::vector<uint16_t>{first, second, first}));
}

TEST_F(Backoff, SettingChangesTheFirstAndLongestBackoff)
{
    ASSERT_EQ(nb_keel_set_backoff(100, 250), 0);
    Peers peers;
    uint16_t dead = peers.add(Peer::refused);
    const uint64_t bases[] = {100, 200, 250};
    for (uint64_t base : bases) {
        SCOPED_TRACE(base);
        EXPECT_EQ(start_on(url_of({dead}), options_.get()).second, NB_KEEL_ERR_REFUSED);
        nb_keel_backoff state{};
        ASSERT_NE(nb_keel_backoff_get(loopback(), dead, &state) & 0xff, 0);
        EXPECT_GE(state.due_ms - state.failed_ms, base - base / 5);
        EXPECT_LE(state.due_ms - state.failed_ms, base + base / 5);
    }
    const std::pair<uint32_t, uint32_t> refused[] = {{0, 0}, {300, 200}, {1, 3600001}};
    for (auto [first, most] : refused)
        EXPECT_EQ(nb_keel_set_backoff(first, most), NB_KEEL_ERR_ARGUMENT);
    ASSERT_EQ(nb_keel_set_backoff(1000, 30000), 0);
}

// A request that joins a live shared connection connects nothing, and one
// started on an object whose channel is gone starts over from the first
// profile.
TEST(ProfileChoice, KeepsThePeerThatWorksAndStartsOverAfterAFailure)
{
    nb_keel_backoff_clear();
    Peers peers;
    uint16_t first = peers.add(Peer::live);
    uint16_t second = peers.add(Peer::live);
    Options options(200);
    nb_talon_object *object = nullptr;
    ASSERT_EQ(nb_talon_object_init_from_url(&object, url_of({first, second}).c_str(), options.get(), 0), 0);
    ObjectPtr owner(object);
    nb_talon_buffer *buffer = nullptr;
    ASSERT_EQ(nb_talon_object_start_request(object, "ping", 5, 1, &buffer), 0);
    EXPECT_EQ(object->profile->port, first);
    nb_talon_channel *channel = object->channel;
    ASSERT_EQ(nb_talon_object_start_request(object, "ping", 5, 1, &buffer), 0);
    EXPECT_EQ(object->channel, channel);

    // A caller may steer the next choice: with no channel, the search
    // starts at the selected profile.
    nb_talon_channel_fina(object->channel);
    object->channel = nullptr;
    object->profile = object->ior->profiles->next;
    ASSERT_EQ(nb_talon_object_start_request(object, "ping", 5, 1, &buffer), 0);
    EXPECT_EQ(object->profile->port, second);
}

} // namespace
