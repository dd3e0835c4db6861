// The ORB: set-up from a protocol table, endpoint lookups, servant
// registration and references, and the dispatch of hand-built Requests.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "keel_internal.h"
#include "log_capture.h"
#include "orb.h"
#include "system_sockets.h"
#include "talon.h"

namespace {

// Address copies can be made to fail on purpose: while an AddressCopyFailure
// lives, the Nth copy from its start returns its code; every other copy goes
// to keel.
int address_copies_until_failure = 0;
nb_result address_copy_failure = 0;

nb_result failing_address_copy(nb_ipv4_address *address, nb_ipv4_address value)
{
    if (address_copies_until_failure > 0 && --address_copies_until_failure == 0)
        return address_copy_failure;
    return keel::address_init_from_address(address, value);
}

class AddressCopyFailure {
public:
    AddressCopyFailure(int nth, nb_result code)
    {
        address_copies_until_failure = nth;
        address_copy_failure = code;
        keel::entries.address_init_from_address = &failing_address_copy;
    }
    ~AddressCopyFailure()
    {
        keel::entries.address_init_from_address = &keel::address_init_from_address;
        address_copies_until_failure = 0;
    }
    AddressCopyFailure(const AddressCopyFailure &) = delete;
    AddressCopyFailure &operator=(const AddressCopyFailure &) = delete;
};

} // namespace

namespace {

// ---- Helpers ------------------------------------------------------------------

std::string address_text(nb_ipv4_address address)
{
    char text[16];
    return nb_ipv4_address_name(address, text, sizeof text);
}

// Open descriptors (on Windows, handles: sockets are handles there).
#ifdef _WIN32
// One entry of the system's handle table (SystemHandleInformation, 16).
struct SystemHandleEntry {
    ULONG owner_process;
    BYTE object_type;
    BYTE flags;
    USHORT value;
    PVOID object;
    ACCESS_MASK access;
};
struct SystemHandleTable {
    ULONG count;
    SystemHandleEntry entries[1];
};
#endif

size_t open_descriptors()
{
#ifdef _WIN32
    // The handles this process holds, sockets among them, as the system's
    // handle table lists them (GetProcessHandleCount is only a stub under
    // wine, and answers 0).
    using Query = LONG(WINAPI *)(ULONG, PVOID, ULONG, PULONG);
    auto query = reinterpret_cast<Query>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) {
        ADD_FAILURE() << "no NtQuerySystemInformation";
        return 0;
    }
    constexpr LONG length_mismatch = static_cast<LONG>(0xC0000004);
    std::vector<uint8_t> room(1u << 16);
    for (int attempt = 0; attempt < 16; ++attempt) {
        ULONG needed = 0;
        LONG status = query(16, room.data(), static_cast<ULONG>(room.size()), &needed);
        if (status == length_mismatch) {
            room.resize(room.size() * 2);
            continue;
        }
        if (status != 0) {
            ADD_FAILURE() << "NtQuerySystemInformation gave " << std::hex << status;
            return 0;
        }
        const auto *table = reinterpret_cast<const SystemHandleTable *>(room.data());
        size_t count = 0;
        for (ULONG i = 0; i < table->count; ++i)
            count += table->entries[i].owner_process == GetCurrentProcessId() ? 1 : 0;
        return count;
    }
    ADD_FAILURE() << "the handle table does not fit in " << room.size() << " octets";
    return 0;
#else
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
         ++it)
        ++count;
    return count;
#endif
}

template <typename Record> size_t list_length(const Record *head)
{
    size_t length = 0;
    for (; head != nullptr; head = head->next)
        ++length;
    return length;
}

size_t channel_count(const nb_talon_orb *orb)
{
    size_t length = 0;
    for (const nb_talon_channel *channel = orb->channels; channel != nullptr; channel = channel->orb_next)
        ++length;
    return length;
}

class KeelFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(nb_keel_init(&keel_), 0); }
    void TearDown() override
    {
        nb_talon_orb_fina(orb_);
        nb_keel_fina(keel_);
    }
    nb_keel keel_ = nullptr;
    nb_talon_orb *orb_ = nullptr;
};

// ---- Set-up and lookups ---------------------------------------------------------

using OrbSetup = KeelFixture;

TEST_F(OrbSetup, EmptyTableGivesAnOrbWithoutEndpoints)
{
    const nb_talon_protocol table[] = {{nullptr, 0, nullptr, 0, nullptr}};
    int observer = 0;
    int extra = 0;
    ASSERT_EQ(nb_talon_orb_init(&orb_, keel_, table, &observer, nullptr, &extra), 0);
    ASSERT_NE(orb_, nullptr);
    EXPECT_EQ(orb_->dispatcher, keel_);
    EXPECT_EQ(orb_->observer, &observer);
    EXPECT_EQ(orb_->observer_extra, &extra);
    EXPECT_EQ(orb_->endpoints, nullptr);
    EXPECT_EQ(orb_->listeners, nullptr);
    EXPECT_EQ(orb_->channels, nullptr);
    EXPECT_EQ(orb_->servants, nullptr);
    EXPECT_EQ(nb_talon_orb_get_delegate(orb_), nullptr);

    LogCapture log;
    char url[64] = "untouched";
    EXPECT_EQ(nb_talon_orb_protocol_to_url(orb_, "iiop", "k", url), NB_TALON_UNKNOWN_PROTOCOL);
    EXPECT_STREQ(url, "untouched");
    ASSERT_EQ(log.entries().size(), 1u);
    const LogEntry &entry = log.entries()[0];
    EXPECT_EQ(entry.level, 1);
    EXPECT_EQ(entry.file, "src/talon/orb.cpp");
    EXPECT_TRUE(LeadsToItsCall(entry));
    EXPECT_EQ(entry.function, "nb_talon_orb_protocol_to_url");
    EXPECT_EQ(entry.message, "unknown protocol: iiop");

    char address[16];
    uint16_t port = 0;
    EXPECT_EQ(nb_talon_orb_protocol_to_address(orb_, "iiop", address, &port), NB_TALON_UNKNOWN_PROTOCOL);
    EXPECT_EQ(log.entries().size(), 1u); // the address lookup logs nothing
}

