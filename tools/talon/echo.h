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
//   anything else              -> BAD_OPERATION (508)
//
// Arguments are read in the request's byte order; an operation matches only
// when it carries its NUL, as clients send it. Tokens let concurrent clients
// count their own pings (talon bench --oneway) while ping and count without
// one stay as they always were.
#ifndef TALON_TOOL_ECHO_H
#define TALON_TOOL_ECHO_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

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

class EchoServant {
public:
    // A servant with a tally of its own.
    EchoServant() : tally_(std::make_shared<EchoTally>(1)) {}
    // One of the servants sharing `tally`, counting in `slot`.
    EchoServant(std::shared_ptr<EchoTally> tally, size_t slot) : tally_(std::move(tally)), slot_(slot) {}
    void operator()(talon::Request &request);

private:
    std::shared_ptr<EchoTally> tally_;
    size_t slot_ = 0;
};

} // namespace tool

#endif
