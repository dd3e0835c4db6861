// The receive path: incoming octets are reassembled into whole messages in
// the channel's receive buffer, the framing is checked, and Request and Reply
// headers are read where the messages lie. The storage grows with the octets
// that arrive, never ahead of them, and octets move to its start only when
// the next message would not fit behind them, so the cost of a message does
// not depend on what came before or follows it. A message handed out is read
// only within itself; nb_talon_channel_ff moves past it.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "channel.h"
#include "nbop.h"

namespace {

// The optional outs of one receive, gathered so that the steps can fill them.
struct Outs {
    nb_talon_message **message;
    uint8_t **operation;
    uint32_t *operation_length;
    nb_talon_buffer **buffer;
    uint8_t *byte_order;
};

size_t octets_available(const nb_talon_buffer *buffer)
{
    return static_cast<size_t>(buffer->write_ptr - buffer->read_ptr);
}

nb_result check_framing(const uint8_t *header)
{
    if (std::memcmp(header, nbop::magic, nbop::magic_size) != 0)
        return NB_TALON_BAD_MAGIC;
    if (!nbop::version_accepted(header[nbop::major_offset], header[nbop::minor_offset]))
        return NB_TALON_BAD_VERSION;
    return 0;
}

// The size as the sender wrote it, in the byte order of its flag.
uint32_t wire_size(const uint8_t *header)
{
    const uint8_t *s = header + nbop::size_offset;
    if (header[nbop::byte_order_offset] == NB_TALON_LITTLE_ENDIAN)
        return uint32_t{s[0]} | uint32_t{s[1]} << 8 | uint32_t{s[2]} << 16 | uint32_t{s[3]} << 24;
    return uint32_t{s[3]} | uint32_t{s[2]} << 8 | uint32_t{s[1]} << 16 | uint32_t{s[0]} << 24;
}

// Once a header is accepted its size octets hold the size in host order, so
// that every later user of the header (the message-in hook, ff) can read it.
void store_host_size(uint8_t *header, uint32_t size)
{
    std::memcpy(header + nbop::size_offset, &size, sizeof size);
}

// Octets from the first of the current message to the first after it.
size_t message_length(const nb_talon_message *message)
{
    return nb_talon_message_length(message);
}

bool size_allowed(const nb_talon_channel_state *state, uint32_t size)
{
    // The bounds hold before anything is allocated: size + 12 must fit the
    // 32-bit lengths a buffer works with and be an object size (PTRDIFF_MAX
    // is the lower bound where pointers have 32 bits), and a peer may not
    // ask for more than the channel's maximum.
    if (size > UINT32_MAX - nbop::header_size)
        return false;
    return size_t{size} + nbop::header_size <= static_cast<size_t>(PTRDIFF_MAX) && size <= state->max_message;
}

// Between messages a stream keeps storage for reads of up to
// nb_talon_stream_room octets and a header; a message longer than that has
// storage grown for it.
bool beyond_stream_room(size_t octets)
{
    return octets > nb_talon_stream_room + nbop::header_size;
}

// The current message's octets from its first, the header included.
size_t message_octets_received(const nb_talon_channel *channel)
{
    return static_cast<size_t>(channel->recv_buffer->write_ptr - channel->message->header);
}

// ---- Holding a handed-out message within itself ---------------------------

// While a message is handed out the buffer's readable octets end with it, so
// a reader that runs past its arguments or results gets 510 instead of the
// octets of the next message.
void hold_to_message(nb_talon_channel_state *state)
{
    nb_talon_buffer *buffer = state->record.recv_buffer;
    state->received_end = buffer->write_ptr;
    buffer->write_ptr = state->record.message->header + message_length(state->record.message);
}

// Makes every octet received readable again.
void release_hold(nb_talon_channel_state *state)
{
    if (state->received_end == nullptr)
        return;
    state->record.recv_buffer->write_ptr = state->received_end;
    state->received_end = nullptr;
}

// Sets read_ptr to the first octet after the current message, never past
// the octets received. A header that does not lie in this buffer (a caller
// passing another) leaves it untouched.
void move_past_message(nb_talon_buffer *buffer, const nb_talon_message *message)
{
    if (message->header < buffer->base || message->header > buffer->write_ptr)
        return;
    size_t length = message_length(message);
    size_t received = static_cast<size_t>(buffer->write_ptr - message->header);
    buffer->read_ptr = message->header + std::min(length, received);
}

void skip_message(nb_talon_channel_state *state)
{
    release_hold(state);
    move_past_message(state->record.recv_buffer, state->record.message);
}

// ---- Reading the headers ---------------------------------------------------

// Skipping D octets is reading them without keeping them: a length that runs
// past the octets received consumes what is there and fails like any read
// that runs dry, so the read cursor never passes the write cursor.
nb_result skip_octets(nb_talon_buffer *buffer, uint32_t length)
{
    size_t available = octets_available(buffer);
    if (length <= available) {
        buffer->read_ptr += length;
        return 0;
    }
    buffer->read_ptr = buffer->write_ptr;
    uint8_t scratch;
    return nb_talon_buffer_underflow(buffer, &scratch);
}

// Service contexts carry nothing talon uses; each is an id, a length and that
// many octets. A huge count cannot run long: every context consumes at least
// eight octets of a bounded message.
nb_result skip_service_contexts(nb_talon_buffer *buffer, uint8_t order)
{
    uint32_t count = 0;
    nb_result rc = nb_talon_buffer_get_ulong(buffer, &count, order);
    for (uint32_t i = 0; rc == 0 && i < count; i++) {
        uint32_t id = 0;
        uint32_t length = 0;
        rc = nb_talon_buffer_get_ulong(buffer, &id, order);
        if (rc == 0)
            rc = nb_talon_buffer_get_ulong(buffer, &length, order);
        if (rc == 0)
            rc = skip_octets(buffer, length);
    }
    return rc;
}

// The body of an exception Reply: repository ID, a ulong, the result code.
nb_result read_exception(nb_talon_buffer *buffer, uint8_t order)
{
    char repository_id[nbop::repository_id_room];
    uint32_t length = sizeof repository_id;
    nb_result rc = nb_talon_buffer_get_cstring(buffer, repository_id, &length, order);
    uint32_t ignored = 0;
    uint32_t code = 0;
    if (rc == 0)
        rc = nb_talon_buffer_get_ulong(buffer, &ignored, order);
    if (rc == 0)
        rc = nb_talon_buffer_get_ulong(buffer, &code, order);
    if (rc != 0)
        return rc;
    return nb_error(code != 0 ? static_cast<nb_result>(code) : NB_TALON_EXCEPTION);
}

nb_result parse_request(nb_talon_channel *channel, nb_talon_message **message, uint8_t **operation,
                        uint32_t *operation_length, nb_talon_buffer **buffer)
{
    nb_talon_message *current = channel->message;
    nb_talon_buffer *in = channel->recv_buffer;
    uint8_t order = current->header[nbop::byte_order_offset];
    bool *identified = &nb_talon_channel_state_of(channel)->request_identified;
    *identified = false;

    nb_result rc = skip_service_contexts(in, order);
    if (rc == 0)
        rc = nb_talon_buffer_get_ulong(in, &current->request_id, order);
    if (rc == 0)
        rc = nb_talon_buffer_get_octet(in, &current->response_expected);
    // From here on a failure can still be answered.
    *identified = rc == 0;
    uint32_t key_length = sizeof current->object_key;
    if (rc == 0)
        rc = nb_talon_buffer_get_seq(in, current->object_key, &key_length, order);
    if (rc == 0)
        current->object_key_length = key_length;
    uint32_t name_length = sizeof current->operation;
    if (rc == 0)
        rc = nb_talon_buffer_get_cstring(in, reinterpret_cast<char *>(current->operation), &name_length, order);
    if (rc == 0)
        current->operation_length = name_length;
    uint32_t principal = 0;
    if (rc == 0)
        rc = nb_talon_buffer_get_ulong(in, &principal, order);
    if (rc != 0)
        return rc;

    if (message != nullptr)
        *message = current;
    if (operation != nullptr)
        *operation = current->operation;
    if (operation_length != nullptr)
        *operation_length = current->operation_length;
    if (buffer != nullptr)
        *buffer = in;
    return 0;
}

nb_result parse_reply(nb_talon_channel *channel, nb_talon_message **message, nb_talon_buffer **buffer)
{
    nb_talon_buffer *in = channel->recv_buffer;
    uint8_t order = channel->message->header[nbop::byte_order_offset];
    // Replies that talon writes carry no service contexts; one that does has
    // them skipped like a Request's, so the request id is found after them.
    nb_result rc = skip_service_contexts(in, order);
    uint32_t request_id = 0;
    uint32_t status = 0;
    if (rc == 0)
        rc = nb_talon_buffer_get_ulong(in, &request_id, order);
    if (rc == 0)
        rc = nb_talon_buffer_get_ulong(in, &status, order);
    if (rc != 0)
        return rc;
    // Kept in the record, so that whoever receives an exception Reply, which
    // hands out no buffer, can still tell which call it answers.
    channel->message->request_id = request_id;

    switch (status) {
    case nbop::exception:
        return read_exception(in, order);
    case nbop::failed:
        return nb_error(NB_TALON_EXCEPTION);
    case nbop::ignored:
        return 0;
    default:
        if (message != nullptr)
            *message = channel->message;
        if (buffer != nullptr)
            *buffer = in;
        return 0;
    }
}

// ---- Taking in a whole message ----------------------------------------------

// A whole message lies at the header. Hands it out (a Request, or a Reply that
// carries results), or fails with the code it stands for; either way the
// caller learns whether it was passed over instead (a type talon ignores, a
// Reply with status 3), in which case the receive goes on to the next one.
nb_result take_message(nb_talon_channel_state *state, const Outs &outs, bool *passed_over)
{
    nb_talon_channel *channel = &state->record;
    uint8_t *header = channel->message->header;
    *passed_over = false;
    channel->mid_message = 0;
    if (outs.byte_order != nullptr)
        *outs.byte_order = header[nbop::byte_order_offset];
    // Storage beyond the stream's own is in use, so the ORB keeps it.
    if (beyond_stream_room(message_length(channel->message)))
        state->grown_storage_used = true;
    hold_to_message(state);

    nb_talon_channel_delegate *delegate = channel->delegate;
    if (delegate != nullptr && delegate->message_in != nullptr)
        delegate->message_in(channel, header, static_cast<uint32_t>(message_length(channel->message)),
                             delegate->user_data);

    nb_result rc = 0;
    if (header[nbop::type_offset] == nbop::request)
        rc = parse_request(channel, outs.message, outs.operation, outs.operation_length, outs.buffer);
    else if (header[nbop::type_offset] == nbop::reply)
        rc = parse_reply(channel, outs.message, outs.buffer);
    if (rc == 0 && *outs.buffer != nullptr)
        return 0;

    // Nobody gets a buffer with which to move past this message, so the
    // receive does it: a message passed over must not stand in front of the
    // next one, and one that failed to read must not be parsed again as the
    // start of a message.
    skip_message(state);
    if (rc == 0) {
        *passed_over = true;
        channel->message->header = nullptr;
    }
    return rc;
}

// ---- Streams -----------------------------------------------------------------

// The first octet of what the receive looks at next: the current message, or
// the unread octets that will start the next one.
uint8_t *next_message_start(const nb_talon_channel *channel)
{
    return channel->message->header != nullptr ? channel->message->header : channel->recv_buffer->read_ptr;
}

// Octets the next message needs from its first: all of it once its header
// is known, a header before.
size_t octets_needed(const nb_talon_channel *channel)
{
    return channel->message->header != nullptr ? message_length(channel->message) : size_t{nbop::header_size};
}

// Moves the next message's octets to base. Only ever a part of one message,
// and only when it would not fit where it lies, so a message is moved at
// most once.
void compact(nb_talon_channel *channel)
{
    nb_talon_buffer *buffer = channel->recv_buffer;
    uint8_t *start = next_message_start(channel);
    size_t kept = static_cast<size_t>(buffer->write_ptr - start);
    size_t read_offset = static_cast<size_t>(buffer->read_ptr - start);
    if (start != buffer->base && kept != 0)
        std::memmove(buffer->base, start, kept);
    if (channel->message->header != nullptr)
        channel->message->header = buffer->base;
    buffer->read_ptr = buffer->base + read_offset;
    buffer->write_ptr = buffer->base + kept;
}

// New storage of `capacity` octets, the octets received kept in place.
nb_result resize_storage(nb_talon_channel *channel, size_t capacity)
{
    nb_talon_buffer *buffer = channel->recv_buffer;
    size_t header_offset =
        channel->message->header != nullptr ? static_cast<size_t>(channel->message->header - buffer->base) : 0;
    nb_result rc = nb_talon_buffer_resize(buffer, capacity);
    if (rc != 0)
        return rc;
    if (channel->message->header != nullptr)
        channel->message->header = buffer->base + header_offset;
    return 0;
}

// Before a read: room behind the octets received, for the rest of the
// message or the start of the next one. Storage grows only once it is full
// of the message's own octets, at most doubling, never past the message's
// length, so a peer cannot make the channel reserve what it has only
// announced; it also grows towards nb_talon_stream_room while reads keep
// filling it, so a stream of small messages takes few reads.
nb_result make_room(nb_talon_channel_state *state)
{
    nb_talon_channel *channel = &state->record;
    nb_talon_buffer *buffer = channel->recv_buffer;
    if (channel->message->header == nullptr && octets_available(buffer) == 0) {
        buffer->read_ptr = buffer->base;
        buffer->write_ptr = buffer->base;
    }
    size_t needed = octets_needed(channel);
    size_t capacity = static_cast<size_t>(buffer->end - buffer->base);
    size_t room = static_cast<size_t>(buffer->end - buffer->write_ptr);
    // Where the message's length is not known yet, a read into a sliver of
    // room would be a read wasted: a quarter of the storage is worth having.
    size_t worth = channel->message->header != nullptr ? 1 : capacity / 4;
    bool fits = next_message_start(channel) + needed <= buffer->end && room >= std::max<size_t>(worth, 1);
    // Small messages only: a large one grows by its own octets.
    bool stream_growth = state->read_filled_room && capacity < nb_talon_stream_room && needed <= capacity;
    if (fits && !stream_growth)
        return 0;
    compact(channel);
    if (buffer->write_ptr < buffer->end && !stream_growth)
        return 0;
    size_t wanted = std::max(needed, stream_growth ? size_t{nb_talon_stream_room} : capacity + 1);
    size_t grown = std::min(capacity * 2, wanted);
    if (grown <= capacity)
        return 0;
    return resize_storage(channel, grown);
}

// The unread octets at read_ptr begin a message: once its header is whole,
// checks it and takes it as the current message where it lies. Refused
// octets stay untouched, so every later call meets them again and fails the
// same way (a stream with bad framing never resynchronises on garbage).
nb_result accept_stream_header(nb_talon_channel_state *state)
{
    nb_talon_buffer *buffer = state->record.recv_buffer;
    if (octets_available(buffer) < nbop::header_size)
        return 0;
    uint8_t *header = buffer->read_ptr;
    nb_result rc = check_framing(header);
    if (rc != 0)
        return nb_error(rc);
    uint32_t size = wire_size(header);
    if (!size_allowed(state, size))
        return nb_error(NB_TALON_NO_MEMORY);
    store_host_size(header, size);
    state->record.message->header = header;
    buffer->read_ptr += nbop::header_size;
    return 0;
}

// A receive with a bounded number of reads (the ORB's, one per readable
// event) takes at most nb_talon_stream_room octets per read, so an event
// costs a bounded amount of work whatever the storage's size; a caller that
// waits for its message reads all the room there is.
nb_result read_socket(nb_talon_channel_state *state, uint32_t *count, bool bounded)
{
    nb_talon_channel *channel = &state->record;
    nb_talon_buffer *buffer = channel->recv_buffer;
    size_t room_left = static_cast<size_t>(buffer->end - buffer->write_ptr);
    uint32_t room = static_cast<uint32_t>(bounded ? std::min<size_t>(room_left, nb_talon_stream_room) : room_left);
    *count = 0;
    nb_result rc = nb_socket_recvfrom(channel->socket, buffer->write_ptr, room, count, &channel->last_recv_address,
                                      &channel->last_recv_port, nullptr, nullptr);
    if (rc != 0)
        return rc;
    *count = std::min(*count, room);
    buffer->write_ptr += *count;
    state->read_filled_room = *count == room;
    return 0;
}

bool message_complete(const nb_talon_channel *channel)
{
    return channel->message->header != nullptr && message_octets_received(channel) >= message_length(channel->message);
}

// Takes the next whole message already received, or reads for it as often
// as *reads allows, counting each read off (and *reads going to 0 once the
// socket has nothing more). Messages passed over cost no read of their own,
// so a call never reads more than it was allowed.
nb_result receive_stream(nb_talon_channel_state *state, uint32_t *reads, const Outs &outs)
{
    nb_talon_channel *channel = &state->record;
    for (;;) {
        if (channel->message->header == nullptr) {
            nb_result rc = accept_stream_header(state);
            if (rc != 0)
                return rc;
        }
        channel->mid_message = 1;
        if (message_complete(channel)) {
            bool passed_over = false;
            nb_result rc = take_message(state, outs, &passed_over);
            if (!passed_over)
                return rc;
            continue;
        }
        if (*reads == 0)
            return 0;
        // UINT32_MAX reads: as many as the message takes.
        bool bounded = *reads != UINT32_MAX;
        if (bounded)
            --*reads;
        nb_result rc = make_room(state);
        if (rc != 0)
            return rc;
        uint32_t count = 0;
        rc = read_socket(state, &count, bounded);
        if (rc != 0)
            return rc;
        if (count == 0) {
            *reads = 0;
            return 0;
        }
    }
}

// ---- Datagrams ---------------------------------------------------------------

// One datagram is one message. Returns whether the datagram now in the buffer
// is one; a bad magic or version is dropped too but reported by its code.
bool accept_datagram(nb_talon_channel_state *state, nb_result *rc)
{
    nb_talon_buffer *buffer = state->record.recv_buffer;
    size_t count = octets_available(buffer);
    *rc = 0;
    if (count < nbop::header_size)
        return false;
    *rc = check_framing(buffer->base);
    if (*rc != 0)
        return false;
    // Shorter than announced or carrying octets beyond it: never joined with
    // another datagram, never parsed in part.
    uint32_t size = wire_size(buffer->base);
    if (size != count - nbop::header_size || !size_allowed(state, size))
        return false;
    store_host_size(buffer->base, size);
    state->record.message->header = buffer->base;
    buffer->read_ptr += nbop::header_size;
    return true;
}

// Reads at most *reads datagrams, dropped ones included, so a flood of bad
// datagrams costs each call a bounded amount of work; counts as
// receive_stream does.
nb_result receive_datagram(nb_talon_channel_state *state, uint32_t *reads, const Outs &outs)
{
    nb_talon_channel *channel = &state->record;
    nb_talon_buffer *buffer = channel->recv_buffer;
    // Nothing of a datagram outlives its message, so without reading there
    // is nothing to look at.
    while (*reads > 0) {
        --*reads;
        channel->message->header = nullptr;
        nb_talon_buffer_reset(buffer);
        uint32_t count = 0;
        nb_result rc = read_socket(state, &count, true);
        if (rc == NB_KEEL_ERR_TRUNCATED) // cut to the room: dropped whole
            continue;
        if (rc != 0)
            return rc;
        if (count == 0) {
            *reads = 0;
            return 0;
        }
        if (!accept_datagram(state, &rc)) {
            nb_talon_buffer_reset(buffer);
            if (rc != 0)
                return nb_error(rc);
            continue;
        }
        bool passed_over = false;
        rc = take_message(state, outs, &passed_over);
        if (!passed_over)
            return rc;
    }
    return 0;
}

nb_result receive(nb_talon_channel *channel, nb_keel *dispatcher, const Outs &outs, uint32_t *reads)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    nb_result rc = nb_talon_channel_leave_dispatched_input(channel);
    if (rc != 0)
        return rc;
    // A caller that did not move past the last message still sees the octets
    // after it: the next message is taken to begin at read_ptr.
    release_hold(state);
    *outs.buffer = nullptr;
    if (outs.message != nullptr)
        *outs.message = nullptr;
    if (dispatcher != nullptr)
        *dispatcher = channel->orb != nullptr ? channel->orb->dispatcher : nullptr;
    if (channel->mid_message == 0)
        channel->message->header = nullptr;
    if (state->datagram)
        return receive_datagram(state, reads, outs);
    return receive_stream(state, reads, outs);
}

