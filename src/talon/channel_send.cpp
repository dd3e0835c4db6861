// The send path: Requests and Replies are started in the channel's send
// buffer and marshalled there by the caller; a message goes out with one
// socket write when the socket takes it all. Whatever the socket leaves waits
// in the send queue, the buffer itself moved there (never copied), until the
// ORB sees the socket writable and flushes it, as many queued messages per
// write as the socket takes. While the ORB serves the requests of one read,
// their replies are gathered in the queue and leave together.
#include <algorithm>
#include <cstring>

#include "log.h"
#include "nbop.h"
#include "orb.h"

namespace {

uint32_t octets_used(const nb_talon_buffer *buffer)
{
    return static_cast<uint32_t>(buffer->write_ptr - buffer->read_ptr);
}

// The size field of the message that starts at `message` is patched in
// place, least significant octet first like every value talon writes.
void put_message_size(uint8_t *message, uint32_t size)
{
    for (size_t i = 0; i < 4; i++)
        message[nbop::size_offset + i] = static_cast<uint8_t>(size >> (8 * i));
}

// Where the message being sent starts: at the buffer's base, or behind the
// replies already batched in the channel's send buffer.
uint8_t *message_start(nb_talon_channel *channel, nb_talon_buffer *buffer)
{
    uint32_t batched = buffer == channel->send_buffer ? nb_talon_channel_state_of(channel)->batch_end : 0;
    return buffer->base + batched;
}

// A channel without an ORB has nobody to flush a queue, so the write is
// finished here. The socket has just refused to take more, so each attempt
// first waits until it is writable again, all the waits together no longer
// than the socket's own timeout (a peer reading a little at a time cannot
// stretch the write); any failure is returned with the rest of the message
// left in the buffer.
nb_result finish_write(nb_talon_channel *channel, nb_talon_buffer *buffer)
{
    uint64_t deadline = nb_talon_socket_deadline(channel->socket);
    while (buffer->read_ptr < buffer->write_ptr) {
        nb_result rc = nb_talon_wait_until(channel->socket, NB_KEEL_WRITABLE, deadline);
        if (rc != 0)
            return nb_error(rc);
        uint32_t written = 0;
        rc = nb_socket_send(channel->socket, buffer->read_ptr, octets_used(buffer), &written);
        if (rc == 0)
            buffer->read_ptr += std::min(written, octets_used(buffer));
        else if (rc != NB_TALON_WOULD_BLOCK)
            return rc;
    }
    nb_talon_buffer_reset(buffer);
    return 0;
}

// At most this many default-size buffers wait for reuse on a channel.
constexpr uint32_t spare_limit = 4;

// A fresh send buffer: a spare one when there is, of the channel's own
// size either way, whatever the size the last message grew its buffer to.
// Should the allocation fail, the send buffer stays null and the next start
// of a message tries again (nb_talon_channel_write_header), where its
// failure reaches the caller.
void renew_send_buffer(nb_talon_channel *channel)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    if (state->spare_buffers != nullptr) {
        channel->send_buffer = state->spare_buffers;
        state->spare_buffers = channel->send_buffer->next;
        state->spare_count--;
        channel->send_buffer->next = nullptr;
        nb_talon_buffer_reset(channel->send_buffer);
        return;
    }
    nb_talon_buffer_init_with_size(&channel->send_buffer, state->send_buffer_size); // null on failure
}

// A buffer whose message has left: kept for reuse when it is of the
// channel's own size, released otherwise.
void retire_buffer(nb_talon_channel *channel, nb_talon_buffer *buffer)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    if (state->spare_count < spare_limit && nb_talon_buffer_size(buffer) == state->send_buffer_size &&
        buffer->delegate_data == nullptr && buffer->overflow_hook == nullptr) {
        buffer->sent_hook = nullptr;
        buffer->next = state->spare_buffers;
        state->spare_buffers = buffer;
        state->spare_count++;
        return;
    }
    nb_talon_buffer_fina(buffer);
}

// Queueing itself cannot fail. The queue takes the buffer over; when that
// is the send buffer, the channel builds its next message in a fresh one.
void enqueue(nb_talon_channel *channel, nb_talon_buffer *buffer)
{
    buffer->next = nullptr;
    if (channel->send_queue_head == nullptr)
        channel->send_queue_head = buffer;
    else
        channel->send_queue_tail->next = buffer;
    channel->send_queue_tail = buffer;
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    state->queued_storage += nb_talon_buffer_size(buffer);
    if (buffer == channel->send_buffer)
        renew_send_buffer(channel);
}

