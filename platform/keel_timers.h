// Private to keel: the timers of one dispatcher, shared by every platform's
// dispatcher. A handful of owners (one per ORB, as a rule) each keep at most
// one deadline, so a small array searched linearly is all it takes.
#ifndef KEEL_TIMERS_H
#define KEEL_TIMERS_H

#include <cstdint>
#include <cstdlib>

#include "keel.h"

namespace keel {

struct timer {
    void *data;
    uint64_t deadline_ms;
    nb_keel_timer_handler handler;
};

class timer_list {
public:
    timer_list() = default;
    timer_list(const timer_list &) = delete;
    timer_list &operator=(const timer_list &) = delete;
    ~timer_list() { std::free(timers_); }

    nb_result set(void *data, uint64_t deadline_ms, nb_keel_timer_handler handler)
    {
        timer *existing = find(data);
        if (deadline_ms == 0) {
            if (existing != nullptr)
                *existing = timers_[--count_];
            return NB_KEEL_OK;
        }
        if (existing == nullptr) {
            if (count_ == capacity_ && !grow())
                return NB_KEEL_NO_MEMORY;
            existing = &timers_[count_++];
        }
        *existing = timer{data, deadline_ms, handler};
        return NB_KEEL_OK;
    }

    // The wait, no longer than the caller's and never past a deadline (-1:
    // forever).
    int wait_ms(int timeout_ms, uint64_t now_ms) const
    {
        if (count_ == 0)
            return timeout_ms;
        uint64_t earliest = timers_[0].deadline_ms;
        for (uint32_t i = 1; i < count_; ++i)
            earliest = earliest < timers_[i].deadline_ms ? earliest : timers_[i].deadline_ms;
        uint64_t until = earliest > now_ms ? earliest - now_ms : 0;
        if (timeout_ms >= 0 && static_cast<uint64_t>(timeout_ms) < until)
            return timeout_ms;
        return until > INT32_MAX ? INT32_MAX : static_cast<int>(until);
    }

    // Calls each handler whose deadline has come, one at a time: a handler
    // may set or remove any timer, so the search starts over after each.
    void fire_due(nb_keel keel, uint64_t now_ms)
    {
        for (uint32_t calls = 0; calls < 1024; ++calls) {
            timer *due = nullptr;
            for (uint32_t i = 0; i < count_ && due == nullptr; ++i) {
                if (timers_[i].deadline_ms <= now_ms)
                    due = &timers_[i];
            }
            if (due == nullptr)
                return;
            timer fired = *due;
            *due = timers_[--count_];
            fired.handler(fired.data, keel);
        }
    }

private:
    timer *find(void *data)
    {
        for (uint32_t i = 0; i < count_; ++i) {
            if (timers_[i].data == data)
                return &timers_[i];
        }
        return nullptr;
    }

    bool grow()
    {
        uint32_t capacity = capacity_ == 0 ? 4 : capacity_ * 2;
        auto *grown = static_cast<timer *>(std::realloc(timers_, capacity * sizeof(timer)));
        if (grown == nullptr)
            return false;
        timers_ = grown;
        capacity_ = capacity;
        return true;
    }

    timer *timers_ = nullptr;
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;
};

} // namespace keel

#endif
