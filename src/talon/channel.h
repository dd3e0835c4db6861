// Internal interface of the channel module (message formats, channels and
// sharing, send path, receive path). Not exported.
#ifndef TALON_SRC_CHANNEL_H
#define TALON_SRC_CHANNEL_H

#include "buffer.h"

extern "C" {

// Per-thread state: the head of the shared outgoing channel list and the
// request id counter. A channel is joined only by objects of the thread that
// opened it, and each thread numbers its own Requests, so threads that run
// their own keel and ORB share nothing and take no lock.
NB_TALON_INTERNAL extern constinit thread_local nb_talon_channel *nb_talon_shared_channels;
NB_TALON_INTERNAL extern constinit thread_local uint32_t nb_talon_request_id;

// Largest message body (octets after the header) a channel accepts; larger
// announced sizes fail with 4 before anything is allocated.
NB_TALON_INTERNAL extern const uint32_t nb_talon_channel_max_message_size;

// Receive storage a stream may keep between messages: room for reads of
// up to this many octets. Storage grown beyond it for a large message goes
// back to the default size once the connection has gone a while without
// one (orb_connections.cpp).
inline constexpr uint32_t nb_talon_stream_room = 64 * 1024;
// The largest UDP payload: a datagram channel receives any datagram whole.
inline constexpr uint32_t nb_talon_datagram_room = 65507;

// Dispatches that may nest on one channel: a servant that waits for a
// callback over its own connection can have a Request that arrives meanwhile
// dispatched inside its wait, to this depth and no deeper.
inline constexpr uint8_t nb_talon_dispatch_depth = 4;

// A receive buffer with the message record that describes what it holds.
struct nb_talon_input {
    nb_talon_buffer *buffer;
    nb_talon_message *message;
};

// One dispatch under way on a channel: the Request it answers, and the
// input that Request lies in once a receive inside the dispatch set it aside
// (empty until then).
struct nb_talon_dispatch {
    nb_talon_message *request;
    nb_talon_input set_aside;
};

// What a channel keeps beyond its public record. Every channel is allocated
// as one of these with the record first, so the record converts to its state
// with a cast (nb_talon_channel_state_of).
struct nb_talon_channel_state {
    nb_talon_channel record;
    // While a received message is handed out, recv_buffer->write_ptr stops at
    // the end of that message so that nobody reads into the next one; this
    // holds the true end of the octets received (null while none is held).
    uint8_t *received_end;
    // The size the channel was made with: every fresh send buffer gets it,
    // and storage grown for a large message goes back to it.
    uint32_t send_buffer_size;
    // One datagram carries exactly one message.
    bool datagram;
    // The latest Request parsed had its request id and response-expected
    // octet read into the message record, whatever became of the rest.
    bool request_identified;
    // Non-zero once a stream's output was given up (the dispatcher would not
    // watch it for writing): every later send fails with it.
    nb_result output_failure;
    // The largest message body this channel accepts.
    uint32_t max_message;
    // The latest read filled all the room it was given: more is likely
    // waiting, so the storage may grow towards nb_talon_stream_room.
    bool read_filled_room;
    // While the ORB hands the requests of one read to their servants, their
    // replies are marshalled one after the other in the send buffer, which
    // then holds batch_end octets of them, and leave in one write.
    bool corked;
    uint32_t batch_end;
    // The storage of the buffers in the send queue: what a peer that does
    // not read costs, whatever the size of its messages.
    size_t queued_storage;
    // Default-size buffers kept from the queue for the next messages, so a
    // steady stream of queued replies allocates nothing.
    nb_talon_buffer *spare_buffers;
    uint32_t spare_count;
    // The ORB's bookkeeping of a connection it serves (orb_connections.cpp): the
    // listener it came from, the watch list it is on and its place there,
    // and when it last made progress.
    void *listener;
    nb_talon_channel *watch_prev;
    nb_talon_channel *watch_next;
    uint8_t watch_list;
    bool reading_paused;
    uint64_t progress_ms;
    // Messages being dispatched, innermost last. While its servant runs, a
    // dispatched message and the storage it lies in are left as they are: a
    // receive inside the dispatch sets that input aside and goes on in a
    // fresh one, given the octets received behind the message. One level
    // beyond the depth dispatches nest is for answering a Request that
    // cannot be dispatched, which receives nothing.
    uint8_t dispatch_depth;
    nb_talon_dispatch dispatches[nb_talon_dispatch_depth + 1];
    // An input kept for the next receive that sets one aside.
    nb_talon_input spare_input;
    // Storage grown beyond the channel's size for large messages, watched
    // by the ORB until it goes back (orb_connections.cpp): the place on the
    // list of such connections and when a message last needed it. The send
    // and receive paths mark every message that needs it; the ORB takes the
    // mark after each event.
    nb_talon_channel *grown_prev;
    nb_talon_channel *grown_next;
    bool grown_watched;
    bool grown_storage_used;
    uint64_t storage_used_ms;
};

} // extern "C"

