// Code talon-idl generated from tests/idl/cases/roundtrip.idl, end to end:
// every supported type as in, out, inout and return through the stub and
// the servant (synchronous, _async and _co forms), user exceptions both
// ways, bounds, oneway calls, and both byte orders against big-endian peers
// made by hand (a client sending a big-endian Request to the servant, and a
// server answering the stub in big endian).
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "roundtrip.idl.hpp"
#include "scopes.idl.hpp" // compiled here too: warnings are errors with TALON_WERROR

namespace {

// ---- A value of each type other than the one given --------------------------
// The servant answers op(a, out b, inout c) with a, b = next(c) and
// c = next(next(a)): a value that went to the wrong place shows.

bool next(bool v)
{
    // Two steps give v back, so an inout bool returns equal to a: booleans(true, c = false)
    // answers true with b = true and c = true.
    return !v;
}
// Two steps are applied to each a, so an int32_t given here must be at most INT32_MAX - 2, or the
// signed addition overflows. Unsigned values wrap.
template <class T> std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, T> next(T v)
{
    // Types narrower than int are added as int and cut back to T, so the octet 255 becomes 256 and
    // then 0.
    return static_cast<T>(static_cast<T>(v) + 1);
}
std::string next(const std::string &v)
{
    return v + "+";
}
rt::Color next(rt::Color v)
{
    // The remainder keeps the value in 0 to 2. A value of 3 is refused as out of range in
    // TheDispatchRefusesWhatItCannotServe, so the step must not leave that range.
    return static_cast<rt::Color>((static_cast<uint32_t>(v) + 1) % 3);
}
std::vector<uint8_t> next(std::vector<uint8_t> v)
{
    // The new octet is the old length, so {} becomes {0} and then {0, 1}. One step and two steps
    // therefore differ in both length and content.
    v.push_back(static_cast<uint8_t>(v.size()));
    return v;
}
rt::Inner next(rt::Inner v)
{
    v.flag = next(v.flag);
    v.o = next(v.o);
    v.s = next(v.s);
    v.us = next(v.us);
    v.l = next(v.l);
    v.ul = next(v.ul);
    v.text = next(v.text);
    v.color = next(v.color);
    return v;
}
rt::Inners next(rt::Inners v)
{
    for (rt::Inner &inner : v)
        inner = next(inner);
    // The default element is added after the loop, so this step leaves it unchanged and a second
    // step advances it. An empty sequence becomes one default Inner.
    v.push_back(rt::Inner{});
    return v;
}
rt::Outer next(rt::Outer v)
{
    v.inner = next(v.inner);
    // Existing longs are not incremented, only joined by another element, which is why
    // sample_outer() may hold INT32_MAX.
    v.longs.push_back(INT32_MIN);
    v.texts.push_back("");
    // Growth stops at 8 octets here and at 4 flags below. From sample_outer(), two steps take
    // small from 3 octets to 5 and flags from 2 elements to exactly 4.
    if (v.small.size() < 8)
        v.small.push_back(0xff);
    v.blobs.push_back({1, 2});
    if (v.flags.size() < 4)
        v.flags.push_back(true);
    v.colors.push_back(rt::Color::blue);
    return v;
}

// Mostly values at or near the ends of their ranges, so that a wrong width or sign shows. Two
// steps take o from 0xfe through 0xff to 0, and us from 65535 through 0 to 1; l starts at
// INT32_MIN, where adding is safe.
rt::Inner sample_inner()
{
    return {true, 0xfe, -32768, 65535, INT32_MIN, UINT32_MAX, "inner text", rt::Color::green};
}
// Mixes empty and non-empty elements: an empty string, an empty blob and a string too long for a
// small inline buffer. Each sequence has at least two elements, so an error in the size of one
// element spoils the next.
rt::Outer sample_outer()
{
    return {sample_inner(), {1, -1, INT32_MAX}, {"a", "", "longer than sixteen octets"}, {1, 2, 3},
            {{}, {0}},      {true, false},      {rt::Color::red, rt::Color::blue}};
}

// ---- The servant ---------------------------------------------------------------

class Types : public rt::TypesServant {
public:
    bool booleans(bool a, bool &b, bool &c) override { return both(a, b, c); }
    uint8_t octets(uint8_t a, uint8_t &b, uint8_t &c) override { return both(a, b, c); }
    int16_t shorts(int16_t a, int16_t &b, int16_t &c) override { return both(a, b, c); }
    uint16_t ushorts(uint16_t a, uint16_t &b, uint16_t &c) override { return both(a, b, c); }
    int32_t longs(int32_t a, int32_t &b, int32_t &c) override { return both(a, b, c); }
    uint32_t ulongs(uint32_t a, uint32_t &b, uint32_t &c) override { return both(a, b, c); }
    std::string strings(std::string_view a, std::string &b, std::string &c) override
    {
        // both() deduces a single T from all three arguments, so the view has to become a
        // std::string before it can stand beside b and c.
        return both(std::string(a), b, c);
    }
    rt::Color colors(rt::Color a, rt::Color &b, rt::Color &c) override { return both(a, b, c); }
    rt::Outer outers(const rt::Outer &a, rt::Outer &b, rt::Outer &c) override { return both(a, b, c); }
    rt::Inners inners(const rt::Inners &a, rt::Inners &b, rt::Inners &c) override { return both(a, b, c); }
    std::vector<uint8_t> blobs(std::span<const uint8_t> a, std::vector<uint8_t> &b, std::vector<uint8_t> &c) override
    {
        return both(std::vector<uint8_t>(a.begin(), a.end()), b, c);
    }
    rt::Name names(std::string_view a) override { return std::string(a); }
    rt::Small smalls(std::span<const uint8_t> a) override { return {a.begin(), a.end()}; }
    void refuse(int32_t reason) override
    {
        // The sign picks the outcome: positive raises an exception with members, negative raises
        // one without, and zero returns normally. The text repeats the reason, so 42 gives
        // "refused 42".
        if (reason > 0)
            throw rt::Refused(reason, "refused " + std::to_string(reason));
        if (reason < 0)
            throw rt::Empty();
    }
    void note(int32_t value) override { noted_ = value; }
    // Reads the value the last note() stored, and is also what releases the Requests kept by
    // later(). Those are answered inside this call, so their Replies go ahead of its own.
    int32_t noted() override
    {
        // The Requests later() kept are answered first, typed.
        for (auto &[v, reply] : kept_) {
            // A negative value is answered with an exception and any other with its double: 21
            // gives 42, and -3 gives Refused(-3, "later").
            if (v < 0)
                reply_exception(reply, rt::Refused(v, "later"));
            else
                reply_later(reply, v * 2);
        }
        // Each kept Request is answered once; without this, the next noted() would go through the
        // same replies again.
        kept_.clear();
        return noted_;
    }
    void nothing() override {}
    int32_t later(int32_t v) override
    {
        // defer() takes over the answering of the current Request, and the value is kept beside it
        // because noted() needs it to choose the answer.
        kept_.emplace_back(v, request().defer());
        return 0; // not sent
    }

private:
    // b must be computed before c is overwritten, since it depends on the value c came in with.
    // For longs with a = INT32_MIN and c = -1, b becomes 0, c becomes INT32_MIN + 2, and a is
    // returned.
    template <class T> static T both(const T &a, T &b, T &c)
    {
        b = next(c);
        c = next(next(a));
        return a;
    }
    int32_t noted_ = 0;
    std::vector<std::pair<int32_t, talon::DeferredReply>> kept_;
};

// The servant on a thread of its own, with its own loop.
class Server {
public:
    // Starts the thread and returns only once the servant is registered and its URL is known, so a
    // test can connect as soon as the object exists. The dispatcher, servant and Orb are locals of
    // the thread and are made, used and destroyed there.
    Server()
        : thread_([this] {
              talon::Dispatcher dispatcher;
              Types servant;
              // Port 0 lets the system pick a free port, so the URL has to be asked of the Orb
              // instead of being written down beforehand.
              talon::Orb orb(dispatcher, {{"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, "NODELAY"}});
              talon::Object reference = servant.serve(orb, "Types");
              published_.set_value({orb.url("iiop", "Types"), reference.get()->ior->type_id});
              while (!stop_)
                  dispatcher.run_once(20);
          })
    {
        // Blocks until the thread has published. url_ and type_id_ are then written by the
        // constructing thread alone, so reading them later needs no lock.
        auto [url, type_id] = published_.get_future().get();
        url_ = url;
        type_id_ = type_id;
    }
    ~Server()
    {
        // The loop looks at stop_ between turns of at most about 20 ms of waiting, so the join
        // ends soon after. The join must come before the members go, because the thread uses
        // published_ and stop_.
        stop_ = true;
        thread_.join();
    }
    const std::string &url() const { return url_; }
    const std::string &type_id() const { return type_id_; }
    // std::stoi stops at the first character that is not a digit, so an object path after the port
    // does no harm: "4000/Types" gives 4000.
    uint16_t port() const { return static_cast<uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1))); }

private:
    std::promise<std::pair<std::string, std::string>> published_;
    std::atomic<bool> stop_{false};
    std::string url_;
    std::string type_id_;
    // Must stay the last member. Members are constructed in order of declaration, and the thread
    // starts using published_ and stop_ at once.
    std::thread thread_;
};

// One Server serves the whole suite, so the servant's state carries over from test to test. A test
// that depends on the value of noted() has to call note() first.
class IdlRoundTrip : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new Server(); }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    static Server *server_;
};
Server *IdlRoundTrip::server_ = nullptr;

