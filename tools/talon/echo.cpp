#include "echo.h"

#include <algorithm>

namespace tool {

void EchoTally::add_ping(size_t slot, uint32_t token)
{
    Slot &mine = slots_[slot];
    std::lock_guard<std::mutex> hold(mine.lock);
    // Newest first: a run of pings carries one token.
    for (size_t i = 0; i < mine.used; ++i) {
        TokenCount &entry = mine.tokens[(mine.newest + tokens_kept - i) % tokens_kept];
        if (entry.token == token) {
            ++entry.pings;
            return;
        }
    }
    // A token not seen (lately) takes the place of the oldest.
    mine.newest = mine.used == 0 ? 0 : (mine.newest + 1) % tokens_kept;
    mine.used = std::min(mine.used + 1, tokens_kept);
    mine.tokens[mine.newest] = {token, 1};
}

uint32_t EchoTally::pings(uint32_t token) const
{
    uint32_t sum = 0;
    for (size_t slot = 0; slot < size_; ++slot) {
        const Slot &one = slots_[slot];
        std::lock_guard<std::mutex> hold(one.lock);
        for (size_t i = 0; i < one.used; ++i)
            if (one.tokens[i].token == token)
                sum += one.tokens[i].pings;
    }
    return sum;
}

EchoDelays::~EchoDelays()
{
    nb_keel_set_timer(keel_, this, 0, nullptr);
    // The replies still held answer UNKNOWN as they go.
}

void EchoDelays::add(uint64_t due_ms, int32_t value, talon::DeferredReply reply)
{
    if (held_.size() >= most_)
        throw talon::Error(NB_TALON_EXCEPTION, "delayed replies held at the limit");
    bool earliest = held_.empty() || due_ms < held_.begin()->first;
    held_.emplace(due_ms, Held{value, std::move(reply)});
    if (earliest && nb_keel_set_timer(keel_, this, due_ms, &EchoDelays::on_timer) != 0) {
        // Without a timer the reply would wait for the next one's; answer it
        // now (UNKNOWN) instead.
        auto last = std::prev(held_.upper_bound(due_ms));
        held_.erase(last);
        throw talon::Error(NB_TALON_EXCEPTION, "setting the delay's timer");
    }
}

void EchoDelays::on_timer(void *data, nb_keel)
{
    auto *self = static_cast<EchoDelays *>(data);
    uint64_t now = nb_keel_now_ms();
    while (!self->held_.empty() && self->held_.begin()->first <= now) {
        auto node = self->held_.extract(self->held_.begin());
        int32_t value = node.mapped().value;
        try {
            node.mapped().reply.reply([&](talon::Writer &w) { w.put_long(value); });
        } catch (...) {
            // The reply failed MARSHAL already; nothing may leave a timer.
        }
    }
    self->arm();
}

void EchoDelays::arm() noexcept
{
    if (held_.empty())
        return;
    // Should the timer not be set, every reply held is owed an answer now.
    if (nb_keel_set_timer(keel_, this, held_.begin()->first, &EchoDelays::on_timer) != 0)
        held_.clear();
}

void EchoServant::operator()(talon::Request &request)
{
    tally_->add(slot_);
    talon::Reader &args = request.args();
    if (request.is("echo")) {
        std::span<const uint8_t> octets = args.get_seq_view();
        request.reply([&](talon::Writer &w) { w.put_seq(octets); });
    } else if (request.is("echo_string")) {
        // A string has the wire form of a sequence whose last octet is its
        // NUL; echo those octets exactly (the null string included).
        std::span<const uint8_t> octets = args.get_seq_view();
        if (!octets.empty() && octets.back() != 0)
            throw talon::Error(NB_TALON_MARSHAL, "a string without its NUL");
        request.reply([&](talon::Writer &w) { w.put_seq(octets); });
    } else if (request.is("add")) {
        // Sum in uint32_t: signed overflow would be undefined, and the wire
        // value wraps.
        uint32_t a = static_cast<uint32_t>(args.get_long());
        uint32_t b = static_cast<uint32_t>(args.get_long());
        int32_t sum = static_cast<int32_t>(a + b);
        request.reply([&](talon::Writer &w) { w.put_long(sum); });
    } else if (request.is("ping")) {
        if (args.remaining() > 0)
            tally_->add_ping(slot_, args.get_ulong());
        if (!request.oneway())
            request.reply();
    } else if (request.is("count")) {
        uint32_t count = args.remaining() > 0 ? tally_->pings(args.get_ulong()) : tally_->total();
        request.reply([&](talon::Writer &w) { w.put_ulong(count); });
    } else if (request.is("fail")) {
        nb_result code = static_cast<nb_result>(args.get_ulong());
        // 0 would leave a two-way request without any reply; answer it.
        if (code == 0) {
            if (!request.oneway())
                request.reply();
            return;
        }
        throw talon::Error(code, "fail");
    } else if (request.is("delay")) {
        int32_t ms = args.get_long();
        if (ms < 0 || ms > EchoDelays::longest_ms)
            throw talon::Error(NB_TALON_BAD_OPERATION, "delay outside 0 to 60000 ms");
        if (request.oneway())
            return;
        delays_->add(nb_keel_now_ms() + static_cast<uint64_t>(ms), ms, request.defer());
    } else {
        throw talon::Error(NB_TALON_BAD_OPERATION, "unknown operation");
    }
}

} // namespace tool