// Record to state, for channels and for read-only looks at them alike.
static inline nb_talon_channel_state *nb_talon_channel_state_of(nb_talon_channel *channel)
{
    return reinterpret_cast<nb_talon_channel_state *>(channel);
}

static inline const nb_talon_channel_state *nb_talon_channel_state_of(const nb_talon_channel *channel)
{
    return reinterpret_cast<const nb_talon_channel_state *>(channel);
}

// The deadline a socket's own timeout sets from now, on nb_keel_now_ms's
// clock; 0 for a socket without a timeout.
static inline uint64_t nb_talon_socket_deadline(nb_socket socket)
{
    uint32_t timeout = nb_socket_timeout(socket);
    return timeout != 0 ? nb_keel_now_ms() + timeout : 0;
}

// Waits for the events until the deadline (0: none): 0 when ready, 9002 once
// the deadline has passed, also when it had passed before the wait.
static inline nb_result nb_talon_wait_until(nb_socket socket, uint32_t events, uint64_t deadline)
{
    if (deadline == 0)
        return nb_socket_wait(socket, events, -1);
    uint64_t now = nb_keel_now_ms();
    if (now >= deadline)
        return NB_KEEL_ERR_TIMEOUT;
    uint64_t left = deadline - now;
    return nb_socket_wait(socket, events, left > INT32_MAX ? INT32_MAX : static_cast<int>(left));
}

