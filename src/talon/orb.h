// Internal interface of the ORB module (set-up, servants and dispatch,
// event handling, socket registration). Not exported.
#ifndef TALON_SRC_ORB_H
#define TALON_SRC_ORB_H

#include "channel.h"

extern "C" {

NB_TALON_INTERNAL nb_result nb_talon_orb_register_channel_socket(nb_talon_orb *orb, nb_talon_channel *channel,
                                                                 uint32_t events);
NB_TALON_INTERNAL nb_result nb_talon_orb_event_handler(void *data, nb_keel dispatcher, nb_socket socket,
                                                       uint32_t events, void *extra);
NB_TALON_INTERNAL nb_result nb_talon_orb_find_endpoint(nb_talon_orb *orb, const char *protocol,
                                                       nb_talon_endpoint **endpoint, char *address, uint16_t *port);
NB_TALON_INTERNAL void nb_talon_orb_send_system_exception(nb_talon_message *message, nb_result code,
                                                          nb_talon_channel *channel);

} // extern "C"

#endif
