// Multicast end to end: a miop endpoint receiving a oneway Request from a
// miop client, and answering a twoway one. Group traffic must not leave the machine, so this runs only in
// the private test network (loopback alone, with the multicast route on it),
// which the test runner sets up and announces with TALON_PRIVATE_NET=1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "log_capture.h"
#include "talon.h"

namespace {

bool environment_says(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

struct Notes {
    int calls = 0;
    uint32_t value = 0;
    uint32_t operation_length = 0;
    uint8_t response_expected = 1;
};

nb_result note_servant(void *data, nb_keel, nb_talon_orb *, nb_talon_channel *, nb_talon_message *message,
                       nb_talon_buffer *buffer, const char *operation, uint32_t operation_length, uint32_t,
                       uint8_t order)
{
    auto *notes = static_cast<Notes *>(data);
    if (std::string(operation) != "note")
        return NB_TALON_BAD_OPERATION;
    ++notes->calls;
    notes->operation_length = operation_length;
    notes->response_expected = message->response_expected;
    return nb_talon_buffer_get_ulong(buffer, &notes->value, order);
}

std::string address_text(nb_ipv4_address address)
{
    char text[16];
    return nb_ipv4_address_name(address, text, sizeof text);
}

#define SKIP_OUTSIDE_THE_PRIVATE_NETWORK()                                                    \
    do {                                                                                      \
        if (!environment_says("TALON_PRIVATE_NET")) {                                         \
            if (environment_says("TALON_REQUIRE_MULTICAST"))                                  \
                FAIL() << "multicast must run here, but the private test network is missing"; \
            GTEST_SKIP() << "needs the private test network (TALON_PRIVATE_NET=1)";           \
        }                                                                                     \
    } while (0)

TEST(Multicast, EndpointReceivesAOnewayRequestFromAClient)
{
    SKIP_OUTSIDE_THE_PRIVATE_NETWORK();

    nb_keel keel = nullptr;
    ASSERT_EQ(nb_keel_init(&keel), 0);
    const nb_talon_protocol table[] = {
        {"group", TAG_MULTICAST_IOP, "231.255.255.250", 0, nullptr},
        {"any", TAG_MULTICAST_IOP, "*", 0, "REUSEADDR"},
        {nullptr, 0, nullptr, 0, nullptr},
    };
    nb_talon_orb *orb = nullptr;
    ASSERT_EQ(nb_talon_orb_init(&orb, keel, table, nullptr, nullptr, nullptr), 0);
    Notes notes;
    nb_talon_object *reference = nullptr;
    ASSERT_EQ(nb_talon_orb_register_servant(orb, &notes, &note_servant, "Notes", &reference, "group"), 0);

    // Whatever address they are bound to, miop endpoints advertise the group.
    for (const nb_talon_endpoint *endpoint = orb->endpoints; endpoint != nullptr; endpoint = endpoint->next) {
        EXPECT_EQ(endpoint->tag, TAG_MULTICAST_IOP);
        EXPECT_EQ(address_text(endpoint->address), "231.255.255.250");
        EXPECT_NE(endpoint->port, 0);
    }
    char url[64];
    ASSERT_EQ(nb_talon_orb_protocol_to_url(orb, "group", "Notes", url), 0);
    const uint16_t port = orb->endpoints->next->port;
    EXPECT_EQ(std::string(url), "miop://231.255.255.250:" + std::to_string(port) + "/Notes");
    ASSERT_EQ(reference->ior->profile_count, 1u);
    EXPECT_EQ(reference->ior->profiles->tag, TAG_MULTICAST_IOP);
    EXPECT_EQ(reference->ior->profiles->port, port);

    nb_socket_options options = nullptr;
    ASSERT_EQ(nb_socket_options_init(&options), 0);
    nb_socket_options_set_timeout(options, 5000);
    nb_talon_object *client = nullptr;
    ASSERT_EQ(nb_talon_object_init_from_url(&client, url, options, 0), 0);
    nb_talon_buffer *buffer = nullptr;
    ASSERT_EQ(nb_talon_object_start_request(client, "note", 5, 0, &buffer), 0);
    ASSERT_EQ(nb_talon_buffer_put_ulong(buffer, 31), 0);
    ASSERT_EQ(nb_talon_object_send(client, buffer, nullptr, nullptr, 0), 0);

    for (int i = 0; i < 50 && notes.calls == 0; ++i)
        nb_keel_run_once(keel, 100);
    EXPECT_EQ(notes.calls, 1);
    EXPECT_EQ(notes.value, 31u);
    EXPECT_EQ(notes.operation_length, 5u);
    EXPECT_EQ(notes.response_expected, 0);

    nb_talon_object_fina(client);
    nb_talon_object_fina(reference);
    nb_socket_options_fina(options);
    nb_talon_orb_fina(orb);
    nb_keel_fina(keel);
}

// A member of the group on the client's own host answers a twoway call: the
// client has a port of its own, which the member's answer reaches (on the
// group's port, shared with the member, the system would hand it to either
// socket), and takes answers from the member's own address, not only from
// the group's.
TEST(Multicast, MemberOnTheSameHostAnswersATwowayCall)
{
    SKIP_OUTSIDE_THE_PRIVATE_NETWORK();
    nb_keel keel = nullptr;
    ASSERT_EQ(nb_keel_init(&keel), 0);
    const nb_talon_protocol table[] = {{"group", TAG_MULTICAST_IOP, "*", 0, nullptr},
                                       {nullptr, 0, nullptr, 0, nullptr}};
    nb_talon_orb *orb = nullptr;
    ASSERT_EQ(nb_talon_orb_init(&orb, keel, table, nullptr, nullptr, nullptr), 0);
    Notes notes;
    nb_talon_object *reference = nullptr;
    ASSERT_EQ(nb_talon_orb_register_servant(orb, &notes, &note_servant, "Notes", &reference, "group"), 0);
    char url[64];
    ASSERT_EQ(nb_talon_orb_protocol_to_url(orb, "group", "Notes", url), 0);

    nb_socket_options options = nullptr;
    ASSERT_EQ(nb_socket_options_init(&options), 0);
    nb_socket_options_set_timeout(options, 2000);
    nb_talon_object *client = nullptr;
    ASSERT_EQ(nb_talon_object_init_from_url(&client, url, options, 0), 0);
    nb_talon_buffer *buffer = nullptr;
    ASSERT_EQ(nb_talon_object_start_request(client, "_is_a", 6, 1, &buffer), 0);
    ASSERT_EQ(nb_talon_buffer_put_cstring(buffer, "IDL:omg.org/CORBA/OBJECT:1.0"), 0);
    ASSERT_EQ(nb_talon_object_send(client, buffer, nullptr, nullptr, 0), 0);
    nb_socket socket = nb_talon_channel_socket(client->channel);
    EXPECT_NE(nb_socket_port(socket), orb->endpoints->port);

    // The member answers from this thread's loop; the answer waits in the
    // client's socket until the client reads it.
    for (int i = 0; i < 40 && nb_socket_wait(socket, NB_KEEL_READABLE, 0) != 0; ++i)
        nb_keel_run_once(keel, 50);
    nb_talon_message *message = nullptr;
    nb_talon_buffer *results = nullptr;
    uint8_t order = 0;
    ASSERT_EQ(nb_talon_object_recv(client, &message, &results, &order, 1), 0);
    ASSERT_NE(results, nullptr);
    uint8_t is_a = 0;
    EXPECT_EQ(nb_talon_buffer_get_octet(results, &is_a), 0);
    EXPECT_EQ(is_a, 1);

    nb_talon_object_fina(client);
    nb_talon_object_fina(reference);
    nb_socket_options_fina(options);
    nb_talon_orb_fina(orb);
    nb_keel_fina(keel);
}

// A Request that reaches a client waiting for its Reply (here its own,
// sent back by a peer that returns every datagram) is no Reply: the receive
// passes it over and waits on until its timeout.
TEST(Multicast, RequestToAWaitingClientIsNoReply)
{
    SKIP_OUTSIDE_THE_PRIVATE_NETWORK();
    nb_socket mirror = nullptr;
    ASSERT_EQ(nb_udp_socket_init(&mirror), 0);
    nb_ipv4_address loopback{};
    ASSERT_EQ(nb_ipv4_address_init_from_name(&loopback, "127.0.0.1"), 0);
    ASSERT_EQ(nb_socket_bind(mirror, loopback, 0), 0);
    const uint16_t port = nb_socket_port(mirror);

    nb_socket_options options = nullptr;
    ASSERT_EQ(nb_socket_options_init(&options), 0);
    nb_socket_options_set_timeout(options, 200);
    std::string url = "miop://127.0.0.1:" + std::to_string(port) + "/Echo";
    nb_talon_object *client = nullptr;
    ASSERT_EQ(nb_talon_object_init_from_url(&client, url.c_str(), options, 0), 0);
    nb_talon_buffer *buffer = nullptr;
    ASSERT_EQ(nb_talon_object_start_request(client, "_is_a", 6, 1, &buffer), 0);
    ASSERT_EQ(nb_talon_buffer_put_cstring(buffer, "IDL:omg.org/CORBA/OBJECT:1.0"), 0);
    ASSERT_EQ(nb_talon_object_send(client, buffer, nullptr, nullptr, 0), 0);

    // Back to its sender, unchanged.
    uint8_t datagram[512];
    uint32_t length = 0;
    ASSERT_EQ(nb_socket_wait(mirror, NB_KEEL_READABLE, 2000), 0);
    ASSERT_EQ(nb_socket_recvfrom(mirror, datagram, sizeof datagram, &length, nullptr, nullptr, nullptr, nullptr), 0);
    uint32_t written = 0;
    ASSERT_EQ(nb_socket_send(mirror, datagram, length, &written), 0);
    ASSERT_EQ(written, length);

    LogCapture log;
    nb_talon_message *message = nullptr;
    nb_talon_buffer *results = nullptr;
    uint8_t order = 0;
    EXPECT_EQ(nb_talon_object_recv(client, &message, &results, &order, 1), NB_KEEL_ERR_TIMEOUT);
    EXPECT_EQ(results, nullptr);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].level, 1);
    EXPECT_EQ(log.entries()[0].function, "nb_talon_object_recv");
    std::string sender = "127.0.0.1, " + std::to_string(port);
    EXPECT_NE(log.entries()[0].message.find(sender), std::string::npos) << log.entries()[0].message;
    nb_talon_object_fina(client);
    nb_socket_options_fina(options);
    nb_socket_fina(mirror);
}

} // namespace
