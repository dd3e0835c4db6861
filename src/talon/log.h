// The one way libtalon writes a log entry. A source file that logs names the
// module it belongs to first, so that every file of a module logs under the
// module's own source name:
//
//   #define NB_TALON_LOG_SOURCE "src/talon/channel.cpp"
//   NB_TALON_LOG(2, "nb_talon_channel_start_reply", "operation '%s' is oneway\n", text);
//
// Levels: 0 detail, 1 warning, 2 error. Not exported.
#ifndef TALON_SRC_LOG_H
#define TALON_SRC_LOG_H

#include <cstdint>

#include "keel.h"

// An entry is keel's header call (source name and line) directly followed by
// the entry itself.
#define NB_TALON_LOG(level, function, ...)             \
    do {                                               \
        _nb_log_header(NB_TALON_LOG_SOURCE, __LINE__); \
        _nb_log((level), (function), __VA_ARGS__);     \
    } while (0)

// Entries that a peer's input causes go through NB_TALON_LOG_LIMITED: each
// call site writes a burst of lines, then nothing until its interval is
// over, when one summary line tells how many were suppressed. A peer can so
// neither flood the log nor make logging cost the server its time.
struct nb_talon_log_budget {
    uint64_t window_start_ms;
    uint32_t lines;
    uint32_t suppressed;
};

inline constexpr uint32_t nb_talon_log_burst = 10;
inline constexpr uint64_t nb_talon_log_interval_ms = 10000;

// Whether this line may be written; *suppressed_before receives the count
// to report first (0 for none).
inline bool nb_talon_log_admit(nb_talon_log_budget *budget, uint32_t *suppressed_before)
{
    uint64_t now = nb_keel_now_ms();
    *suppressed_before = 0;
    if (budget->window_start_ms == 0 || now - budget->window_start_ms >= nb_talon_log_interval_ms) {
        *suppressed_before = budget->suppressed;
        budget->window_start_ms = now;
        budget->lines = 0;
        budget->suppressed = 0;
    }
    if (budget->lines < nb_talon_log_burst) {
        budget->lines++;
        return true;
    }
    budget->suppressed++;
    return false;
}

#define NB_TALON_LOG_LIMITED(level, function, ...)                                                    \
    do {                                                                                              \
        static thread_local nb_talon_log_budget nb_talon_budget_;                                     \
        uint32_t nb_talon_suppressed_ = 0;                                                            \
        bool nb_talon_admitted_ = nb_talon_log_admit(&nb_talon_budget_, &nb_talon_suppressed_);       \
        if (nb_talon_suppressed_ != 0)                                                                \
            NB_TALON_LOG((level), (function), "%u similar lines suppressed\n", nb_talon_suppressed_); \
        if (nb_talon_admitted_)                                                                       \
            NB_TALON_LOG((level), (function), __VA_ARGS__);                                           \
    } while (0)

#endif