// Unlinks the head of the queue, whose last octet has been written.
void complete_head(nb_talon_channel *channel, uint32_t last_write, bool call_hook)
{
    nb_talon_buffer *head = channel->send_queue_head;
    channel->send_queue_head = head->next;
    if (channel->send_queue_head == nullptr)
        channel->send_queue_tail = nullptr;
    head->next = nullptr;
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    state->queued_storage -= std::min<size_t>(nb_talon_buffer_size(head), state->queued_storage);
    if (call_hook && head->sent_hook != nullptr)
        head->sent_hook(head->sent_data, head, 0, last_write, head->sent_extra);
    retire_buffer(channel, head);
}

// Writes the queue from its head, up to NB_SOCKET_MAX_PIECES messages per
// write, until it is empty (0) or the socket takes no more (207), adding
// what each write took to *taken.
nb_result write_queue(nb_talon_channel *channel, size_t *taken)
{
    nb_socket_piece pieces[NB_SOCKET_MAX_PIECES];
    while (channel->send_queue_head != nullptr) {
        uint32_t count = 0;
        size_t total = 0;
        for (nb_talon_buffer *b = channel->send_queue_head; b != nullptr && count < NB_SOCKET_MAX_PIECES; b = b->next) {
            pieces[count].octets = b->read_ptr;
            pieces[count].length = octets_used(b);
            total += pieces[count].length;
            ++count;
        }
        uint32_t written = 0;
        nb_result rc = total == 0 ? 0 : nb_socket_sendv(channel->socket, pieces, count, &written);
        if (rc != 0)
            return rc;
        *taken += std::min<size_t>(written, total);
        // Success with nothing taken would spin here; it means the socket is
        // full, so wait for the next writable event.
        if (written == 0 && total > 0)
            return nb_error(NB_TALON_WOULD_BLOCK);
        for (uint32_t i = 0; i < count; ++i) {
            nb_talon_buffer *head = channel->send_queue_head;
            uint32_t length = octets_used(head);
            if (written < length) {
                head->read_ptr += written;
                break;
            }
            written -= length;
            complete_head(channel, length, true);
        }
    }
    return 0;
}

// The dispatcher would not watch the socket for writing, so a queue would
// never drain and nobody would hear of it: the message is dropped and the
// failure returned instead. A stream that may have taken part of the message
// can carry no further one; it is marked failed, so that its later sends
// fail at once and the ORB closes it at its next event, as after a failed
// flush. A datagram socket only loses this message.
nb_result give_up_unwatched(nb_talon_channel *channel, nb_talon_buffer *buffer, nb_result rc)
{
    nb_talon_buffer_reset(buffer);
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    if (!state->datagram)
        state->output_failure = rc;
    return rc;
}

// A datagram endpoint answers whoever sent the latest datagram. A reply the
// socket does not take at once could only wait until another peer's
// datagram has come in, and then reach that peer: it is dropped instead, as
// a datagram network may drop it anyway.
nb_result drop_datagram(nb_talon_channel *channel, nb_talon_buffer *buffer)
{
    char address[nbop::host_room];
    nb_ipv4_address_name(channel->last_recv_address, address, sizeof address);
    NB_TALON_LOG_LIMITED(1, "nb_talon_channel_send", "datagram reply to %s:%d dropped: the socket takes nothing now\n",
                         address, static_cast<int>(channel->last_recv_port));
    nb_talon_buffer_reset(buffer);
    return nb_error(NB_TALON_WOULD_BLOCK);
}

// A stream that took part of a message and then failed is out of step with
// its peer, which would read the next message as the rest of this one: it is
// marked failed, so that its later sends fail at once and objects that share
// it connect afresh. A stream that took nothing of it is still between
// messages.
nb_result fail_write(nb_talon_channel *channel, bool partly_written, nb_result rc)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    if (partly_written && !state->datagram)
        state->output_failure = rc;
    return rc;
}

// The buffer's octets, from read_ptr, go out with one write when the socket
// takes them all (0). What it leaves is queued, the socket watched for
// writing (208), or finished here on a channel no ORB flushes; a datagram
// reply an ORB serves is dropped instead. A failing write is returned.
nb_result write_or_queue(nb_talon_channel *channel, nb_talon_buffer *buffer)
{
    const uint8_t *first = buffer->read_ptr;
    uint32_t length = octets_used(buffer);
    uint32_t written = 0;
    nb_result rc = nb_socket_send(channel->socket, buffer->read_ptr, length, &written);
    if (rc == 0 && written >= length) {
        nb_talon_buffer_reset(buffer);
        return 0;
    }
    if (rc != 0 && rc != NB_TALON_WOULD_BLOCK)
        return fail_write(channel, written > 0, rc);
    if (nb_talon_channel_state_of(channel)->datagram && channel->orb != nullptr)
        return drop_datagram(channel, buffer);
    if (rc == 0)
        buffer->read_ptr += written;
    if (channel->orb == nullptr) {
        rc = finish_write(channel, buffer);
        return rc == 0 ? 0 : fail_write(channel, buffer->read_ptr != first, rc);
    }
    rc = nb_talon_orb_register_channel_socket(channel->orb, channel, NB_TALON_EVENT_READ | NB_TALON_EVENT_WRITE);
    if (rc != 0)
        return give_up_unwatched(channel, buffer, rc);
    enqueue(channel, buffer);
    return NB_TALON_QUEUED;
}

