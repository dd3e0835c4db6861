// Out of memory: every operation that allocates is run with its first, second,
// third... allocation failing, until it succeeds. Each failure must give 4
// and leave nothing behind (the leak checker of the sanitizer build sees
// every record and block), and the operation must then still work.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "buffer.h"
#include "fixtures.h"
#include "log_capture.h"
#include "orb.h"

namespace {

// Fails the Nth allocation from now while it lives.
struct FailingAllocation {
    explicit FailingAllocation(uint32_t n) { nb_talon_failing_allocation = n; }
    ~FailingAllocation() { nb_talon_failing_allocation = 0; }
    FailingAllocation(const FailingAllocation &) = delete;
    FailingAllocation &operator=(const FailingAllocation &) = delete;
};

// Runs `attempt(n)` for n = 1, 2, 3... until it succeeds. `attempt` makes
// the Nth allocation of the operation fail (a FailingAllocation around the
// call alone, so that setting up and checking allocate freely), releases
// what it made and returns the operation's result. Returns how many runs
// failed before one succeeded.
uint32_t fail_each_allocation(const std::function<nb_result(uint32_t)> &attempt)
{
    constexpr uint32_t most = 200;
    for (uint32_t n = 1; n <= most; ++n) {
        nb_result rc = attempt(n);
        if (rc == 0)
            return n - 1;
        EXPECT_EQ(rc, NB_TALON_NO_MEMORY) << "allocation " << n;
    }
    ADD_FAILURE() << "still failing after " << most << " allocations";
    return most;
}

nb_talon_profile loopback_profile(uint32_t tag, uint16_t port, const char *key)
{
    nb_talon_profile profile{};
    profile.tag = tag;
    profile.major = 1;
    profile.address = loopback();
    profile.port = port;
    profile.object_key = reinterpret_cast<uint8_t *>(const_cast<char *>(key));
    profile.object_key_length = static_cast<uint32_t>(std::strlen(key));
    return profile;
}

TEST(OutOfMemory, Buffers)
{
    EXPECT_EQ(fail_each_allocation([](uint32_t n) {
                  nb_talon_buffer *buffer = nullptr;
                  nb_result rc;
                  {
                      FailingAllocation failing(n);
                      rc = nb_talon_buffer_init_with_size(&buffer, 64);
                  }
                  if (rc == 0)
                      nb_talon_buffer_fina(buffer);
                  return rc;
              }),
              2u);

    // A failed growth leaves the buffer as it was, everything written kept.
    BufferPtr buffer = buffer_of_size(4);
    ASSERT_EQ(nb_talon_buffer_put_ulong(buffer.get(), 0x04030201u), 0);
    {
        FailingAllocation failing(1);
        EXPECT_EQ(nb_talon_buffer_put_octet(buffer.get(), 5), NB_TALON_NO_MEMORY);
    }
    EXPECT_EQ(unread(buffer.get()), (Octets{1, 2, 3, 4}));
    EXPECT_EQ(nb_talon_buffer_size(buffer.get()), 4u);
    EXPECT_EQ(nb_talon_buffer_put_octet(buffer.get(), 5), 0);
    EXPECT_EQ(unread(buffer.get()), (Octets{1, 2, 3, 4, 5}));
}

TEST(OutOfMemory, ReadingAReference)
{
    // A reference with a type id and two profiles: object, reference, type
    // id, and a profile record and key per profile.
    nb_talon_profile second = loopback_profile(TAG_UDP_IOP, 2001, "k2");
    nb_talon_profile first = loopback_profile(TAG_INTERNET_IOP, 2000, "k1");
    first.next = &second;
    char type_id[] = "IDL:omg.org/CORBA/OBJECT:1.0";
    nb_talon_ior ior{type_id, 2, &first, nullptr};
    nb_talon_object object{&ior, nullptr, nullptr, nullptr, 0};
    BufferPtr wire = buffer_of_size(16);
    ASSERT_EQ(nb_talon_buffer_put_object(wire.get(), &object), 0);
    Octets octets = unread(wire.get());

    uint32_t failures = fail_each_allocation([&](uint32_t n) {
        BufferPtr in = buffer_holding(octets);
        nb_talon_object *read = nullptr;
        nb_result rc;
        {
            FailingAllocation failing(n);
            rc = nb_talon_buffer_get_object(in.get(), &read, NB_TALON_LITTLE_ENDIAN);
        }
        if (rc == 0) {
            EXPECT_STREQ(read->ior->type_id, type_id);
            EXPECT_EQ(read->ior->profile_count, 2u);
        }
        nb_talon_object_fina(read);
        return rc;
    });
    EXPECT_EQ(failures, 7u);
}

TEST(OutOfMemory, ObjectsFromUrls)
{
    EXPECT_GT(fail_each_allocation([](uint32_t n) {
                  nb_talon_object *object = nullptr;
                  nb_result rc;
                  {
                      FailingAllocation failing(n);
                      rc = nb_talon_object_init_from_url(&object, "iiop://127.0.0.1:7000/Echo", nullptr, 0);
                  }
                  if (rc != 0) {
                      EXPECT_EQ(object, nullptr);
                  }
                  nb_talon_object_fina(object);
                  return rc;
              }),
              0u);
}

class Listener : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(nb_tcp_socket_init(&listener_), 0);
        ASSERT_EQ(nb_socket_bind(listener_, loopback(), 0), 0);
        ASSERT_EQ(nb_socket_listen(listener_, 5), 0);
    }
    void TearDown() override { nb_socket_fina(listener_); }

    // Accepts and closes whatever connected, so the backlog never fills.
    void drain()
    {
        nb_socket accepted = nullptr;
        if (nb_socket_accept(listener_, &accepted) == 0)
            nb_socket_fina(accepted);
    }

    nb_socket listener_ = nullptr;
};