// op(a, out b, inout c) with c = c0 answers a, next(c0), next(next(a)).
template <class T, class Call> void expect_round_trip(const T &a, const T &c0, Call &&call)
{
    // b starts as a default value and c as a copy of c0, so the expected results can be worked out
    // from the untouched a and c0 after the call.
    T b{};
    T c = c0;
    T returned = call(a, b, c);
    EXPECT_EQ(returned, a);
    EXPECT_EQ(b, next(c0));
    EXPECT_EQ(c, next(next(a)));
}

TEST_F(IdlRoundTrip, EveryTypeInOutInoutAndReturn)
{
    rt::Types stub = rt::Types::from_url(server_->url(), 2000);
    // Turns a pointer to a stub method into the three-argument callable that expect_round_trip()
    // takes. The stub is captured by reference, so it has to outlive these callables.
    auto call = [&](auto op) { return [&stub, op](const auto &a, auto &b, auto &c) { return (stub.*op)(a, b, c); }; };
    // This case answers true in all three places and the next one false in all three, so a
    // constant answer cannot pass both.
    expect_round_trip(true, false, call(&rt::Types::booleans));
    expect_round_trip(false, true, call(&rt::Types::booleans));
    // Here c0 = 255 wraps, giving b = 0 while c becomes 2.
    expect_round_trip<uint8_t>(0, 255, call(&rt::Types::octets));
    // b reaches INT16_MAX exactly and c becomes -32766, so both signs cross the wire.
    expect_round_trip<int16_t>(INT16_MIN, INT16_MAX - 1, call(&rt::Types::shorts));
    expect_round_trip<uint16_t>(65534, 0, call(&rt::Types::ushorts));
    expect_round_trip<int32_t>(INT32_MIN, -1, call(&rt::Types::longs));
    expect_round_trip<uint32_t>(0x80000000u, 0xfffffffeu, call(&rt::Types::ulongs));
    expect_round_trip<std::string>("", "with\nnewline and more than fifteen octets", call(&rt::Types::strings));
    expect_round_trip(rt::Color::blue, rt::Color::red, call(&rt::Types::colors));
    expect_round_trip(sample_outer(), rt::Outer{}, call(&rt::Types::outers));
    expect_round_trip(rt::Inners{sample_inner(), rt::Inner{}}, rt::Inners{}, call(&rt::Types::inners));
    expect_round_trip(std::vector<uint8_t>{0, 0xff, 0x7f}, std::vector<uint8_t>{}, call(&rt::Types::blobs));
    stub.nothing();
}

