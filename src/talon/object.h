// Internal interface of the client object module. Not exported.
#ifndef TALON_SRC_OBJECT_H
#define TALON_SRC_OBJECT_H

#include "alloc.h"
#include "talon.h"

// The addresses of one host name (in a URL or a profile) that become
// profiles: a resolver's answer for one name rarely holds more.
inline constexpr uint32_t nb_talon_most_addresses_per_host = 32;

extern "C" {

// An object record without reference or channel, its buffer size the
// default; the ORB's servant references and references read from the wire
// are made in one.
NB_TALON_INTERNAL nb_result nb_talon_object_init(nb_talon_object **object);

} // extern "C"

#endif