extern "C" {

NB_TALON_INTERNAL nb_result nb_talon_channel_write_header(nb_talon_channel *channel, uint8_t type);
NB_TALON_INTERNAL uint32_t nb_talon_channel_next_request_id(void);
// Writes the send queue from its head until it is empty (0) or the socket
// takes no more (207); *written is set to the octets the socket took, also
// when the flush fails.
NB_TALON_INTERNAL nb_result nb_talon_channel_flush(nb_talon_channel *channel, size_t *written);
// Gathers the replies sent from here on in the send queue (each send then
// returns 208, queued), until nb_talon_channel_uncork writes them in as few
// writes as the socket allows. Uncorking returns what a flush does.
NB_TALON_INTERNAL void nb_talon_channel_cork(nb_talon_channel *channel);
NB_TALON_INTERNAL nb_result nb_talon_channel_uncork(nb_talon_channel *channel);
// Receives as nb_talon_channel_recv does, reading the socket (a read is one
// datagram on a datagram channel) at most *reads times: each read is counted
// off, and *reads becomes 0 once the socket has nothing more to give.
NB_TALON_INTERNAL nb_result nb_talon_channel_recv_some(nb_talon_channel *channel, nb_talon_message **message,
                                                       nb_talon_buffer **buffer, uint8_t *byte_order, uint32_t *reads);
// Whether octets of a message not yet whole are buffered.
NB_TALON_INTERNAL bool nb_talon_channel_mid_message(const nb_talon_channel *channel);
// Output memory the channel holds for its peer: the storage of its queue
// and the replies being gathered. What the ORB's output limit bounds.
NB_TALON_INTERNAL size_t nb_talon_channel_output_held(const nb_talon_channel *channel);
// Whether the receive or the send buffer holds storage grown beyond what
// the channel keeps between messages.
NB_TALON_INTERNAL bool nb_talon_channel_holds_grown_storage(const nb_talon_channel *channel);
// Gives grown storage back where it holds nothing now: the receive and send
// buffers return to the channel's size. True when any storage went back;
// storage holding part of a message is kept.
NB_TALON_INTERNAL bool nb_talon_channel_trim(nb_talon_channel *channel);
// The code with which the channel's output was given up, or 0. A channel
// with a failure is closed by its ORB.
NB_TALON_INTERNAL nb_result nb_talon_channel_output_failure(nb_talon_channel *channel);
// Drops the message at the head of the send queue (a datagram the socket
// will not take); true when that emptied the queue.
NB_TALON_INTERNAL bool nb_talon_channel_drop_queued(nb_talon_channel *channel);

// What the receive path took in, for callers that act on it without reading
// receive state themselves.
// The type octet of the message whose header the record holds; -1 while it
// holds none.
NB_TALON_INTERNAL int nb_talon_message_type(const nb_talon_message *message);
// Whether the latest receive took in a whole message, handed out or not:
// the channel is between messages, and a failure it returned concerned that
// message alone (a header that could not be read, an exception Reply),
// not the framing or the socket.
NB_TALON_INTERNAL bool nb_talon_channel_holds_message(const nb_talon_channel *channel);
// Whether the Request the channel holds had its request id and
// response-expected octet read, even if the rest of its header could not be.
NB_TALON_INTERNAL bool nb_talon_channel_request_identified(nb_talon_channel *channel);
// Moves past the message the channel holds, as nb_talon_channel_ff does for
// one handed out.
NB_TALON_INTERNAL void nb_talon_channel_skip_message(nb_talon_channel *channel);

// The Request is dispatched on the channel from now until the matching end.
// Returns the depth of this dispatch: above nb_talon_dispatch_depth, the
// Request must only be answered, not handed to a servant.
NB_TALON_INTERNAL uint32_t nb_talon_channel_begin_dispatch(nb_talon_channel *channel, nb_talon_message *request);
// The dispatch of the message handed out in `buffer` is over: moves past it
// (nb_talon_channel_ff), or gives up the input it was set aside in.
NB_TALON_INTERNAL void nb_talon_channel_end_dispatch(nb_talon_channel *channel, nb_talon_buffer *buffer);
// The Request a Reply started now answers: the innermost one dispatched,
// or, outside any dispatch, the latest one received.
NB_TALON_INTERNAL nb_talon_message *nb_talon_channel_answered_message(nb_talon_channel *channel);
// Before a receive: inside a dispatch whose Request still lies in the
// current input, sets that input aside and starts a fresh one.
NB_TALON_INTERNAL nb_result nb_talon_channel_leave_dispatched_input(nb_talon_channel *channel);
// Releases the inputs set aside and kept.
NB_TALON_INTERNAL void nb_talon_channel_release_inputs(nb_talon_channel *channel);

// The size a message header that the receive refused announces, when the
// header is there to read (false otherwise).
NB_TALON_INTERNAL bool nb_talon_channel_refused_size(const nb_talon_channel *channel, uint32_t *size);
// Whether the channel can carry no further message: its peer has closed
// the connection (seen at once, nothing read), or its output failed part-way
// through a message.
NB_TALON_INTERNAL bool nb_talon_channel_unusable(nb_talon_channel *channel);
// Takes a shared channel off the list of shared connections, so that no
// object joins it any more; those holding it keep their holds.
NB_TALON_INTERNAL void nb_talon_channel_unshare(nb_talon_channel *channel);

// The peer as log text in `name` (at least nbop::host_room octets), and its
// port: a stream's own peer, whatever it has sent; for a datagram socket,
// whoever sent the latest datagram.
NB_TALON_INTERNAL uint16_t nb_talon_channel_peer_name(nb_talon_channel *channel, char *name, size_t room);

// The error a Reply started for a oneway Request writes, kept with the
// channel module's other log lines.
NB_TALON_INTERNAL void nb_talon_channel_log_oneway(const nb_talon_message *message);

} // extern "C"

#endif
