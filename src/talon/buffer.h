// Internal interface of the marshalling module (buffer core, codec and
// object references), for the other modules of libtalon. Not exported.
#ifndef TALON_SRC_BUFFER_H
#define TALON_SRC_BUFFER_H

#include "talon.h"

#define NB_TALON_INTERNAL __attribute__((visibility("hidden")))

extern "C" {

// Boundary routines: entered one octet at a time when a write finds no room
// or a read finds nothing to read.
NB_TALON_INTERNAL nb_result nb_talon_buffer_overflow(nb_talon_buffer *buffer, uint32_t octet);
NB_TALON_INTERNAL nb_result nb_talon_buffer_underflow(nb_talon_buffer *buffer, uint8_t *octet);

// Reference records and their wire form.
NB_TALON_INTERNAL nb_result nb_talon_ior_init(nb_talon_ior **ior);
NB_TALON_INTERNAL nb_result nb_talon_ior_fina(nb_talon_ior *ior);
NB_TALON_INTERNAL nb_result nb_talon_profile_init(nb_talon_profile **profile);
NB_TALON_INTERNAL nb_result nb_talon_profile_fina(nb_talon_profile *profile);
NB_TALON_INTERNAL nb_result nb_talon_object_init(nb_talon_object **object);
NB_TALON_INTERNAL nb_result nb_talon_buffer_put_ior(nb_talon_buffer *buffer, const nb_talon_ior *ior);
NB_TALON_INTERNAL nb_result nb_talon_buffer_put_profile(nb_talon_buffer *buffer, const nb_talon_profile *profile);
NB_TALON_INTERNAL nb_result nb_talon_buffer_get_ior(nb_talon_buffer *buffer, nb_talon_ior **ior, uint8_t order);
NB_TALON_INTERNAL nb_result nb_talon_buffer_get_profile(nb_talon_buffer *buffer, nb_talon_profile **profile,
                                                        uint8_t order);

}  // extern "C"

#endif
