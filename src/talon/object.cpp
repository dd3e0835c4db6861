// Client objects: object URLs, lazy choice of profile and channel, and the
// request/send/receive steps of one call.
#include <cstdlib>

#include "buffer.h"
#include "channel.h"

extern "C" {

NB_TALON_API nb_result nb_talon_object_fina(nb_talon_object *object)
{
    if (object == nullptr)
        return 0;
    if (object->channel != nullptr)
        nb_talon_channel_fina(object->channel);
    nb_talon_ior_fina(object->ior);
    std::free(object);
    return 0;
}

}  // extern "C"
