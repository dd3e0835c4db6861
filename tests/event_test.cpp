// The ORB's event handler: accepting connections, reading and dispatching
// Requests, flushing queued output, and closing channels whose peer is gone
// or whose framing is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "log_capture.h"
#include "orb.h"
#include "scripted_keel.h"
#include "system_sockets.h"
#include "talon.h"

namespace {

struct Wire {
    std::vector<uint8_t> octets;
    void u8(uint8_t v) { octets.push_back(v); }
    void u32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            octets.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void block(const std::string &s)
    {
        u32(static_cast<uint32_t>(s.size()));
        octets.insert(octets.end(), s.begin(), s.end());
    }
    void append(const std::vector<uint8_t> &more) { octets.insert(octets.end(), more.begin(), more.end()); }
};

std::vector<uint8_t> framed(uint8_t type, const Wire &body, const char *magic = "NBOP", uint8_t major = 1)
{
    Wire message{{static_cast<uint8_t>(magic[0]), static_cast<uint8_t>(magic[1]), static_cast<uint8_t>(magic[2]),
                  static_cast<uint8_t>(magic[3]), major, 0, 1, type}};
    message.u32(static_cast<uint32_t>(body.octets.size()));
    message.append(body.octets);
    return message.octets;
}

std::vector<uint8_t> request(uint32_t id, uint8_t response_expected, const std::string &key, uint32_t argument = 0)
{
    Wire body;
    body.u32(0);
    body.u32(id);
    body.u8(response_expected);
    body.block(key);
    body.block(std::string("op", 3));
    body.u32(0);
    body.u32(argument);
    return framed(0, body);
}

std::vector<uint8_t> reply(uint32_t id, uint32_t result)
{
    Wire body;
    body.u32(0);
    body.u32(id);
    body.u32(0);
    body.u32(result);
    return framed(1, body);
}

// A servant that counts its calls and answers twoway Requests with the
// argument plus one, padded to `reply_size` octets of results.
struct Servant {
    int calls = 0;
    std::vector<uint32_t> arguments;
    nb_result result = 0;
    uint32_t reply_size = 4;
    nb_result send_result = -1;
    nb_talon_channel *channel = nullptr;
};

nb_result servant_handler(void *data, nb_keel, nb_talon_orb *, nb_talon_channel *channel, nb_talon_message *message,
                          nb_talon_buffer *buffer, const char *, uint32_t, uint32_t request_id, uint8_t order)
{
    auto *servant = static_cast<Servant *>(data);
    ++servant->calls;
    servant->channel = channel;
    uint32_t argument = 0;
    nb_talon_buffer_get_ulong(buffer, &argument, order);
    servant->arguments.push_back(argument);
    if (servant->result == 0 && message->response_expected != 0) {
        nb_talon_buffer *out = nullptr;
        EXPECT_EQ(nb_talon_channel_start_reply(channel, &out, request_id, 0), 0);
        nb_talon_buffer_put_ulong(out, argument + 1);
        std::vector<uint8_t> padding(servant->reply_size - 4, 0x5a);
        nb_talon_buffer_put_buf(out, padding.data(), static_cast<uint32_t>(padding.size()));
        servant->send_result = nb_talon_channel_send(channel, out, nullptr, nullptr, 0);
    }
    return servant->result;
}

struct Closed {
    void *observer;
    nb_keel dispatcher;
    nb_talon_orb *orb;
    nb_talon_channel *channel;
    void *extra;
};

nb_result observe(void *observer, nb_keel dispatcher, nb_talon_orb *orb, nb_talon_channel *channel, void *extra)
{
    static_cast<std::vector<Closed> *>(observer)->push_back({observer, dispatcher, orb, channel, extra});
    return 0;
}

class Events : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(nb_keel_init(&keel_), 0);
        ASSERT_EQ(nb_socket_options_init(&options_), 0);
        nb_socket_options_set_timeout(options_, 5000);
        open_orb(true);
    }

    // An ORB with a stream endpoint, and a datagram endpoint when asked.
    void open_orb(bool with_datagram)
    {
        nb_talon_orb_fina(orb_);
        const nb_talon_protocol table[] = {
            {"uiop", TAG_UDP_IOP, "127.0.0.1", 0, nullptr},
            {"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, nullptr},
            {nullptr, 0, nullptr, 0, nullptr},
        };
        ASSERT_EQ(nb_talon_orb_init(&orb_, keel_, with_datagram ? table : table + 1, &closed_, &observe, &extra_), 0);
        ASSERT_EQ(nb_talon_orb_register_servant(orb_, &servant_, &servant_handler, "Echo", nullptr, nullptr), 0);
        listener_ = orb_->listeners->socket;
        datagram_channel_ = orb_->channels;
    }
    void TearDown() override
    {
        nb_talon_orb_fina(orb_);
        for (nb_socket client : clients_)
            nb_socket_fina(client);
        nb_socket_options_fina(options_);
        nb_keel_fina(keel_);
    }

    nb_socket connect_client()
    {
        nb_socket client = nullptr;
        EXPECT_EQ(nb_tcp_socket_init(&client), 0);
        nb_socket_set_options(client, options_);
        EXPECT_EQ(nb_socket_connect(client, loopback(), orb_->endpoints->port), 0);
        clients_.push_back(client);
        return client;
    }

    // A connected client and the channel the ORB made for it.
    nb_talon_channel *accept_client(nb_socket *client)
    {
        *client = connect_client();
        EXPECT_EQ(nb_socket_wait(listener_, 1, 5000), 0);
        EXPECT_EQ(nb_talon_orb_event_handler(orb_, keel_, listener_, 1, nullptr), 0);
        return orb_->channels;
    }

    void send(nb_socket client, const std::vector<uint8_t> &octets)
    {
        uint32_t written = 0;
        ASSERT_EQ(nb_socket_send(client, octets.data(), static_cast<uint32_t>(octets.size()), &written), 0);
        ASSERT_EQ(written, octets.size());
    }

    // Delivers one event for the channel once its socket is readable.
    nb_result readable(nb_talon_channel *channel, uint32_t events = 1)
    {
        EXPECT_EQ(nb_socket_wait(nb_talon_channel_socket(channel), 1, 5000), 0);
        return nb_talon_orb_event_handler(orb_, keel_, nb_talon_channel_socket(channel), events, channel);
    }

    // Delivers the channel's events until its client has something to read,
    // a bounded number of times.
    void serve_until_answered(nb_talon_channel *channel, nb_socket client)
    {
        nb_socket socket = nb_talon_channel_socket(channel);
        for (int events = 0; events < 1000 && nb_socket_wait(client, NB_KEEL_READABLE, 0) != 0; ++events) {
            if (nb_socket_wait(socket, NB_KEEL_READABLE, 100) == 0) {
                EXPECT_EQ(nb_talon_orb_event_handler(orb_, keel_, socket, NB_KEEL_READABLE, channel), 0);
            }
        }
    }

    bool in_channels(const nb_talon_channel *channel) const
    {
        for (const nb_talon_channel *c = orb_->channels; c != nullptr; c = c->orb_next) {
            if (c == channel)
                return true;
        }
        return false;
    }

    // The list is consistent both ways and every member points at the ORB.
    void expect_list_linked() const
    {
        const nb_talon_channel *previous = nullptr;
        for (const nb_talon_channel *c = orb_->channels; c != nullptr; c = c->orb_next) {
            EXPECT_EQ(c->orb_prev, previous);
            EXPECT_EQ(c->orb, orb_);
            previous = c;
        }
    }

    // A plain listener standing for a remote peer, and an object whose URL
    // names it (not yet connected).
    void remote_object(nb_socket *peer_listener, nb_talon_object **object)
    {
        ASSERT_EQ(nb_tcp_socket_init(peer_listener), 0);
        clients_.push_back(*peer_listener);
        ASSERT_EQ(nb_socket_bind(*peer_listener, loopback(), 0), 0);
        ASSERT_EQ(nb_socket_listen(*peer_listener, 5), 0);
        std::string url = "iiop://127.0.0.1:" + std::to_string(nb_socket_port(*peer_listener)) + "/Remote";
        ASSERT_EQ(nb_talon_object_init_from_url(object, url.c_str(), options_, 0), 0);
    }

    bool peer_closed(nb_socket client)
    {
        uint8_t octet = 0;
        uint32_t got = 0;
        return nb_socket_recvfrom(client, &octet, 1, &got, nullptr, nullptr, nullptr, nullptr) == NB_TALON_CLOSED;
    }

    nb_keel keel_ = nullptr;
    nb_socket_options options_ = nullptr;
    nb_talon_orb *orb_ = nullptr;
    nb_socket listener_ = nullptr;
    nb_talon_channel *datagram_channel_ = nullptr;
    std::vector<nb_socket> clients_;
    std::vector<Closed> closed_;
    int extra_ = 0;
    Servant servant_;
};

