// Event handling: the handler through which the host's dispatcher drives an
// ORB's sockets (accepting on listeners, reading and dispatching what
// arrives, flushing queued output), and the registration of channel sockets
// that brings those events.
#include <cstring>

#include "log.h"
#include "nbop.h"
#include "orb.h"

namespace {

// Work one event may do before the dispatcher serves the next socket.
constexpr uint32_t accepts_per_event = 64;
constexpr uint32_t datagrams_per_event = 64;

bool is_datagram_channel(const nb_talon_channel *channel)
{
    return nb_talon_channel_state_of(channel)->datagram;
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
    if (channel->orb == orb)
        nb_talon_orb_adopt_connection(orb, listener, channel);
    return 0;
}

// Whether an accept failed for want of descriptors or memory: then every
// connection waiting would fail alike, and only a connection closing (or
// time) helps. Any other failure belongs to the one connection the system
// could not hand over (reset or aborted by its peer before it was taken, a
// network error on its way in); it is gone, and the next may be taken now.
bool accept_ran_out(nb_result rc)
{
    return rc == NB_KEEL_ERR_TOO_MANY_FILES || rc == NB_KEEL_NO_MEMORY;
}

// Past the endpoint's cap a connection is closed at once, so its client
// fails fast instead of waiting in the backlog.
nb_result serve_or_refuse(nb_talon_orb *orb, nb_talon_listener_state *listener, nb_socket accepted)
{
    if (listener->connections < listener->limits.max_connections)
        return accept_one(orb, listener, accepted);
    NB_TALON_LOG_LIMITED(1, "nb_talon_orb_event_handler", "connection on port %d closed: %u connections held already\n",
                         static_cast<int>(nb_socket_port(listener->record.socket)), listener->connections);
    nb_socket_fina(accepted);
    return 0;
}

// Accepts what is waiting, a bounded number per event. Running out of
// descriptors or memory rests the listener; a connection lost before it was
// accepted is passed over, and accepting goes on.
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
        if (accept_ran_out(rc)) {
            nb_talon_orb_pause_listener(orb, listener, rc);
            return NB_TALON_TOO_LONG;
        }
        if (rc != 0) {
            NB_TALON_LOG_LIMITED(0, "nb_talon_orb_event_handler",
                                 "connection on port %d lost before it was accepted (%d)\n",
                                 static_cast<int>(nb_socket_port(socket)), static_cast<int>(rc));
            continue;
        }
        rc = serve_or_refuse(orb, listener, accepted);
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
    if (nb_talon_channel_output_held(channel) <= nb_talon_orb_max_queue(channel))
        return false;
    if (!state->reading_paused && nb_talon_orb_register_channel_socket(orb, channel, NB_TALON_EVENT_WRITE) == 0)
        state->reading_paused = true;
    return state->reading_paused;
}

nb_result read_channel(nb_talon_orb *orb, nb_keel dispatcher, nb_talon_channel *channel, uint32_t reads);

nb_result resume_reading(nb_talon_orb *orb, nb_keel dispatcher, nb_talon_channel *channel)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    if (!state->reading_paused || nb_talon_channel_output_held(channel) > nb_talon_orb_max_queue(channel) / 2)
        return 0;
    uint32_t events = NB_TALON_EVENT_READ | (channel->send_queue_head != nullptr ? NB_TALON_EVENT_WRITE : 0);
    if (nb_talon_orb_register_channel_socket(orb, channel, events) != 0) {
        nb_talon_orb_close_channel(orb, dispatcher, channel);
        return 0;
    }
    state->reading_paused = false;
    // Requests that arrived before the pause are served without a read.
    return read_channel(orb, dispatcher, channel, 0);
}

