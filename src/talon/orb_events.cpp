// Dispatch and event handling: Requests handed to their servants, "_is_a"
// and system-exception replies, and the event handler through which the
// host's dispatcher drives accepting, reading, flushing and closing, with
// the registration of channel sockets that brings those events.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "log.h"
#include "nbop.h"
#include "orb.h"

#define NB_TALON_LOG_SOURCE "src/talon/orb.cpp"

namespace {

// ---- Dispatch -----------------------------------------------------------

const char *exception_id(nb_result code)
{
    switch (code) {
    case NB_TALON_BAD_OPERATION:
        return nbop::bad_operation_id;
    case NB_TALON_MARSHAL:
        return nbop::marshal_id;
    case NB_TALON_OBJECT_NOT_EXIST:
        return nbop::object_not_exist_id;
    default:
        return nbop::unknown_id;
    }
}

bool operation_is(const nb_talon_message *message, std::string_view name)
{
    // The name is compared with its NUL, and never beyond the octets stored.
    return message->operation_length == name.size() + 1 && name.size() < sizeof message->operation &&
           std::memcmp(message->operation, name.data(), name.size()) == 0 && message->operation[name.size()] == '\0';
}

// Key octets as log text: printable characters as they are, everything
// else (and the backslash, so the text reads back unambiguously) as \xNN.
void escape_key(const uint8_t *key, uint32_t length, char *text, size_t room)
{
    static constexpr char hex[] = "0123456789abcdef";
    size_t used = 0;
    for (uint32_t i = 0; i < length && used + 4 < room; ++i) {
        uint8_t c = key[i];
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            text[used++] = static_cast<char>(c);
        } else {
            text[used++] = '\\';
            text[used++] = 'x';
            text[used++] = hex[c >> 4];
            text[used++] = hex[c & 0x0F];
        }
    }
    text[used] = '\0';
}

void log_unknown_object(const nb_talon_message *message)
{
    uint32_t length = message->object_key_length;
    if (length > sizeof message->object_key)
        length = sizeof message->object_key;
    char text[sizeof message->object_key * 4 + 1];
    escape_key(message->object_key, length, text, sizeof text);
    NB_TALON_LOG_LIMITED(1, "nb_talon_orb_dispatch_message", "unknown object '%s'\n", text);
}

void send_system_exception(nb_talon_message *message, nb_result code, nb_talon_channel *channel)
{
    // A oneway Request gets no reply, not even an exception.
    if (message->response_expected == 0)
        return;
    nb_talon_buffer *reply = nullptr;
    if (nb_talon_channel_start_reply(channel, &reply, message->request_id, nbop::exception) != 0)
        return;
    // A body cut short by a failing write is not sent: the peer would read
    // garbage in place of the code.
    if (nb_talon_buffer_put_cstring(reply, exception_id(code)) != 0 || nb_talon_buffer_put_ulong(reply, 0) != 0 ||
        nb_talon_buffer_put_ulong(reply, static_cast<uint32_t>(code)) != 0)
        return;
    nb_talon_channel_send(channel, reply, nullptr, nullptr, 0);
}

nb_result reply_is_a(nb_talon_channel *channel, const nb_talon_message *message)
{
    nb_talon_buffer *reply = nullptr;
    if (nb_talon_channel_start_reply(channel, &reply, message->request_id, nbop::no_exception) != 0)
        return NB_TALON_TOO_LONG;
    if (nb_talon_buffer_put_octet(reply, 1) != 0)
        return NB_TALON_TOO_LONG;
    // Queued is as good as written: replies to one read leave together.
    nb_result rc = nb_talon_channel_send(channel, reply, nullptr, nullptr, 0);
    if (rc != 0 && rc != NB_TALON_QUEUED)
        return NB_TALON_TOO_LONG;
    return 0;
}

void call_handler(nb_talon_orb *orb, nb_talon_channel *channel, nb_talon_servant *servant, nb_talon_message *message,
                  nb_talon_buffer *buffer, uint8_t byte_order)
{
    // Handlers get the operation as text terminated right after the octets
    // received, so even a name sent without its NUL is never read past.
    uint32_t length = message->operation_length;
    if (length > sizeof message->operation)
        length = sizeof message->operation;
    char operation[sizeof message->operation + 1];
    std::memcpy(operation, message->operation, length);
    operation[length] = '\0';
    // The handler may unregister its own servant: nothing of the servant
    // record is used once it has been called.
    nb_result rc = servant->handler(servant->servant, orb->dispatcher, orb, channel, message, buffer, operation,
                                    message->operation_length, message->request_id, byte_order);
    if (rc != 0)
        send_system_exception(message, rc, channel);
}

