// The send path: Requests and Replies are started in the channel's send
// buffer and marshalled there by the caller; a message goes out with one
// socket write when the socket takes it all. Whatever the socket leaves waits
// in the send queue, the buffer itself moved there (never copied), until the
// ORB sees the socket writable and flushes it.
#include <algorithm>
#include <cstring>

#include "log.h"
#include "nbop.h"
#include "orb.h"

// Every file of the channel module logs under the module's name.
#define NB_TALON_LOG_SOURCE "src/talon/channel.cpp"

namespace {

uint32_t octets_used(const nb_talon_buffer *buffer)
{
    return static_cast<uint32_t>(buffer->write_ptr - buffer->read_ptr);
}

// The size field is patched in place, least significant octet first like
// every value talon writes.
void put_message_size(nb_talon_buffer *buffer, uint32_t size)
{
    for (size_t i = 0; i < 4; i++)
        buffer->base[nbop::size_offset + i] = static_cast<uint8_t>(size >> (8 * i));
}

// The operation name came from the wire: it holds at most its room and need
// not end in a NUL, so it is copied and terminated before it is printed.
void log_oneway(const nb_talon_message *message)
{
    char text[sizeof message->operation + 1];
    uint32_t length = std::min<uint32_t>(message->operation_length, sizeof message->operation);
    std::memcpy(text, message->operation, length);
    text[length] = '\0';
    NB_TALON_LOG(2, "nb_talon_channel_start_reply", "operation '%s' is oneway\n", text);
}

// A channel without an ORB has nobody to flush a queue, so the write is
// finished here. The socket has just refused to take more, so each attempt
// first waits until it is writable again, no longer than the socket's own
// timeout; any failure is returned with the rest of the message left in the
// buffer.
nb_result finish_write(nb_talon_channel *channel, nb_talon_buffer *buffer)
{
    while (buffer->read_ptr < buffer->write_ptr) {
        nb_result rc = nb_socket_wait(channel->socket, NB_KEEL_WRITABLE, NB_KEEL_WAIT_SOCKET_TIMEOUT);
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

// Queueing itself cannot fail. The queue takes the buffer over; when that
// is the send buffer, the channel builds its next message in a fresh one of
// the same capacity (growth included). Should that allocation fail, the
// send buffer stays null and the next start of a message tries again with
// this capacity (nb_talon_channel_write_header), where its failure reaches
// the caller.
void enqueue(nb_talon_channel *channel, nb_talon_buffer *buffer)
{
    buffer->next = nullptr;
    if (channel->send_queue_head == nullptr)
        channel->send_queue_head = buffer;
    else
        channel->send_queue_tail->next = buffer;
    channel->send_queue_tail = buffer;
    if (buffer != channel->send_buffer)
        return;
    uint32_t size = static_cast<uint32_t>(buffer->end - buffer->base);
    nb_talon_channel_state_of(channel)->send_buffer_size = size;
    nb_talon_buffer_init_with_size(&channel->send_buffer, size); // null on failure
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
    if (channel->message->response_expected == 0) {
        log_oneway(channel->message);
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
    nb_talon_channel_delegate *delegate = channel->delegate;
    if (delegate != nullptr && delegate->message_out != nullptr)
        delegate->message_out(channel, buffer->base, length, delegate->user_data);
    put_message_size(buffer, length - nbop::header_size);
    buffer->sent_data = sent_data;
    buffer->sent_hook = sent_hook;
    buffer->sent_extra = sent_extra;

    // Behind a backed-up queue the socket is not touched, so that messages
    // leave in the order they were sent.
    if (channel->send_queue_head != nullptr) {
        enqueue(channel, buffer);
        return NB_TALON_QUEUED;
    }
    uint32_t written = 0;
    nb_result rc = nb_socket_send(channel->socket, buffer->read_ptr, length, &written);
    if (rc == 0 && written >= length) {
        nb_talon_buffer_reset(buffer);
        return 0;
    }
    if (rc != 0 && rc != NB_TALON_WOULD_BLOCK)
        return rc;
    if (rc == 0)
        buffer->read_ptr += written;
    if (channel->orb == nullptr)
        return finish_write(channel, buffer);
    rc = nb_talon_orb_register_channel_socket(channel->orb, channel, NB_TALON_EVENT_READ | NB_TALON_EVENT_WRITE);
    if (rc != 0)
        return give_up_unwatched(channel, buffer, rc);
    enqueue(channel, buffer);
    return NB_TALON_QUEUED;
}

NB_TALON_INTERNAL nb_result nb_talon_channel_flush(nb_talon_channel *channel)
{
    while (channel->send_queue_head != nullptr) {
        nb_talon_buffer *head = channel->send_queue_head;
        uint32_t length = octets_used(head);
        uint32_t written = 0;
        if (length > 0) {
            nb_result rc = nb_socket_send(channel->socket, head->read_ptr, length, &written);
            if (rc != 0)
                return rc;
            // Success with nothing taken would spin here; it means the
            // socket is full, so wait for the next writable event.
            if (written == 0)
                return nb_error(NB_TALON_WOULD_BLOCK);
        }
        if (written < length) {
            head->read_ptr += written;
            continue;
        }
        channel->send_queue_head = head->next;
        head->next = nullptr;
        if (head->sent_hook != nullptr)
            head->sent_hook(head->sent_data, head, 0, length, head->sent_extra);
        nb_talon_buffer_fina(head);
    }
    channel->send_queue_tail = nullptr;
    return 0;
}

NB_TALON_INTERNAL bool nb_talon_channel_drop_queued(nb_talon_channel *channel)
{
    nb_talon_buffer *head = channel->send_queue_head;
    if (head == nullptr)
        return false;
    channel->send_queue_head = head->next;
    bool emptied = channel->send_queue_head == nullptr;
    if (emptied)
        channel->send_queue_tail = nullptr;
    nb_talon_buffer_fina(head);
    return emptied;
}

NB_TALON_INTERNAL nb_result nb_talon_channel_output_failure(nb_talon_channel *channel)
{
    return nb_talon_channel_state_of(channel)->output_failure;
}

} // extern "C"
