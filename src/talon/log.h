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

#include "alloc.h"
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
// over, when one summary line tells how many were suppressed: the site's
// next line writes it, or, should the site stay quiet, the ORB's timer. A
// peer can so neither flood the log nor make logging cost the server its
// time.
struct nb_talon_log_site {
    const char *source;
    int line;
    int level;
    const char *function;
};

struct nb_talon_log_budget {
    uint64_t window_start_ms;
    uint32_t lines;
    uint32_t suppressed;
    // Set while the budget owes a summary (it has suppressed a line), so
    // that the summary can be written without the site.
    const nb_talon_log_site *site;
    nb_talon_log_budget *next_owing;
    bool owing;
    uint32_t generation;
};

inline constexpr uint32_t nb_talon_log_burst = 10;
// 10 s; the tests shorten it.
NB_TALON_INTERNAL extern uint64_t nb_talon_log_interval_ms;
// Budgets of another generation start afresh: a test that counts lines
// moves it on first.
NB_TALON_INTERNAL extern uint32_t nb_talon_log_generation;

extern "C" {

// Whether this line may be written; *suppressed_before receives the count
// to report first (0 for none).
NB_TALON_INTERNAL bool nb_talon_log_admit(nb_talon_log_budget *budget, const nb_talon_log_site *site,
                                          uint32_t *suppressed_before);
// Writes the summaries whose interval is over at `now` for sites that have
// stayed quiet since; returns when the next one is due (0: none owed).
NB_TALON_INTERNAL uint64_t nb_talon_log_write_due_summaries(uint64_t now);
// When the next summary is due (0: none owed).
NB_TALON_INTERNAL uint64_t nb_talon_log_next_summary_ms(void);

} // extern "C"

#define NB_TALON_LOG_LIMITED(level, function, ...)                                                               \
    do {                                                                                                         \
        static constexpr nb_talon_log_site nb_talon_site_{nb_talon_source_path(__FILE__), __LINE__, (level),     \
                                                          (function)};                                           \
        static thread_local nb_talon_log_budget nb_talon_budget_;                                                \
        uint32_t nb_talon_suppressed_ = 0;                                                                       \
        bool nb_talon_admitted_ = nb_talon_log_admit(&nb_talon_budget_, &nb_talon_site_, &nb_talon_suppressed_); \
        if (nb_talon_suppressed_ != 0)                                                                           \
            NB_TALON_LOG((level), (function), "%u similar lines suppressed\n", nb_talon_suppressed_);            \
        if (nb_talon_admitted_)                                                                                  \
            NB_TALON_LOG((level), (function), __VA_ARGS__);                                                      \
    } while (0)

#endif
