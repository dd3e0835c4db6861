// The Echo servant that `talon serve` and `talon demo` publish.
//
//   echo        octet sequence -> the same sequence
//   echo_string string         -> the same string
//   add         long, long     -> their sum (wrapping)
//   ping        [ulong token]  -> an empty body (nothing when oneway); a
//                                 token, when given, counts the ping under it
//   count       [ulong token]  -> ulong: without a token, requests received,
//                                 this one included, by every servant sharing
//                                 the tally (not _is_a, which the ORB answers
//                                 itself); with one, the pings that carried it
//   fail        ulong code     -> that code as the handler's result, so the
//                                 ORB sends the system exception
//   delay       long ms        -> the same long, ms milliseconds later (0 to
//                                 60000; outside that BAD_OPERATION, 508),
//                                 answered from the loop's timer: the loop
//                                 serves others meanwhile. Past the servant's
//                                 bound of replies held (EchoDelays::most)
//                                 the Request gets UNKNOWN at once.
//   anything else              -> BAD_OPERATION (508)
//
// The operations are declared in idl/echo.idl, and the generated dispatch
// reads their arguments (in the request's byte order; an operation matches
// only when it carries its NUL, as clients send it) and marshals the
// results; the optional tokens are read here, after the declared arguments. Tokens let concurrent clients
// count their own pings (talon bench --oneway) while ping and count without
// one stay as they always were.
#ifndef TALON_TOOL_ECHO_H
#define TALON_TOOL_ECHO_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "echo.idl.hpp"
#include "talon.hpp"

namespace tool {

// Requests received by the servants of several threads: each counts in a
// slot of its own, on a cache line of its own, and "count" sums them. A slot
// also counts pings by token, for the tokens it saw last: a peer sending
// ever new tokens costs a bounded table, and a token pushed out of it
// starts again from 0.
class EchoTally {
public:
    explicit EchoTally(size_t threads) : slots_(std::make_unique<Slot[]>(threads)), size_(threads) {}
    void add(size_t slot) { slots_[slot].received.fetch_add(1, std::memory_order_relaxed); }
    uint32_t total() const
    {
        uint32_t sum = 0;
        for (size_t i = 0; i < size_; ++i)
            sum += slots_[i].received.load(std::memory_order_relaxed);
        return sum;
    }
    void add_ping(size_t slot, uint32_t token);
    // The pings counted under the token, by every slot.
    uint32_t pings(uint32_t token) const;

    // Tokens a slot keeps counts for.
    static constexpr size_t tokens_kept = 256;

private:
    struct TokenCount {
        uint32_t token = 0;
        uint32_t pings = 0;
    };
    struct alignas(64) Slot {
        std::atomic<uint32_t> received{0};
        // Taken by its own thread for each ping, by others only for a count.
        mutable std::mutex lock;
        std::array<TokenCount, tokens_kept> tokens{};
        size_t used = 0;
        size_t newest = 0;
    };
    std::unique_ptr<Slot[]> slots_;
    size_t size_;
};

// The replies "delay" holds, ordered by due time (ties in arrival order),
// under the one timer the loop gives this owner: it is always set to the
// earliest. Destroyed with replies still held, it answers them UNKNOWN (or
// drops them when their connection has closed). Lives on the loop's thread.
class EchoDelays {
public:
    // Replies held at once, unless `talon serve --max-delayed` says otherwise.
    static constexpr uint32_t default_most = 4096;
    // The longest delay a Request may ask for, in milliseconds.
    static constexpr int32_t longest_ms = 60000;

    EchoDelays(nb_keel keel, uint32_t most) noexcept : keel_(keel), most_(most) {}
    ~EchoDelays();
    EchoDelays(const EchoDelays &) = delete;
    EchoDelays &operator=(const EchoDelays &) = delete;

    // Keeps `reply` to answer with `value` at `due_ms` (the keel's clock).
    // Throws talon::Error (EXCEPTION) when `most` replies are held already,
    // or when the timer cannot be set.
    void add(uint64_t due_ms, int32_t value, talon::DeferredReply reply);
    size_t held() const noexcept { return held_.size(); }

private:
    struct Held {
        int32_t value;
        talon::DeferredReply reply;
    };
    static void on_timer(void *data, nb_keel keel);
    void arm() noexcept;

    nb_keel keel_;
    uint32_t most_;
    std::multimap<uint64_t, Held> held_;
};

// The Echo servant, on the servant base that talon-idl made from
// idl/echo.idl. It must outlive its registration (serve()); declared before
// the ORB, it outlives the ORB's connections too, so that the replies it
// still holds are dropped with them rather than answered.
class EchoService : public echo::EchoServant {
public:
    // A servant with a tally of its own, its delayed replies on `keel`.
    explicit EchoService(nb_keel keel, uint32_t most_delayed = EchoDelays::default_most)
        : tally_(std::make_shared<EchoTally>(1)), delays_(keel, most_delayed)
    {}
    // One of the servants sharing `tally`, counting in `slot`.
    EchoService(std::shared_ptr<EchoTally> tally, size_t slot, nb_keel keel,
                uint32_t most_delayed = EchoDelays::default_most)
        : tally_(std::move(tally)), slot_(slot), delays_(keel, most_delayed)
    {}

    // Counts every Request, then serves it as the generated dispatch does.
    void dispatch(talon::Request &request) override;

    std::vector<uint8_t> echo(std::span<const uint8_t> octets) override;
    std::string echo_string(std::string_view text) override;
    int32_t add(int32_t a, int32_t b) override;
    void ping() override;
    uint32_t count() override;
    void fail(uint32_t code) override;
    int32_t delay(int32_t ms) override;

private:
    std::shared_ptr<EchoTally> tally_;
    size_t slot_ = 0;
    EchoDelays delays_;
};

} // namespace tool

#endif