// ---- Accepting ------------------------------------------------------------------

TEST_F(Events, AcceptedConnectionsAreRegisteredNewestFirst)
{
    ScriptedKeel script;
    nb_socket client = nullptr;
    nb_talon_channel *first = accept_client(&client);
    nb_talon_channel *second = accept_client(&client);
    ASSERT_NE(first, second);
    EXPECT_EQ(orb_->channels, second);
    EXPECT_EQ(second->orb_next, first);
    EXPECT_EQ(first->orb_next, datagram_channel_);
    expect_list_linked();
    for (nb_talon_channel *channel : {first, second}) {
        EXPECT_EQ(channel->recv_buffer->end - channel->recv_buffer->base, 4192);
        EXPECT_EQ(channel->send_buffer->end - channel->send_buffer->base, 4192);
    }
    ASSERT_EQ(script.registrations().size(), 2u);
    const ScriptedKeel::Registration &registration = script.registrations().back();
    EXPECT_EQ(registration.socket, nb_talon_channel_socket(second));
    EXPECT_EQ(registration.events, 1u);
    EXPECT_EQ(registration.data, orb_);
    EXPECT_EQ(registration.handler, &nb_talon_orb_event_handler);
    EXPECT_EQ(registration.extra, second);
}

struct AcceptHook {
    static nb_result keep(nb_talon_orb *, nb_talon_channel *channel)
    {
        taken.push_back(channel);
        return 0;
    }
    static nb_result refuse(nb_talon_orb *, nb_talon_channel *channel)
    {
        taken.push_back(channel);
        return 9;
    }
    static std::vector<nb_talon_channel *> taken;
};
std::vector<nb_talon_channel *> AcceptHook::taken;

