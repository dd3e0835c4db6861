// Internal interface of the ORB module (set-up and endpoints, servants and
// references, dispatch and event handling). Not exported.
#ifndef TALON_SRC_ORB_H
#define TALON_SRC_ORB_H

#include "channel.h"
#include "object.h"

extern "C" {

// ---- Set-up and endpoints (orb.cpp) ---------------------------------------

NB_TALON_INTERNAL nb_result nb_talon_orb_find_endpoint(nb_talon_orb *orb, const char *protocol,
                                                       nb_talon_endpoint **endpoint, char *address, uint16_t *port);
// Whether the endpoint carries the name (null names none).
NB_TALON_INTERNAL bool nb_talon_orb_endpoint_named(const nb_talon_endpoint *endpoint, const char *name);

// ---- Servants (orb_servants.cpp) ------------------------------------------

// The newest registration of the key, or null.
NB_TALON_INTERNAL nb_talon_servant *nb_talon_orb_find_servant(nb_talon_orb *orb, const uint8_t *key,
                                                              uint32_t key_length);
NB_TALON_INTERNAL void nb_talon_orb_release_servants(nb_talon_orb *orb);

// ---- Registration and events (orb_events.cpp) -----------------------------

// Watches the channel's socket for `events` on the ORB's dispatcher.
NB_TALON_INTERNAL nb_result nb_talon_orb_register_channel_socket(nb_talon_orb *orb, nb_talon_channel *channel,
                                                                 uint32_t events);
// Takes the channel out of the ORB's list; its reference is the caller's to
// give up.
NB_TALON_INTERNAL void nb_talon_orb_unlink_channel(nb_talon_orb *orb, nb_talon_channel *channel);
NB_TALON_INTERNAL nb_result nb_talon_orb_event_handler(void *data, nb_keel dispatcher, nb_socket socket,
                                                       uint32_t events, void *extra);

} // extern "C"

#endif
