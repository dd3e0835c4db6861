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
            echo::EchoServant::reply_delay(node.mapped().reply, value);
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

void EchoService::dispatch(talon::Request &request)
{
    tally_->add(slot_);
    echo::EchoServant::dispatch(request);
}

std::vector<uint8_t> EchoService::echo(std::span<const uint8_t> octets)
{
    return {octets.begin(), octets.end()};
}

std::string EchoService::echo_string(std::string_view text)
{
    // The null string (length 0) goes back as it came, not as "".
    if (text.data() == nullptr) {
        if (!request().oneway())
            request().reply([](talon::Writer &w) { w.put_ulong(0); });
        return {};
    }
    return std::string(text);
}

int32_t EchoService::add(int32_t a, int32_t b)
{
    // Sum in uint32_t: signed overflow would be undefined, and the wire
    // value wraps.
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

void EchoService::ping()
{
    talon::Reader &args = request().args();
    if (args.remaining() > 0)
        tally_->add_ping(slot_, args.get_ulong());
}

uint32_t EchoService::count()
{
    talon::Reader &args = request().args();
    return args.remaining() > 0 ? tally_->pings(args.get_ulong()) : tally_->total();
}

void EchoService::fail(uint32_t code)
{
    // 0 replies with no results, as any operation that returns does.
    if (code != 0)
        throw talon::Error(static_cast<nb_result>(code), "fail");
}

int32_t EchoService::delay(int32_t ms)
{
    if (ms < 0 || ms > EchoDelays::longest_ms)
        throw talon::Error(NB_TALON_BAD_OPERATION, "delay outside 0 to 60000 ms");
    talon::Request &current = request();
    if (!current.oneway())
        delays_.add(nb_keel_now_ms() + static_cast<uint64_t>(ms), ms, current.defer());
    return ms; // not sent: a deferred Request is answered by its timer, a oneway one not at all
}

} // namespace tool