TEST_F(Listener, Channels)
{
    // Over a socket: the socket stays the caller's when creation fails.
    EXPECT_GT(fail_each_allocation([&](uint32_t n) {
                  nb_socket socket = nullptr;
                  EXPECT_EQ(nb_tcp_socket_init(&socket), 0);
                  nb_talon_channel *channel = nullptr;
                  nb_result rc;
                  {
                      FailingAllocation failing(n);
                      rc = nb_talon_channel_init(&channel, socket, nullptr, 0);
                  }
                  if (rc == 0) {
                      nb_talon_channel_fina(channel);
                  } else {
                      EXPECT_EQ(channel, nullptr);
                      nb_socket_fina(socket);
                  }
                  return rc;
              }),
              0u);

    // By profile: connected, and listed for sharing only once it is whole.
    nb_talon_profile profile = loopback_profile(TAG_INTERNET_IOP, nb_socket_port(listener_), "Echo");
    EXPECT_GT(fail_each_allocation([&](uint32_t n) {
                  nb_talon_channel *channel = nullptr;
                  nb_result rc;
                  {
                      FailingAllocation failing(n);
                      rc = nb_talon_channel_init_with_profile(&channel, &profile, nullptr, 0);
                  }
                  if (rc == 0) {
                      EXPECT_EQ(nb_talon_shared_channels, channel);
                      nb_talon_channel_fina(channel);
                  } else {
                      EXPECT_EQ(channel, nullptr);
                  }
                  EXPECT_EQ(nb_talon_shared_channels, nullptr);
                  drain();
                  return rc;
              }),
              0u);
}

