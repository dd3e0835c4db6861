// The log's rate limit: budgets that owe a summary, so that a call site that
// went quiet after a burst still has its suppressed lines counted.
#include <algorithm>

#include "log.h"

namespace {

// The budgets of this thread's call sites that owe a summary, newest first.
constinit thread_local nb_talon_log_budget *owing_head = nullptr;

void owe_summary(nb_talon_log_budget *budget, const nb_talon_log_site *site)
{
    if (budget->owing)
        return;
    budget->site = site;
    budget->owing = true;
    budget->next_owing = owing_head;
    owing_head = budget;
}

uint64_t summary_due(const nb_talon_log_budget *budget)
{
    return budget->window_start_ms + nb_talon_log_interval_ms;
}

void write_summary(nb_talon_log_budget *budget)
{
    const nb_talon_log_site *site = budget->site;
    _nb_log_header(site->source, site->line);
    _nb_log(site->level, site->function, "%u similar lines suppressed\n", budget->suppressed);
    // The next line starts a window of its own.
    budget->window_start_ms = 0;
    budget->lines = 0;
    budget->suppressed = 0;
}

} // namespace

NB_TALON_INTERNAL uint64_t nb_talon_log_interval_ms = 10000;
NB_TALON_INTERNAL uint32_t nb_talon_log_generation = 0;

extern "C" {

NB_TALON_INTERNAL bool nb_talon_log_admit(nb_talon_log_budget *budget, const nb_talon_log_site *site,
                                          uint32_t *suppressed_before)
{
    uint64_t now = nb_keel_now_ms();
    *suppressed_before = 0;
    if (budget->generation != nb_talon_log_generation) {
        budget->generation = nb_talon_log_generation;
        budget->window_start_ms = 0;
        budget->suppressed = 0;
    }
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
    owe_summary(budget, site);
    return false;
}

NB_TALON_INTERNAL uint64_t nb_talon_log_write_due_summaries(uint64_t now)
{
    uint64_t next = 0;
    nb_talon_log_budget **link = &owing_head;
    while (*link != nullptr) {
        nb_talon_log_budget *budget = *link;
        // A summary the site's own next line wrote is owed no more.
        bool settled = budget->suppressed == 0;
        if (!settled && summary_due(budget) <= now) {
            write_summary(budget);
            settled = true;
        }
        if (settled) {
            *link = budget->next_owing;
            budget->owing = false;
            budget->next_owing = nullptr;
            continue;
        }
        next = next == 0 ? summary_due(budget) : std::min(next, summary_due(budget));
        link = &budget->next_owing;
    }
    return next;
}

NB_TALON_INTERNAL uint64_t nb_talon_log_next_summary_ms(void)
{
    uint64_t next = 0;
    for (const nb_talon_log_budget *budget = owing_head; budget != nullptr; budget = budget->next_owing) {
        if (budget->suppressed != 0)
            next = next == 0 ? summary_due(budget) : std::min(next, summary_due(budget));
    }
    return next;
}

} // extern "C"
