// Names with several addresses: keel's resolution of all of a name's IPv4
// addresses, the profiles an object URL gets from them, and failing over
// across them. The name is given its addresses by a private hosts file,
// bind-mounted over /etc/hosts in a mount namespace of this process's own,
// so nothing asks a name server. Where that cannot be made (not root, no
// mount namespaces, Windows) every test is skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures.h"
#include "talon.h"

#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

namespace {

const char *const hosts_text = "127.0.0.1 localhost\n"
                               "127.0.0.3 pool.test\n"
                               "127.0.0.2 pool.test\n"
                               "127.0.0.4 pool.test\n"
                               "127.0.0.5 single.test\n";

// Made once: the namespace is the whole process's.
bool private_hosts_file()
{
#ifdef __linux__
    static int made = -1;
    if (made >= 0)
        return made == 1;
    made = 0;
    char path[] = "/tmp/talon_hosts_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    std::string text = hosts_text;
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    // Private first, so that the bind mount stays in this namespace.
    if (written && unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0)
        made = 1;
    unlink(path);
    return made == 1;
#else
    return false;
#endif
}

class Hosts : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!private_hosts_file())
            GTEST_SKIP() << "no private mount namespace for a hosts file of the test's own";
        nb_keel_backoff_clear();
    }
    void TearDown() override { nb_keel_backoff_clear(); }
};

std::vector<std::string> texts(const nb_ipv4_address *addresses, uint32_t count)
{
    std::vector<std::string> found;
    for (uint32_t i = 0; i < count; ++i) {
        char text[16];
        found.emplace_back(nb_ipv4_address_name(addresses[i], text, sizeof text));
    }
    return found;
}

TEST_F(Hosts, EveryAddressInTheResolversOrder)
{
    struct Case {
        const char *name;
        uint32_t room;
        nb_result rc;
        std::vector<std::string> addresses;
    };
    const Case cases[] = {
        {"pool.test", 8, 0, {"127.0.0.3", "127.0.0.2", "127.0.0.4"}},
        {"pool.test", 2, 0, {"127.0.0.3", "127.0.0.2"}},
        {"single.test", 8, 0, {"127.0.0.5"}},
        {"127.0.0.9", 8, 0, {"127.0.0.9"}},
        {"missing.test", 8, NB_KEEL_ERR_RESOLVE, {}},
        {"pool.test", 0, NB_KEEL_ERR_ARGUMENT, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " room " + std::to_string(c.room));
        nb_ipv4_address addresses[8] = {};
        uint32_t count = 0;
        ASSERT_EQ(nb_ipv4_address_init_all_from_name(addresses, c.room, &count, c.name), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(texts(addresses, count), c.addresses);
        }
    }
    // The single-address call takes the first.
    nb_ipv4_address first{};
    ASSERT_EQ(nb_ipv4_address_init_from_name(&first, "pool.test"), 0);
    EXPECT_EQ(texts(&first, 1), std::vector<std::string>{"127.0.0.3"});
}

TEST_F(Hosts, UrlGetsAProfilePerAddressAndFailsOverAcrossThem)
{
    // Only the last address listens; the first two refuse (nothing is bound
    // there on that port).
    nb_socket listener = nullptr;
    ASSERT_EQ(nb_tcp_socket_init(&listener), 0);
    nb_ipv4_address last{};
    ASSERT_EQ(nb_ipv4_address_init_from_name(&last, "127.0.0.4"), 0);
    ASSERT_EQ(nb_socket_bind(listener, last, 0), 0);
    ASSERT_EQ(nb_socket_listen(listener, 4), 0);
    uint16_t port = nb_socket_port(listener);

    std::string url = "iiop://pool.test:" + std::to_string(port) + ",single.test:" + std::to_string(port) + "/Echo";
    nb_talon_object *object = nullptr;
    ASSERT_EQ(nb_talon_object_init_from_url(&object, url.c_str(), nullptr, 0), 0);
    ObjectPtr owner(object);
    std::vector<std::string> found;
    for (const nb_talon_profile *p = object->ior->profiles; p != nullptr; p = p->next) {
        char text[16];
        found.emplace_back(nb_ipv4_address_name(p->address, text, sizeof text));
        EXPECT_EQ(p->port, port);
    }
    EXPECT_EQ(found, (std::vector<std::string>{"127.0.0.3", "127.0.0.2", "127.0.0.4", "127.0.0.5"}));
    EXPECT_EQ(object->ior->profile_count, 4u);

    nb_talon_buffer *buffer = nullptr;
    ASSERT_EQ(nb_talon_object_start_request(object, "ping", 5, 1, &buffer), 0);
    ASSERT_NE(object->profile, nullptr);
    EXPECT_EQ(object->profile, object->ior->profiles->next->next);
    nb_talon_object_fina(owner.release());
    nb_socket_fina(listener);
}

// A reference as another ORB may write it: its profiles' host texts names.
Octets reference_naming(const std::vector<std::pair<std::string, uint16_t>> &hosts)
{
    Octets out;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    u32(0); // no type id
    u32(static_cast<uint32_t>(hosts.size()));
    for (const auto &[host, port] : hosts) {
        u32(TAG_INTERNET_IOP);
        u32(static_cast<uint32_t>(13 + host.size() + 1 + 1));
        out.insert(out.end(), {1, 1, 0});
        u32(static_cast<uint32_t>(host.size() + 1));
        out.insert(out.end(), host.begin(), host.end());
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(port));
        out.push_back(static_cast<uint8_t>(port >> 8));
        u32(1);
        out.push_back('K');
    }
    return out;
}

TEST_F(Hosts, ProfileNamingAHostGetsOneProfilePerAddress)
{
    BufferPtr buffer = buffer_holding(reference_naming({{"single.test", 7}, {"pool.test", 8}, {"127.0.0.9", 9}}));
    nb_talon_object *object = nullptr;
    ASSERT_EQ(nb_talon_buffer_get_object(buffer.get(), &object, NB_TALON_LITTLE_ENDIAN), 0);
    ObjectPtr owner(object);
    std::vector<std::pair<std::string, uint16_t>> found;
    for (const nb_talon_profile *p = object->ior->profiles; p != nullptr; p = p->next) {
        char text[16];
        found.emplace_back(nb_ipv4_address_name(p->address, text, sizeof text), p->port);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(p->object_key), p->object_key_length), "K");
    }
    const std::vector<std::pair<std::string, uint16_t>> expected = {
        {"127.0.0.5", 7}, {"127.0.0.3", 8}, {"127.0.0.2", 8}, {"127.0.0.4", 8}, {"127.0.0.9", 9}};
    EXPECT_EQ(found, expected);
    // The count follows the list, so that the reference writes out whole.
    EXPECT_EQ(object->ior->profile_count, 5u);
    BufferPtr again = buffer_of_size(64);
    ASSERT_EQ(nb_talon_buffer_put_object(again.get(), object), 0);
    nb_talon_object *copy = nullptr;
    ASSERT_EQ(nb_talon_buffer_get_object(again.get(), &copy, NB_TALON_LITTLE_ENDIAN), 0);
    ObjectPtr copy_owner(copy);
    EXPECT_EQ(copy->ior->profile_count, 5u);
}

} // namespace
