// Result codes: the pass-through every failing result goes through, and the
// single table that turns a system errno into keel's codes.
#include <cerrno>

#include "keel_posix.h"

namespace keel {

nb_result result_from_errno(int error, bool blocking)
{
    switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
        // A non-blocking socket simply has nothing to give or take now; a
        // blocking one only returns this when its timeout ran out.
        return blocking ? NB_KEEL_ERR_TIMEOUT : NB_KEEL_WOULD_BLOCK;
    case ECONNRESET:
    case EPIPE:
        return NB_KEEL_CLOSED;
    case ENOMEM:
    case ENOBUFS:
        return NB_KEEL_NO_MEMORY;
    default:
        return NB_KEEL_ERRNO_BASE + error;
    }
}

} // namespace keel

extern "C" KEEL_API nb_result nb_error(nb_result code)
{
    return code;
}