// Behind a backed-up queue the socket is not touched, so that messages
// leave in the order they were sent.
nb_result send_in_order(nb_talon_channel *channel, nb_talon_buffer *buffer)
{
    if (channel->send_queue_head != nullptr) {
        enqueue(channel, buffer);
        return NB_TALON_QUEUED;
    }
    return write_or_queue(channel, buffer);
}

// Whether a message joins the replies gathered while the ORB serves one
// read: a Reply marshalled behind them in the send buffer. A Request may be
// waited for at once (a callback over this connection), and a message with
// a hook wants its own completion: either ends the batch instead.
bool joins_batch(nb_talon_channel *channel, const nb_talon_buffer *buffer, const uint8_t *message,
                 nb_talon_buffer_sent_hook sent_hook)
{
    return nb_talon_channel_state_of(channel)->corked && buffer == channel->send_buffer &&
           message[nbop::type_offset] == nbop::reply && sent_hook == nullptr;
}

// The send buffer's batched replies, and only they, in a buffer of their
// own. A message being marshalled behind them moves to the start of fresh
// storage, which the send buffer record keeps, so that its caller's buffer
// stays the send buffer; without one the send buffer itself holds the batch.
// Null when fresh storage cannot be had.
nb_talon_buffer *detach_batch(nb_talon_channel *channel, uint32_t batched)
{
    nb_talon_buffer *send = channel->send_buffer;
    uint8_t *batch_end = send->base + batched;
    if (send->write_ptr <= batch_end) {
        send->read_ptr = send->base;
        send->write_ptr = batch_end;
        return send;
    }
    size_t building = static_cast<size_t>(send->write_ptr - batch_end);
    nb_talon_buffer *batch = nullptr;
    uint32_t size = std::max(nb_talon_channel_state_of(channel)->send_buffer_size, static_cast<uint32_t>(building));
    if (nb_talon_buffer_init_with_size(&batch, size) != 0)
        return nullptr;
    std::memcpy(batch->base, batch_end, building);
    std::swap(batch->base, send->base);
    std::swap(batch->end, send->end);
    send->read_ptr = send->base;
    send->write_ptr = send->base + building;
    batch->read_ptr = batch->base;
    batch->write_ptr = batch->base + batched;
    return batch;
}

// Anything that does not join the batch first sends or queues what is
// gathered, so that replies keep their order and the batch's end is never
// taken for that of another buffer.
nb_result end_batch(nb_talon_channel *channel)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    uint32_t batched = state->batch_end;
    state->batch_end = 0;
    if (batched == 0 || channel->send_buffer == nullptr)
        return 0;
    nb_talon_buffer *batch = detach_batch(channel, batched);
    if (batch == nullptr)
        return nb_error(NB_TALON_NO_MEMORY);
    batch->sent_hook = nullptr;
    bool detached = batch != channel->send_buffer;
    nb_result rc = send_in_order(channel, batch);
    if (rc == NB_TALON_QUEUED)
        return rc;
    if (detached)
        retire_buffer(channel, batch);
    else if (rc != 0)
        nb_talon_buffer_reset(batch);
    return rc;
}

} // namespace

