// The one way libtalon writes a log entry:
//
//   NB_TALON_LOG(2, "nb_talon_channel_start_reply", "operation '%s' is oneway\n", text);
//
// An entry names the source file and line of its call, the file as its path
// from the top of the sources (`src/talon/channel.cpp`) whichever directory
// it was built in, so a reader can go from a log line to the call that wrote
// it. Levels: 0 detail, 1 warning, 2 error. Not exported.
#ifndef TALON_SRC_LOG_H
#define TALON_SRC_LOG_H

#include <cstddef>
#include <cstdint>

#include "keel.h"

// The tail of a compiler's path of a source file that starts at the top of
// the sources: "src/talon/x.cpp" of "/home/me/talon/src/talon/x.cpp".
consteval const char *nb_talon_source_path(const char *file)
{
    constexpr char top[] = "src/talon/";
    const char *found = file;
    for (const char *p = file; *p != '\0'; ++p) {
        size_t i = 0;
        while (top[i] != '\0' && p[i] == top[i])
            ++i;
        if (top[i] == '\0')
            found = p;
    }
    return found;
}

// An entry is keel's header call (source path and line) directly followed by
// the entry itself.
#define NB_TALON_LOG(level, function, ...)                        \
    do {                                                          \
        _nb_log_header(nb_talon_source_path(__FILE__), __LINE__); \
        _nb_log((level), (function), __VA_ARGS__);                \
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