// ---- Event handling -----------------------------------------------------

// Work one event may do before the dispatcher serves the next socket.
constexpr uint32_t accepts_per_event = 64;
constexpr uint32_t datagrams_per_event = 64;
// A listener that could not accept is watched again after this, if no
// connection has closed before.
constexpr uint64_t accept_retry_ms = 1000;
// Output a served channel that no endpoint limits may queue.
constexpr size_t default_max_queue = size_t{8} * 1024 * 1024;

enum WatchList : uint8_t { unwatched = 0, stalled_list = 1, idle_list = 2 };

bool is_datagram_channel(const nb_talon_channel *channel)
{
    return nb_talon_channel_state_of(channel)->datagram;
}

nb_talon_listener_state *listener_of(nb_talon_channel *channel)
{
    return static_cast<nb_talon_listener_state *>(nb_talon_channel_state_of(channel)->listener);
}

size_t max_queue_of(nb_talon_channel *channel)
{
    nb_talon_listener_state *listener = listener_of(channel);
    return listener != nullptr ? listener->limits.max_queue : default_max_queue;
}

// ---- Watch lists and the ORB's timer ---------------------------------------

// The two ends of one of a listener's watch lists.
struct WatchEnds {
    nb_talon_channel **head;
    nb_talon_channel **tail;
};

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
    WatchEnds ends = ends_of(listener, state->watch_list);
    if (state->watch_prev != nullptr)
        nb_talon_channel_state_of(state->watch_prev)->watch_next = state->watch_next;
    else
        *ends.head = state->watch_next;
    if (state->watch_next != nullptr)
        nb_talon_channel_state_of(state->watch_next)->watch_prev = state->watch_prev;
    else
        *ends.tail = state->watch_prev;
    state->watch_prev = nullptr;
    state->watch_next = nullptr;
    state->watch_list = unwatched;
}

void append_watch(nb_talon_listener_state *listener, nb_talon_channel *channel, WatchList list)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    WatchEnds ends = ends_of(listener, list);
    state->watch_list = list;
    state->watch_prev = *ends.tail;
    state->watch_next = nullptr;
    if (*ends.tail != nullptr)
        nb_talon_channel_state_of(*ends.tail)->watch_next = channel;
    else
        *ends.head = channel;
    *ends.tail = channel;
}

// When the first of a list runs out of time (0: never).
uint64_t list_deadline(const nb_talon_channel *head, uint32_t timeout_ms)
{
    if (head == nullptr || timeout_ms == 0)
        return 0;
    return nb_talon_channel_state_of(head)->progress_ms + timeout_ms;
}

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
// list's first connection, or a paused listener's retry. It is moved only
// when that comes sooner; firing late for a deadline that moved on costs
// one look at the lists.
void arm_timer(nb_talon_orb *orb)
{
    nb_talon_orb_state *state = nb_talon_orb_state_of(orb);
    uint64_t earliest = 0;
    for (nb_talon_listener *l = orb->listeners; l != nullptr; l = l->next) {
        nb_talon_listener_state *listener = nb_talon_listener_state_of(l);
        earliest = earlier(earliest, list_deadline(listener->stalled_head, listener->limits.stall_ms));
        earliest = earlier(earliest, list_deadline(listener->idle_head, listener->limits.idle_ms));
        if (listener->paused)
            earliest = earlier(earliest, listener->resume_ms);
    }
    if (earliest == 0 || (state->timer_ms != 0 && state->timer_ms <= earliest))
        return;
    if (nb_keel_set_timer(orb->dispatcher, orb, earliest, &on_timer) == 0)
        state->timer_ms = earliest;
}