TEST_F(IdlRoundTrip, TheReferenceNamesTheInterface)
{
    // This ID comes from the reference the server made while serving, so the two checks after it
    // tie the stub's and the servant's constants to what was really published.
    EXPECT_EQ(server_->type_id(), "IDL:rt/Types:1.0");
    EXPECT_EQ(rt::Types::repository_id, server_->type_id());
    EXPECT_EQ(rt::TypesServant::repository_id, server_->type_id());
}

TEST_F(IdlRoundTrip, RaisedExceptionsArriveTyped)
{
    rt::Types stub = rt::Types::from_url(server_->url(), 2000);
    try {
        stub.refuse(42);
        ADD_FAILURE() << "refuse(42) returned";
    } catch (const rt::Refused &refused) {
        EXPECT_EQ(refused.reason, 42);
        EXPECT_EQ(refused.why, "refused 42");
        EXPECT_EQ(refused.code(), NB_TALON_EXCEPTION);
    }
    EXPECT_THROW(stub.refuse(-1), rt::Empty);
    EXPECT_NO_THROW(stub.refuse(0));
    // The stub goes on calling after an exception Reply.
    int32_t b = 0;
    int32_t c = 1;
    // b and c come back changed as well, but only the return value matters here: it shows that the
    // Replies are still read in step.
    EXPECT_EQ(stub.longs(5, b, c), 5);

    // A caller that does not know the exception fails with its code, and
    // can still read the ID and the members.
    talon::Object plain = talon::Object::from_url(server_->url(), 2000);
    // Calls by operation name through a plain object, with no generated code to map the repository
    // ID to rt::Refused.
    try {
        (void)plain.call("refuse", [](talon::Writer &w) { w.put_long(7); });
        ADD_FAILURE() << "refuse(7) returned";
    } catch (const talon::ExceptionReply &failure) {
        EXPECT_EQ(failure.code(), NB_TALON_EXCEPTION);
        EXPECT_EQ(failure.repository_id(), "IDL:rt/Refused:1.0");
        // The members are read one after another in the order they were written, reason and then
        // why, so these two reads cannot be swapped.
        talon::Reply members = failure.members();
        EXPECT_EQ(members.results().get_long(), 7);
        EXPECT_EQ(members.results().get_string(), "refused 7");
    }
}

