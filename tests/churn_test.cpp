// Accepting while peers come and go: connections that close or reset before
// the server takes them cost the clients that stay no time. The ORB runs on
// the test's thread, so a misbehaving client has always finished leaving
// before the server gets to accept it. Runs on every platform.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fixtures.h"
#include "system_sockets.h"
#include "talon.h"

namespace {

using Clock = std::chrono::steady_clock;

void put32(Octets &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A twoway Request of "echo" on "S" carrying one ulong.
Octets echo_request(uint32_t id)
{
    Octets out = {'N', 'B', 'O', 'P', 1, 0, 1, 0, 0, 0, 0, 0};
    put32(out, 0);
    put32(out, id);
    out.push_back(1);
    put32(out, 1);
    out.push_back('S');
    put32(out, 5);
    out.insert(out.end(), {'e', 'c', 'h', 'o', 0});
    put32(out, 0);
    put32(out, id);
    uint32_t size = static_cast<uint32_t>(out.size() - NB_TALON_HEADER_SIZE);
    for (int i = 0; i < 4; ++i)
        out[8 + i] = static_cast<uint8_t>(size >> (8 * i));
    return out;
}

nb_result echo(void *, nb_keel, nb_talon_orb *, nb_talon_channel *channel, nb_talon_message *, nb_talon_buffer *args,
               const char *, uint32_t, uint32_t request_id, uint8_t order)
{
    uint32_t value = 0;
    nb_result rc = nb_talon_buffer_get_ulong(args, &value, order);
    nb_talon_buffer *reply = nullptr;
    if (rc == 0)
        rc = nb_talon_channel_start_reply(channel, &reply, request_id, 0);
    if (rc == 0)
        rc = nb_talon_buffer_put_ulong(reply, value);
    if (rc == 0)
        rc = nb_talon_channel_send(channel, reply, nullptr, nullptr, 0);
    return rc == NB_TALON_QUEUED ? 0 : rc;
}

// How a client leaves the server.
enum class Leaving {
    clean,         // a call answered, then an orderly close
    mid_header,    // part of a message header, then an orderly close
    reset_mid_body // a header and part of the body, then a reset
};

class Churn : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(nb_keel_init(&keel_), 0);
        const nb_talon_protocol table[] = {{"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, nullptr},
                                           {nullptr, 0, nullptr, 0, nullptr}};
        ASSERT_EQ(nb_talon_orb_init(&orb_, keel_, table, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(nb_talon_orb_register_servant(orb_, nullptr, &echo, "S", nullptr, nullptr), 0);
        port_ = orb_->endpoints->port;
    }

    void TearDown() override
    {
        nb_talon_orb_fina(orb_);
        nb_keel_fina(keel_);
    }

    nb_socket connect_client()
    {
        nb_socket client = nullptr;
        EXPECT_EQ(nb_tcp_socket_init(&client), 0);
        set_timeout(client);
        EXPECT_EQ(nb_socket_connect(client, loopback(), port_), 0);
        return client;
    }

    // Serves until the condition holds, or the deadline passes.
    template <typename Condition> bool serve_until(Condition condition, Clock::time_point deadline)
    {
        while (!condition()) {
            if (Clock::now() > deadline)
                return false;
            nb_keel_run_once(keel_, 10);
        }
        return true;
    }

    // A client whose call is answered and who then closes; true once the
    // server has answered it and let go of every connection.
    bool visit_cleanly(uint32_t id, Clock::time_point deadline)
    {
        nb_socket client = connect_client();
        Octets call = echo_request(id);
        uint32_t written = 0;
        bool answered = nb_socket_send(client, call.data(), static_cast<uint32_t>(call.size()), &written) == 0 &&
                        serve_until([&] { return nb_socket_wait(client, NB_KEEL_READABLE, 0) == 0; }, deadline) &&
                        le32(read_message(client), 24) == id;
        nb_socket_fina(client);
        return answered && serve_until([&] { return orb_->channels == nullptr; }, deadline);
    }

    // A client that leaves part-way through a call while the server is not
    // running, so that it is gone before the server accepts it.
    void leave_early(Leaving leaving)
    {
        nb_socket client = connect_client();
        Octets call = echo_request(0);
        uint32_t written = 0;
        if (leaving == Leaving::mid_header) {
            nb_socket_send(client, call.data(), 5, &written);
        } else {
            nb_socket_send(client, call.data(), NB_TALON_HEADER_SIZE + 6, &written);
            // An abortive close: the server gets a reset, not an orderly end.
            linger abortive{};
            abortive.l_onoff = 1;
            abortive.l_linger = 0;
            EXPECT_EQ(set_raw_option(client, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
        }
        nb_socket_fina(client);
    }

    nb_keel keel_ = nullptr;
    nb_talon_orb *orb_ = nullptr;
    uint16_t port_ = 0;
};

// 500 visits in turn: clean, reset mid-body, mid-header. Each reset lies
// first in the backlog when the next clean client comes, and no connection
// the server holds is left to close after it. Served without delay the run
// takes well under a second, a second or two under wine; the deadline only
// keeps a broken server from holding the suite. A server that rests after
// such a connection spends a second on each (under wine, where accepting a
// connection reset in the backlog fails) and misses it by minutes.
TEST_F(Churn, ConnectionsLeavingBeforeTheyAreAcceptedDelayNobody)
{
    constexpr int kVisits = 500;
    constexpr Leaving kinds[] = {Leaving::clean, Leaving::reset_mid_body, Leaving::mid_header};
    Clock::time_point start = Clock::now();
    Clock::time_point deadline = start + std::chrono::seconds(20);
    int visits = 0;
    int served = 0;
    for (; visits < kVisits && Clock::now() < deadline; ++visits) {
        Leaving leaving = kinds[visits % 3];
        if (leaving == Leaving::clean)
            served += visit_cleanly(static_cast<uint32_t>(visits), deadline) ? 1 : 0;
        else
            leave_early(leaving);
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_EQ(visits, kVisits) << "after " << elapsed.count() << " ms";
    EXPECT_EQ(served, (visits + 2) / 3) << "after " << elapsed.count() << " ms";
    // Every connection that came is gone from the server again.
    EXPECT_TRUE(serve_until([&] { return orb_->channels == nullptr; }, Clock::now() + std::chrono::seconds(5)));
}

} // namespace
