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
// A Request the channel holds whose header could not be read (`rc`: 2 for
// an object key or operation above its room, 510 for fields running past
// the message): one warning naming the sender and what was wrong, and, when
// its request id was read and it expects a reply, a MARSHAL exception Reply.
// The caller moves past it.
NB_TALON_INTERNAL void nb_talon_orb_refuse_request(nb_talon_channel *channel, nb_result rc);
NB_TALON_INTERNAL nb_result nb_talon_orb_event_handler(void *data, nb_keel dispatcher, nb_socket socket,
                                                       uint32_t events, void *extra);

} // extern "C"

#endif