// Calls read exception Replies through a hold on the channel; letting go of
// it must leave the connection shared, so that another object to the same
// address joins it (and its calls keep their order with this one's).
TEST_F(IdlRoundTrip, CallsLeaveTheirConnectionShared)
{
    rt::Types first = rt::Types::from_url(server_->url(), 2000);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(first.noted(), first.noted());
    rt::Types second = rt::Types::from_url(server_->url(), 2000);
    (void)second.noted();
    // The first stub is still alive here, so equal channels mean that the second joined its
    // connection and did not open another.
    EXPECT_EQ(second.object().channel(), first.object().channel());
}

// One malformed call and the code it must fail with. fill writes raw arguments through a Writer,
// which gets bad values past the checks the generated stub makes.
struct FailureCase {
    const char *what;
    const char *operation;
    std::function<void(talon::Writer &)> fill;
    nb_result code;
};

TEST_F(IdlRoundTrip, TheDispatchRefusesWhatItCannotServe)
{
    // Each case breaks one thing. Valid colors are 0 to 2, so 3 is the first bad value; "sixsix"
    // is one character longer than "five!", which is accepted below; and the count of 1000000 is
    // followed by no elements at all.
    const FailureCase cases[] = {
        {"an unknown operation", "frobnicate", [](talon::Writer &) {}, NB_TALON_BAD_OPERATION},
        {"arguments missing", "longs", [](talon::Writer &) {}, NB_TALON_MARSHAL},
        {"arguments cut short", "outers", [](talon::Writer &w) { w.put_octet(1).put_octet(2); }, NB_TALON_MARSHAL},
        {"an enum value out of range", "colors", [](talon::Writer &w) { w.put_ulong(3).put_ulong(0); },
         NB_TALON_MARSHAL},
        {"a string past its bound", "names", [](talon::Writer &w) { w.put_string("sixsix"); }, NB_TALON_MARSHAL},
        {"a sequence past its bound", "smalls", [](talon::Writer &w) { w.put_seq(std::vector<uint8_t>(9)); },
         NB_TALON_MARSHAL},
        {"a count larger than the message", "inners", [](talon::Writer &w) { w.put_ulong(1000000); }, NB_TALON_MARSHAL},
    };
    talon::Object plain = talon::Object::from_url(server_->url(), 2000);
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.what);
        try {
            (void)plain.call(c.operation, c.fill);
            ADD_FAILURE() << "answered";
        } catch (const talon::Error &error) {
            EXPECT_EQ(error.code(), c.code);
        }
    }
    // Bounds hold on the calling side too, before anything is sent.
    rt::Types stub = rt::Types::from_url(server_->url(), 2000);
    // Five characters are accepted, so the refusal of six that follows is down to the bound and
    // not to the operation.
    EXPECT_EQ(stub.names("five!"), "five!");
    try {
        stub.names("sixsix");
        ADD_FAILURE() << "a string past its bound went out";
    } catch (const talon::Error &error) {
        EXPECT_EQ(error.code(), NB_TALON_MARSHAL);
    }
    EXPECT_THROW(stub.smalls(std::vector<uint8_t>(9)), talon::Error);
}