// Storage of exactly `size` octets for a buffer that holds nothing; kept as
// it is (false) when the allocation fails.
bool replace_storage(nb_talon_buffer *buffer, uint32_t size)
{
    auto *fresh = static_cast<uint8_t *>(nb_talon_malloc(size));
    if (fresh == nullptr)
        return false;
    std::free(buffer->base);
    buffer->base = fresh;
    buffer->read_ptr = fresh;
    buffer->write_ptr = fresh;
    buffer->end = fresh + size;
    return true;
}

size_t capacity_of(const nb_talon_buffer *buffer)
{
    return buffer == nullptr ? 0 : static_cast<size_t>(buffer->end - buffer->base);
}

bool receive_storage_grown(const nb_talon_channel_state *state)
{
    return !state->datagram && beyond_stream_room(capacity_of(state->record.recv_buffer));
}

bool send_storage_grown(const nb_talon_channel_state *state)
{
    return capacity_of(state->record.send_buffer) > state->send_buffer_size;
}

} // namespace

extern "C" {

NB_TALON_API nb_result nb_talon_channel_recv(nb_talon_channel *channel, nb_keel *dispatcher, nb_talon_message **message,
                                             void *unused, uint8_t **operation, uint32_t *operation_length,
                                             nb_talon_buffer **buffer, uint8_t *byte_order, uint32_t read)
{
    (void)unused;
    Outs outs{message, operation, operation_length, buffer, byte_order};
    // Reading on until a message is whole: every read takes octets the peer
    // sent, and the socket's own timeout bounds a blocking one.
    uint32_t reads = (read & 0xff) != 0 ? UINT32_MAX : 0;
    return receive(channel, dispatcher, outs, &reads);
}

NB_TALON_INTERNAL nb_result nb_talon_channel_recv_some(nb_talon_channel *channel, nb_talon_message **message,
                                                       nb_talon_buffer **buffer, uint8_t *byte_order, uint32_t *reads)
{
    Outs outs{message, nullptr, nullptr, buffer, byte_order};
    return receive(channel, nullptr, outs, reads);
}

NB_TALON_API nb_result nb_talon_channel_ff(nb_talon_channel *channel, nb_talon_buffer *buffer)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    release_hold(state);
    if (channel->message->header != nullptr)
        move_past_message(buffer, channel->message);
    return 0;
}