// After every event on a connection an endpoint accepted: which watch list
// it belongs on now (a message started or output waiting: stalled; nothing
// in flight: idle), as of now.
void note_progress(nb_talon_orb *orb, nb_talon_channel *channel)
{
    nb_talon_listener_state *listener = listener_of(channel);
    if (listener == nullptr)
        return;
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    unwatch(channel);
    state->progress_ms = nb_keel_now_ms();
    bool in_flight = nb_talon_channel_mid_message(channel) || channel->send_queue_head != nullptr;
    if (in_flight && listener->limits.stall_ms != 0)
        append_watch(listener, channel, stalled_list);
    else if (!in_flight && listener->limits.idle_ms != 0)
        append_watch(listener, channel, idle_list);
    arm_timer(orb);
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

// The peer is gone or the connection cannot be read any further: stop
// watching it, tell the host, and give up the ORB's reference.
void close_channel(nb_talon_orb *orb, nb_keel dispatcher, nb_talon_channel *channel)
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

void close_expired(nb_talon_orb *orb, nb_keel dispatcher, nb_talon_channel **head, uint32_t timeout_ms, uint64_t now,
                   const char *what)
{
    // Bounded by the list, which only shrinks here.
    while (*head != nullptr && list_deadline(*head, timeout_ms) <= now) {
        nb_talon_channel *channel = *head;
        char address[nbop::host_room];
        nb_ipv4_address_name(channel->last_recv_address, address, sizeof address);
        NB_TALON_LOG_LIMITED(1, "nb_talon_orb_event_handler", "closing the connection from %s:%d: %s for %u s\n",
                             address, static_cast<int>(channel->last_recv_port), what, timeout_ms / 1000);
        close_channel(orb, dispatcher, channel);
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
    arm_timer(orb);
}

// ---- Accepting ----------------------------------------------------------------

nb_talon_listener *find_listener(nb_talon_orb *orb, nb_socket socket)
{
    for (nb_talon_listener *listener = orb->listeners; listener != nullptr; listener = listener->next) {
        if (listener->socket == socket)
            return listener;
    }
    return nullptr;
}

// Accepting failed for another reason than an empty queue, as a rule for
// want of descriptors. Watched on, the listener would be reported ready at
// once, again and again: it rests until a connection closes or a second has
// passed.
void pause_listener(nb_talon_orb *orb, nb_talon_listener_state *listener, nb_result rc)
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

nb_result accept_one(nb_talon_orb *orb, nb_talon_listener_state *listener, nb_socket accepted)
{
    nb_talon_channel *channel = nullptr;
    if (nb_talon_channel_init(&channel, accepted, listener->record.options, 0) != 0) {
        nb_socket_fina(accepted);
        return NB_TALON_TOO_LONG;
    }
    nb_talon_channel_state_of(channel)->max_message = listener->limits.max_message;
    nb_talon_orb_delegate *delegate = orb->delegate;
    nb_result rc = delegate != nullptr && delegate->accept_func != nullptr
                       ? delegate->accept_func(orb, channel)
                       : nb_talon_orb_register_channel(orb, channel);
    if (rc != 0) {
        nb_talon_channel_fina(channel);
        return NB_TALON_TOO_LONG;
    }
    // Counted and watched only while this ORB serves it.
    if (channel->orb == orb) {
        nb_talon_channel_state_of(channel)->listener = listener;
        listener->connections++;
        note_progress(orb, channel);
    }
    return 0;
}

// Accepts what is waiting, a bounded number per event. Past the endpoint's
// cap a connection is closed at once, so its client fails fast instead of
// waiting in the backlog.
nb_result accept_connections(nb_talon_orb *orb, nb_socket socket)
{
    nb_talon_listener *found = find_listener(orb, socket);
    if (found == nullptr)
        return 0;
    nb_talon_listener_state *listener = nb_talon_listener_state_of(found);
    for (uint32_t i = 0; i < accepts_per_event; ++i) {
        nb_socket accepted = nullptr;
        nb_result rc = nb_socket_accept(found->socket, &accepted);
        // An event that found nothing to accept at all failed, as it did
        // before accepting went on in a loop.
        if (rc == NB_TALON_WOULD_BLOCK)
            return i == 0 ? NB_TALON_TOO_LONG : 0;
        if (rc != 0) {
            pause_listener(orb, listener, rc);
            return NB_TALON_TOO_LONG;
        }
        if (listener->connections >= listener->limits.max_connections) {
            NB_TALON_LOG_LIMITED(1, "nb_talon_orb_event_handler",
                                 "connection on port %d closed: %u connections held already\n",
                                 static_cast<int>(nb_socket_port(socket)), listener->connections);
            nb_socket_fina(accepted);
            continue;
        }
        rc = accept_one(orb, listener, accepted);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// ---- Reading and writing -------------------------------------------------------

// Past its output limit a connection is not read until its queue has drained
// to half of it: its peer meets the backpressure of TCP, and the memory it
// holds stays bounded by the limit and one message.
bool pause_reading(nb_talon_orb *orb, nb_talon_channel *channel)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    if (state->queued_octets <= max_queue_of(channel))
        return false;
    if (!state->reading_paused && nb_talon_orb_register_channel_socket(orb, channel, NB_TALON_EVENT_WRITE) == 0)
        state->reading_paused = true;
    return state->reading_paused;
}

nb_result read_channel(nb_talon_orb *orb, nb_keel dispatcher, nb_talon_channel *channel, uint32_t reads);

nb_result resume_reading(nb_talon_orb *orb, nb_keel dispatcher, nb_talon_channel *channel)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    if (!state->reading_paused || state->queued_octets > max_queue_of(channel) / 2)
        return 0;
    uint32_t events = NB_TALON_EVENT_READ | (channel->send_queue_head != nullptr ? NB_TALON_EVENT_WRITE : 0);
    if (nb_talon_orb_register_channel_socket(orb, channel, events) != 0) {
        close_channel(orb, dispatcher, channel);
        return 0;
    }
    state->reading_paused = false;
    // Requests that arrived before the pause are served without a read.
    return read_channel(orb, dispatcher, channel, 0);
}

// An emptied queue narrows the watch to reading again; 207 leaves it as it
// is, so the next writable event goes on where this one stopped.
nb_result flush_channel(nb_talon_orb *orb, nb_keel dispatcher, nb_talon_channel *channel)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    nb_result rc = nb_talon_channel_flush(channel);
    bool datagram = is_datagram_channel(channel);
    if (rc != 0 && rc != NB_TALON_WOULD_BLOCK) {
        // Any other failure would come back at every writable event, which
        // is taken before reading, so the channel would never notice its
        // peer leaving. A datagram that cannot be sent now or ever is
        // dropped, so the endpoint's later replies still go out and its
        // reading is not starved by writable events.
        if (!datagram) {
            close_channel(orb, dispatcher, channel);
            return 0;
        }
        if (!nb_talon_channel_drop_queued(channel))
            return 0;
        rc = 0;
    }
    if (state->reading_paused)
        return resume_reading(orb, dispatcher, channel);
    if (rc == NB_TALON_WOULD_BLOCK) {
        note_progress(orb, channel);
        return 0;
    }
    // Still watched for writing, a stream would see every event go to an
    // empty flush and never be read again: the same end as a failed flush.
    // A datagram endpoint tries again at its next writable event.
    rc = nb_talon_orb_register_channel_socket(orb, channel, NB_TALON_EVENT_READ);
    if (rc != 0 && !datagram) {
        close_channel(orb, dispatcher, channel);
        return 0;
    }
    nb_talon_channel_trim(channel);
    note_progress(orb, channel);
    return 0;
}

// What became of one message the receive handed out or refused.
enum class Taken { message, nothing, closed };

Taken take_one(nb_talon_orb *orb, nb_keel dispatcher, nb_talon_channel *channel, uint32_t *reads)
{
    nb_talon_message *message = nullptr;
    nb_talon_buffer *buffer = nullptr;
    uint8_t byte_order = NB_TALON_LITTLE_ENDIAN;
    nb_result rc = nb_talon_channel_recv_some(channel, &message, &buffer, &byte_order, reads);
    if (rc == 0 && buffer == nullptr)
        return Taken::nothing;
    if (rc == 0) {
        if (nb_talon_message_type(message) == nbop::request)
            nb_talon_orb_dispatch_message(orb, channel, message, buffer, byte_order);
        else
            // A Reply on a connection the ORB serves has nobody waiting for
            // it here; skipping it keeps the next message framed.
            nb_talon_channel_ff(channel, buffer);
        return Taken::message;
    }
    if (nb_talon_channel_holds_message(channel)) {
        // The framing is intact, only this message could not be taken (a
        // Request header that cannot be read, an exception Reply nobody here
        // waits for): skip it and keep the connection.
        if (nb_talon_message_type(channel->message) == nbop::request)
            nb_talon_orb_refuse_request(channel, rc);
        nb_talon_channel_skip_message(channel);
        return Taken::message;
    }
    // A datagram endpoint drops a bad datagram and goes on serving; a
    // stream whose framing or socket failed cannot be read any further.
    if (is_datagram_channel(channel))
        return Taken::message;
    close_channel(orb, dispatcher, channel);
    return Taken::closed;
}

// A datagram endpoint takes a bounded number of datagrams per event, so a
// flood on it leaves the dispatcher time for every other socket.
nb_result read_datagrams(nb_talon_orb *orb, nb_keel dispatcher, nb_talon_channel *channel)
{
    uint32_t reads = datagrams_per_event;
    while (reads > 0) {
        if (take_one(orb, dispatcher, channel, &reads) == Taken::nothing && reads == 0)
            return 0;
    }
    return 0;
}

// Reads the socket at most `reads` times (once per readable event), then
// hands every whole message of what was read to the dispatcher. Their
// replies are gathered and leave together once the read's worth is served,
// in as few writes as the socket allows. A connection past its output limit
// is served no further until its queue drains.
nb_result read_channel(nb_talon_orb *orb, nb_keel dispatcher, nb_talon_channel *channel, uint32_t reads)
{
    nb_talon_channel_cork(channel);
    for (;;) {
        // A reply sent while dispatching may have given the channel's output
        // up; such a channel is served no further.
        if (nb_talon_channel_output_failure(channel) != 0) {
            close_channel(orb, dispatcher, channel);
            return 0;
        }
        if (nb_talon_channel_state_of(channel)->queued_octets > max_queue_of(channel))
            break;
        Taken taken = take_one(orb, dispatcher, channel, &reads);
        if (taken == Taken::closed)
            return 0;
        if (taken == Taken::nothing)
            break;
    }
    nb_result rc = nb_talon_channel_uncork(channel);
    if ((rc != 0 && rc != NB_TALON_WOULD_BLOCK) || nb_talon_channel_output_failure(channel) != 0) {
        close_channel(orb, dispatcher, channel);
        return 0;
    }
    pause_reading(orb, channel);
    if (channel->send_queue_head == nullptr)
        nb_talon_channel_trim(channel);
    note_progress(orb, channel);
    return 0;
}

} // namespace

