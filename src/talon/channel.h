// Internal interface of the channel module (message formats, channels and
// sharing, send path, receive path). Not exported.
#ifndef TALON_SRC_CHANNEL_H
#define TALON_SRC_CHANNEL_H

#include "buffer.h"

extern "C" {

// Process-wide state: the head of the shared outgoing channel list and the
// request id counter.
NB_TALON_INTERNAL extern nb_talon_channel *nb_talon_shared_channels;
NB_TALON_INTERNAL extern uint32_t nb_talon_request_id;

NB_TALON_INTERNAL nb_result nb_talon_channel_write_header(nb_talon_channel *channel, uint8_t type);
NB_TALON_INTERNAL uint32_t nb_talon_channel_next_request_id(void);
NB_TALON_INTERNAL nb_result nb_talon_channel_enqueue(nb_talon_channel *channel, nb_talon_buffer *buffer);
NB_TALON_INTERNAL nb_result nb_talon_channel_flush(nb_talon_channel *channel);
NB_TALON_INTERNAL nb_result nb_talon_channel_parse_request(nb_talon_channel *channel, nb_talon_message **message,
                                                           uint8_t **operation, uint32_t *operation_length,
                                                           nb_talon_buffer **buffer);
NB_TALON_INTERNAL nb_result nb_talon_channel_parse_reply(nb_talon_channel *channel, nb_talon_message **message,
                                                         nb_talon_buffer **buffer);

}  // extern "C"

#endif