TEST_F(OrbSetup, EndpointsAdvertiseBoundAddressAndReportedPort)
{
    const nb_talon_protocol table[] = {
        {"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, nullptr},
        {"uiop", TAG_UDP_IOP, "127.0.0.1", 0, nullptr},
        {"tcp", TAG_INTERNET_IOP, "localhost", 0, nullptr},
        {nullptr, 0, nullptr, 0, nullptr},
    };
    ASSERT_EQ(nb_talon_orb_init(&orb_, keel_, table, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(list_length(orb_->endpoints), 3u);
    ASSERT_EQ(list_length(orb_->listeners), 2u);
    ASSERT_EQ(channel_count(orb_), 1u);
    EXPECT_EQ(orb_->channels->orb, orb_);

    // Newest first: the endpoints and listeners run opposite to the table.
    const nb_talon_endpoint *tcp = orb_->endpoints;
    const nb_talon_endpoint *uiop = tcp->next;
    const nb_talon_endpoint *iiop = uiop->next;
    EXPECT_STREQ(tcp->name, "tcp");
    EXPECT_STREQ(uiop->name, "uiop");
    EXPECT_STREQ(iiop->name, "iiop");
    EXPECT_EQ(std::string(iiop->name, sizeof iiop->name), std::string("iiop") + std::string(28, '\0'));
    EXPECT_EQ(tcp->tag, TAG_INTERNET_IOP);
    EXPECT_EQ(uiop->tag, TAG_UDP_IOP);
    EXPECT_EQ(tcp->port, nb_socket_port(orb_->listeners->socket));
    EXPECT_EQ(iiop->port, nb_socket_port(orb_->listeners->next->socket));
    EXPECT_EQ(uiop->port, nb_socket_port(nb_talon_channel_socket(orb_->channels)));
    for (const nb_talon_endpoint *endpoint = orb_->endpoints; endpoint != nullptr; endpoint = endpoint->next) {
        EXPECT_NE(endpoint->port, 0);
        EXPECT_EQ(address_text(endpoint->address), "127.0.0.1");
    }
    // A datagram endpoint takes any datagram whole.
    EXPECT_EQ(orb_->channels->recv_buffer->end - orb_->channels->recv_buffer->base, ptrdiff_t{65507});
    EXPECT_EQ(orb_->channels->send_buffer->end - orb_->channels->send_buffer->base,
              static_cast<ptrdiff_t>(NB_TALON_DEFAULT_BUFFER_SIZE));

    char address[16] = {};
    uint16_t port = 0;
    ASSERT_EQ(nb_talon_orb_protocol_to_address(orb_, "uiop", address, &port), 0);
    EXPECT_STREQ(address, "127.0.0.1");
    EXPECT_EQ(port, uiop->port);
    EXPECT_EQ(nb_talon_orb_protocol_to_address(orb_, "IIOP", address, &port), NB_TALON_UNKNOWN_PROTOCOL);

    nb_talon_endpoint *found = nullptr;
    EXPECT_EQ(nb_talon_orb_find_endpoint(orb_, "iiop", &found, address, &port), 0);
    EXPECT_EQ(found, iiop);

    struct {
        const char *protocol;
        const char *key;
        std::string url;
    } urls[] = {
        {"iiop", "Echo", "iiop://127.0.0.1:" + std::to_string(iiop->port) + "/Echo"},
        {"uiop", "a b%s", "uiop://127.0.0.1:" + std::to_string(uiop->port) + "/a b%s"},
        {"tcp", "", "iiop://127.0.0.1:" + std::to_string(tcp->port) + "/"},
    };
    for (const auto &c : urls) {
        char url[128];
        ASSERT_EQ(nb_talon_orb_protocol_to_url(orb_, c.protocol, c.key, url), 0);
        EXPECT_EQ(url, c.url);
    }
}

TEST_F(OrbSetup, UrlFormByEndpointTagAndBoundedAddressText)
{
    const nb_talon_protocol table[] = {{"e", TAG_INTERNET_IOP, "127.0.0.1", 0, nullptr},
                                       {nullptr, 0, nullptr, 0, nullptr}};
    ASSERT_EQ(nb_talon_orb_init(&orb_, keel_, table, nullptr, nullptr, nullptr), 0);
    nb_talon_endpoint *endpoint = orb_->endpoints;
    // The widest address text there is, and a port of five digits.
    nb_ipv4_address_init_from_name(&endpoint->address, "255.255.255.255");
    endpoint->port = 65535;

    char address[32];
    std::memset(address, 'x', sizeof address);
    uint16_t port = 0;
    ASSERT_EQ(nb_talon_orb_protocol_to_address(orb_, "e", address, &port), 0);
    EXPECT_STREQ(address, "255.255.255.255");
    for (size_t i = 16; i < sizeof address; ++i)
        EXPECT_EQ(address[i], 'x') << i;

    struct {
        uint32_t tag;
        const char *url;
    } cases[] = {
        {TAG_INTERNET_IOP, "iiop://255.255.255.255:65535/key"},
        {TAG_UDP_IOP, "uiop://255.255.255.255:65535/key"},
        {TAG_MULTICAST_IOP, "miop://231.255.255.250:65535/key"},
        {7, "untouched"},
    };
    for (const auto &c : cases) {
        endpoint->tag = c.tag;
        // Exactly the room the caller is asked for: key length plus 30.
        char url[3 + 30 + 8];
        std::memset(url, 'y', sizeof url);
        std::strcpy(url, "untouched");
        ASSERT_EQ(nb_talon_orb_protocol_to_url(orb_, "e", "key", url), 0);
        EXPECT_STREQ(url, c.url);
        EXPECT_EQ(std::string(url + 33, 8), std::string(8, 'y'));
    }
}

TEST_F(OrbSetup, LaterEntryOfTheSameNameIsFound)
{
    const nb_talon_protocol table[] = {
        {"dup", TAG_INTERNET_IOP, "127.0.0.1", 0, nullptr},
        {"dup", TAG_UDP_IOP, "127.0.0.1", 0, nullptr},
        {nullptr, 0, nullptr, 0, nullptr},
    };
    ASSERT_EQ(nb_talon_orb_init(&orb_, keel_, table, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(list_length(orb_->endpoints), 2u);
    char url[64];
    ASSERT_EQ(nb_talon_orb_protocol_to_url(orb_, "dup", "k", url), 0);
    EXPECT_EQ(std::string(url).substr(0, 7), "uiop://");
}

TEST_F(OrbSetup, RefusedEntryLeavesEarlierOnesOpenAndLeaksNothing)
{
    // A stream port and a datagram port already taken, for entries that
    // fail at their bind.
    const nb_talon_protocol first[] = {
        {"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, nullptr},
        {"uiop", TAG_UDP_IOP, "127.0.0.1", 0, nullptr},
        {nullptr, 0, nullptr, 0, nullptr},
    };
    ASSERT_EQ(nb_talon_orb_init(&orb_, keel_, first, nullptr, nullptr, nullptr), 0);
    uint16_t taken_stream = orb_->endpoints->next->port;
    uint16_t taken_datagram = orb_->endpoints->port;

    struct {
        const char *what;
        nb_talon_protocol failing;
        bool code_is_bad_value;
    } cases[] = {
        {"name of 32 characters",
         {"abcdefghijklmnopqrstuvwxyz012345", TAG_INTERNET_IOP, "127.0.0.1", 0, nullptr},
         true},
        {"unknown tag", {"x", 7, "127.0.0.1", 0, nullptr}, true},
        {"stream port in use", {"x", TAG_INTERNET_IOP, "127.0.0.1", taken_stream, "NODELAY"}, false},
        {"datagram port in use", {"x", TAG_UDP_IOP, "127.0.0.1", taken_datagram, "NODELAY"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const nb_talon_protocol table[] = {
            {"one", TAG_INTERNET_IOP, "127.0.0.1", 0, nullptr},
            {"two", TAG_UDP_IOP, "127.0.0.1", 0, nullptr},
            c.failing,
            {"never", TAG_INTERNET_IOP, "127.0.0.1", 0, nullptr},
            {nullptr, 0, nullptr, 0, nullptr},
        };
        size_t descriptors = open_descriptors();
        nb_talon_orb *orb = nullptr;
        nb_result rc = nb_talon_orb_init(&orb, keel_, table, nullptr, nullptr, nullptr);
        if (c.code_is_bad_value)
            EXPECT_EQ(rc, NB_TALON_BAD_VALUE);
        else
            EXPECT_EQ(rc, NB_KEEL_ERR_ADDRESS_IN_USE);
        ASSERT_NE(orb, nullptr);
        // The first two entries stay open and registered.
        EXPECT_EQ(list_length(orb->endpoints), 2u);
        EXPECT_EQ(list_length(orb->listeners), 1u);
        EXPECT_EQ(channel_count(orb), 1u);
        EXPECT_EQ(nb_talon_orb_find_endpoint(orb, "two", nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(nb_talon_orb_find_endpoint(orb, "never", nullptr, nullptr, nullptr), NB_TALON_UNKNOWN_PROTOCOL);
        // Registered: taking the registration back succeeds (and is undone).
        EXPECT_EQ(nb_keel_unregister_socket(keel_, orb->listeners->socket), 0);
        nb_keel_register_socket(keel_, orb->listeners->socket, 1, orb, &nb_talon_orb_event_handler, nullptr);
        EXPECT_EQ(nb_keel_unregister_socket(keel_, nb_talon_channel_socket(orb->channels)), 0);
        nb_talon_orb_register_channel_socket(orb, orb->channels, 1);
        EXPECT_EQ(open_descriptors(), descriptors + 2);
        nb_talon_orb_fina(orb);
        // Whatever the failing entry opened was closed before init returned.
        EXPECT_EQ(open_descriptors(), descriptors);
    }
}

TEST_F(OrbSetup, EndpointWhoseAddressCannotBeSetIsNotRecorded)
{
    const nb_talon_protocol table[] = {
        {"one", TAG_INTERNET_IOP, "127.0.0.1", 0, nullptr},
        {"two", TAG_INTERNET_IOP, "127.0.0.1", 0, nullptr},
        {"three", TAG_UDP_IOP, "127.0.0.1", 0, nullptr},
        {nullptr, 0, nullptr, 0, nullptr},
    };
    {
        AddressCopyFailure failure(2, 4242);
        EXPECT_EQ(nb_talon_orb_init(&orb_, keel_, table, nullptr, nullptr, nullptr), 4242);
    }
    // The second listener was linked before its endpoint record failed; the
    // record itself was freed (the leak check sees to that).
    EXPECT_EQ(list_length(orb_->endpoints), 1u);
    EXPECT_EQ(list_length(orb_->listeners), 2u);
    EXPECT_EQ(channel_count(orb_), 0u);
}

TEST_F(OrbSetup, OptionKeywordsReachAcceptedConnectionsAndDatagramSockets)
{
    struct {
        const char *options;
        int nodelay;
        int keepalive;
    } cases[] = {
        {"NODELAY  KEEPALIVE", 1, 1},
        {"  KEEPALIVE ", 0, 1},
        {"nodelay KEEPALIVE,", 0, 0},
        {"NODELAY,KEEPALIVE", 0, 0},
        {"", 0, 0},
        {nullptr, 0, 0},
        {"NODELAY", 1, 0},
        {"NODE KEEP", 0, 0},
        {"NODELAYS XKEEPALIVE", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options ? c.options : "(none)");
        // The text comes from read-only storage: it is never written to.
        const nb_talon_protocol table[] = {{"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, c.options},
                                           {nullptr, 0, nullptr, 0, nullptr}};
        nb_talon_orb *orb = nullptr;
        ASSERT_EQ(nb_talon_orb_init(&orb, keel_, table, nullptr, nullptr, nullptr), 0);
        nb_socket client = nullptr;
        ASSERT_EQ(nb_tcp_socket_init(&client), 0);
        ASSERT_EQ(nb_socket_connect(client, loopback(), orb->endpoints->port), 0);
        for (int i = 0; i < 20 && orb->channels == nullptr; ++i)
            nb_keel_run_once(keel_, 100);
        ASSERT_NE(orb->channels, nullptr);
        nb_socket accepted = nb_talon_channel_socket(orb->channels);
        int nodelay = raw_int_option(accepted, IPPROTO_TCP, TCP_NODELAY);
        ASSERT_GE(nodelay, 0);
        EXPECT_EQ(nodelay != 0, c.nodelay != 0);
        int keepalive = raw_int_option(accepted, SOL_SOCKET, SO_KEEPALIVE);
        ASSERT_GE(keepalive, 0);
        EXPECT_EQ(keepalive != 0, c.keepalive != 0);
        // The listening socket itself carries none of them.
        EXPECT_EQ(raw_int_option(orb->listeners->socket, SOL_SOCKET, SO_KEEPALIVE), 0);
        nb_talon_orb_fina(orb);
        nb_socket_fina(client);
    }

    char text[] = "KEEPALIVE   REUSEADDR";
    const nb_talon_protocol table[] = {{"uiop", TAG_UDP_IOP, "127.0.0.1", 0, text}, {nullptr, 0, nullptr, 0, nullptr}};
    ASSERT_EQ(nb_talon_orb_init(&orb_, keel_, table, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(text, "KEEPALIVE   REUSEADDR");
    EXPECT_GT(raw_int_option(nb_talon_channel_socket(orb_->channels), SOL_SOCKET, SO_REUSEADDR), 0);
}

TEST_F(OrbSetup, ReuseportListenersShareOnePortAndTheSystemSpreadsConnections)
{
#ifdef _WIN32
    // Winsock has no port sharing that spreads connections; keel refuses
    // the flag there.
    const nb_talon_protocol refused[] = {{"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, "REUSEPORT"},
                                         {nullptr, 0, nullptr, 0, nullptr}};
    EXPECT_EQ(nb_talon_orb_init(&orb_, keel_, refused, nullptr, nullptr, nullptr), NB_KEEL_ERR_NOT_SUPPORTED);
    GTEST_SKIP() << "Winsock has no SO_REUSEPORT";
#else
    const nb_talon_protocol first[] = {{"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, "NODELAY REUSEPORT"},
                                       {nullptr, 0, nullptr, 0, nullptr}};
    ASSERT_EQ(nb_talon_orb_init(&orb_, keel_, first, nullptr, nullptr, nullptr), 0);
    uint16_t port = orb_->endpoints->port;
    int value = 0;
    socklen_t length = sizeof value;
    ASSERT_EQ(getsockopt(nb_socket_descriptor(orb_->listeners->socket), SOL_SOCKET, SO_REUSEPORT, &value, &length), 0);
    EXPECT_NE(value, 0);

    // Every listener on the port must ask for sharing; one that does not is
    // refused its bind.
    struct {
        const char *options;
        bool shares;
    } cases[] = {{"REUSEPORT", true}, {"KEEPALIVE", false}, {nullptr, false}, {"REUSEPORTS", false}};
    nb_talon_orb *second = nullptr;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options ? c.options : "(none)");
        const nb_talon_protocol table[] = {{"iiop", TAG_INTERNET_IOP, "127.0.0.1", port, c.options},
                                           {nullptr, 0, nullptr, 0, nullptr}};
        nb_talon_orb *orb = nullptr;
        nb_result rc = nb_talon_orb_init(&orb, keel_, table, nullptr, nullptr, nullptr);
        if (c.shares) {
            EXPECT_EQ(rc, 0);
            second = orb;
        } else {
            EXPECT_EQ(rc, NB_KEEL_ERR_ADDRESS_IN_USE);
            nb_talon_orb_fina(orb);
        }
    }
    ASSERT_NE(second, nullptr);

    // Both ORBs run on one dispatcher here; each accepts some of the
    // connections (all 24 to one of them would be a 1 in 8 million chance).
    // Accepted one at a time, so that no backlog fills.
    nb_socket clients[24] = {};
    size_t accepted = 0;
    for (nb_socket &client : clients) {
        ASSERT_EQ(nb_tcp_socket_init(&client), 0);
        ASSERT_EQ(nb_socket_connect(client, loopback(), port), 0);
        ++accepted;
        for (int i = 0; i < 50 && channel_count(orb_) + channel_count(second) < accepted; ++i)
            nb_keel_run_once(keel_, 20);
        ASSERT_EQ(channel_count(orb_) + channel_count(second), accepted);
    }
    EXPECT_GT(channel_count(orb_), 0u);
    EXPECT_GT(channel_count(second), 0u);
    for (nb_socket client : clients)
        nb_socket_fina(client);
    nb_talon_orb_fina(second);
#endif
}

// A server restarted on its port takes it at once with REUSEADDR, while a
// connection it closed there waits out TIME_WAIT. Without it Linux refuses
// the bind; Windows binds such a port unasked, and keel sets nothing there
// (Winsock's SO_REUSEADDR would let a socket bind over a port in use).
TEST_F(OrbSetup, ReuseaddrListenerTakesItsPortWhileAClosedConnectionWaits)
{
    const nb_talon_protocol first[] = {{"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, "REUSEADDR"},
                                       {nullptr, 0, nullptr, 0, nullptr}};
    ASSERT_EQ(nb_talon_orb_init(&orb_, keel_, first, nullptr, nullptr, nullptr), 0);
    uint16_t port = orb_->endpoints->port;
    int reuse = raw_int_option(orb_->listeners->socket, SOL_SOCKET, SO_REUSEADDR);
#ifdef _WIN32
    EXPECT_EQ(reuse, 0);
#else
    EXPECT_GT(reuse, 0);
#endif
    nb_socket client = nullptr;
    ASSERT_EQ(nb_tcp_socket_init(&client), 0);
    set_timeout(client);
    ASSERT_EQ(nb_socket_connect(client, loopback(), port), 0);
    for (int i = 0; i < 50 && orb_->channels == nullptr; ++i)
        nb_keel_run_once(keel_, 20);
    ASSERT_NE(orb_->channels, nullptr);
    // The server closes first, so that its end of the connection is the one
    // left in TIME_WAIT once the client has seen the close and closed too.
    nb_talon_orb_fina(orb_);
    orb_ = nullptr;
    uint8_t octet = 0;
    uint32_t got = 0;
    EXPECT_EQ(nb_socket_recvfrom(client, &octet, 1, &got, nullptr, nullptr, nullptr, nullptr), NB_KEEL_CLOSED);
    nb_socket_fina(client);

#ifdef _WIN32
    constexpr nb_result without_reuse = 0;
#else
    constexpr nb_result without_reuse = NB_KEEL_ERR_ADDRESS_IN_USE;
#endif
    struct {
        const char *options;
        nb_result expected;
    } cases[] = {
        {nullptr, without_reuse},
        {"KEEPALIVE", without_reuse},
        {"REUSEADDR", 0},
        {"NODELAY REUSEADDR", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options ? c.options : "(none)");
        const nb_talon_protocol table[] = {{"iiop", TAG_INTERNET_IOP, "127.0.0.1", port, c.options},
                                           {nullptr, 0, nullptr, 0, nullptr}};
        nb_talon_orb *orb = nullptr;
        EXPECT_EQ(nb_talon_orb_init(&orb, keel_, table, nullptr, nullptr, nullptr), c.expected);
        if (c.expected == 0) {
            ASSERT_NE(orb->endpoints, nullptr);
            EXPECT_EQ(orb->endpoints->port, port);
        }
        nb_talon_orb_fina(orb);
    }
}

TEST_F(OrbSetup, WildcardEntryAdvertisesThisHost)
{
    // Binding the any address stays inside the private test network.
    const char *private_net = std::getenv("TALON_PRIVATE_NET");
    if (private_net == nullptr || std::string(private_net) != "1")
        GTEST_SKIP() << "needs the private test network (TALON_PRIVATE_NET=1)";
    const nb_talon_protocol table[] = {{"any", TAG_INTERNET_IOP, "*", 0, nullptr}, {nullptr, 0, nullptr, 0, nullptr}};
    ASSERT_EQ(nb_talon_orb_init(&orb_, keel_, table, nullptr, nullptr, nullptr), 0);
    nb_ipv4_address host;
    ASSERT_EQ(nb_ipv4_address_init_from_this_host(&host), 0);
    EXPECT_EQ(address_text(orb_->endpoints->address), address_text(host));
    EXPECT_NE(orb_->endpoints->port, 0);
}

// ---- Servant registration -----------------------------------------------------------

nb_result never_called(void *, nb_keel, nb_talon_orb *, nb_talon_channel *, nb_talon_message *, nb_talon_buffer *,
                       const char *, uint32_t, uint32_t, uint8_t)
{
    ADD_FAILURE() << "handler called";
    return 0;
}

class Registry : public KeelFixture {
protected:
    void SetUp() override
    {
        KeelFixture::SetUp();
        const nb_talon_protocol table[] = {
            {"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, nullptr},
            {"uiop", TAG_UDP_IOP, "127.0.0.1", 0, nullptr},
            {nullptr, 0, nullptr, 0, nullptr},
        };
        ASSERT_EQ(nb_talon_orb_init(&orb_, keel_, table, nullptr, nullptr, nullptr), 0);
    }
    uint16_t port_of(const char *name)
    {
        uint16_t port = 0;
        char address[16];
        nb_talon_orb_protocol_to_address(orb_, name, address, &port);
        return port;
    }
};

TEST_F(Registry, ReferenceHasOneProfilePerEndpointInTableOrder)
{
    struct {
        const char *protocol;
        std::vector<uint32_t> tags;
    } cases[] = {
        {nullptr, {TAG_INTERNET_IOP, TAG_UDP_IOP}},
        {"uiop", {TAG_UDP_IOP}},
        {"nope", {}},
    };
    int servant = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.protocol ? c.protocol : "(all)");
        nb_talon_object *object = nullptr;
        ASSERT_EQ(nb_talon_orb_register_servant(orb_, &servant, &never_called, "abc", &object, c.protocol), 0);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->channel, nullptr);
        EXPECT_EQ(object->profile, nullptr);
        EXPECT_EQ(object->buffer_size, NB_TALON_DEFAULT_BUFFER_SIZE);
        ASSERT_NE(object->ior, nullptr);
        EXPECT_STREQ(object->ior->type_id, "IDL:omg.org/CORBA/OBJECT:1.0");
        EXPECT_EQ(object->ior->profile_count, c.tags.size());
        EXPECT_EQ(list_length(object->ior->profiles), c.tags.size());
        size_t i = 0;
        for (const nb_talon_profile *p = object->ior->profiles; p != nullptr && i < c.tags.size(); p = p->next, ++i) {
            EXPECT_EQ(p->tag, c.tags[i]);
            EXPECT_EQ(p->major, 1);
            EXPECT_EQ(p->minor, 0);
            EXPECT_EQ(address_text(p->address), "127.0.0.1");
            EXPECT_EQ(p->port, port_of(p->tag == TAG_UDP_IOP ? "uiop" : "iiop"));
            ASSERT_EQ(p->object_key_length, 3u);
            EXPECT_EQ(std::memcmp(p->object_key, "abc", 3), 0);
        }
        EXPECT_EQ(orb_->servants->servant, &servant);
        EXPECT_EQ(orb_->servants->handler, &never_called);
        nb_talon_object_fina(object);
    }
    EXPECT_EQ(list_length(orb_->servants), 3u);
}

TEST_F(Registry, ReferenceFailingPartWayIsReleasedAndNotAttached)
{
    nb_talon_object *object = nullptr;
    {
        AddressCopyFailure failure(2, 4242); // the second profile's address
        EXPECT_EQ(nb_talon_orb_register_servant(orb_, nullptr, &never_called, "abc", &object, nullptr), 4242);
    }
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->ior, nullptr);
    EXPECT_EQ(list_length(orb_->servants), 1u); // registered all the same
    nb_talon_object_fina(object);
}

TEST_F(Registry, KeyLengthLimitAndRegistrationWithoutObject)
{
    const std::string longest(32, 'k');
    EXPECT_EQ(nb_talon_orb_register_servant(orb_, nullptr, &never_called, longest.c_str(), nullptr, nullptr), 0);
    ASSERT_NE(orb_->servants, nullptr);
    EXPECT_EQ(orb_->servants->object_key_length, 32u);
    EXPECT_EQ(std::memcmp(orb_->servants->object_key, longest.data(), 32), 0);

    nb_talon_servant *before = orb_->servants;
    nb_talon_object *object = nullptr;
    const std::string too_long(33, 'k');
    EXPECT_EQ(nb_talon_orb_register_servant(orb_, nullptr, &never_called, too_long.c_str(), &object, nullptr),
              NB_TALON_BAD_VALUE);
    EXPECT_EQ(orb_->servants, before);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(list_length(orb_->servants), 1u);
}

TEST_F(Registry, UnregisterRemovesTheNewestRegistrationOfAKey)
{
    int older = 1;
    int newer = 2;
    int other = 3;
    ASSERT_EQ(nb_talon_orb_register_servant(orb_, &older, &never_called, "k", nullptr, nullptr), 0);
    ASSERT_EQ(nb_talon_orb_register_servant(orb_, &other, &never_called, "kk", nullptr, nullptr), 0);
    ASSERT_EQ(nb_talon_orb_register_servant(orb_, &newer, &never_called, "k", nullptr, nullptr), 0);
    EXPECT_EQ(nb_talon_orb_unregister_servant(orb_, "k"), 0);
    ASSERT_EQ(list_length(orb_->servants), 2u);
    EXPECT_EQ(orb_->servants->servant, &other);
    EXPECT_EQ(orb_->servants->next->servant, &older);
    EXPECT_EQ(nb_talon_orb_unregister_servant(orb_, "none"), 0);
    EXPECT_EQ(nb_talon_orb_unregister_servant(orb_, std::string(40, 'k').c_str()), 0);
    EXPECT_EQ(list_length(orb_->servants), 2u);
    EXPECT_EQ(nb_talon_orb_unregister_servant(orb_, "k"), 0);
    EXPECT_EQ(nb_talon_orb_unregister_servant(orb_, "k"), 0);
    ASSERT_EQ(list_length(orb_->servants), 1u);
    EXPECT_EQ(orb_->servants->servant, &other);
}

// ---- Dispatch of hand-built Requests -------------------------------------------------

struct Wire {
    uint8_t order = 1;
    std::vector<uint8_t> octets;
    void u8(uint8_t v) { octets.push_back(v); }
    void u32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            octets.push_back(static_cast<uint8_t>(order == 1 ? v >> (8 * i) : v >> (24 - 8 * i)));
    }
    void block(const std::string &s)
    {
        u32(static_cast<uint32_t>(s.size()));
        octets.insert(octets.end(), s.begin(), s.end());
    }
};

// A whole Request; `operation` goes out exactly as given (pass its NUL).
std::vector<uint8_t> request(uint32_t id, uint8_t response_expected, const std::string &key,
                             const std::string &operation, uint32_t argument = 0, uint8_t order = 1, uint8_t type = 0)
{
    Wire body{order, {}};
    body.u32(0);
    body.u32(id);
    body.u8(response_expected);
    body.block(key);
    body.block(operation);
    body.u32(0);
    body.u32(argument);
    Wire message{order, {'N', 'B', 'O', 'P', 1, 0, order, type}};
    message.u32(static_cast<uint32_t>(body.octets.size()));
    message.octets.insert(message.octets.end(), body.octets.begin(), body.octets.end());
    return message.octets;
}

struct Reply {
    uint32_t request_id = 0;
    uint32_t status = 0;
    std::vector<uint8_t> body; // after the status
    std::string exception_id() const { return std::string(body.begin() + 4, body.begin() + 4 + le32(body, 0) - 1); }
    uint32_t exception_code() const { return le32(body, 4 + le32(body, 0) + 4); }
};

struct Call {
    int count = 0;
    void *servant = nullptr;
    nb_keel dispatcher = nullptr;
    nb_talon_orb *orb = nullptr;
    nb_talon_channel *channel = nullptr;
    nb_talon_message *message = nullptr;
    nb_talon_buffer *buffer = nullptr;
    std::string operation;
    size_t operation_text_length = 0;
    uint32_t operation_length = 0;
    uint32_t request_id = 0;
    uint8_t byte_order = 0;
    uint32_t argument = 0;
};

// What a test servant does when called.
struct Behaviour {
    Call *call;
    nb_result result = 0;
    bool reply = false;
    bool unregister_self = false;
};

nb_result recording_handler(void *servant, nb_keel dispatcher, nb_talon_orb *orb, nb_talon_channel *channel,
                            nb_talon_message *message, nb_talon_buffer *buffer, const char *operation,
                            uint32_t operation_length, uint32_t request_id, uint8_t byte_order)
{
    auto *behaviour = static_cast<Behaviour *>(servant);
    Call &call = *behaviour->call;
    ++call.count;
    call.servant = servant;
    call.dispatcher = dispatcher;
    call.orb = orb;
    call.channel = channel;
    call.message = message;
    call.buffer = buffer;
    call.operation_text_length = std::strlen(operation);
    call.operation.assign(operation, operation_length);
    call.operation_length = operation_length;
    call.request_id = request_id;
    call.byte_order = byte_order;
    nb_talon_buffer_get_ulong(buffer, &call.argument, byte_order);
    if (behaviour->unregister_self)
        nb_talon_orb_unregister_servant(orb, "self");
    if (behaviour->reply) {
        nb_talon_buffer *out = nullptr;
        EXPECT_EQ(nb_talon_channel_start_reply(channel, &out, request_id, 0), 0);
        nb_talon_buffer_put_ulong(out, call.argument + 1);
        EXPECT_EQ(nb_talon_channel_send(channel, out, nullptr, nullptr, 0), 0);
    }
    return behaviour->result;
}

// A server channel over an accepted loopback connection (no ORB of its own:
// replies are written at once) and the raw client socket at the other end.
class Dispatch : public KeelFixture {
protected:
    void SetUp() override
    {
        KeelFixture::SetUp();
        const nb_talon_protocol table[] = {{nullptr, 0, nullptr, 0, nullptr}};
        ASSERT_EQ(nb_talon_orb_init(&orb_, keel_, table, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(nb_socket_options_init(&options_), 0);
        nb_socket_options_set_timeout(options_, 5000);
        nb_socket listener = nullptr;
        ASSERT_EQ(nb_tcp_socket_init(&listener), 0);
        ASSERT_EQ(nb_socket_bind(listener, loopback(), 0), 0);
        ASSERT_EQ(nb_socket_listen(listener, 5), 0);
        ASSERT_EQ(nb_tcp_socket_init(&client_), 0);
        ASSERT_EQ(nb_socket_set_options(client_, options_), 0);
        ASSERT_EQ(nb_socket_connect(client_, loopback(), nb_socket_port(listener)), 0);
        nb_socket accepted = nullptr;
        ASSERT_EQ(nb_socket_accept(listener, &accepted), 0);
        nb_socket_fina(listener);
        ASSERT_EQ(nb_talon_channel_init(&channel_, accepted, options_, 0), 0);
        ASSERT_EQ(nb_talon_orb_register_servant(orb_, &probe_, &recording_handler, "probe", nullptr, nullptr), 0);
    }
    void TearDown() override
    {
        nb_talon_channel_fina(channel_);
        nb_socket_fina(client_);
        nb_socket_options_fina(options_);
        KeelFixture::TearDown();
    }

    void send(const std::vector<uint8_t> &octets)
    {
        uint32_t written = 0;
        ASSERT_EQ(nb_socket_send(client_, octets.data(), static_cast<uint32_t>(octets.size()), &written), 0);
        ASSERT_EQ(written, octets.size());
    }

    // Receives the next message on the server channel and dispatches it.
    nb_result receive_and_dispatch(nb_talon_buffer **seen = nullptr, uint8_t **read_ptr_after = nullptr)
    {
        nb_talon_message *message = nullptr;
        nb_talon_buffer *buffer = nullptr;
        uint8_t order = 0;
        nb_result rc =
            nb_talon_channel_recv(channel_, nullptr, &message, nullptr, nullptr, nullptr, &buffer, &order, 1);
        EXPECT_EQ(rc, 0);
        EXPECT_NE(buffer, nullptr);
        if (buffer == nullptr)
            return -1;
        uint8_t *read_ptr_before = buffer->read_ptr;
        rc = nb_talon_orb_dispatch_message(orb_, channel_, message, buffer, order);
        if (seen != nullptr)
            *seen = buffer;
        if (read_ptr_after != nullptr)
            *read_ptr_after = read_ptr_before;
        return rc;
    }

    Reply read_reply()
    {
        Octets octets = read_message(client_);
        size_t wanted = octets.size() >= 12 ? 12 + le32(octets, 8) : 12;
        Reply reply;
        EXPECT_GE(octets.size(), 24u);
        if (octets.size() < 24 || octets.size() != wanted)
            return reply;
        EXPECT_EQ(octets[7], 1); // a Reply
        reply.request_id = le32(octets, 16);
        reply.status = le32(octets, 20);
        reply.body.assign(octets.begin() + 24, octets.end());
        return reply;
    }

    // Proves that nothing was sent for the Requests before it: the probe's
    // reply is the next one the client reads.
    void expect_nothing_sent_before_probe()
    {
        send(request(9999, 1, "probe", std::string("_is_a", 6)));
        EXPECT_EQ(receive_and_dispatch(), 0);
        Reply reply = read_reply();
        EXPECT_EQ(reply.request_id, 9999u);
        EXPECT_EQ(reply.status, 0u);
    }

    nb_socket_options options_ = nullptr;
    nb_socket client_ = nullptr;
    nb_talon_channel *channel_ = nullptr;
    Call probe_call_;
    Behaviour probe_{&probe_call_};
};

TEST_F(Dispatch, HandlerGetsTheTenArguments)
{
    Call call;
    Behaviour servant{&call, 0, true};
    ASSERT_EQ(nb_talon_orb_register_servant(orb_, &servant, &recording_handler, "Echo", nullptr, nullptr), 0);
    for (uint8_t order : {uint8_t{1}, uint8_t{0}}) {
        SCOPED_TRACE(static_cast<int>(order));
        send(request(77, 1, "Echo", std::string("add", 4), 41, order));
        EXPECT_EQ(receive_and_dispatch(), 0);
        EXPECT_EQ(call.servant, &servant);
        EXPECT_EQ(call.dispatcher, keel_);
        EXPECT_EQ(call.orb, orb_);
        EXPECT_EQ(call.channel, channel_);
        EXPECT_EQ(call.message, channel_->message);
        EXPECT_EQ(call.buffer, channel_->recv_buffer);
        EXPECT_EQ(call.operation, std::string("add", 4));
        EXPECT_EQ(call.operation_length, 4u);
        EXPECT_EQ(call.request_id, 77u);
        EXPECT_EQ(call.byte_order, order);
        EXPECT_EQ(call.argument, 41u);
        Reply reply = read_reply();
        EXPECT_EQ(reply.request_id, 77u);
        EXPECT_EQ(reply.status, 0u);
        ASSERT_EQ(reply.body.size(), 4u);
        EXPECT_EQ(le32(reply.body, 0), 42u);
    }
    EXPECT_EQ(call.count, 2);
}

TEST_F(Dispatch, IsAIsAnsweredByTheOrbForRegisteredKeysOnly)
{
    Call call;
    Behaviour servant{&call};
    ASSERT_EQ(nb_talon_orb_register_servant(orb_, &servant, &recording_handler, "Echo", nullptr, nullptr), 0);
    send(request(5, 1, "Echo", std::string("_is_a", 6)));
    EXPECT_EQ(receive_and_dispatch(), 0);
    EXPECT_EQ(call.count, 0);
    Reply reply = read_reply();
    EXPECT_EQ(reply.request_id, 5u);
    EXPECT_EQ(reply.status, 0u);
    EXPECT_EQ(reply.body, std::vector<uint8_t>{1});

    // Names that only resemble it go to the handler.
    for (const std::string &operation :
         {std::string("_is_ab", 7), std::string("_IS_A", 6), std::string("_is_a"), std::string("_is_a\0x", 7)}) {
        send(request(6, 0, "Echo", operation));
        EXPECT_EQ(receive_and_dispatch(), 0);
    }
    EXPECT_EQ(call.count, 4);

    // A oneway "_is_a" cannot be answered: 2, and the message is still
    // moved past.
    LogCapture log;
    send(request(7, 0, "Echo", std::string("_is_a", 6)));
    EXPECT_EQ(receive_and_dispatch(), NB_TALON_TOO_LONG);
    EXPECT_EQ(log.entries().size(), 1u); // the oneway notice of the reply path
    expect_nothing_sent_before_probe();
}

TEST_F(Dispatch, FailuresComeBackAsSystemExceptions)
{
    struct {
        nb_result code;
        const char *id;
    } cases[] = {
        {NB_TALON_BAD_OPERATION, "IDL:omg.org/CORBA/BAD_OPERATION:1.0"},
        {NB_TALON_MARSHAL, "IDL:omg.org/CORBA/MARSHAL:1.0"},
        {NB_TALON_OBJECT_NOT_EXIST, "IDL:omg.org/CORBA/OBJECT_NOT_EXIST:1.0"},
        {7, "IDL:omg.org/CORBA/UNKNOWN:1.0"},
        {NB_TALON_TOO_LONG, "IDL:omg.org/CORBA/UNKNOWN:1.0"},
    };
    Call call;
    Behaviour servant{&call};
    ASSERT_EQ(nb_talon_orb_register_servant(orb_, &servant, &recording_handler, "Echo", nullptr, nullptr), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        servant.result = c.code;
        send(request(30, 1, "Echo", std::string("op", 3)));
        EXPECT_EQ(receive_and_dispatch(), 0);
        Reply reply = read_reply();
        EXPECT_EQ(reply.request_id, 30u);
        ASSERT_EQ(reply.status, 1u);
        EXPECT_EQ(reply.exception_id(), c.id);
        EXPECT_EQ(le32(reply.body, 4 + le32(reply.body, 0)), 0u);
        EXPECT_EQ(reply.exception_code(), static_cast<uint32_t>(c.code));
    }

    // Oneway Requests get no exception, and a handler returning 0 without
    // replying sends nothing.
    servant.result = NB_TALON_BAD_OPERATION;
    send(request(31, 0, "Echo", std::string("op", 3)));
    EXPECT_EQ(receive_and_dispatch(), 0);
    servant.result = 0;
    send(request(32, 1, "Echo", std::string("op", 3)));
    EXPECT_EQ(receive_and_dispatch(), 0);
    EXPECT_EQ(call.count, 7);
    expect_nothing_sent_before_probe();
}

TEST_F(Dispatch, UnknownKeyIsLoggedEscapedAndAnsweredWithObjectNotExist)
{
    struct {
        std::string key;
        uint8_t response_expected;
        const char *logged;
    } cases[] = {
        {"Nobody", 1, "unknown object 'Nobody'\n"},
        {std::string("a\x01\xff\\'b", 6), 1, "unknown object 'a\\x01\\xff\\x5c'b'\n"},
        {std::string(64, 'z'), 1, nullptr},
        {"oneway", 0, "unknown object 'oneway'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        LogCapture log;
        send(request(40, c.response_expected, c.key, std::string("op", 3)));
        EXPECT_EQ(receive_and_dispatch(), 0);
        ASSERT_EQ(log.entries().size(), 1u);
        const LogEntry &entry = log.entries()[0];
        EXPECT_EQ(entry.level, 1);
        EXPECT_EQ(entry.file, "src/talon/orb.cpp");
        EXPECT_TRUE(LeadsToItsCall(entry));
        EXPECT_TRUE(LeadsToItsCall(entry));
        EXPECT_EQ(entry.function, "nb_talon_orb_dispatch_message");
        EXPECT_EQ(entry.message, c.logged ? std::string(c.logged) : "unknown object '" + c.key + "'\n");
        if (c.response_expected == 0)
            continue;
        Reply reply = read_reply();
        EXPECT_EQ(reply.request_id, 40u);
        ASSERT_EQ(reply.status, 1u);
        EXPECT_EQ(reply.exception_id(), "IDL:omg.org/CORBA/OBJECT_NOT_EXIST:1.0");
        EXPECT_EQ(reply.exception_code(), static_cast<uint32_t>(NB_TALON_OBJECT_NOT_EXIST));
    }
    expect_nothing_sent_before_probe();
}

TEST_F(Dispatch, NewestRegistrationWinsAndEmptyKeysMatch)
{
    Call older_call;
    Call newer_call;
    Call empty_call;
    Behaviour older{&older_call};
    Behaviour newer{&newer_call};
    Behaviour empty{&empty_call};
    ASSERT_EQ(nb_talon_orb_register_servant(orb_, &older, &recording_handler, "k", nullptr, nullptr), 0);
    ASSERT_EQ(nb_talon_orb_register_servant(orb_, &newer, &recording_handler, "k", nullptr, nullptr), 0);
    ASSERT_EQ(nb_talon_orb_register_servant(orb_, &empty, &recording_handler, "", nullptr, nullptr), 0);
    send(request(1, 0, "k", std::string("op", 3)));
    EXPECT_EQ(receive_and_dispatch(), 0);
    send(request(2, 0, "", std::string("op", 3)));
    EXPECT_EQ(receive_and_dispatch(), 0);
    EXPECT_EQ(older_call.count, 0);
    EXPECT_EQ(newer_call.count, 1);
    EXPECT_EQ(empty_call.count, 1);
}

TEST_F(Dispatch, HandlerMayUnregisterItsOwnServant)
{
    Call call;
    Behaviour servant{&call, NB_TALON_BAD_OPERATION, false, true};
    ASSERT_EQ(nb_talon_orb_register_servant(orb_, &servant, &recording_handler, "self", nullptr, nullptr), 0);
    send(request(50, 1, "self", std::string("op", 3)));
    EXPECT_EQ(receive_and_dispatch(), 0);
    EXPECT_EQ(read_reply().exception_code(), static_cast<uint32_t>(NB_TALON_BAD_OPERATION));
    LogCapture log;
    send(request(51, 1, "self", std::string("op", 3)));
    EXPECT_EQ(receive_and_dispatch(), 0);
    EXPECT_EQ(read_reply().exception_code(), static_cast<uint32_t>(NB_TALON_OBJECT_NOT_EXIST));
    EXPECT_EQ(call.count, 1);
}

TEST_F(Dispatch, OperationWithoutNulIsHandedOverTerminated)
{
    Call call;
    Behaviour servant{&call};
    ASSERT_EQ(nb_talon_orb_register_servant(orb_, &servant, &recording_handler, "Echo", nullptr, nullptr), 0);
    const std::string longest(64, 'o');
    send(request(60, 0, "Echo", longest));
    EXPECT_EQ(receive_and_dispatch(), 0);
    ASSERT_EQ(call.count, 1);
    EXPECT_EQ(call.operation_length, 64u);
    EXPECT_EQ(call.operation_text_length, 64u);
    EXPECT_EQ(call.operation, longest);
}

TEST_F(Dispatch, ReplyMessagesAreLeftAlone)
{
    // A Reply handed to the dispatcher: no handler, no reply, buffer unmoved.
    Call call;
    Behaviour servant{&call};
    ASSERT_EQ(nb_talon_orb_register_servant(orb_, &servant, &recording_handler, "Echo", nullptr, nullptr), 0);
    Wire body;
    body.u32(0);
    body.u32(3);
    body.u32(0);
    body.u32(123);
    Wire message{1, {'N', 'B', 'O', 'P', 1, 0, 1, 1}};
    message.u32(static_cast<uint32_t>(body.octets.size()));
    message.octets.insert(message.octets.end(), body.octets.begin(), body.octets.end());
    send(message.octets);
    nb_talon_buffer *buffer = nullptr;
    uint8_t *read_ptr = nullptr;
    EXPECT_EQ(receive_and_dispatch(&buffer, &read_ptr), 0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->read_ptr, read_ptr);
    EXPECT_EQ(call.count, 0);
    nb_talon_channel_ff(channel_, buffer);
    expect_nothing_sent_before_probe();
}

} // namespace