TEST_F(IdlRoundTrip, OnewayCallsGoBeforeTheNextCall)
{
    rt::Types stub = rt::Types::from_url(server_->url(), 2000);
    stub.note(17);
    stub.note(-4);
    // Both oneway calls are still waiting on the client's side. The two-way noted() sends them
    // ahead of itself in order, so the servant stores 17, then -4, and answers -4.
    EXPECT_EQ(stub.object().held_back(), 2u);
    EXPECT_EQ(stub.noted(), -4);
}

// Runs the loop until `done`, within bounds of turns and time.
void run_until(talon::Dispatcher &dispatcher, const std::function<bool()> &done)
{
    // Gives up after 5 seconds or 100000 turns without reporting a failure, so callers must check
    // their results afterwards.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int turn = 0; turn < 100000 && !done() && std::chrono::steady_clock::now() < until; ++turn)
        dispatcher.run_once(10);
}

TEST_F(IdlRoundTrip, AsyncFormsCompleteWithTheResults)
{
    // Declared before the stub so that it is destroyed after it. The completions run inside
    // run_until() on this thread, so the locals they write need no lock.
    talon::Dispatcher dispatcher;
    rt::Types stub = rt::Types::from_url(dispatcher, server_->url(), 2000);
    std::optional<rt::Types::outers_results> outers;
    std::optional<int32_t> noted;
    std::exception_ptr refused;
    bool nothing = false;
    // All four calls are started before the loop runs, so they are outstanding together. Each
    // completion fills its own variable, and the wait ends when all of them are set.
    stub.outers_async(sample_outer(), rt::Outer{},
                      [&](talon::Result<rt::Types::outers_results> &r) { outers = r.value(); });
    stub.noted_async([&](talon::Result<int32_t> &r) { noted = r.value(); });
    stub.refuse_async(3, [&](talon::Result<void> &r) { refused = r.failure(); });
    stub.nothing_async([&](talon::Result<void> &r) { nothing = r.ok(); });
    run_until(dispatcher, [&] { return outers && noted && refused && nothing; });
    ASSERT_TRUE(outers.has_value());
    EXPECT_EQ(outers->returned, sample_outer());
    EXPECT_EQ(outers->b, next(rt::Outer{}));
    EXPECT_EQ(outers->c, next(next(sample_outer())));
    // Only its arrival is checked: the number is whatever an earlier test of the suite left in the
    // servant.
    EXPECT_TRUE(noted.has_value());
    EXPECT_TRUE(nothing);
    ASSERT_TRUE(refused);
    try {
        // An exception_ptr does not show its type, so it is thrown again to let the catch clauses
        // tell rt::Refused from anything else.
        std::rethrow_exception(refused);
    } catch (const rt::Refused &e) {
        EXPECT_EQ(e.reason, 3);
    } catch (...) {
        ADD_FAILURE() << "not rt::Refused";
    }
}

