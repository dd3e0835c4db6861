// The receive path: incoming octets are reassembled into whole messages in
// the channel's receive buffer, the framing is checked, the buffer grows for a
// large message, and Request and Reply headers are read where they lie. A
// message handed out is read only within itself; nb_talon_channel_ff moves
// past it.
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

uint32_t body_size(const nb_talon_message *message)
{
    return nb_talon_message_length(message) - nbop::header_size;
}

// Octets from the first of the current message to the first after it.
size_t message_length(const nb_talon_message *message)
{
    return nb_talon_message_length(message);
}

bool size_allowed(uint32_t size)
{
    // Both bounds hold before anything is allocated: size + 12 must fit the
    // 32-bit lengths a buffer works with, and a peer may not ask for more
    // than the configured maximum.
    return size <= UINT32_MAX - nbop::header_size && size <= nb_talon_channel_max_message_size;
}

// ---- Holding a handed-out message within itself ---------------------------

// While a message is handed out the buffer's readable octets end with it, so
// a reader that runs past its arguments or results gets 510 instead of the
// octets of the next message.
void hold_to_message(nb_talon_channel_state *state)
{
    nb_talon_buffer *buffer = state->record.recv_buffer;
    state->received_end = buffer->write_ptr;
    buffer->write_ptr = buffer->base + message_length(state->record.message);
}

// Makes every octet received readable again.
void release_hold(nb_talon_channel_state *state)
{
    if (state->received_end == nullptr)
        return;
    state->record.recv_buffer->write_ptr = state->received_end;
    state->received_end = nullptr;
}

