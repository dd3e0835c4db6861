// The lifetime of the connections an ORB serves: the listener's watch lists
// (stalled and idle, oldest progress first), the dispatcher timer that
// closes a connection past its time and gives back storage grown for large
// messages once they stop coming, the output limit, listeners resting
// after a failed accept, and closing and unlinking a connection.
#include <algorithm>

#include "log.h"
#include "nbop.h"
#include "orb.h"

namespace {

// A listener that could not accept is watched again after this, if no
// connection has closed before.
constexpr uint64_t accept_retry_ms = 1000;
// Output a served channel that no endpoint limits may queue.
constexpr size_t default_max_queue = size_t{8} * 1024 * 1024;

enum WatchList : uint8_t { unwatched = 0, stalled_list = 1, idle_list = 2 };

nb_talon_listener_state *listener_of(nb_talon_channel *channel)
{
    return static_cast<nb_talon_listener_state *>(nb_talon_channel_state_of(channel)->listener);
}

// ---- Lists of connections ---------------------------------------------------

// The two ends of one of the lists, each in the order of the time it is
// kept by, oldest first.
struct WatchEnds {
    nb_talon_channel **head;
    nb_talon_channel **tail;
};

// How a channel is linked into one kind of list, and the time that kind is
// kept in order by: the watch lists by the latest progress, the lists of
// grown storage by the latest large message.
struct ListKind {
    nb_talon_channel *nb_talon_channel_state::*prev;
    nb_talon_channel *nb_talon_channel_state::*next;
    uint64_t nb_talon_channel_state::*since_ms;
};

constexpr ListKind watch_kind{&nb_talon_channel_state::watch_prev, &nb_talon_channel_state::watch_next,
                              &nb_talon_channel_state::progress_ms};
constexpr ListKind grown_kind{&nb_talon_channel_state::grown_prev, &nb_talon_channel_state::grown_next,
                              &nb_talon_channel_state::storage_used_ms};

void unlink_from(WatchEnds ends, const ListKind &kind, nb_talon_channel *channel)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    nb_talon_channel *prev = state->*kind.prev;
    nb_talon_channel *next = state->*kind.next;
    if (prev != nullptr)
        nb_talon_channel_state_of(prev)->*kind.next = next;
    else
        *ends.head = next;
    if (next != nullptr)
        nb_talon_channel_state_of(next)->*kind.prev = prev;
    else
        *ends.tail = prev;
    state->*kind.prev = nullptr;
    state->*kind.next = nullptr;
}

void link_last(WatchEnds ends, const ListKind &kind, nb_talon_channel *channel)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    state->*kind.prev = *ends.tail;
    state->*kind.next = nullptr;
    if (*ends.tail != nullptr)
        nb_talon_channel_state_of(*ends.tail)->*kind.next = channel;
    else
        *ends.head = channel;
    *ends.tail = channel;
}

// When the first of a list runs out of time (0: never).
uint64_t list_deadline(const nb_talon_channel *head, const ListKind &kind, uint32_t timeout_ms)
{
    if (head == nullptr || timeout_ms == 0)
        return 0;
    return nb_talon_channel_state_of(head)->*kind.since_ms + timeout_ms;
}

// ---- Watch lists ---------------------------------------------------------------

WatchEnds ends_of(nb_talon_listener_state *listener, uint8_t list)
{
    if (list == stalled_list)
        return {&listener->stalled_head, &listener->stalled_tail};
    return {&listener->idle_head, &listener->idle_tail};
}

void unwatch(nb_talon_channel *channel)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    nb_talon_listener_state *listener = listener_of(channel);
    if (state->watch_list == unwatched || listener == nullptr)
        return;
    unlink_from(ends_of(listener, state->watch_list), watch_kind, channel);
    state->watch_list = unwatched;
}

void append_watch(nb_talon_listener_state *listener, nb_talon_channel *channel, WatchList list)
{
    nb_talon_channel_state_of(channel)->watch_list = list;
    link_last(ends_of(listener, list), watch_kind, channel);
}

// ---- Grown storage ---------------------------------------------------------------