TEST_F(IdlRoundTrip, AServantAnswersKeptRequestsLaterTyped)
{
    talon::Dispatcher dispatcher;
    rt::Types stub = rt::Types::from_url(dispatcher, server_->url(), 2000);
    std::vector<std::string> log;
    // value() throws when the call failed, so one callback logs results and exceptions alike. The
    // handler for rt::Refused stands first so that its members are logged, and not just a general
    // message.
    auto later = [&](talon::Result<int32_t> &r) {
        try {
            log.push_back("later " + std::to_string(r.value()));
        } catch (const rt::Refused &e) {
            log.push_back("refused " + std::to_string(e.reason) + " " + e.why);
        } catch (const talon::Error &e) {
            log.push_back(e.what());
        }
    };
    stub.later_async(21, later);
    stub.later_async(-3, later);
    // Both are kept: nothing completes until noted() releases them (a
    // tenth of a second shows it, well inside the calls' deadline).
    for (int turn = 0; turn < 10 && log.empty(); ++turn)
        dispatcher.run_once(10);
    // The message is streamed only when the check fails, and then log has an entry, so front() is
    // never called on an empty vector.
    EXPECT_TRUE(log.empty()) << log.front();
    stub.noted_async([&](talon::Result<int32_t> &r) { log.push_back("noted " + std::to_string(r.ok())); });
    run_until(dispatcher, [&] { return log.size() == 3; });
    // The servant answers the kept Requests in the order they came and before noted() returns,
    // which fixes this order: 21 doubled, the exception for -3, then ok() printed as 1.
    EXPECT_EQ(log, (std::vector<std::string>{"later 42", "refused -3 later", "noted 1"}));
}

// Both parameters are references that the coroutine uses after it has been suspended, so the
// caller must keep stub and log alive until the last entry is written.
talon::Task co_calls(rt::Types &stub, std::vector<std::string> &log)
{
    // With a = 9 and c = 1 the servant returns 9, b = next(1) = 2 and c = next(next(9)) = 11.
    rt::Types::longs_results longs = co_await stub.longs_co(9, 1);
    log.push_back("longs " + std::to_string(longs.returned) + " " + std::to_string(longs.b) + " " +
                  std::to_string(longs.c));
    std::string text = co_await stub.names_co("abc");
    log.push_back("names " + text);
    try {
        // The exception comes out of co_await itself, so an ordinary try block around it is
        // enough.
        co_await stub.refuse_co(11);
        log.push_back("refuse returned");
    } catch (const rt::Refused &e) {
        log.push_back("refused " + std::to_string(e.reason) + " " + e.why);
    }
}

TEST_F(IdlRoundTrip, CoAwaitFormsGoOnWithTheValueOrTheException)
{
    talon::Dispatcher dispatcher;
    rt::Types stub = rt::Types::from_url(dispatcher, server_->url(), 2000);
    std::vector<std::string> log;
    co_calls(stub, log);
    // The coroutine makes its calls one after another, and this loop is what completes each of
    // them and resumes it. Three log entries mean it got past its last call.
    run_until(dispatcher, [&] { return log.size() == 3; });
    EXPECT_EQ(log, (std::vector<std::string>{"longs 9 2 11", "names abc", "refused 11 refused 11"}));
}

// ---- Big endian ----------------------------------------------------------------