extern "C" {

// ---- Channel registration -------------------------------------------------

NB_TALON_INTERNAL nb_result nb_talon_orb_register_channel_socket(nb_talon_orb *orb, nb_talon_channel *channel,
                                                                 uint32_t events)
{
    // Registering a registered socket replaces its registration, so this
    // both widens (3 while output is queued) and narrows (1) the mask.
    nb_result rc = nb_keel_register_socket(orb->dispatcher, nb_talon_channel_socket(channel), events, orb,
                                           &nb_talon_orb_event_handler, channel);
    if (rc != 0)
        return nb_error(rc);
    return 0;
}

NB_TALON_API nb_result nb_talon_orb_register_channel(nb_talon_orb *orb, nb_talon_channel *channel)
{
    // A channel linked into two lists (or twice into one) would be released
    // twice; refuse one that already belongs to an ORB.
    if (channel->orb != nullptr)
        return nb_error(NB_TALON_BAD_VALUE);
    nb_result rc = nb_talon_orb_register_channel_socket(orb, channel, NB_TALON_EVENT_READ);
    if (rc != 0)
        return rc;
    channel->orb = orb;
    channel->orb_prev = nullptr;
    channel->orb_next = orb->channels;
    if (orb->channels != nullptr)
        orb->channels->orb_prev = channel;
    orb->channels = channel;
    return 0;
}

NB_TALON_INTERNAL void nb_talon_orb_unlink_channel(nb_talon_orb *orb, nb_talon_channel *channel)
{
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

NB_TALON_API nb_result nb_talon_orb_register_bidirectional_object(nb_talon_orb *orb, nb_talon_object *object)
{
    nb_talon_channel *channel = nullptr;
    nb_result rc = nb_talon_object_channel(object, &channel);
    if (rc != 0)
        return nb_error(rc);
    // The reference the ORB's list holds, besides the object's own.
    rc = nb_talon_channel_retain(channel);
    if (rc != 0)
        return nb_error(rc);
    rc = nb_talon_orb_register_channel(orb, channel);
    if (rc != 0)
        nb_talon_channel_fina(channel); // not linked: the reference goes back
    return rc;
}

NB_TALON_INTERNAL void nb_talon_orb_stop_timer(nb_talon_orb *orb)
{
    nb_talon_orb_state *state = nb_talon_orb_state_of(orb);
    if (state->timer_ms != 0)
        nb_keel_set_timer(orb->dispatcher, orb, 0, nullptr);
    state->timer_ms = 0;
}

// ---- Dispatch ---------------------------------------------------------------

NB_TALON_INTERNAL void nb_talon_orb_refuse_request(nb_talon_channel *channel, nb_result rc)
{
    nb_ipv4_address peer{};
    uint16_t port = 0;
    nb_talon_channel_last_recv_from(channel, &peer, &port);
    char name[nbop::host_room];
    nb_ipv4_address_name(peer, name, sizeof name);
    if (rc == NB_TALON_TOO_LONG)
        NB_TALON_LOG_LIMITED(1, "nb_talon_orb_refuse_request",
                             "unreadable Request from %s, %d: object key or operation longer than %u octets\n", name,
                             static_cast<int>(port), static_cast<unsigned>(nbop::key_room));
    else if (rc == NB_TALON_MARSHAL)
        NB_TALON_LOG_LIMITED(1, "nb_talon_orb_refuse_request",
                             "unreadable Request from %s, %d: its header runs past the end of the message\n", name,
                             static_cast<int>(port));
    else
        NB_TALON_LOG_LIMITED(1, "nb_talon_orb_refuse_request", "unreadable Request from %s, %d: result %d\n", name,
                             static_cast<int>(port), static_cast<int>(rc));
    // Without its request id there is nothing to address an answer to; a
    // oneway gets none anyway.
    if (nb_talon_channel_request_identified(channel))
        send_system_exception(channel->message, NB_TALON_MARSHAL, channel);
}

NB_TALON_API nb_result nb_talon_orb_dispatch_message(nb_talon_orb *orb, nb_talon_channel *channel,
                                                     nb_talon_message *message, nb_talon_buffer *buffer,
                                                     uint8_t byte_order)
{
    if (nb_talon_message_type(message) != nbop::request)
        return 0;
    nb_result result = 0;
    uint32_t key_length = message->object_key_length;
    nb_talon_servant *servant = key_length <= sizeof message->object_key
                                    ? nb_talon_orb_find_servant(orb, message->object_key, key_length)
                                    : nullptr;
    if (servant == nullptr) {
        log_unknown_object(message);
        send_system_exception(message, NB_TALON_OBJECT_NOT_EXIST, channel);
    } else if (operation_is(message, "_is_a")) {
        // Every registered object answers TRUE; the type asked about is not
        // read.
        result = reply_is_a(channel, message);
    } else {
        call_handler(orb, channel, servant, message, buffer, byte_order);
    }
    nb_talon_channel_ff(channel, buffer);
    return result;
}

// ---- Event handling -----------------------------------------------------------

NB_TALON_INTERNAL nb_result nb_talon_orb_event_handler(void *data, nb_keel dispatcher, nb_socket socket,
                                                       uint32_t events, void *extra)
{
    auto *orb = static_cast<nb_talon_orb *>(data);
    auto *channel = static_cast<nb_talon_channel *>(extra);
    if (channel == nullptr)
        return accept_connections(orb, socket);
    if (nb_talon_channel_output_failure(channel) != 0) {
        close_channel(orb, dispatcher, channel);
        return 0;
    }
    // Writable first: with both bits reported only the flush runs, and the
    // reading waits for the next event.
    if ((events & NB_TALON_EVENT_WRITE) != 0)
        return flush_channel(orb, dispatcher, channel);
    if ((events & NB_TALON_EVENT_READ) == 0)
        return 0;
    if (is_datagram_channel(channel))
        return read_datagrams(orb, dispatcher, channel);
    return read_channel(orb, dispatcher, channel, 1);
}

} // extern "C"