// Where a channel's grown storage is watched: on the list of the listener
// that accepted it, by its endpoint's interval, or on the ORB's own, by the
// default one.
WatchEnds grown_list_of(nb_talon_orb *orb, nb_talon_channel *channel)
{
    nb_talon_listener_state *listener = listener_of(channel);
    if (listener != nullptr)
        return {&listener->grown_head, &listener->grown_tail};
    nb_talon_orb_state *state = nb_talon_orb_state_of(orb);
    return {&state->grown_head, &state->grown_tail};
}

void unwatch_storage(nb_talon_orb *orb, nb_talon_channel *channel)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    if (!state->grown_watched)
        return;
    unlink_from(grown_list_of(orb, channel), grown_kind, channel);
    state->grown_watched = false;
}

// Watched as used at `now`: last on its list.
void watch_storage(nb_talon_orb *orb, nb_talon_channel *channel, uint64_t now)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    unwatch_storage(orb, channel);
    state->storage_used_ms = now;
    state->grown_watched = true;
    link_last(grown_list_of(orb, channel), grown_kind, channel);
}

// Whether a message needed the grown storage since the last look.
bool take_storage_mark(nb_talon_channel *channel)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    bool used = state->grown_storage_used;
    state->grown_storage_used = false;
    return used;
}

// Gives back the storage of the list's connections that have gone the
// interval without a large message, and of those due within a sixteenth of
// it, so that storage that went quiet together goes back (and reaches the
// system) together. One whose storage holds part of a message, or that a
// message used after all, is watched on from now. True when any storage
// went back.
bool give_back_quiet_storage(nb_talon_orb *orb, WatchEnds ends, uint32_t interval_ms, uint64_t now)
{
    bool gave_back = false;
    uint64_t horizon = now + interval_ms / 16;
    // Bounded by the list: a connection watched on goes to its end with a
    // deadline past the horizon.
    while (*ends.head != nullptr && list_deadline(*ends.head, grown_kind, interval_ms) <= horizon) {
        nb_talon_channel *channel = *ends.head;
        bool used = take_storage_mark(channel);
        if (!used && nb_talon_channel_trim(channel))
            gave_back = true;
        if (nb_talon_channel_holds_grown_storage(channel))
            watch_storage(orb, channel, now);
        else
            unwatch_storage(orb, channel);
    }
    return gave_back;
}

// The allocator's free memory goes back to the system after storage went
// back, at most once per interval: it costs a walk of the whole heap.
void schedule_release(nb_talon_orb_state *state, uint32_t interval_ms, uint64_t now)
{
    uint64_t due = std::max(now, state->released_ms + interval_ms);
    if (state->release_due_ms == 0 || due < state->release_due_ms)
        state->release_due_ms = due;
}

void release_if_due(nb_talon_orb_state *state, uint64_t now)
{
    if (state->release_due_ms == 0 || state->release_due_ms > now)
        return;
    nb_talon_release_free_memory();
    state->released_ms = now;
    state->release_due_ms = 0;
}

void give_back_storage(nb_talon_orb *orb, uint64_t now)
{
    nb_talon_orb_state *state = nb_talon_orb_state_of(orb);
    for (nb_talon_listener *l = orb->listeners; l != nullptr; l = l->next) {
        nb_talon_listener_state *listener = nb_talon_listener_state_of(l);
        uint32_t interval = listener->limits.trim_ms;
        if (give_back_quiet_storage(orb, {&listener->grown_head, &listener->grown_tail}, interval, now))
            schedule_release(state, interval, now);
    }
    if (give_back_quiet_storage(orb, {&state->grown_head, &state->grown_tail}, nb_talon_default_trim_ms, now))
        schedule_release(state, nb_talon_default_trim_ms, now);
    release_if_due(state, now);
}

// ---- The ORB's timer -------------------------------------------------------------

uint64_t earlier(uint64_t a, uint64_t b)
{
    if (a == 0)
        return b;
    if (b == 0)
        return a;
    return std::min(a, b);
}

void on_timer(void *data, nb_keel dispatcher);