// Writes values most significant octet first, as a big-endian peer does.
class BigEndian {
public:
    BigEndian &u8(uint8_t v)
    {
        octets.push_back(v);
        return *this;
    }
    // The high half goes first, and u32() builds on this in the same way: 0x01020304 is written as
    // 01 02 03 04. No padding is ever added between values.
    BigEndian &u16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v)); }
    BigEndian &u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v)); }
    BigEndian &text(const std::string &s)
    {
        // The length counts the closing zero octet, so "abc" is written as 00 00 00 04, the three
        // letters and 00. seq() has no such octet and counts only its contents.
        u32(static_cast<uint32_t>(s.size() + 1));
        octets.insert(octets.end(), s.begin(), s.end());
        return u8(0);
    }
    BigEndian &seq(const std::vector<uint8_t> &s)
    {
        u32(static_cast<uint32_t>(s.size()));
        octets.insert(octets.end(), s.begin(), s.end());
        return *this;
    }
    // The fields go out in the order of the struct's members. Changing that order in the IDL means
    // changing it here and in outer() too.
    BigEndian &inner(const rt::Inner &v)
    {
        u8(v.flag ? 1 : 0).u8(v.o).u16(static_cast<uint16_t>(v.s)).u16(v.us).u32(static_cast<uint32_t>(v.l));
        return u32(v.ul).text(v.text).u32(static_cast<uint32_t>(v.color));
    }
    BigEndian &outer(const rt::Outer &v)
    {
        inner(v.inner).u32(static_cast<uint32_t>(v.longs.size()));
        for (int32_t l : v.longs)
            u32(static_cast<uint32_t>(l));
        u32(static_cast<uint32_t>(v.texts.size()));
        for (const std::string &t : v.texts)
            text(t);
        seq(v.small).u32(static_cast<uint32_t>(v.blobs.size()));
        for (const std::vector<uint8_t> &b : v.blobs)
            seq(b);
        u32(static_cast<uint32_t>(v.flags.size()));
        for (bool f : v.flags)
            u8(f ? 1 : 0);
        u32(static_cast<uint32_t>(v.colors.size()));
        for (rt::Color c : v.colors)
            u32(static_cast<uint32_t>(c));
        return *this;
    }
    // Frames the octets as a message of `type`: the header (byte order 0,
    // big endian) and the size.
    Octets message(uint8_t type) const
    {
        // Built in a separate object because the size must come before the body and is known only
        // once the body is complete. The header is 12 octets, and the size does not count them.
        BigEndian framed;
        framed.u8('N').u8('B').u8('O').u8('P').u8(1).u8(0).u8(0).u8(type).u32(static_cast<uint32_t>(octets.size()));
        framed.octets.insert(framed.octets.end(), octets.begin(), octets.end());
        return framed.octets;
    }
    Octets octets;
};

// Uses EXPECT because ASSERT needs a function returning void. The caller owns the socket and has
// to close it.
nb_socket connected(uint16_t port)
{
    nb_socket socket = nullptr;
    EXPECT_EQ(nb_tcp_socket_init(&socket), 0);
    set_timeout(socket);
    EXPECT_EQ(nb_socket_connect(socket, loopback(), port), 0);
    return socket;
}

void send_all(nb_socket socket, const Octets &octets)
{
    uint32_t written = 0;
    ASSERT_EQ(nb_socket_send(socket, octets.data(), static_cast<uint32_t>(octets.size()), &written), 0);
    // A short write counts as a failure here and is not retried. A failed ASSERT leaves only this
    // helper, not the test that called it.
    ASSERT_EQ(written, octets.size());
}

TEST_F(IdlRoundTrip, TheServantReadsABigEndianRequest)
{
    rt::Outer a = sample_outer();
    // Advanced once from the default so that the inout argument's sequences have elements too; b
    // is then expected to be two steps from the default.
    rt::Outer c0 = next(rt::Outer{});
    BigEndian request;
    // The fields before the arguments include the request ID 77, the key "Types" under which the
    // servant is served, and the operation name.
    request.u32(0).u32(77).u8(1).seq({'T', 'y', 'p', 'e', 's'}).text("outers").u32(0);
    request.outer(a).outer(c0);
    nb_socket socket = connected(server_->port());
    send_all(socket, request.message(NB_TALON_MESSAGE_REQUEST));
    Octets reply = read_message(socket);
    nb_socket_fina(socket);
    // 24 is the 12-octet message header plus three 4-octet fields, the request ID at 16 and the
    // reply status at 20 being the last two. The results start right after them.
    ASSERT_GE(reply.size(), 24u);
    // The servant answers in little endian although the Request was big endian, so the Reply is
    // read with le32() and a little-endian Reader.
    EXPECT_EQ(reply[6], NB_TALON_LITTLE_ENDIAN);
    EXPECT_EQ(le32(reply, 16), 77u);
    ASSERT_EQ(le32(reply, 20), NB_TALON_REPLY_NO_EXCEPTION);
    BufferPtr results = buffer_holding(Octets(reply.begin() + 24, reply.end()));
    talon::Reader r(results.get(), NB_TALON_LITTLE_ENDIAN);
    rt::Outer returned;
    rt::Outer b;
    rt::Outer c;
    // The results must be read in the order they are sent: the return value, then b, then c.
    unmarshal(r, returned);
    unmarshal(r, b);
    unmarshal(r, c);
    EXPECT_EQ(returned, a);
    EXPECT_EQ(b, next(c0));
    EXPECT_EQ(c, next(next(a)));
    // Nothing may be left over, which would mean that the servant wrote more than the three
    // results.
    EXPECT_EQ(r.remaining(), 0u);
}

