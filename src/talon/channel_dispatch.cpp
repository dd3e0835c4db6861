// Receiving inside a dispatch: while the ORB hands a Request to its servant,
// the Request and the input it lies in stay as they are. A receive the
// servant makes meanwhile (waiting for a callback over its own connection)
// sets that input aside and goes on in a fresh one; the input set aside is
// retired when the dispatch ends.
#include <algorithm>
#include <cstring>

#include "channel.h"

namespace {

// An input of at least `room` octets: the one kept, or a fresh one.
nb_result take_input(nb_talon_channel_state *state, size_t room, nb_talon_input *input)
{
    *input = state->spare_input;
    state->spare_input = {};
    if (input->buffer != nullptr && nb_talon_buffer_size(input->buffer) >= room) {
        nb_talon_buffer_reset(input->buffer);
        input->message->header = nullptr;
        return 0;
    }
    if (input->buffer != nullptr)
        nb_talon_buffer_fina(input->buffer);
    input->buffer = nullptr;
    size_t size = std::max<size_t>(room, state->send_buffer_size);
    nb_result rc = input->message != nullptr ? 0 : nb_talon_message_init(&input->message);
    if (rc == 0)
        rc = nb_talon_buffer_init_with_size(&input->buffer, static_cast<uint32_t>(size));
    if (rc == 0)
        return 0;
    if (input->message != nullptr)
        nb_talon_message_fina(input->message);
    *input = {};
    return rc;
}

void release_input(nb_talon_input *input)
{
    if (input->buffer != nullptr)
        nb_talon_buffer_fina(input->buffer);
    if (input->message != nullptr)
        nb_talon_message_fina(input->message);
    *input = {};
}

// An input whose dispatch is over: kept for the next one when it is of an
// ordinary size, released otherwise.
void retire_input(nb_talon_channel_state *state, nb_talon_input *input)
{
    if (state->spare_input.buffer == nullptr && nb_talon_buffer_size(input->buffer) <= nb_talon_stream_room) {
        state->spare_input = *input;
        *input = {};
        return;
    }
    release_input(input);
}

// A receive inside the dispatch of the message the input holds: that input
// is set aside as it is, so the servant's arguments stay where they lie and
// nothing the receive does can move, reuse or free them. The receive goes on
// in a fresh input that starts with the octets received behind the message.
nb_result set_dispatched_input_aside(nb_talon_channel_state *state)
{
    nb_talon_channel *channel = &state->record;
    nb_talon_buffer *held = channel->recv_buffer;
    nb_talon_message *message = channel->message;
    // Behind the message, or behind what its servant moved past already.
    uint8_t *after = held->read_ptr;
    uint8_t *received_end = state->received_end != nullptr ? state->received_end : held->write_ptr;
    if (message->header != nullptr && channel->mid_message == 0)
        after = message->header + nb_talon_message_length(message);
    size_t behind = received_end > after ? static_cast<size_t>(received_end - after) : 0;
    nb_talon_input fresh{};
    nb_result rc = take_input(state, behind, &fresh);
    if (rc != 0)
        return nb_error(rc);
    if (behind != 0)
        std::memcpy(fresh.buffer->base, after, behind);
    fresh.buffer->write_ptr = fresh.buffer->base + behind;
    held->write_ptr = std::min(after, received_end);
    state->received_end = nullptr;
    state->dispatches[state->dispatch_depth - 1].set_aside = {held, message};
    channel->recv_buffer = fresh.buffer;
    channel->message = fresh.message;
    channel->mid_message = 0;
    return 0;
}

} // namespace

extern "C" {

NB_TALON_INTERNAL nb_result nb_talon_channel_leave_dispatched_input(nb_talon_channel *channel)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    if (state->dispatch_depth == 0 || state->dispatches[state->dispatch_depth - 1].set_aside.buffer != nullptr)
        return 0;
    return set_dispatched_input_aside(state);
}

NB_TALON_INTERNAL uint32_t nb_talon_channel_begin_dispatch(nb_talon_channel *channel, nb_talon_message *request)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    // Beyond the answering level nothing is ever dispatched: it can be
    // reached only by a receive that nothing there makes.
    if (state->dispatch_depth <= nb_talon_dispatch_depth)
        state->dispatches[state->dispatch_depth++] = {request, {}};
    return state->dispatch_depth;
}

NB_TALON_INTERNAL void nb_talon_channel_end_dispatch(nb_talon_channel *channel, nb_talon_buffer *buffer)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    if (state->dispatch_depth == 0) {
        nb_talon_channel_ff(channel, buffer);
        return;
    }
    nb_talon_input *aside = &state->dispatches[--state->dispatch_depth].set_aside;
    if (aside->buffer == nullptr)
        nb_talon_channel_ff(channel, buffer);
    else
        retire_input(state, aside);
}

NB_TALON_INTERNAL nb_talon_message *nb_talon_channel_answered_message(nb_talon_channel *channel)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    if (state->dispatch_depth != 0)
        return state->dispatches[state->dispatch_depth - 1].request;
    return channel->message;
}

NB_TALON_INTERNAL void nb_talon_channel_release_inputs(nb_talon_channel *channel)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    for (nb_talon_dispatch &dispatch : state->dispatches)
        release_input(&dispatch.set_aside);
    release_input(&state->spare_input);
}

} // extern "C"