TEST_F(Events, AcceptHookDecidesWhatBecomesOfTheConnection)
{
    struct {
        const char *what;
        nb_talon_orb_accept_func hook;
        bool with_delegate;
        nb_result rc;
        bool registered;
        bool closed;
    } cases[] = {
        {"kept by the hook", &AcceptHook::keep, true, 0, false, false},
        {"refused by the hook", &AcceptHook::refuse, true, NB_TALON_TOO_LONG, false, true},
        {"delegate without hook", nullptr, true, 0, true, false},
        {"no delegate", nullptr, false, 0, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        AcceptHook::taken.clear();
        nb_talon_orb_delegate delegate{0, c.hook};
        nb_talon_orb_set_delegate(orb_, c.with_delegate ? &delegate : nullptr);
        EXPECT_EQ(nb_talon_orb_get_delegate(orb_), c.with_delegate ? &delegate : nullptr);
        nb_talon_channel *head = orb_->channels;
        nb_socket client = connect_client();
        ASSERT_EQ(nb_socket_wait(listener_, 1, 5000), 0);
        EXPECT_EQ(nb_talon_orb_event_handler(orb_, keel_, listener_, 1, nullptr), c.rc);
        EXPECT_EQ(orb_->channels != head, c.registered);
        EXPECT_EQ(AcceptHook::taken.size(), c.hook != nullptr ? 1u : 0u);
        if (c.closed) {
            EXPECT_TRUE(peer_closed(client));
        }
        if (c.hook == &AcceptHook::keep) {
            // Still open, and left alone by the ORB: the host releases it.
            send(client, request(1, 1, "Echo"));
            EXPECT_EQ(AcceptHook::taken[0]->orb, nullptr);
            nb_talon_channel_fina(AcceptHook::taken[0]);
            EXPECT_TRUE(peer_closed(client));
        }
    }
    nb_talon_orb_set_delegate(orb_, nullptr);
    EXPECT_EQ(servant_.calls, 0);
}

TEST_F(Events, ListenerEventsThatCannotAccept)
{
    // A socket that is none of this ORB's listeners: nothing happens.
    nb_talon_channel *head = orb_->channels;
    EXPECT_EQ(nb_talon_orb_event_handler(orb_, keel_, nb_talon_channel_socket(datagram_channel_), 1, nullptr), 0);
    // A listener with no connection waiting: the accept fails.
    EXPECT_EQ(nb_talon_orb_event_handler(orb_, keel_, listener_, 1, nullptr), NB_TALON_TOO_LONG);
    EXPECT_EQ(orb_->channels, head);
}

// Only running out of descriptors or memory rests a listener. Any other
// failed accept lost that one connection, and the same event goes on to
// the next: here a client waiting behind two such failures.
TEST_F(Events, FailedAcceptRestsTheListenerOnlyWhenItRanOut)
{
    struct {
        const char *what;
        nb_result code;
        bool rests;
    } cases[] = {
        {"too many open files", NB_KEEL_ERR_TOO_MANY_FILES, true},
        {"no memory or buffers", NB_KEEL_NO_MEMORY, true},
        {"reset before it was taken", NB_KEEL_CLOSED, false},
        {"reset, as Winsock numbers it", 10054, false},
        {"aborted before it was taken", NB_KEEL_ERR_CONNECTION_ABORTED, false},
        {"not connected (wine)", NB_KEEL_ERR_NOT_CONNECTED, false},
        {"network down", NB_KEEL_ERR_NETWORK_DOWN, false},
        {"host unreachable", NB_KEEL_ERR_HOST_UNREACHABLE, false},
        {"an error keel has no name for (protocol error)", NB_KEEL_ERR_SYSTEM, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        open_orb(false);
        nb_talon_listener_state *listener = nb_talon_listener_state_of(orb_->listeners);
        nb_socket client = connect_client();
        ASSERT_EQ(nb_socket_wait(listener_, 1, 5000), 0);
        ScriptedKeel script;
        script.accept_answers(c.code);
        script.accept_answers(c.code);
        LogCapture log;
        EXPECT_EQ(nb_talon_orb_event_handler(orb_, keel_, listener_, 1, nullptr), c.rests ? NB_TALON_TOO_LONG : 0);
        EXPECT_EQ(listener->paused, c.rests);
        // Resting is worth a warning; a lost connection is a detail.
        auto warned = std::count_if(log.entries().begin(), log.entries().end(), [](const LogEntry &e) {
            return e.level >= 1 && e.message.find("cannot accept") != std::string::npos;
        });
        EXPECT_EQ(warned, c.rests ? 1 : 0);
        // Resting stops at the first failure; going on reaches the client
        // and then the empty queue.
        ASSERT_EQ(script.accepts().size(), c.rests ? 1u : 4u);
        EXPECT_EQ(script.accepts().back().result, c.rests ? c.code : NB_KEEL_WOULD_BLOCK);
        EXPECT_EQ(orb_->channels != nullptr, !c.rests);
        if (!c.rests) {
            EXPECT_EQ(script.accepts()[2].accepted, nb_talon_channel_socket(orb_->channels));
            send(client, request(1, 1, "Echo"));
            EXPECT_EQ(readable(orb_->channels), 0);
            EXPECT_EQ(servant_.calls, 1);
            servant_.calls = 0;
        }
    }
}

// Lost connections count against the accepts of one event like taken ones:
// a backlog of them cannot hold the dispatcher, and the next event goes on.
TEST_F(Events, LostConnectionsCountAgainstTheAcceptsOfOneEvent)
{
    constexpr size_t kAcceptsPerEvent = 64;
    open_orb(false);
    connect_client();
    ASSERT_EQ(nb_socket_wait(listener_, 1, 5000), 0);
    ScriptedKeel script;
    for (size_t i = 0; i < kAcceptsPerEvent; ++i)
        script.accept_answers(NB_KEEL_ERR_CONNECTION_ABORTED);
    EXPECT_EQ(nb_talon_orb_event_handler(orb_, keel_, listener_, 1, nullptr), 0);
    EXPECT_EQ(script.accepts().size(), kAcceptsPerEvent);
    EXPECT_EQ(orb_->channels, nullptr);
    EXPECT_FALSE(nb_talon_listener_state_of(orb_->listeners)->paused);
    EXPECT_EQ(nb_talon_orb_event_handler(orb_, keel_, listener_, 1, nullptr), 0);
    EXPECT_NE(orb_->channels, nullptr);
}

// ---- Reading --------------------------------------------------------------------

TEST_F(Events, RequestsInOneReadAreAllDispatchedAndPiecesWait)
{
    nb_socket client = nullptr;
    nb_talon_channel *channel = accept_client(&client);
    Wire both;
    both.append(request(1, 0, "Echo", 10));
    both.append(request(2, 0, "Echo", 20));
    send(client, both.octets);
    {
        ScriptedKeel script;
        EXPECT_EQ(readable(channel), 0);
        size_t reads = std::count_if(script.recvs().begin(), script.recvs().end(),
                                     [&](const auto &call) { return call.socket == nb_talon_channel_socket(channel); });
        EXPECT_EQ(reads, 1u);
    }
    EXPECT_EQ(servant_.arguments, (std::vector<uint32_t>{10, 20}));

    std::vector<uint8_t> split = request(3, 0, "Echo", 30);
    send(client, std::vector<uint8_t>(split.begin(), split.begin() + 17));
    EXPECT_EQ(readable(channel), 0);
    EXPECT_EQ(servant_.calls, 2);
    send(client, std::vector<uint8_t>(split.begin() + 17, split.end()));
    EXPECT_EQ(readable(channel), 0);
    EXPECT_EQ(servant_.arguments.back(), 30u);
    EXPECT_EQ(servant_.calls, 3);
    EXPECT_TRUE(in_channels(channel));
}

TEST_F(Events, PeerCloseIsReportedOnceAtAnyPlaceInTheList)
{
    // The accepted channels run newest first; here they are all there is.
    struct {
        const char *what;
        size_t index; // of the channel to close, counted from the head
        bool observed;
    } cases[] = {{"middle", 1, true}, {"head", 0, true}, {"last", 2, true}, {"without observer", 0, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        open_orb(false);
        std::vector<nb_talon_channel *> channels;
        std::vector<nb_socket> sockets;
        for (int i = 0; i < 3; ++i) {
            nb_socket client = nullptr;
            channels.insert(channels.begin(), accept_client(&client));
            sockets.insert(sockets.begin(), client);
        }
        if (!c.observed)
            nb_talon_orb_set_observer(orb_, nullptr, nullptr, nullptr);
        closed_.clear();
        nb_talon_channel *victim = channels[c.index];
        nb_socket victim_socket = nb_talon_channel_socket(victim);
        nb_socket_fina(sockets[c.index]);
        clients_.erase(std::find(clients_.begin(), clients_.end(), sockets[c.index]));
        {
            ScriptedKeel script;
            EXPECT_EQ(readable(victim), 0);
            ASSERT_EQ(script.unregistrations().size(), 1u);
            EXPECT_EQ(script.unregistrations()[0].socket, victim_socket);
            EXPECT_EQ(script.unregistrations()[0].result, 0);
        }
        EXPECT_FALSE(in_channels(victim));
        expect_list_linked();
        if (c.observed) {
            ASSERT_EQ(closed_.size(), 1u);
            EXPECT_EQ(closed_[0].observer, &closed_);
            EXPECT_EQ(closed_[0].dispatcher, keel_);
            EXPECT_EQ(closed_[0].orb, orb_);
            EXPECT_EQ(closed_[0].channel, victim);
            EXPECT_EQ(closed_[0].extra, &extra_);
        } else {
            EXPECT_TRUE(closed_.empty());
        }
        for (size_t i = 0; i < channels.size(); ++i)
            EXPECT_EQ(in_channels(channels[i]), i != c.index);
        nb_talon_orb_set_observer(orb_, &closed_, &observe, &extra_);
    }
}

TEST_F(Events, BrokenFramingClosesAStreamAndBadHeadersAreSkipped)
{
    Wire cut_header; // a message too short for the Request header it claims
    cut_header.u32(0);
    cut_header.u8(1);
    Wire big_size{{'N', 'B', 'O', 'P', 1, 0, 1, 0}};
    big_size.u32(0xFFFFFFF0u);
    Wire exception; // an exception Reply nobody on this side waits for
    exception.u32(0);
    exception.u32(4);
    exception.u32(1);
    exception.block(std::string("IDL:omg.org/CORBA/UNKNOWN:1.0", 30));
    exception.u32(0);
    exception.u32(9001);
    struct {
        const char *what;
        std::vector<uint8_t> bad;
        bool closes;
    } cases[] = {
        {"bad magic", framed(0, Wire{}, "NBOX"), true},
        {"bad version", framed(0, Wire{}, "NBOP", 2), true},
        {"oversized", big_size.octets, true},
        {"oneway with a key above 64 octets", request(1, 0, std::string(65, 'k')), false},
        {"header cut short", framed(0, cut_header), false},
        {"exception reply", framed(1, exception), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        nb_socket client = nullptr;
        nb_talon_channel *channel = accept_client(&client);
        closed_.clear();
        int calls = servant_.calls;
        Wire octets;
        octets.append(c.bad);
        if (!c.closes)
            octets.append(request(2, 0, "Echo", 99));
        send(client, octets.octets);
        EXPECT_EQ(readable(channel), 0);
        EXPECT_EQ(in_channels(channel), !c.closes);
        EXPECT_EQ(closed_.size(), c.closes ? 1u : 0u);
        if (c.closes) {
            EXPECT_TRUE(peer_closed(client));
            continue;
        }
        // The message behind the bad one is served in the same event.
        EXPECT_EQ(servant_.calls, calls + 1);
        EXPECT_EQ(servant_.arguments.back(), 99u);
        send(client, request(3, 1, "Echo", 7));
        EXPECT_EQ(readable(channel), 0);
        std::vector<uint8_t> answer = read_message(client);
        ASSERT_EQ(answer.size(), 28u);
        EXPECT_EQ(le32(answer, 24), 8u);
    }
}

TEST_F(Events, DatagramEndpointDropsBadDatagramsAndKeepsServing)
{
    nb_socket client = nullptr;
    ASSERT_EQ(nb_udp_socket_init(&client), 0);
    clients_.push_back(client);
    nb_socket_set_options(client, options_);
    ASSERT_EQ(nb_socket_connect(client, loopback(), orb_->endpoints->next->port), 0);
    std::vector<uint8_t> bad[] = {framed(0, Wire{}, "XBOP"), framed(0, Wire{}, "NBOP", 9),
                                  request(1, 0, std::string(65, 'k'))};
    for (const std::vector<uint8_t> &datagram : bad) {
        send(client, datagram);
        EXPECT_EQ(readable(datagram_channel_), 0);
        EXPECT_TRUE(in_channels(datagram_channel_));
    }
    EXPECT_TRUE(closed_.empty());
    EXPECT_EQ(servant_.calls, 0);

    send(client, request(2, 1, "Echo", 41));
    EXPECT_EQ(readable(datagram_channel_), 0);
    EXPECT_EQ(servant_.calls, 1);
    std::vector<uint8_t> answer(64);
    uint32_t got = 0;
    ASSERT_EQ(nb_socket_recvfrom(client, answer.data(), 64, &got, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(got, 28u);
    EXPECT_EQ(le32(answer, 16), 2u);
    EXPECT_EQ(le32(answer, 24), 42u);
}

TEST_F(Events, UnreadableRequestHeaderIsAnsweredWithMarshalAndLogged)
{
    Wire contexts_cut; // a service context running past the message
    contexts_cut.u32(1);
    contexts_cut.u32(7);
    contexts_cut.u32(1000);
    Wire operation_cut; // an operation length running past the message
    operation_cut.u32(0);
    operation_cut.u32(6);
    operation_cut.u8(1);
    operation_cut.block("Echo");
    operation_cut.u32(40);
    struct {
        const char *what;
        std::vector<uint8_t> bad;
        bool answered; // with MARSHAL, for request id 6
        const char *why;
    } cases[] = {
        {"key above 64 octets", request(6, 1, std::string(65, 'k')), true, "longer than 64 octets"},
        {"operation above 64 octets",
         framed(0,
                [] {
                    Wire w;
                    w.u32(0);
                    w.u32(6);
                    w.u8(1);
                    w.block("Echo");
                    w.block(std::string(65, 'o'));
                    w.u32(0);
                    return w;
                }()),
         true, "longer than 64 octets"},
        {"operation running past the message", framed(0, operation_cut), true, "runs past the end"},
        {"oneway with a key above 64 octets", request(6, 0, std::string(65, 'k')), false, "longer than 64 octets"},
        {"no request id to answer", framed(0, contexts_cut), false, "runs past the end"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        nb_socket client = nullptr;
        nb_talon_channel *channel = accept_client(&client);
        int calls = servant_.calls;
        send(client, c.bad);
        {
            LogCapture log;
            EXPECT_EQ(readable(channel), 0);
            std::vector<LogEntry> warnings;
            std::copy_if(log.entries().begin(), log.entries().end(), std::back_inserter(warnings),
                         [](const LogEntry &e) { return e.level == 1; });
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].file, "src/talon/orb_dispatch.cpp");
            EXPECT_TRUE(LeadsToItsCall(warnings[0]));
            EXPECT_EQ(warnings[0].function, "nb_talon_orb_refuse_request");
            std::string sender = "127.0.0.1, " + std::to_string(nb_socket_port(client));
            EXPECT_NE(warnings[0].message.find(sender), std::string::npos) << warnings[0].message;
            EXPECT_NE(warnings[0].message.find(c.why), std::string::npos) << warnings[0].message;
        }
        EXPECT_EQ(servant_.calls, calls);
        EXPECT_TRUE(in_channels(channel));
        // The connection stays open and serves the next Request.
        send(client, request(9, 1, "Echo", 41));
        EXPECT_EQ(readable(channel), 0);
        std::vector<uint8_t> answer = read_message(client);
        if (c.answered) {
            const std::string marshal = "IDL:omg.org/CORBA/MARSHAL:1.0";
            ASSERT_EQ(answer.size(), 24u + 4 + marshal.size() + 1 + 4 + 4);
            EXPECT_EQ(answer[7], 1);
            EXPECT_EQ(le32(answer, 16), 6u);
            EXPECT_EQ(le32(answer, 20), 1u); // exception
            EXPECT_EQ(std::string(answer.begin() + 28, answer.begin() + 28 + static_cast<long>(marshal.size())),
                      marshal);
            EXPECT_EQ(le32(answer, answer.size() - 4), static_cast<uint32_t>(NB_TALON_MARSHAL));
            answer = read_message(client);
        }
        ASSERT_EQ(answer.size(), 28u);
        EXPECT_EQ(le32(answer, 16), 9u);
        EXPECT_EQ(le32(answer, 24), 42u);
    }
}

// ---- Writing --------------------------------------------------------------------

TEST_F(Events, WritableComesFirstAndAnEmptiedQueueNarrowsTheMask)
{
    nb_socket client = nullptr;
    nb_talon_channel *channel = accept_client(&client);
    servant_.reply_size = 300;
    send(client, request(1, 1, "Echo", 1));
    ScriptedKeel script;
    script.send_takes(100);
    EXPECT_EQ(readable(channel), 0);
    EXPECT_EQ(servant_.send_result, NB_TALON_QUEUED);
    ASSERT_FALSE(script.registrations().empty());
    EXPECT_EQ(script.registrations().back().events, 3u);
    EXPECT_NE(channel->send_queue_head, nullptr);

    // Both bits: only the flush runs; the waiting Request is not read.
    send(client, request(2, 1, "Echo", 2));
    script.send_takes(50);
    script.send_answers(NB_TALON_WOULD_BLOCK);
    EXPECT_EQ(readable(channel, 3), 0);
    EXPECT_EQ(servant_.calls, 1);
    EXPECT_EQ(script.registrations().back().events, 3u); // still backed up
    EXPECT_TRUE(in_channels(channel));

    EXPECT_EQ(nb_talon_orb_event_handler(orb_, keel_, nb_talon_channel_socket(channel), 3, channel), 0);
    EXPECT_EQ(channel->send_queue_head, nullptr);
    EXPECT_EQ(script.registrations().back().events, 1u);
    EXPECT_EQ(servant_.calls, 1);
    std::vector<uint8_t> answer = read_message(client);
    ASSERT_EQ(answer.size(), 12u + 12 + 300);
    EXPECT_EQ(le32(answer, 24), 2u);

    EXPECT_EQ(readable(channel), 0);
    EXPECT_EQ(servant_.calls, 2);
    EXPECT_EQ(le32(read_message(client), 16), 2u);
}

// Output the peer took is progress: a writable event whose flush wrote
// octets moves the stall clock on, one that wrote nothing leaves it where
// it was, so a peer that takes nothing still runs out of time.
TEST_F(Events, OnlyOutputThePeerTookIsProgress)
{
    constexpr uint64_t long_ago = 1;
    struct {
        const char *what;
        nb_result refusal; // after `takes` octets (0: the socket takes what it gets)
        uint32_t takes;
        bool progress;
    } cases[] = {
        {"the socket refuses at once", NB_TALON_WOULD_BLOCK, 0, false},
        {"the socket reports success and takes nothing", 0, 0, false},
        {"the socket takes a part, then refuses", NB_TALON_WOULD_BLOCK, 50, true},
        {"the socket takes everything", 0, UINT32_MAX, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        nb_socket client = nullptr;
        nb_talon_channel *channel = accept_client(&client);
        servant_.reply_size = 300;
        send(client, request(1, 1, "Echo", 1));
        ScriptedKeel script;
        script.send_answers(NB_TALON_WOULD_BLOCK);
        EXPECT_EQ(readable(channel), 0);
        ASSERT_NE(channel->send_queue_head, nullptr);
        nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
        state->progress_ms = long_ago;
        if (c.takes != UINT32_MAX)
            script.send_takes(c.takes);
        if (c.refusal != 0)
            script.send_answers(c.refusal);
        EXPECT_EQ(nb_talon_orb_event_handler(orb_, keel_, nb_talon_channel_socket(channel), 2, channel), 0);
        EXPECT_TRUE(in_channels(channel));
        EXPECT_EQ(state->progress_ms != long_ago, c.progress) << state->progress_ms;
    }
}

TEST_F(Events, FailingFlushClosesAStream)
{
    nb_socket client = nullptr;
    nb_talon_channel *channel = accept_client(&client);
    send(client, request(1, 1, "Echo", 1));
    {
        ScriptedKeel script;
        script.send_answers(NB_TALON_WOULD_BLOCK);
        EXPECT_EQ(readable(channel), 0);
        EXPECT_EQ(servant_.send_result, NB_TALON_QUEUED);
        script.send_answers(NB_KEEL_ERR_NETWORK_DOWN);
        EXPECT_EQ(nb_talon_orb_event_handler(orb_, keel_, nb_talon_channel_socket(channel), 2, channel), 0);
    }
    EXPECT_FALSE(in_channels(channel));
    ASSERT_EQ(closed_.size(), 1u);
    EXPECT_EQ(closed_[0].channel, channel);
    EXPECT_TRUE(peer_closed(client));
}

TEST_F(Events, RefusedWatchForWritingClosesAStream)
{
    // The dispatcher refuses to change the registration, either to watch a
    // short write (the reply is then given up and the send fails) or to stop
    // watching a drained queue: the channel could drain or be read no more.
    const nb_result refusal = NB_KEEL_NO_MEMORY; // epoll_ctl out of memory
    struct {
        const char *what;
        bool refused_when_queueing;
        nb_result send_result;
        size_t octets_out;
    } cases[] = {
        // The reply was gathered with the others of its read (208); the
        // refusal comes when what the socket left is to be watched.
        {"watching a short write", true, NB_TALON_QUEUED, 100},
        {"narrowing after the queue drained", false, NB_TALON_QUEUED, 12 + 12 + 300},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        nb_socket client = nullptr;
        nb_talon_channel *channel = accept_client(&client);
        closed_.clear();
        servant_.reply_size = 300;
        send(client, request(1, 1, "Echo", 1));
        {
            ScriptedKeel script;
            script.send_takes(100);
            if (c.refused_when_queueing)
                script.register_answers(refusal);
            EXPECT_EQ(readable(channel), 0);
            EXPECT_EQ(servant_.send_result, c.send_result);
            if (!c.refused_when_queueing) {
                EXPECT_TRUE(in_channels(channel));
                script.register_answers(refusal);
                EXPECT_EQ(nb_talon_orb_event_handler(orb_, keel_, nb_talon_channel_socket(channel), 2, channel), 0);
            }
        }
        EXPECT_FALSE(in_channels(channel));
        ASSERT_EQ(closed_.size(), 1u);
        EXPECT_EQ(closed_[0].channel, channel);
        size_t received = 0;
        nb_result rc = 0;
        for (int reads = 0; reads < 100 && rc == 0; ++reads) {
            uint8_t room[512];
            uint32_t got = 0;
            rc = nb_socket_recvfrom(client, room, sizeof room, &got, nullptr, nullptr, nullptr, nullptr);
            received += got;
        }
        EXPECT_EQ(rc, NB_TALON_CLOSED);
        EXPECT_EQ(received, c.octets_out);
    }
}

// A datagram endpoint answers whoever sent the latest datagram, so a reply
// kept for later would reach the next client instead of its own: a reply the
// socket does not take at once is dropped, and the endpoint is never watched
// for writing.
TEST_F(Events, DatagramReplyNotTakenIsDroppedNotSentToTheNextPeer)
{
    std::vector<nb_socket> peers;
    for (int i = 0; i < 2; ++i) {
        nb_socket udp = nullptr;
        ASSERT_EQ(nb_udp_socket_init(&udp), 0);
        clients_.push_back(udp);
        nb_socket_set_options(udp, options_);
        ASSERT_EQ(nb_socket_connect(udp, loopback(), orb_->endpoints->next->port), 0);
        peers.push_back(udp);
    }
    {
        send(peers[0], request(1, 1, "Echo", 1));
        ScriptedKeel script;
        script.send_answers(NB_TALON_WOULD_BLOCK);
        EXPECT_EQ(readable(datagram_channel_), 0);
        EXPECT_EQ(servant_.send_result, NB_TALON_WOULD_BLOCK);
        EXPECT_EQ(datagram_channel_->send_queue_head, nullptr);
        EXPECT_TRUE(script.registrations().empty()) << "watched for writing";
    }
    send(peers[1], request(2, 1, "Echo", 2));
    EXPECT_EQ(readable(datagram_channel_), 0);
    std::vector<uint8_t> answer(64);
    uint32_t got = 0;
    ASSERT_EQ(nb_socket_recvfrom(peers[1], answer.data(), 64, &got, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(got, 28u);
    EXPECT_EQ(le32(answer, 16), 2u) << "the second peer got another's reply";
    EXPECT_EQ(nb_socket_wait(peers[0], 1, 200), NB_KEEL_ERR_TIMEOUT) << "the dropped reply arrived after all";
    EXPECT_TRUE(in_channels(datagram_channel_));
    EXPECT_TRUE(closed_.empty());
}

// ---- Bidirectional objects ---------------------------------------------------------

TEST_F(Events, BidirectionalObjectIsServedAndOutlivesTheOrbsHold)
{
    // The peer is a plain listener: it accepts the object's connection and
    // then calls back over it.
    nb_socket peer_listener = nullptr;
    nb_talon_object *object = nullptr;
    ASSERT_NO_FATAL_FAILURE(remote_object(&peer_listener, &object));

    ASSERT_EQ(nb_talon_orb_register_bidirectional_object(orb_, object), 0);
    nb_talon_channel *channel = object->channel;
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(orb_->channels, channel);
    EXPECT_EQ(channel->orb, orb_);
    EXPECT_EQ(channel->ref_count, 2u);
    // Twice is refused, and the reference taken for it goes back.
    EXPECT_EQ(nb_talon_orb_register_bidirectional_object(orb_, object), NB_TALON_BAD_VALUE);
    EXPECT_EQ(channel->ref_count, 2u);

    nb_socket peer = nullptr;
    ASSERT_EQ(nb_socket_accept(peer_listener, &peer), 0);
    clients_.push_back(peer);
    nb_socket_set_options(peer, options_);
    // A Reply nobody here waits for, then a call from the peer.
    Wire octets;
    octets.append(reply(9, 1));
    octets.append(request(10, 1, "Echo", 5));
    send(peer, octets.octets);
    EXPECT_EQ(readable(channel), 0);
    EXPECT_EQ(servant_.arguments, std::vector<uint32_t>{5});
    EXPECT_EQ(servant_.channel, channel);
    std::vector<uint8_t> answer = read_message(peer);
    ASSERT_EQ(answer.size(), 28u);
    EXPECT_EQ(le32(answer, 16), 10u);
    EXPECT_EQ(le32(answer, 24), 6u);

    nb_socket_fina(peer);
    clients_.pop_back();
    EXPECT_EQ(readable(channel), 0);
    EXPECT_FALSE(in_channels(channel));
    ASSERT_EQ(closed_.size(), 1u);
    EXPECT_EQ(closed_[0].channel, channel);
    // The object still holds the channel, which no longer leads to the ORB.
    EXPECT_EQ(object->channel, channel);
    EXPECT_EQ(channel->ref_count, 1u);
    EXPECT_EQ(channel->orb, nullptr);
    nb_talon_object_fina(object);
}

// ---- A servant that waits for a callback on its own connection ------------------

std::vector<uint8_t> octet_request(uint32_t id, const std::string &key, const char *operation,
                                   const std::vector<uint8_t> &argument)
{
    Wire body;
    body.u32(0);
    body.u32(id);
    body.u8(1);
    body.block(key);
    body.block(std::string(operation, std::strlen(operation) + 1));
    body.u32(0);
    body.block(std::string(argument.begin(), argument.end()));
    return framed(0, body);
}

std::vector<uint8_t> octet_reply(uint32_t id, const std::vector<uint8_t> &results)
{
    Wire body;
    body.u32(0);
    body.u32(id);
    body.u32(0);
    body.block(std::string(results.begin(), results.end()));
    return framed(1, body);
}

// "relay" takes its argument where it lies, calls its client back over the
// same connection and waits for the answer, serving the Requests that come
// meanwhile as a client object on a served channel does; then replies with
// its argument followed by the callback's results.
struct Relay {
    int callbacks = 0;
    int wait_ms = 5000; // for the callback's answer
};

nb_result relay_handler(void *data, nb_keel, nb_talon_orb *orb, nb_talon_channel *channel, nb_talon_message *,
                        nb_talon_buffer *args, const char *, uint32_t, uint32_t request_id, uint8_t order)
{
    uint8_t *argument = nullptr;
    uint32_t argument_length = 0;
    nb_result rc = nb_talon_buffer_get_zerocopy_seq(args, &argument, &argument_length, order);
    if (rc != 0)
        return rc;
    ++static_cast<Relay *>(data)->callbacks;
    nb_talon_profile client{};
    client.object_key = reinterpret_cast<uint8_t *>(const_cast<char *>("Client"));
    client.object_key_length = 6;
    nb_talon_buffer *out = nullptr;
    if ((rc = nb_talon_channel_start_request(channel, &client, &out, "callback", 9, 1)) != 0)
        return rc;
    rc = nb_talon_channel_send(channel, out, nullptr, nullptr, 0);
    if (rc != 0 && rc != NB_TALON_QUEUED)
        return rc;
    uint8_t *results = nullptr;
    uint32_t results_length = 0;
    for (int receives = 0; results == nullptr && receives < 1000; ++receives) {
        nb_talon_message *message = nullptr;
        nb_talon_buffer *in = nullptr;
        uint8_t in_order = 1;
        rc = nb_talon_channel_recv(channel, nullptr, &message, nullptr, nullptr, nullptr, &in, &in_order, 1);
        if (rc != 0)
            return rc;
        // A served socket does not block: nothing yet is waited for.
        if (in == nullptr) {
            int wait_ms = static_cast<Relay *>(data)->wait_ms;
            if ((rc = nb_socket_wait(nb_talon_channel_socket(channel), NB_KEEL_READABLE, wait_ms)) != 0)
                return rc;
            continue;
        }
        if (nb_talon_message_type(message) == 0) {
            nb_talon_orb_dispatch_message(orb, channel, message, in, in_order);
            continue;
        }
        if ((rc = nb_talon_buffer_get_zerocopy_seq(in, &results, &results_length, in_order)) != 0)
            return rc;
    }
    std::vector<uint8_t> answer(argument, argument + argument_length);
    answer.insert(answer.end(), results, results + results_length);
    if ((rc = nb_talon_channel_start_reply(channel, &out, request_id, 0)) != 0)
        return rc;
    if ((rc = nb_talon_buffer_put_seq(out, answer.data(), static_cast<uint32_t>(answer.size()))) != 0)
        return rc;
    rc = nb_talon_channel_send(channel, out, nullptr, nullptr, 0);
    return rc == NB_TALON_QUEUED ? 0 : rc;
}

struct CallbackCase {
    const char *what;
    uint32_t argument; // octets of 'A' in the relay's argument
    uint32_t results;  // octets of 'B' in the callback's answer
};

// The callback's answer, small or large enough to make the receive grow
// its storage, never moves or overwrites the arguments of the Request
// whose servant waits for it.
TEST_F(Events, ReceiveInsideADispatchLeavesItsRequestWhereItLies)
{
    Relay relay;
    ASSERT_EQ(nb_talon_orb_register_servant(orb_, &relay, &relay_handler, "Relay", nullptr, nullptr), 0);
    const CallbackCase cases[] = {
        {"a small answer", 100, 82},
        {"an answer that grows the storage", 100, 2000000},
        {"an argument as large as the answer", 1000000, 1000000},
    };
    for (const CallbackCase &c : cases) {
        SCOPED_TRACE(c.what);
        nb_socket client = nullptr;
        nb_talon_channel *channel = accept_client(&client);
        std::vector<uint8_t> argument(c.argument, 'A');
        std::vector<uint8_t> results(c.results, 'B');
        Wire octets;
        octets.append(octet_request(7, "Relay", "relay", argument));
        // Answered before it is asked: whatever the callback's id.
        octets.append(octet_reply(1, results));
        std::thread sender([&] { send(client, octets.octets); });
        serve_until_answered(channel, client);
        sender.join();
        std::vector<uint8_t> callback = read_message(client);
        ASSERT_GE(callback.size(), NB_TALON_HEADER_SIZE);
        EXPECT_EQ(callback[7], 0) << "the callback is a Request";
        std::vector<uint8_t> answer = read_message(client);
        ASSERT_EQ(answer.size(), 28u + c.argument + c.results);
        EXPECT_EQ(le32(answer, 16), 7u);
        std::vector<uint8_t> expected = argument;
        expected.insert(expected.end(), results.begin(), results.end());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), answer.begin() + 28));
        EXPECT_TRUE(in_channels(channel));
    }
}

// A peer that pipelines relays and never answers a callback has them
// dispatched inside each other's waits only to a fixed depth; the rest are
// answered at once, and every Request gets exactly one Reply.
TEST_F(Events, RequestsArrivingInsideWaitsNestOnlySoDeep)
{
    Relay relay;
    relay.wait_ms = 100;
    ASSERT_EQ(nb_talon_orb_register_servant(orb_, &relay, &relay_handler, "Relay", nullptr, nullptr), 0);
    nb_socket client = nullptr;
    nb_talon_channel *channel = accept_client(&client);
    constexpr uint32_t kRelays = 300;
    Wire octets;
    for (uint32_t id = 1; id <= kRelays; ++id)
        octets.append(octet_request(id, "Relay", "relay", {'A'}));
    send(client, octets.octets);
    LogCapture log;
    serve_until_answered(channel, client);
    std::vector<std::vector<uint8_t>> received;
    size_t answered = 0;
    for (int i = 0; i < 2000 && answered < kRelays; ++i) {
        std::vector<uint8_t> m = read_message(client);
        if (m.size() < NB_TALON_HEADER_SIZE)
            break;
        answered += m[7] == 1 ? 1 : 0;
        received.push_back(std::move(m));
    }
    std::vector<int> replies(kRelays + 1, 0);
    size_t callbacks = 0;
    size_t refused = 0;
    for (const std::vector<uint8_t> &m : received) {
        if (m[7] == 0) {
            ++callbacks;
            continue;
        }
        uint32_t id = le32(m, 16);
        ASSERT_GE(id, 1u);
        ASSERT_LE(id, kRelays);
        ++replies[id];
        refused += le32(m, 20) == 1 && le32(m, m.size() - 4) == NB_TALON_TOO_LONG ? 1 : 0;
    }
    EXPECT_EQ(callbacks, size_t{nb_talon_dispatch_depth});
    EXPECT_EQ(refused, kRelays - nb_talon_dispatch_depth);
    for (uint32_t id = 1; id <= kRelays; ++id)
        EXPECT_EQ(replies[id], 1) << "Request " << id;
    size_t logged = 0;
    for (const LogEntry &e : log.entries())
        logged += e.message.find("wait for their callbacks") != std::string::npos ? 1 : 0;
    EXPECT_GE(logged, 1u);
    EXPECT_LE(logged, 11u) << "refusals are rate-limited";
}

TEST_F(Events, ReleasingTheOrbUnregistersEverySocket)
{
    nb_socket client = nullptr;
    nb_talon_channel *accepted = accept_client(&client);
    nb_socket peer_listener = nullptr;
    nb_talon_object *object = nullptr;
    ASSERT_NO_FATAL_FAILURE(remote_object(&peer_listener, &object));
    ASSERT_EQ(nb_talon_orb_register_bidirectional_object(orb_, object), 0);

    std::vector<nb_socket> watched = {listener_, nb_talon_channel_socket(accepted),
                                      nb_talon_channel_socket(datagram_channel_),
                                      nb_talon_channel_socket(object->channel)};
    {
        ScriptedKeel script;
        nb_talon_orb_fina(orb_);
        orb_ = nullptr;
        std::vector<nb_socket> unregistered;
        for (const auto &call : script.unregistrations()) {
            EXPECT_EQ(call.result, 0);
            unregistered.push_back(call.socket);
        }
        std::sort(unregistered.begin(), unregistered.end());
        std::sort(watched.begin(), watched.end());
        EXPECT_EQ(unregistered, watched);
    }
    EXPECT_TRUE(peer_closed(client));
    EXPECT_EQ(object->channel->orb, nullptr);
    EXPECT_EQ(object->channel->ref_count, 1u);
    EXPECT_TRUE(closed_.empty()); // the observer is not told at release
    nb_talon_object_fina(object);
}

} // namespace
