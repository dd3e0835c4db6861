// The broker: ORB set-up and endpoints, the servant registry and dispatch,
// event handling, and the registration of channel sockets with the host's
// event dispatcher.
#include <cstdlib>
#include <cstring>

#include "orb.h"

extern "C" {

// ---- Channel registration -------------------------------------------------

NB_TALON_INTERNAL nb_result nb_talon_orb_register_channel_socket(nb_talon_orb *orb, nb_talon_channel *channel,
                                                                 uint32_t events)
{
    // Registering a registered socket replaces its registration, so this
    // both widens (3 while output is queued) and narrows (1) the mask.
    nb_result rc = nb_keel_register_socket(orb->dispatcher, nb_talon_channel_socket(channel), events, orb,
                                           &nb_talon_orb_event_handler, channel);
    if (rc != 0)
        return nb_error(rc);
    return 0;
}

NB_TALON_API nb_result nb_talon_orb_register_channel(nb_talon_orb *orb, nb_talon_channel *channel)
{
    // A channel linked into two lists (or twice into one) would be released
    // twice; refuse one that already belongs to an ORB.
    if (channel->orb != nullptr)
        return nb_error(NB_TALON_BAD_VALUE);
    nb_result rc = nb_talon_orb_register_channel_socket(orb, channel, NB_TALON_EVENT_READ);
    if (rc != 0)
        return rc;
    channel->orb = orb;
    channel->orb_prev = nullptr;
    channel->orb_next = orb->channels;
    if (orb->channels != nullptr)
        orb->channels->orb_prev = channel;
    orb->channels = channel;
    return 0;
}

}  // extern "C"