extern "C" {

NB_TALON_INTERNAL constinit thread_local uint32_t nb_talon_request_id = 0;

NB_TALON_INTERNAL uint32_t nb_talon_channel_next_request_id(void)
{
    return ++nb_talon_request_id;
}

NB_TALON_API nb_result nb_talon_channel_start_request(nb_talon_channel *channel, const nb_talon_profile *profile,
                                                      nb_talon_buffer **buffer, const char *operation,
                                                      uint32_t operation_length, uint8_t response_expected)
{
    nb_result rc = nb_talon_channel_write_header(channel, nbop::request);
    if (rc != 0)
        return rc;
    nb_talon_buffer *out = channel->send_buffer;
    rc = nb_talon_buffer_put_ulong(out, 0); // service contexts
    if (rc == 0)
        rc = nb_talon_buffer_put_ulong(out, nb_talon_channel_next_request_id());
    if (rc == 0)
        rc = nb_talon_buffer_put_octet(out, response_expected);
    if (rc == 0)
        rc = nb_talon_buffer_put_seq(out, profile->object_key, profile->object_key_length);
    if (rc == 0)
        rc = nb_talon_buffer_put_seq(out, operation, operation_length);
    if (rc == 0)
        rc = nb_talon_buffer_put_ulong(out, 0); // principal
    if (rc != 0)
        return rc;
    *buffer = out;
    return 0;
}

NB_TALON_API nb_result nb_talon_channel_start_reply(nb_talon_channel *channel, nb_talon_buffer **buffer,
                                                    uint32_t request_id, uint32_t status)
{
    // A reply given later, to a Request received before the current one,
    // was checked by its servant when it kept the request.
    nb_talon_message *answered = nb_talon_channel_answered_message(channel);
    if (answered->request_id == request_id && answered->response_expected == 0) {
        nb_talon_channel_log_oneway(answered);
        return nb_error(NB_TALON_BAD_VALUE);
    }
    nb_result rc = nb_talon_channel_write_header(channel, nbop::reply);
    if (rc != 0)
        return rc;
    nb_talon_buffer *out = channel->send_buffer;
    rc = nb_talon_buffer_put_ulong(out, 0); // service contexts
    if (rc == 0)
        rc = nb_talon_buffer_put_ulong(out, request_id);
    // Every status goes out as a ulong, so a Reply header is never short.
    if (rc == 0)
        rc = nb_talon_buffer_put_ulong(out, status);
    if (rc != 0)
        return rc;
    *buffer = out;
    return 0;
}

NB_TALON_API nb_result nb_talon_channel_send(nb_talon_channel *channel, nb_talon_buffer *buffer, void *sent_data,
                                             nb_talon_buffer_sent_hook sent_hook, uintptr_t sent_extra)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    if (state->output_failure != 0)
        return state->output_failure;
    uint32_t length = octets_used(buffer);
    uint8_t *message = message_start(channel, buffer);
    nb_talon_channel_delegate *delegate = channel->delegate;
    if (delegate != nullptr && delegate->message_out != nullptr)
        delegate->message_out(channel, message, length, delegate->user_data);
    put_message_size(message, static_cast<uint32_t>(buffer->write_ptr - message) - nbop::header_size);
    // Storage beyond the channel's size is in use, so the ORB keeps it.
    if (buffer->write_ptr - buffer->base > static_cast<ptrdiff_t>(state->send_buffer_size))
        state->grown_storage_used = true;
    buffer->sent_data = sent_data;
    buffer->sent_hook = sent_hook;
    buffer->sent_extra = sent_extra;

    if (joins_batch(channel, buffer, message, sent_hook)) {
        state->batch_end = static_cast<uint32_t>(buffer->write_ptr - buffer->base);
        return NB_TALON_QUEUED;
    }
    if (state->batch_end != 0) {
        if (buffer == channel->send_buffer) {
            // The batch leaves with this message, in the same write.
            buffer->read_ptr = buffer->base;
            state->batch_end = 0;
        } else {
            nb_result rc = end_batch(channel);
            if (rc != 0 && rc != NB_TALON_QUEUED)
                return rc;
        }
    }
    return send_in_order(channel, buffer);
}

NB_TALON_INTERNAL nb_result nb_talon_channel_flush(nb_talon_channel *channel, size_t *written)
{
    *written = 0;
    return write_queue(channel, written);
}

NB_TALON_INTERNAL void nb_talon_channel_cork(nb_talon_channel *channel)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    // One datagram is one message: nothing to gather.
    state->corked = !state->datagram;
}

NB_TALON_INTERNAL nb_result nb_talon_channel_uncork(nb_talon_channel *channel)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    state->corked = false;
    nb_result rc = end_batch(channel);
    // Queued, the batch waits for writability like any queued message.
    if (rc == NB_TALON_QUEUED)
        return nb_error(NB_TALON_WOULD_BLOCK);
    return rc;
}

NB_TALON_INTERNAL size_t nb_talon_channel_output_held(const nb_talon_channel *channel)
{
    const nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    return state->queued_storage + state->batch_end;
}

NB_TALON_INTERNAL bool nb_talon_channel_drop_queued(nb_talon_channel *channel)
{
    nb_talon_buffer *head = channel->send_queue_head;
    if (head == nullptr)
        return false;
    complete_head(channel, 0, false);
    return channel->send_queue_head == nullptr;
}

NB_TALON_INTERNAL nb_result nb_talon_channel_output_failure(nb_talon_channel *channel)
{
    return nb_talon_channel_state_of(channel)->output_failure;
}

} // extern "C"