// Sets read_ptr to the first octet after the current message, which always
// starts at base, and never past the octets received.
void move_past_message(nb_talon_buffer *buffer, const nb_talon_message *message)
{
    size_t length = message_length(message);
    size_t received = static_cast<size_t>(buffer->write_ptr - buffer->base);
    buffer->read_ptr = buffer->base + std::min(length, received);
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

    nb_result rc = skip_service_contexts(in, order);
    if (rc == 0)
        rc = nb_talon_buffer_get_ulong(in, &current->request_id, order);
    if (rc == 0)
        rc = nb_talon_buffer_get_octet(in, &current->response_expected);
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

// A whole message lies at base. Hands it out (a Request, or a Reply that
// carries results), or fails with the code it stands for; either way the
// caller learns whether it was passed over instead (a type talon ignores, a
// Reply with status 3), in which case the receive goes on to the next one.
nb_result take_message(nb_talon_channel_state *state, const Outs &outs, bool *passed_over)
{
    nb_talon_channel *channel = &state->record;
    nb_talon_buffer *buffer = channel->recv_buffer;
    uint8_t *header = channel->message->header;
    *passed_over = false;
    channel->mid_message = 0;
    if (outs.byte_order != nullptr)
        *outs.byte_order = header[nbop::byte_order_offset];
    hold_to_message(state);

    nb_talon_channel_delegate *delegate = channel->delegate;
    if (delegate != nullptr && delegate->message_in != nullptr)
        delegate->message_in(channel, buffer->base, static_cast<uint32_t>(message_length(channel->message)),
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

// Moves the unread octets down to base, so a message always starts there.
void compact(nb_talon_buffer *buffer)
{
    size_t available = octets_available(buffer);
    if (available != 0 && buffer->read_ptr != buffer->base)
        std::memmove(buffer->base, buffer->read_ptr, available);
    buffer->read_ptr = buffer->base;
    buffer->write_ptr = buffer->base + available;
}

// Storage for exactly the whole message, its octets received so far kept.
nb_result grow_for_message(nb_talon_buffer *buffer, uint32_t size)
{
    size_t length = size_t{nbop::header_size} + size;
    size_t capacity = static_cast<size_t>(buffer->end - buffer->base);
    if (length <= capacity)
        return 0;
    size_t available = octets_available(buffer);
    auto *grown = static_cast<uint8_t *>(nb_talon_realloc(buffer->base, length));
    if (grown == nullptr)
        return nb_error(NB_TALON_NO_MEMORY);
    buffer->base = grown;
    buffer->read_ptr = grown;
    buffer->write_ptr = grown + available;
    buffer->end = grown + length;
    return 0;
}

// A whole header lies at base (read_ptr there too). Checks it, makes room for
// the message and steps over the header. The header is taken as the current
// message only once all of that succeeded: the refused octets stay at base
// untouched, so every later call meets them again and fails the same way
// (a stream with bad framing never resynchronises on garbage), and a failed
// growth is simply tried again.
nb_result accept_stream_header(nb_talon_channel_state *state)
{
    nb_talon_buffer *buffer = state->record.recv_buffer;
    nb_result rc = check_framing(buffer->base);
    if (rc != 0)
        return nb_error(rc);
    uint32_t size = wire_size(buffer->base);
    if (!size_allowed(size))
        return nb_error(NB_TALON_NO_MEMORY);
    rc = grow_for_message(buffer, size);
    if (rc != 0)
        return rc;
    store_host_size(buffer->base, size);
    state->record.message->header = buffer->base;
    buffer->read_ptr += nbop::header_size;
    return 0;
}

nb_result read_socket(nb_talon_channel *channel, uint32_t *count)
{
    nb_talon_buffer *buffer = channel->recv_buffer;
    uint32_t room = static_cast<uint32_t>(buffer->end - buffer->write_ptr);
    *count = 0;
    nb_result rc = nb_socket_recvfrom(channel->socket, buffer->write_ptr, room, count, &channel->last_recv_address,
                                      &channel->last_recv_port, nullptr, nullptr);
    if (rc != 0)
        return rc;
    *count = std::min(*count, room);
    buffer->write_ptr += *count;
    return 0;
}

bool message_complete(const nb_talon_channel *channel)
{
    return channel->message->header != nullptr && body_size(channel->message) <= octets_available(channel->recv_buffer);
}

nb_result receive_stream(nb_talon_channel_state *state, bool read, const Outs &outs)
{
    nb_talon_channel *channel = &state->record;
    // Every pass reads from the socket, takes a message or returns, so the
    // loop ends with the octets the peer sends.
    for (;;) {
        if (channel->message->header == nullptr) {
            channel->mid_message = 1;
            compact(channel->recv_buffer);
            if (octets_available(channel->recv_buffer) >= nbop::header_size) {
                nb_result rc = accept_stream_header(state);
                if (rc != 0)
                    return rc;
            }
        }
        if (message_complete(channel)) {
            bool passed_over = false;
            nb_result rc = take_message(state, outs, &passed_over);
            if (!passed_over)
                return rc;
            continue;
        }
        if (!read)
            return 0;
        uint32_t count = 0;
        nb_result rc = read_socket(channel, &count);
        if (rc != 0)
            return rc;
        if (count == 0)
            return 0;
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
    if (size != count - nbop::header_size)
        return false;
    store_host_size(buffer->base, size);
    state->record.message->header = buffer->base;
    buffer->read_ptr += nbop::header_size;
    return true;
}

nb_result receive_datagram(nb_talon_channel_state *state, bool read, const Outs &outs)
{
    nb_talon_channel *channel = &state->record;
    nb_talon_buffer *buffer = channel->recv_buffer;
    // Nothing of a datagram outlives its message, so without reading there
    // is nothing to look at.
    if (!read)
        return 0;
    for (;;) {
        channel->message->header = nullptr;
        nb_talon_buffer_reset(buffer);
        uint32_t count = 0;
        nb_result rc = read_socket(channel, &count);
        if (rc == NB_KEEL_ERR_TRUNCATED) // cut to the room: dropped whole
            continue;
        if (rc != 0)
            return rc;
        if (count == 0)
            return 0;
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
}

} // namespace

extern "C" {

NB_TALON_API nb_result nb_talon_channel_recv(nb_talon_channel *channel, nb_keel *dispatcher, nb_talon_message **message,
                                             void *unused, uint8_t **operation, uint32_t *operation_length,
                                             nb_talon_buffer **buffer, uint8_t *byte_order, uint32_t read)
{
    (void)unused;
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    // A caller that did not move past the last message still sees the octets
    // after it: the next message is taken to begin at read_ptr.
    release_hold(state);
    *buffer = nullptr;
    if (message != nullptr)
        *message = nullptr;
    if (dispatcher != nullptr)
        *dispatcher = channel->orb != nullptr ? channel->orb->dispatcher : nullptr;
    if (channel->mid_message == 0)
        channel->message->header = nullptr;

    Outs outs{message, operation, operation_length, buffer, byte_order};
    bool reading = (read & 0xff) != 0;
    if (state->datagram)
        return receive_datagram(state, reading, outs);
    return receive_stream(state, reading, outs);
}

NB_TALON_API nb_result nb_talon_channel_ff(nb_talon_channel *channel, nb_talon_buffer *buffer)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    release_hold(state);
    if (channel->message->header != nullptr)
        move_past_message(buffer, channel->message);
    return 0;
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

} // extern "C"
