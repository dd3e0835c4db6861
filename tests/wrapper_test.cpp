// The C++ wrapper (talon.hpp): marshalling, result names, and calls against
// servants registered from callables.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "scripted_keel.h"
#include "talon.hpp"

namespace {

using Octets = std::vector<uint8_t>;

// Loopback calls take microseconds; a short bound keeps a broken library
// from stretching the test past its own timeout.
constexpr uint32_t call_timeout_ms = 1000;

talon::Object object_at(const std::string &url)
{
    return talon::Object::from_url(url, call_timeout_ms);
}

Octets written(const std::function<void(talon::Writer &)> &write)
{
    talon::Buffer buffer(4); // small, so that writes grow it
    talon::Writer writer = buffer.writer();
    write(writer);
    std::span<const uint8_t> octets = buffer.octets();
    return {octets.begin(), octets.end()};
}

// A buffer holding exactly `octets`, for a Reader.
talon::Buffer holding(const Octets &octets)
{
    talon::Buffer buffer(static_cast<uint32_t>(octets.size() + 1));
    buffer.writer().put_octets(octets);
    return buffer;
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

TEST(WrapperMarshal, WritesPackedLittleEndian)
{
    struct Case {
        const char *what;
        std::function<void(talon::Writer &)> write;
        Octets expected;
    };
    const Case cases[] = {
        {"ushort", [](talon::Writer &w) { w.put_ushort(0x0102); }, {0x02, 0x01}},
        {"long -2", [](talon::Writer &w) { w.put_long(-2); }, {0xfe, 0xff, 0xff, 0xff}},
        {"octet then ulong, unaligned",
         [](talon::Writer &w) { w.put_octet(7).put_ulong(0x01020304); },
         {0x07, 0x04, 0x03, 0x02, 0x01}},
        {"string counts its NUL", [](talon::Writer &w) { w.put_string("abc"); }, {0x04, 0, 0, 0, 'a', 'b', 'c', 0}},
        {"empty string", [](talon::Writer &w) { w.put_string(""); }, {0x01, 0, 0, 0, 0}},
        {"sequence",
         [](talon::Writer &w) {
             w.put_seq(Octets{9, 8});
         },
         {0x02, 0, 0, 0, 9, 8}},
        {"short -1 and char", [](talon::Writer &w) { w.put_short(-1).put_char('z'); }, {0xff, 0xff, 'z'}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(written(c.write), c.expected) << c.what;
}

TEST(WrapperMarshal, ReadsInTheSendersOrder)
{
    talon::Buffer little = holding({0x04, 0x03, 0x02, 0x01, 0x02, 0x01});
    talon::Reader le = little.reader(NB_TALON_LITTLE_ENDIAN);
    EXPECT_EQ(le.get_ulong(), 0x01020304u);
    EXPECT_EQ(le.get_ushort(), 0x0102u);

    // Any order other than 1 is big endian, lengths included.
    talon::Buffer big = holding({0x00, 0x00, 0x00, 0x03, 'h', 'i', 0, 0xff, 0xfe});
    talon::Reader be = big.reader(0);
    EXPECT_EQ(be.get_string(), "hi");
    EXPECT_EQ(be.get_short(), -2);
    EXPECT_EQ(be.remaining(), 0u);
}

TEST(WrapperMarshal, RefusesWhatIsNotThereWithoutConsuming)
{
    struct Case {
        const char *what;
        Octets octets;
        std::function<void(talon::Reader &)> read;
        uint32_t remaining_after;
    };
    const Case cases[] = {
        {"ulong from 3 octets", {1, 2, 3}, [](talon::Reader &r) { r.get_ulong(); }, 3},
        {"sequence longer than what is left", {5, 0, 0, 0, 1, 2}, [](talon::Reader &r) { r.get_seq(); }, 6},
        {"string without its NUL", {2, 0, 0, 0, 'a', 'b'}, [](talon::Reader &r) { r.get_string(); }, 0},
        {"octet from nothing", {}, [](talon::Reader &r) { r.get_octet(); }, 0},
    };
    for (const Case &c : cases) {
        talon::Buffer buffer = holding(c.octets);
        talon::Reader reader = buffer.reader();
        EXPECT_EQ(code_of([&] { c.read(reader); }), NB_TALON_MARSHAL) << c.what;
        EXPECT_EQ(reader.remaining(), c.remaining_after) << c.what;
    }
}

TEST(WrapperMarshal, NullStringReadsEmptyAndLimitBoundsTheReader)
{
    talon::Buffer buffer = holding({0, 0, 0, 0, 1, 2, 3, 4});
    EXPECT_EQ(buffer.reader().get_string(), "");
    // A limit (the end of a message) hides what follows it.
    talon::Reader limited(buffer.get(), NB_TALON_LITTLE_ENDIAN, buffer.get()->read_ptr + 2);
    EXPECT_EQ(limited.remaining(), 2u);
    EXPECT_EQ(code_of([&] { limited.get_ulong(); }), NB_TALON_MARSHAL);
}

TEST(WrapperErrors, NamesEveryKindOfCode)
{
    struct Case {
        nb_result code;
        const char *name;
    };
    const Case cases[] = {
        {NB_TALON_OBJECT_NOT_EXIST, "OBJECT_NOT_EXIST"},
        {NB_TALON_BAD_OPERATION, "BAD_OPERATION"},
        {NB_KEEL_ERR_TIMEOUT, "TIMEOUT"},
        {NB_KEEL_ERR_RESOLVE, "RESOLVE"},
        {NB_KEEL_ERR_REFUSED, "ECONNREFUSED"},
        {NB_KEEL_ERR_ADDRESS_IN_USE, "EADDRINUSE"},
        {NB_KEEL_ERR_SYSTEM, "SYSTEM"},
        {7, "UNKNOWN"},
    };
    for (const Case &c : cases) {
        talon::Error error(c.code, "step");
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.name(), c.name);
        EXPECT_NE(std::string(error.what()).find(std::string(c.name) + " (" + std::to_string(c.code) + ")"),
                  std::string::npos)
            << error.what();
    }
}

// An ORB with iiop and uiop endpoints on 127.0.0.1, on a thread of its own:
// the ORB is touched only there, the client objects only by the test.
class ServerThread {
public:
    using Setup = std::function<talon::Object(talon::Orb &)>;

    explicit ServerThread(Setup setup) : setup_(std::move(setup)), thread_([this] { serve(); })
    {
        urls = ready_.get_future().get();
    }
    ~ServerThread()
    {
        stop_ = true;
        thread_.join();
    }

    std::vector<std::string> urls; // iiop first

private:
    void serve()
    {
        bool published = false;
        try {
            talon::Dispatcher dispatcher;
            talon::Orb orb(dispatcher, {{"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, "NODELAY"},
                                        {"uiop", TAG_UDP_IOP, "127.0.0.1", 0, ""}});
            talon::Object reference = setup_(orb);
            ready_.set_value(reference.urls());
            published = true;
            // Bounded: the test ends every server within its own timeout.
            while (!stop_)
                dispatcher.run_once(10);
        } catch (...) {
            if (!published)
                ready_.set_exception(std::current_exception());
        }
    }

    Setup setup_;
    std::promise<std::vector<std::string>> ready_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// "sum" adds two longs; "nap" does too, after 2 ms; "seen" replies with the
// operation as received and whether it matched "seen" with its NUL; "raise"
// throws the code it gets; "late" replies and then throws; "odd" throws a
// non-talon exception; "silent" returns without replying; "twice" replies
// twice.
talon::Object register_test_servant(talon::Orb &orb)
{
    return orb.add_servant("Calc", [calls = uint32_t{0}](talon::Request &request) mutable {
        ++calls;
        talon::Reader &args = request.args();
        if (request.is("sum") || request.is("nap")) {
            if (request.is("nap"))
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            int32_t a = args.get_long();
            int32_t b = args.get_long();
            request.reply([&](talon::Writer &w) { w.put_long(a + b); });
        } else if (request.operation() == "seen") {
            bool exact = request.is("seen");
            request.reply([&](talon::Writer &w) { w.put_string(request.operation()).put_octet(exact ? 1 : 0); });
        } else if (request.is("calls")) {
            request.reply([&](talon::Writer &w) { w.put_ulong(calls); });
        } else if (request.is("raise")) {
            throw talon::Error(static_cast<nb_result>(args.get_ulong()));
        } else if (request.is("late")) {
            request.reply([](talon::Writer &w) { w.put_octet(1); });
            throw talon::Error(NB_TALON_MARSHAL);
        } else if (request.is("odd")) {
            throw std::runtime_error("database is down");
        } else if (request.is("twice")) {
            request.reply([](talon::Writer &w) { w.put_octet(1); });
            request.reply([](talon::Writer &w) { w.put_octet(2); });
        } else if (!request.is("tick") && !request.is("silent")) {
            throw talon::Error(NB_TALON_BAD_OPERATION);
        }
    });
}

class WrapperCall : public ::testing::Test {
protected:
    ServerThread server{register_test_servant};
};

// Counts the messages that reach a channel.
nb_result count_message(nb_talon_channel *, uint8_t *, uint32_t, uintptr_t counter)
{
    ++*reinterpret_cast<int *>(counter);
    return 0;
}

TEST(WrapperServant, FailuresReachTheCallerAtOnceAndTheLog)
{
    struct Case {
        const char *operation;
        int calls;
        nb_result expected;
        const char *logged; // in every line about it, or null for none
        size_t lines;
    };
    const Case cases[] = {
        {"odd", 1, NB_TALON_EXCEPTION, "'odd' called from 127.0.0.1:", 1},
        {"odd", 1, NB_TALON_EXCEPTION, "database is down; answered UNKNOWN", 1},
        {"odd", 30, NB_TALON_EXCEPTION, "database is down", talon::detail::log_burst},
        {"silent", 1, NB_TALON_EXCEPTION, "returned without replying; answered UNKNOWN", 1},
        {"twice", 1, 0, "a second reply to 'twice'", 1},
        {"late", 1, 0, "MARSHAL (510)", 1},
        {"raise", 1, NB_TALON_OBJECT_NOT_EXIST, nullptr, 0}, // the servant's own answer
        {"sum", 1, 0, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.operation);
        LogCapture log;
        {
            ServerThread server(register_test_servant); // a thread of its own: budgets start afresh
            talon::Object calc = object_at(server.urls[0]);
            int replies = 0;
            nb_talon_channel_delegate counter{0, nullptr, &count_message, nullptr,
                                              reinterpret_cast<uintptr_t>(&replies)};
            nb_talon_channel_set_delegate(calc.channel(), &counter);
            for (int i = 0; i < c.calls; ++i) {
                nb_result code = code_of([&] {
                    (void)calc.call(c.operation,
                                    [](talon::Writer &w) { w.put_ulong(NB_TALON_OBJECT_NOT_EXIST).put_ulong(0); });
                });
                EXPECT_EQ(code, c.expected);
            }
            // One reply each: an exception Reply gives the connection back,
            // any other keeps it for the next call.
            EXPECT_EQ(calc.call("sum", [](talon::Writer &w) { w.put_long(2).put_long(3); }).results().get_long(), 5);
            if (c.expected == 0) {
                EXPECT_EQ(replies, c.calls + 1);
            }
            nb_talon_channel_set_delegate(calc.channel(), nullptr);
        } // the server thread ends before its log is read
        size_t lines = 0;
        for (const LogEntry &entry : log.entries()) {
            if (entry.function != "talon::Orb::dispatch")
                continue;
            ++lines;
            EXPECT_NE(entry.message.find(c.logged != nullptr ? c.logged : ""), std::string::npos) << entry.message;
            EXPECT_EQ(entry.level, 2);
        }
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(WrapperCall, CallsOverEveryTransport)
{
    ASSERT_EQ(server.urls.size(), 2u);
    for (const std::string &url : server.urls) {
        talon::Object calc = object_at(url);
        EXPECT_TRUE(calc.is_a()) << url;
        talon::Reply reply = calc.call("sum", [](talon::Writer &w) { w.put_long(40).put_long(2); });
        EXPECT_EQ(reply.results().get_long(), 42) << url;
        EXPECT_EQ(reply.results().remaining(), 0u) << url;
    }
}

TEST_F(WrapperCall, ReplyStaysReadableAfterTheNextCall)
{
    talon::Object calc = object_at(server.urls[0]);
    talon::Reply first = calc.call("sum", [](talon::Writer &w) { w.put_long(1).put_long(2); });
    talon::Reply second = calc.call("sum", [](talon::Writer &w) { w.put_long(10).put_long(20); });
    EXPECT_EQ(second.results().get_long(), 30);
    EXPECT_EQ(first.results().get_long(), 3);
}

TEST_F(WrapperCall, ServantFailuresReachTheCallerAsCodes)
{
    talon::Object calc = object_at(server.urls[0]);
    struct Case {
        const char *operation;
        uint32_t argument;
        nb_result expected;
    };
    const Case cases[] = {
        {"nosuch", 0, NB_TALON_BAD_OPERATION},
        {"raise", NB_TALON_OBJECT_NOT_EXIST, NB_TALON_OBJECT_NOT_EXIST},
        {"raise", 7, 7},
        {"odd", 0, NB_TALON_EXCEPTION},
        {"sum", 0, NB_TALON_MARSHAL}, // one ulong where two longs belong
    };
    for (const Case &c : cases) {
        nb_result code =
            code_of([&] { (void)calc.call(c.operation, [&](talon::Writer &w) { w.put_ulong(c.argument); }); });
        EXPECT_EQ(code, c.expected) << c.operation << " " << c.argument;
    }
    // A reply already sent wins over a later exception.
    EXPECT_EQ(calc.call("late").results().get_octet(), 1);
    // The object reconnects after the failures.
    EXPECT_EQ(calc.call("sum", [](talon::Writer &w) { w.put_long(2).put_long(2); }).results().get_long(), 4);
}

TEST_F(WrapperCall, OnewayCallsReachTheServantInOrder)
{
    talon::Object calc = object_at(server.urls[0]);
    uint32_t before = calc.call("calls").results().get_ulong();
    for (int i = 0; i < 3; ++i)
        calc.oneway("tick");
    EXPECT_EQ(calc.call("calls").results().get_ulong(), before + 4);
}

TEST_F(WrapperCall, OperationMatchesOnlyWithItsNul)
{
    talon::Object calc = object_at(server.urls[0]);
    talon::Reply with_nul = calc.call("seen");
    EXPECT_EQ(with_nul.results().get_string(), "seen");
    EXPECT_EQ(with_nul.results().get_octet(), 1);

    // The same name sent through the C API without its NUL.
    nb_talon_object *object = calc.get();
    nb_talon_buffer *request = nullptr;
    ASSERT_EQ(nb_talon_object_start_request(object, "seen", 4, 1, &request), 0);
    ASSERT_EQ(nb_talon_object_send(object, request, nullptr, nullptr, 0), 0);
    nb_talon_message *message = nullptr;
    nb_talon_buffer *results = nullptr;
    uint8_t order = 0;
    ASSERT_EQ(nb_talon_object_recv(object, &message, &results, &order, 1), 0);
    ASSERT_NE(results, nullptr);
    talon::Reader reader(results, order);
    EXPECT_EQ(reader.get_string(), "seen");
    EXPECT_EQ(reader.get_octet(), 0);
    nb_talon_channel_ff(object->channel, results);
}

TEST_F(WrapperCall, UnknownKeyAndMarshalledReference)
{
    std::string other = server.urls[0].substr(0, server.urls[0].rfind('/') + 1) + "Nobody";
    talon::Object nobody = object_at(other);
    EXPECT_EQ(code_of([&] { nobody.is_a(); }), NB_TALON_OBJECT_NOT_EXIST);

    // A reference read back from its wire form names the same endpoints.
    talon::Object calc = object_at(server.urls[0]);
    talon::Buffer wire;
    wire.writer().put_object(calc);
    talon::Object copy = wire.reader().get_object();
    copy.set_timeout(call_timeout_ms);
    EXPECT_EQ(copy.urls(), std::vector<std::string>{server.urls[0]});
    EXPECT_TRUE(copy.is_a());
}

TEST_F(WrapperCall, CallsOnABidirectionalObjectWaitForTheirReplies)
{
    // Registered with an ORB of the client's, the connection no longer
    // blocks: each receive hands back what is there, and the call waits for
    // the rest, and writes what the socket left of its Request meanwhile.
    nb_socket listener = nullptr; // accepts nothing: a peer that never answers
    ASSERT_EQ(nb_tcp_socket_init(&listener), 0);
    nb_ipv4_address loopback{};
    ASSERT_EQ(nb_ipv4_address_init_from_name(&loopback, "127.0.0.1"), 0);
    ASSERT_EQ(nb_socket_bind(listener, loopback, 0), 0);
    ASSERT_EQ(nb_socket_listen(listener, 5), 0);
    std::string silent_url = "iiop://127.0.0.1:" + std::to_string(nb_socket_port(listener)) + "/Silent";
    constexpr uint32_t timeout_ms = 300;
    struct Case {
        const char *name;
        const char *operation;
        bool silent_peer;
        uint32_t first_write; // octets the socket takes of the first Request (0: all)
        int calls;
        nb_result expected;
    } cases[] = {
        {"a hundred calls answered after a while", "nap", false, 0, 100, 0},
        {"a Request the socket takes only in part", "sum", false, 1000, 2, 0},
        {"a peer that never answers", "sum", true, 0, 1, NB_KEEL_ERR_TIMEOUT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        talon::Dispatcher dispatcher;
        talon::Orb orb(dispatcher, {});
        talon::Object calc = talon::Object::from_url(c.silent_peer ? silent_url : server.urls[0], timeout_ms);
        ASSERT_EQ(nb_talon_orb_register_bidirectional_object(orb.get(), calc.get()), 0);
        calc.channel();
        ScriptedKeel keel;
        if (c.first_write != 0)
            keel.send_takes(c.first_write);
        Octets argument(c.first_write != 0 ? 65536 : 0, 0x5a);
        int answered = 0;
        nb_result code = 0;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < c.calls && code == 0; ++i) {
            code = code_of([&] {
                auto results =
                    calc.call(c.operation, [&](talon::Writer &w) { w.put_long(i).put_long(1).put_seq(argument); });
                answered += results.results().get_long() == i + 1 ? 1 : 0;
            });
        }
        EXPECT_EQ(code, c.expected);
        EXPECT_EQ(answered, c.expected == 0 ? c.calls : 0);
        if (c.first_write != 0) {
            ASSERT_FALSE(keel.sends().empty());
            EXPECT_EQ(keel.sends()[0].written, c.first_write);
        }
        if (c.expected != 0) {
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4 * timeout_ms));
        }
    }
    nb_socket_fina(listener);
}

TEST(WrapperTimeout, CallToASilentPeerFailsWithTimeout)
{
    // A listener that never accepts: the connection completes in its
    // backlog, the request is taken in, and no reply ever comes.
    nb_socket listener = nullptr;
    ASSERT_EQ(nb_tcp_socket_init(&listener), 0);
    nb_ipv4_address loopback{};
    ASSERT_EQ(nb_ipv4_address_init_from_name(&loopback, "127.0.0.1"), 0);
    ASSERT_EQ(nb_socket_bind(listener, loopback, 0), 0);
    ASSERT_EQ(nb_socket_listen(listener, 5), 0);
    std::string url = "iiop://127.0.0.1:" + std::to_string(nb_socket_port(listener)) + "/Silent";

    talon::Object silent = talon::Object::from_url(url, 100);
    EXPECT_EQ(code_of([&] { (void)silent.call("anything"); }), NB_KEEL_ERR_TIMEOUT);
    EXPECT_EQ(silent.get()->channel, nullptr);
    nb_socket_fina(listener);
}

// Reads one whole message (little-endian framing) from a blocking socket.
Octets read_message(nb_socket socket)
{
    Octets octets;
    size_t wanted = NB_TALON_HEADER_SIZE;
    for (int reads = 0; octets.size() < wanted && reads < 1000; ++reads) {
        Octets room(wanted - octets.size());
        uint32_t got = 0;
        if (nb_socket_recvfrom(socket, room.data(), static_cast<uint32_t>(room.size()), &got, nullptr, nullptr, nullptr,
                               nullptr) != 0 ||
            got == 0)
            break;
        octets.insert(octets.end(), room.begin(), room.begin() + got);
        if (octets.size() == NB_TALON_HEADER_SIZE)
            wanted += octets[8] | octets[9] << 8 | octets[10] << 16 | static_cast<uint32_t>(octets[11]) << 24;
    }
    return octets;
}

uint32_t request_id_in(const Octets &request)
{
    return request.size() < 20 ? 0 : request[16] | request[17] << 8 | request[18] << 16 | request[19] << 24;
}

// A Reply carrying one ulong result.
Octets reply_to(uint32_t request_id, uint32_t result)
{
    Octets body;
    for (uint32_t value : {0u, request_id, 0u, result})
        for (int i = 0; i < 4; ++i)
            body.push_back(static_cast<uint8_t>(value >> (8 * i)));
    Octets message = {'N', 'B', 'O', 'P', 1, 0, 1, NB_TALON_MESSAGE_REPLY, 16, 0, 0, 0};
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

TEST(WrapperTimeout, LateReplyNeverAnswersTheNextCallOnASharedConnection)
{
    // The peer answers the first call only once the second one is in, and
    // answers both: the first call has timed out by then, and its late
    // Reply arrives ahead of the second's on the connection both objects
    // share.
    nb_socket listener = nullptr;
    ASSERT_EQ(nb_tcp_socket_init(&listener), 0);
    nb_ipv4_address loopback{};
    ASSERT_EQ(nb_ipv4_address_init_from_name(&loopback, "127.0.0.1"), 0);
    ASSERT_EQ(nb_socket_bind(listener, loopback, 0), 0);
    ASSERT_EQ(nb_socket_listen(listener, 5), 0);
    nb_socket_options bounded = nullptr;
    ASSERT_EQ(nb_socket_options_init(&bounded), 0);
    nb_socket_options_set_timeout(bounded, 5000);
    ASSERT_EQ(nb_socket_set_options(listener, bounded), 0); // bounds the accept too
    std::string url = "iiop://127.0.0.1:" + std::to_string(nb_socket_port(listener)) + "/Late";
    std::thread peer([listener, bounded] {
        nb_socket connection = nullptr;
        if (nb_socket_accept(listener, &connection) != 0)
            return;
        nb_socket_set_options(connection, bounded);
        uint32_t first = request_id_in(read_message(connection));
        uint32_t second = request_id_in(read_message(connection));
        Octets both = reply_to(first, 111);
        Octets own = reply_to(second, 222);
        both.insert(both.end(), own.begin(), own.end());
        uint32_t written = 0;
        nb_socket_send(connection, both.data(), static_cast<uint32_t>(both.size()), &written);
        // Held open until the caller is done with it.
        read_message(connection);
        nb_socket_fina(connection);
    });

    talon::Object early = talon::Object::from_url(url, 300);
    talon::Object later = talon::Object::from_url(url, 300);
    early.channel();
    later.channel(); // joins the same connection
    EXPECT_EQ(early.channel(), later.channel());
    EXPECT_EQ(code_of([&] { (void)early.call("first"); }), NB_KEEL_ERR_TIMEOUT);
    uint32_t result = 0;
    EXPECT_EQ(code_of([&] { result = later.call("second").results().get_ulong(); }), 0);
    EXPECT_EQ(result, 222u);
    later.oneway("done");
    peer.join();
    nb_socket_fina(listener);
    nb_socket_options_fina(bounded);
}

TEST(WrapperObject, AnObjectThatHoldsNoneThrowsOnEveryStep)
{
    const std::function<void(talon::Object &)> steps[] = {
        [](talon::Object &o) { (void)o.call("sum"); },
        [](talon::Object &o) { (void)o.call("sum", [](talon::Writer &w) { w.put_long(1); }); },
        [](talon::Object &o) { o.oneway("tick"); },
        [](talon::Object &o) { o.post("tick"); },
        [](talon::Object &o) { o.flush(); },
        [](talon::Object &o) { o.set_batch(4); },
        [](talon::Object &o) { o.set_timeout(100); },
        [](talon::Object &o) { o.channel(); },
        [](talon::Object &o) { o.is_a(); },
        [](talon::Object &o) {
            talon::Buffer buffer;
            buffer.writer().put_object(o);
        },
    };
    talon::Object empty;
    talon::Object source = talon::Object::from_url("iiop://127.0.0.1:1/Nobody", call_timeout_ms);
    talon::Object taker(std::move(source));
    for (talon::Object *object : {&empty, &source}) {
        for (size_t i = 0; i < std::size(steps); ++i)
            EXPECT_EQ(code_of([&] { steps[i](*object); }), NB_TALON_BAD_VALUE) << "step " << i;
        EXPECT_FALSE(*object);
        EXPECT_TRUE(object->urls().empty());
        EXPECT_EQ(object->held_back(), 0u);
    }
    EXPECT_EQ(taker.urls(), std::vector<std::string>{"iiop://127.0.0.1:1/Nobody"});
}

// A message of `type` with a body of `body` octets of 0 (a Request's body
// as talon writes one: no contexts, the id, a reply expected, key "K",
// operation "ping", no principal).
Octets message_of_type(uint8_t type, uint32_t request_id)
{
    Octets body;
    auto ulong = [&](uint32_t value) {
        for (int i = 0; i < 4; ++i)
            body.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    if (type == NB_TALON_MESSAGE_REQUEST) {
        ulong(0);
        ulong(request_id);
        body.push_back(1);
        ulong(1);
        body.push_back('K');
        ulong(5);
        body.insert(body.end(), {'p', 'i', 'n', 'g', 0});
        ulong(0);
    } else {
        ulong(request_id);
    }
    Octets message = {'N', 'B', 'O', 'P', 1, 0, 1, type, static_cast<uint8_t>(body.size()), 0, 0, 0};
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

TEST(WrapperTimeout, ACallEndsWithinItsTimeoutWhateverThePeerSendsMeanwhile)
{
    // After the Request the peer sends, every 20 ms for up to 3 s, messages
    // the call passes over, and never its Reply. Fewer Replies to other
    // requests than the call passes over before it gives up on them.
    struct Case {
        const char *name;
        std::function<Octets(uint32_t request_id)> passed_over;
        int per_tick;
        size_t most_warnings; // the library's rate limit: a burst, and a line saying what it held back
    };
    const Case cases[] = {
        {"messages of a type talon ignores", [](uint32_t id) { return message_of_type(5, id); }, 5, 0},
        {"Requests, which a client cannot serve", [](uint32_t id) { return message_of_type(0, id + 1000); }, 5, 11},
        {"Replies to other requests", [](uint32_t id) { return reply_to(id + 1000, 7); }, 1, 0},
    };
    constexpr uint32_t timeout_ms = 300;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        nb_socket listener = nullptr;
        ASSERT_EQ(nb_tcp_socket_init(&listener), 0);
        nb_ipv4_address loopback{};
        ASSERT_EQ(nb_ipv4_address_init_from_name(&loopback, "127.0.0.1"), 0);
        ASSERT_EQ(nb_socket_bind(listener, loopback, 0), 0);
        ASSERT_EQ(nb_socket_listen(listener, 5), 0);
        std::string url = "iiop://127.0.0.1:" + std::to_string(nb_socket_port(listener)) + "/Chatty";
        std::atomic<bool> done{false};
        std::thread peer([&] {
            nb_socket connection = nullptr;
            if (nb_socket_accept(listener, &connection) != 0)
                return;
            nb_socket_options bounded = nullptr;
            nb_socket_options_init(&bounded);
            nb_socket_options_set_timeout(bounded, 3000);
            nb_socket_set_options(connection, bounded);
            nb_socket_options_fina(bounded);
            uint32_t id = request_id_in(read_message(connection));
            for (int tick = 0; tick < 150 && !done; ++tick) {
                Octets burst;
                for (int i = 0; i < c.per_tick; ++i) {
                    Octets one = c.passed_over(id);
                    burst.insert(burst.end(), one.begin(), one.end());
                }
                uint32_t written = 0;
                if (nb_socket_send(connection, burst.data(), static_cast<uint32_t>(burst.size()), &written) != 0)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            nb_socket_fina(connection);
        });
        LogCapture log;
        talon::Object chatty = talon::Object::from_url(url, timeout_ms);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(code_of([&] { (void)chatty.call("anything"); }), NB_KEEL_ERR_TIMEOUT);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4 * timeout_ms));
        size_t warnings = 0;
        for (const LogEntry &entry : log.entries())
            warnings += entry.level >= 1 ? 1 : 0;
        EXPECT_LE(warnings, c.most_warnings);
        done = true;
        peer.join();
        nb_socket_fina(listener);
    }
}

TEST(WrapperUrl, MalformedUrlThrowsBadUrl)
{
    EXPECT_EQ(code_of([] { talon::Object::from_url("iiop:/127.0.0.1:1/x"); }), NB_TALON_BAD_URL);
}

} // namespace