// A server that answers each Request on one connection with the
// big-endian Reply `answer(request id)` makes.
class BigEndianServer {
public:
    explicit BigEndianServer(int requests, std::function<Octets(uint32_t)> answer)
    {
        EXPECT_EQ(nb_tcp_socket_init(&listener_), 0);
        EXPECT_EQ(nb_socket_bind(listener_, loopback(), 0), 0);
        EXPECT_EQ(nb_socket_listen(listener_, 1), 0);
        port_ = nb_socket_port(listener_);
        // Started only once the socket is listening and port_ is set, so url() is valid and a
        // client can connect even before the thread reaches accept.
        thread_ = std::thread([this, requests, answer] {
            nb_socket peer = nullptr;
            if (nb_socket_accept(listener_, &peer) != 0)
                return;
            set_timeout(peer);
            for (int i = 0; i < requests; ++i) {
                Octets request = read_message(peer);
                // The request ID takes octets 16 to 19, so a shorter message, such as one from a
                // closed connection, cannot be answered.
                if (request.size() < 20)
                    break;
                send_all(peer, answer(le32(request, 16)));
            }
            nb_socket_fina(peer);
        });
    }
    ~BigEndianServer()
    {
        // The thread uses listener_ in accept, so it has to finish before the socket is closed.
        thread_.join();
        nb_socket_fina(listener_);
    }
    std::string url() const { return "iiop://127.0.0.1:" + std::to_string(port_) + "/Types"; }

private:
    nb_socket listener_ = nullptr;
    uint16_t port_ = 0;
    std::thread thread_;
};

TEST(IdlBigEndian, TheStubReadsBigEndianRepliesAndExceptions)
{
    // The three values all differ, so a result read into the wrong place shows.
    rt::Outer returned = sample_outer();
    rt::Outer b = next(sample_outer());
    rt::Outer c = next(rt::Outer{});
    int served = 0;
    // Runs on the server's thread and uses the locals above by reference. They are declared before
    // the server, whose destructor joins the thread, so they outlive that use.
    BigEndianServer server(2, [&](uint32_t request_id) {
        BigEndian reply;
        reply.u32(0).u32(request_id);
        // The first Request gets the results of outers() and the second the exception for
        // refuse(): repository ID, two numbers, then the members reason and why.
        if (served++ == 0)
            reply.u32(NB_TALON_REPLY_NO_EXCEPTION).outer(returned).outer(b).outer(c);
        else
            reply.u32(NB_TALON_REPLY_EXCEPTION)
                .text("IDL:rt/Refused:1.0")
                .u32(0)
                .u32(NB_TALON_EXCEPTION)
                .u32(static_cast<uint32_t>(-9))
                .text("big-endian no");
        return reply.message(NB_TALON_MESSAGE_REPLY);
    });
    rt::Types stub = rt::Types::from_url(server.url(), 2000);
    rt::Outer got_b;
    rt::Outer got_c;
    EXPECT_EQ(stub.outers(rt::Outer{}, got_b, got_c), returned);
    EXPECT_EQ(got_b, b);
    EXPECT_EQ(got_c, c);
    try {
        // The stub sends 1 but the Reply carries -9, so the reason checked below can only have
        // been read from the big-endian members.
        stub.refuse(1);
        ADD_FAILURE() << "refuse returned";
    } catch (const rt::Refused &refused) {
        EXPECT_EQ(refused.reason, -9);
        EXPECT_EQ(refused.why, "big-endian no");
    }
}

} // namespace