// Output the peer took is progress, also while reading is paused and the
// queue drains slowly; a writable event that wrote nothing is not, so a peer
// that stopped reading still runs out of time. An emptied queue narrows the
// watch to reading again; 207 leaves it as it is, so the next writable event
// goes on where this one stopped.
nb_result flush_channel(nb_talon_orb *orb, nb_keel dispatcher, nb_talon_channel *channel)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    size_t written = 0;
    nb_result rc = nb_talon_channel_flush(channel, &written);
    bool datagram = is_datagram_channel(channel);
    if (rc != 0 && rc != NB_TALON_WOULD_BLOCK) {
        // Any other failure would come back at every writable event, which
        // is taken before reading, so the channel would never notice its
        // peer leaving. A datagram that cannot be sent now or ever is
        // dropped, so the endpoint's later replies still go out and its
        // reading is not starved by writable events.
        if (!datagram) {
            nb_talon_orb_close_channel(orb, dispatcher, channel);
            return 0;
        }
        if (!nb_talon_channel_drop_queued(channel))
            return 0;
        rc = 0;
    }
    if (written > 0)
        nb_talon_orb_note_progress(orb, channel);
    if (state->reading_paused)
        return resume_reading(orb, dispatcher, channel);
    if (rc == NB_TALON_WOULD_BLOCK)
        return 0;
    // Still watched for writing, a stream would see every event go to an
    // empty flush and never be read again: the same end as a failed flush.
    // A datagram endpoint tries again at its next writable event.
    rc = nb_talon_orb_register_channel_socket(orb, channel, NB_TALON_EVENT_READ);
    if (rc != 0 && !datagram) {
        nb_talon_orb_close_channel(orb, dispatcher, channel);
        return 0;
    }
    nb_talon_orb_note_storage(orb, channel);
    return 0;
}

// A stream closed for what its peer sent leaves a line saying which peer
// and why; one closed by the peer or the network does not.
void log_refused_stream(nb_talon_channel *channel, nb_result rc)
{
    char name[nbop::host_room];
    uint16_t port = nb_talon_channel_peer_name(channel, name, sizeof name);
    uint32_t size = 0;
    uint32_t most = nb_talon_channel_state_of(channel)->max_message;
    if (rc == NB_TALON_BAD_MAGIC)
        NB_TALON_LOG_LIMITED(1, "nb_talon_orb_event_handler",
                             "closing the connection from %s:%d: a message without the NBOP magic\n", name,
                             static_cast<int>(port));
    else if (rc == NB_TALON_BAD_VERSION)
        NB_TALON_LOG_LIMITED(1, "nb_talon_orb_event_handler",
                             "closing the connection from %s:%d: a message of a version other than 1.0 and 0.0\n", name,
                             static_cast<int>(port));
    else if (rc == NB_TALON_NO_MEMORY && nb_talon_channel_refused_size(channel, &size) && size > most)
        NB_TALON_LOG_LIMITED(1, "nb_talon_orb_event_handler",
                             "closing the connection from %s:%d: a message of %u octets, above the %u accepted\n", name,
                             static_cast<int>(port), size, most);
    else if (rc == NB_TALON_NO_MEMORY)
        NB_TALON_LOG_LIMITED(1, "nb_talon_orb_event_handler",
                             "closing the connection from %s:%d: no memory to receive its message\n", name,
                             static_cast<int>(port));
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
    log_refused_stream(channel, rc);
    nb_talon_orb_close_channel(orb, dispatcher, channel);
    return Taken::closed;
}

// A datagram endpoint takes a bounded number of datagrams per event, so a
// flood on it leaves the dispatcher time for every other socket.
nb_result read_datagrams(nb_talon_orb *orb, nb_keel dispatcher, nb_talon_channel *channel)
{
    uint32_t reads = datagrams_per_event;
    // Every take counts its reads off, and a socket with nothing more to
    // give sets them to 0.
    while (reads > 0)
        take_one(orb, dispatcher, channel, &reads);
    nb_talon_orb_note_progress(orb, channel);
    nb_talon_orb_note_storage(orb, channel);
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
            nb_talon_orb_close_channel(orb, dispatcher, channel);
            return 0;
        }
        if (nb_talon_channel_output_held(channel) > nb_talon_orb_max_queue(channel))
            break;
        Taken taken = take_one(orb, dispatcher, channel, &reads);
        if (taken == Taken::closed)
            return 0;
        if (taken == Taken::nothing)
            break;
    }
    nb_result rc = nb_talon_channel_uncork(channel);
    if ((rc != 0 && rc != NB_TALON_WOULD_BLOCK) || nb_talon_channel_output_failure(channel) != 0) {
        nb_talon_orb_close_channel(orb, dispatcher, channel);
        return 0;
    }
    pause_reading(orb, channel);
    nb_talon_orb_note_storage(orb, channel);
    nb_talon_orb_note_progress(orb, channel);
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

// ---- Event handling -----------------------------------------------------------

NB_TALON_INTERNAL nb_result nb_talon_orb_event_handler(void *data, nb_keel dispatcher, nb_socket socket,
                                                       uint32_t events, void *extra)
{
    auto *orb = static_cast<nb_talon_orb *>(data);
    auto *channel = static_cast<nb_talon_channel *>(extra);
    if (channel == nullptr)
        return accept_connections(orb, socket);
    if (nb_talon_channel_output_failure(channel) != 0) {
        nb_talon_orb_close_channel(orb, dispatcher, channel);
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