NB_TALON_INTERNAL bool nb_talon_channel_mid_message(const nb_talon_channel *channel)
{
    const nb_talon_buffer *buffer = channel->recv_buffer;
    if (nb_talon_channel_state_of(channel)->datagram)
        return false;
    if (channel->message->header != nullptr && channel->mid_message != 0)
        return true;
    return channel->message->header == nullptr && buffer->write_ptr > buffer->read_ptr &&
           octets_available(buffer) < nbop::header_size;
}

NB_TALON_INTERNAL bool nb_talon_channel_holds_grown_storage(const nb_talon_channel *channel)
{
    const nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    return receive_storage_grown(state) || send_storage_grown(state);
}

NB_TALON_INTERNAL bool nb_talon_channel_trim(nb_talon_channel *channel)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    uint32_t size = state->send_buffer_size;
    nb_talon_buffer *in = channel->recv_buffer;
    bool nothing_buffered =
        channel->message->header == nullptr && state->received_end == nullptr && in->write_ptr == in->read_ptr;
    bool gave_back = false;
    if (nothing_buffered && receive_storage_grown(state))
        gave_back = replace_storage(in, size);
    // The send buffer is empty between messages; one grown for a large
    // message goes back too, so no later small message is queued in it.
    nb_talon_buffer *out = channel->send_buffer;
    if (send_storage_grown(state) && out->write_ptr == out->read_ptr)
        gave_back = replace_storage(out, size) || gave_back;
    return gave_back;
}

NB_TALON_INTERNAL bool nb_talon_channel_refused_size(const nb_talon_channel *channel, uint32_t *size)
{
    const nb_talon_buffer *buffer = channel->recv_buffer;
    if (channel->message->header != nullptr || octets_available(buffer) < nbop::header_size)
        return false;
    *size = wire_size(buffer->read_ptr);
    return true;
}

NB_TALON_INTERNAL int nb_talon_message_type(const nb_talon_message *message)
{
    return message->header != nullptr ? message->header[nbop::type_offset] : -1;
}

NB_TALON_INTERNAL bool nb_talon_channel_holds_message(const nb_talon_channel *channel)
{
    return channel->message->header != nullptr && channel->mid_message == 0;
}

NB_TALON_INTERNAL void nb_talon_channel_skip_message(nb_talon_channel *channel)
{
    nb_talon_channel_ff(channel, channel->recv_buffer);
}

NB_TALON_INTERNAL bool nb_talon_channel_request_identified(nb_talon_channel *channel)
{
    return nb_talon_channel_state_of(channel)->request_identified;
}

} // extern "C"
