// Internal interface of the ORB module (set-up and endpoints, servants and
// references, dispatch, connection lifetime and event handling). Not exported.
#ifndef TALON_SRC_ORB_H
#define TALON_SRC_ORB_H

#include "channel.h"
#include "object.h"

extern "C" {

// The limits an endpoint puts on what one peer may cost it (defaults in
// orb.cpp, where the protocol table's option words set them).
struct nb_talon_limits {
    uint32_t backlog;         // listen backlog; 0 for the system's maximum
    uint32_t max_connections; // connections held at once on the endpoint
    uint32_t max_queue;       // queued output octets before reading pauses
    uint32_t max_message;     // largest message body accepted
    uint32_t stall_ms;        // no progress inside a message (0: never)
    uint32_t idle_ms;         // nothing in flight (0: never)
    uint32_t trim_ms;         // no large message before grown storage goes back
};

// How long a connection keeps storage grown for large messages after the
// last one, where no endpoint says otherwise: long enough that messages
// which keep coming find it, short enough that memory comes back soon.
inline constexpr uint32_t nb_talon_default_trim_ms = 1000;

// What a listener keeps beyond its public record: its endpoint's limits,
// the connections it holds, and the two watch lists of those connections,
// each in the order of their latest progress (oldest first), so the first
// is always the next to run out of time: stalled (a message started or
// output queued) and idle (nothing in flight). Beside them, the connections
// holding grown storage, in the order of their latest large message.
struct nb_talon_listener_state {
    nb_talon_listener record;
    nb_talon_limits limits;
    uint32_t connections;
    // Not watched since accepting ran out of descriptors or memory;
    // watched again when a connection closes, or at resume_ms.
    bool paused;
    uint64_t resume_ms;
    nb_talon_channel *stalled_head;
    nb_talon_channel *stalled_tail;
    nb_talon_channel *idle_head;
    nb_talon_channel *idle_tail;
    nb_talon_channel *grown_head;
    nb_talon_channel *grown_tail;
};

static inline nb_talon_listener_state *nb_talon_listener_state_of(nb_talon_listener *listener)
{
    return reinterpret_cast<nb_talon_listener_state *>(listener);
}

// What an ORB keeps beyond its public record: the deadline its dispatcher
// timer is set for (0: none); the channels no listener accepted that hold
// grown storage, in the order of their latest large message; and when the
// allocator's free memory last went back to the system and is due to go
// back next (0: not due).
struct nb_talon_orb_state {
    nb_talon_orb record;
    uint64_t timer_ms;
    nb_talon_channel *grown_head;
    nb_talon_channel *grown_tail;
    uint64_t released_ms;
    uint64_t release_due_ms;
};

static inline nb_talon_orb_state *nb_talon_orb_state_of(nb_talon_orb *orb)
{
    return reinterpret_cast<nb_talon_orb_state *>(orb);
}

// ---- Set-up and endpoints (orb.cpp) ---------------------------------------

NB_TALON_INTERNAL nb_result nb_talon_orb_find_endpoint(nb_talon_orb *orb, const char *protocol,
                                                       nb_talon_endpoint **endpoint, char *address, uint16_t *port);
// Whether the endpoint carries the name (null names none).
NB_TALON_INTERNAL bool nb_talon_orb_endpoint_named(const nb_talon_endpoint *endpoint, const char *name);
// The warning for a Request no servant carries the key of, its key as
// printable text.
NB_TALON_INTERNAL void nb_talon_orb_log_unknown_object(const nb_talon_message *message);

// ---- Servants (orb_servants.cpp) ------------------------------------------

// The newest registration of the key, or null.
NB_TALON_INTERNAL nb_talon_servant *nb_talon_orb_find_servant(nb_talon_orb *orb, const uint8_t *key,
                                                              uint32_t key_length);
NB_TALON_INTERNAL void nb_talon_orb_release_servants(nb_talon_orb *orb);

// ---- Dispatch (orb_dispatch.cpp) ------------------------------------------

// A Request the channel holds whose header could not be read (`rc`: 2 for
// an object key or operation above its room, 510 for fields running past
// the message): one warning naming the sender and what was wrong, and, when
// its request id was read and it expects a reply, a MARSHAL exception Reply.
// The caller moves past it.
NB_TALON_INTERNAL void nb_talon_orb_refuse_request(nb_talon_channel *channel, nb_result rc);

// ---- Connection lifetime (orb_connections.cpp) ----------------------------

// Queued output octets past which the connection is not read.
NB_TALON_INTERNAL size_t nb_talon_orb_max_queue(nb_talon_channel *channel);
// A connection the listener accepted and the ORB serves: counted against
// the listener's cap and watched from now on.
NB_TALON_INTERNAL void nb_talon_orb_adopt_connection(nb_talon_orb *orb, nb_talon_listener_state *listener,
                                                     nb_talon_channel *channel);
// After every event on an accepted connection: which watch list it belongs
// on now (a message started or output waiting: stalled; nothing in flight:
// idle), as of now.
NB_TALON_INTERNAL void nb_talon_orb_note_progress(nb_talon_orb *orb, nb_talon_channel *channel);
// After every event on a channel the ORB serves: storage grown for a large
// message is kept while such messages keep coming, and goes back once the
// connection has gone the endpoint's TRIM interval without one.
NB_TALON_INTERNAL void nb_talon_orb_note_storage(nb_talon_orb *orb, nb_talon_channel *channel);
// The peer is gone or the connection cannot be read any further: stop
// watching it, tell the host, and give up the ORB's reference.
NB_TALON_INTERNAL void nb_talon_orb_close_channel(nb_talon_orb *orb, nb_keel dispatcher, nb_talon_channel *channel);
// Accepting ran out of descriptors or memory: the listener rests until a
// connection closes or a while has passed.
NB_TALON_INTERNAL void nb_talon_orb_pause_listener(nb_talon_orb *orb, nb_talon_listener_state *listener, nb_result rc);
// Takes the channel out of the ORB's list; its reference is the caller's to
// give up.
NB_TALON_INTERNAL void nb_talon_orb_unlink_channel(nb_talon_orb *orb, nb_talon_channel *channel);
// Stops the ORB's dispatcher timer, before the ORB goes.
NB_TALON_INTERNAL void nb_talon_orb_stop_timer(nb_talon_orb *orb);

// ---- Registration and events (orb_events.cpp) -----------------------------

// Watches the channel's socket for `events` on the ORB's dispatcher.
NB_TALON_INTERNAL nb_result nb_talon_orb_register_channel_socket(nb_talon_orb *orb, nb_talon_channel *channel,
                                                                 uint32_t events);
NB_TALON_INTERNAL nb_result nb_talon_orb_event_handler(void *data, nb_keel dispatcher, nb_socket socket,
                                                       uint32_t events, void *extra);

} // extern "C"

#endif