// The dispatcher's timer follows the earliest deadline of the ORB: a watch
// list's or a grown-storage list's first connection, a paused listener's
// retry, a release of free memory, or a log summary owed. It is moved only
// when that comes sooner; firing late for a deadline that moved on costs one
// look at the lists.
void arm_timer(nb_talon_orb *orb)
{
    nb_talon_orb_state *state = nb_talon_orb_state_of(orb);
    uint64_t earliest =
        earlier(list_deadline(state->grown_head, grown_kind, nb_talon_default_trim_ms), state->release_due_ms);
    for (nb_talon_listener *l = orb->listeners; l != nullptr; l = l->next) {
        nb_talon_listener_state *listener = nb_talon_listener_state_of(l);
        earliest = earlier(earliest, list_deadline(listener->stalled_head, watch_kind, listener->limits.stall_ms));
        earliest = earlier(earliest, list_deadline(listener->idle_head, watch_kind, listener->limits.idle_ms));
        earliest = earlier(earliest, list_deadline(listener->grown_head, grown_kind, listener->limits.trim_ms));
        if (listener->paused)
            earliest = earlier(earliest, listener->resume_ms);
    }
    earliest = earlier(earliest, nb_talon_log_next_summary_ms());
    if (earliest == 0 || (state->timer_ms != 0 && state->timer_ms <= earliest))
        return;
    if (nb_keel_set_timer(orb->dispatcher, orb, earliest, &on_timer) == 0)
        state->timer_ms = earliest;
}

void resume_listener(nb_talon_orb *orb, nb_talon_listener_state *listener)
{
    if (!listener->paused)
        return;
    if (nb_keel_register_socket(orb->dispatcher, listener->record.socket, NB_TALON_EVENT_READ, orb,
                                &nb_talon_orb_event_handler, nullptr) == 0)
        listener->paused = false;
    else
        listener->resume_ms = nb_keel_now_ms() + accept_retry_ms;
}

void resume_listeners(nb_talon_orb *orb)
{
    for (nb_talon_listener *l = orb->listeners; l != nullptr; l = l->next)
        resume_listener(orb, nb_talon_listener_state_of(l));
}

void close_expired(nb_talon_orb *orb, nb_keel dispatcher, nb_talon_channel **head, uint32_t timeout_ms, uint64_t now,
                   const char *what)
{
    // Bounded by the list, which only shrinks here.
    while (*head != nullptr && list_deadline(*head, watch_kind, timeout_ms) <= now) {
        nb_talon_channel *channel = *head;
        char address[nbop::host_room];
        uint16_t port = nb_talon_channel_peer_name(channel, address, sizeof address);
        NB_TALON_LOG_LIMITED(1, "nb_talon_orb_event_handler", "closing the connection from %s:%d: %s for %u s\n",
                             address, static_cast<int>(port), what, timeout_ms / 1000);
        nb_talon_orb_close_channel(orb, dispatcher, channel);
    }
}

void on_timer(void *data, nb_keel dispatcher)
{
    auto *orb = static_cast<nb_talon_orb *>(data);
    nb_talon_orb_state_of(orb)->timer_ms = 0;
    uint64_t now = nb_keel_now_ms();
    for (nb_talon_listener *l = orb->listeners; l != nullptr; l = l->next) {
        nb_talon_listener_state *listener = nb_talon_listener_state_of(l);
        close_expired(orb, dispatcher, &listener->stalled_head, listener->limits.stall_ms, now, "no progress");
        close_expired(orb, dispatcher, &listener->idle_head, listener->limits.idle_ms, now, "idle");
        if (listener->paused && listener->resume_ms <= now)
            resume_listener(orb, listener);
    }
    give_back_storage(orb, now);
    nb_talon_log_write_due_summaries(now);
    arm_timer(orb);
}

} // namespace