TEST_F(Listener, ReceivingALargeMessage)
{
    nb_socket sender = nullptr;
    ASSERT_EQ(nb_tcp_socket_init(&sender), 0);
    ASSERT_EQ(nb_socket_connect(sender, loopback(), nb_socket_port(listener_)), 0);
    nb_socket accepted = nullptr;
    ASSERT_EQ(nb_socket_accept(listener_, &accepted), 0);
    set_timeout(accepted);
    nb_talon_channel *channel = nullptr;
    ASSERT_EQ(nb_talon_channel_init(&channel, accepted, nullptr, 0), 0);

    // A Request of 10,000 octets does not fit the 4192-octet buffer.
    Octets message{'N', 'B', 'O', 'P', 1, 0, 1, 0};
    uint32_t size = 10000 - NB_TALON_HEADER_SIZE;
    for (int i = 0; i < 4; ++i)
        message.push_back(static_cast<uint8_t>(size >> (8 * i)));
    Octets body{0, 0, 0, 0, 7, 0, 0, 0, 1, 1, 0, 0, 0, 'k', 3, 0, 0, 0, 'o', 'p', 0, 0, 0, 0, 0};
    message.insert(message.end(), body.begin(), body.end());
    message.resize(10000, 0xAB);
    uint32_t written = 0;
    ASSERT_EQ(nb_socket_send(sender, message.data(), static_cast<uint32_t>(message.size()), &written), 0);

    nb_talon_buffer *in = nullptr;
    {
        FailingAllocation failing(1);
        EXPECT_EQ(nb_talon_channel_recv(channel, nullptr, nullptr, nullptr, nullptr, nullptr, &in, nullptr, 1),
                  NB_TALON_NO_MEMORY);
    }
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(nb_talon_buffer_size(channel->recv_buffer), NB_TALON_DEFAULT_BUFFER_SIZE);
    // Nothing received was lost: the next receive grows and hands it out.
    nb_talon_message *request = nullptr;
    for (int attempt = 0; attempt < 100 && in == nullptr; ++attempt)
        ASSERT_EQ(nb_talon_channel_recv(channel, nullptr, &request, nullptr, nullptr, nullptr, &in, nullptr, 1), 0);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(request->request_id, 7u);
    EXPECT_EQ(nb_talon_buffer_size(in), 10000u);
    nb_talon_channel_fina(channel);
    nb_socket_fina(sender);
}

TEST(OutOfMemory, OrbSetUpAndServants)
{
    nb_keel keel = nullptr;
    ASSERT_EQ(nb_keel_init(&keel), 0);
    const nb_talon_protocol table[] = {
        {"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, "NODELAY"},
        {"uiop", TAG_UDP_IOP, "127.0.0.1", 0, nullptr},
        {nullptr, 0, nullptr, 0, nullptr},
    };
    // Whatever set-up opened before the failure is the caller's to release.
    EXPECT_GT(fail_each_allocation([&](uint32_t n) {
                  nb_talon_orb *orb = nullptr;
                  nb_result rc;
                  {
                      FailingAllocation failing(n);
                      rc = nb_talon_orb_init(&orb, keel, table, nullptr, nullptr, nullptr);
                  }
                  nb_talon_orb_fina(orb);
                  return rc;
              }),
              0u);

    nb_talon_orb *orb = nullptr;
    ASSERT_EQ(nb_talon_orb_init(&orb, keel, table, nullptr, nullptr, nullptr), 0);
    auto handler = [](void *, nb_keel, nb_talon_orb *, nb_talon_channel *, nb_talon_message *, nb_talon_buffer *,
                      const char *, uint32_t, uint32_t, uint8_t) -> nb_result { return 0; };
    // A registration that fails while building the reference leaves the
    // servant registered and the object without a reference; either way
    // the object is the caller's.
    EXPECT_GT(fail_each_allocation([&](uint32_t n) {
                  nb_talon_object *object = nullptr;
                  nb_result rc;
                  {
                      FailingAllocation failing(n);
                      rc = nb_talon_orb_register_servant(orb, nullptr, handler, "Echo", &object, nullptr);
                  }
                  if (rc == 0) {
                      EXPECT_EQ(object->ior->profile_count, 2u);
                  } else if (object != nullptr) {
                      EXPECT_EQ(object->ior, nullptr);
                  }
                  nb_talon_object_fina(object);
                  nb_talon_orb_unregister_servant(orb, "Echo");
                  return rc;
              }),
              0u);
    EXPECT_EQ(orb->servants, nullptr);
    nb_talon_orb_fina(orb);
    nb_keel_fina(keel);
}

} // namespace