extern "C" {

NB_TALON_INTERNAL size_t nb_talon_orb_max_queue(nb_talon_channel *channel)
{
    nb_talon_listener_state *listener = listener_of(channel);
    return listener != nullptr ? listener->limits.max_queue : default_max_queue;
}

NB_TALON_INTERNAL void nb_talon_orb_adopt_connection(nb_talon_orb *orb, nb_talon_listener_state *listener,
                                                     nb_talon_channel *channel)
{
    nb_talon_channel_state_of(channel)->listener = listener;
    listener->connections++;
    nb_talon_orb_note_progress(orb, channel);
}

// After every event on a connection an endpoint accepted: which watch list
// it belongs on now (a message started or output waiting: stalled; nothing
// in flight: idle), as of now.
NB_TALON_INTERNAL void nb_talon_orb_note_progress(nb_talon_orb *orb, nb_talon_channel *channel)
{
    nb_talon_listener_state *listener = listener_of(channel);
    // Nothing to watch on a channel no listener accepted, but what its
    // messages logged may owe a summary.
    if (listener == nullptr) {
        arm_timer(orb);
        return;
    }
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    unwatch(channel);
    state->progress_ms = nb_keel_now_ms();
    // A TLS handshake under way is in flight too: STALL closes one that
    // stops.
    bool in_flight = nb_talon_channel_mid_message(channel) || channel->send_queue_head != nullptr ||
                     (nb_socket_tls_handshaking(nb_talon_channel_socket(channel)) & 0xff) != 0;
    if (in_flight && listener->limits.stall_ms != 0)
        append_watch(listener, channel, stalled_list);
    else if (!in_flight && listener->limits.idle_ms != 0)
        append_watch(listener, channel, idle_list);
    arm_timer(orb);
}

// Giving storage back after every large message would make the next one
// grow it again on fresh pages, at a cost that grows with its size; it is
// kept while messages keep needing it, and the timer gives it back once
// none has for the interval.
NB_TALON_INTERNAL void nb_talon_orb_note_storage(nb_talon_orb *orb, nb_talon_channel *channel)
{
    bool used = take_storage_mark(channel);
    if (!nb_talon_channel_holds_grown_storage(channel)) {
        unwatch_storage(orb, channel);
        return;
    }
    if (nb_talon_channel_state_of(channel)->grown_watched && !used)
        return;
    watch_storage(orb, channel, nb_keel_now_ms());
    arm_timer(orb);
}

// The peer is gone or the connection cannot be read any further: stop
// watching it, tell the host, and give up the ORB's reference.
NB_TALON_INTERNAL void nb_talon_orb_close_channel(nb_talon_orb *orb, nb_keel dispatcher, nb_talon_channel *channel)
{
    bool accepted = listener_of(channel) != nullptr;
    nb_keel_unregister_socket(dispatcher, nb_talon_channel_socket(channel));
    if (orb->observer != nullptr && orb->observer_func != nullptr)
        orb->observer_func(orb->observer, dispatcher, orb, channel, orb->observer_extra);
    nb_talon_orb_unlink_channel(orb, channel);
    nb_talon_channel_fina(channel);
    // A descriptor is free again: a listener that ran out may accept.
    if (accepted)
        resume_listeners(orb);
}

// Accepting ran out of descriptors or memory. Watched on, the listener
// would be reported ready at once, again and again: it rests until a
// connection closes or a second has passed.
NB_TALON_INTERNAL void nb_talon_orb_pause_listener(nb_talon_orb *orb, nb_talon_listener_state *listener, nb_result rc)
{
    if (nb_keel_unregister_socket(orb->dispatcher, listener->record.socket) != 0)
        return;
    listener->paused = true;
    listener->resume_ms = nb_keel_now_ms() + accept_retry_ms;
    NB_TALON_LOG_LIMITED(1, "nb_talon_orb_event_handler",
                         "cannot accept on port %d (%d): waiting for a connection to close\n",
                         static_cast<int>(nb_socket_port(listener->record.socket)), static_cast<int>(rc));
    arm_timer(orb);
}

NB_TALON_INTERNAL void nb_talon_orb_unlink_channel(nb_talon_orb *orb, nb_talon_channel *channel)
{
    // Off its list of grown storage while the listener that keeps the list
    // is still known.
    unwatch_storage(orb, channel);
    nb_talon_listener_state *listener = listener_of(channel);
    if (listener != nullptr) {
        unwatch(channel);
        listener->connections--;
        nb_talon_channel_state_of(channel)->listener = nullptr;
    }
    if (channel->orb_prev == nullptr)
        orb->channels = channel->orb_next;
    else
        channel->orb_prev->orb_next = channel->orb_next;
    if (channel->orb_next != nullptr)
        channel->orb_next->orb_prev = channel->orb_prev;
    // A channel that outlives the ORB's hold (one a bidirectional object
    // still holds) must not lead back to this ORB any more.
    channel->orb = nullptr;
    channel->orb_next = nullptr;
    channel->orb_prev = nullptr;
}

NB_TALON_INTERNAL void nb_talon_orb_stop_timer(nb_talon_orb *orb)
{
    nb_talon_orb_state *state = nb_talon_orb_state_of(orb);
    if (state->timer_ms != 0)
        nb_keel_set_timer(orb->dispatcher, orb, 0, nullptr);
    state->timer_ms = 0;
}

} // extern "C"
