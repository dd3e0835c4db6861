// Result codes: the pass-through every failing result goes through, the
// names of the codes, and the single table that turns a system error (errno,
// or a Winsock error) into keel's codes.
#include <cerrno>

#include "keel_internal.h"

namespace keel {

#ifdef _WIN32

nb_result result_from_system(int error, bool blocking)
{
    switch (error) {
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
        // A non-blocking socket simply has nothing to give or take now; a
        // blocking one only returns this when its timeout ran out.
        return blocking ? NB_KEEL_ERR_TIMEOUT : NB_KEEL_WOULD_BLOCK;
    case WSAETIMEDOUT:
        // Winsock's own word for a blocking call that ran past SO_RCVTIMEO
        // or SO_SNDTIMEO.
        return blocking ? NB_KEEL_ERR_TIMEOUT : NB_KEEL_ERR_TIMED_OUT;
    case WSAECONNRESET:
        return NB_KEEL_CLOSED;
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY:
        return NB_KEEL_NO_MEMORY;
    default:
        break;
    }
    // Winsock's numbers are keel's own: pass through those keel names.
    switch (error) {
#define KEEL_SYSTEM_CASE(constant, value, name, meaning) \
    case value:                                          \
        return value >= 10000 ? value : NB_KEEL_ERR_SYSTEM;
        NB_KEEL_RESULT_CODES(KEEL_SYSTEM_CASE)
#undef KEEL_SYSTEM_CASE
    default:
        return NB_KEEL_ERR_SYSTEM;
    }
}

#else

nb_result result_from_system(int error, bool blocking)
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
    case EINTR:
        return NB_KEEL_ERR_INTERRUPTED;
    case EBADF:
        return NB_KEEL_ERR_BAD_DESCRIPTOR;
    case EACCES:
    case EPERM:
        return NB_KEEL_ERR_ACCESS;
    case EFAULT:
        return NB_KEEL_ERR_FAULT;
    case EINVAL:
        return NB_KEEL_ERR_INVALID;
    case EMFILE:
    case ENFILE:
        return NB_KEEL_ERR_TOO_MANY_FILES;
    case EALREADY:
        return NB_KEEL_ERR_ALREADY;
    case ENOTSOCK:
        return NB_KEEL_ERR_NOT_SOCKET;
    case EDESTADDRREQ:
        return NB_KEEL_ERR_NO_DESTINATION;
    case EMSGSIZE:
        return NB_KEEL_ERR_MESSAGE_SIZE;
    case EPROTOTYPE:
        return NB_KEEL_ERR_PROTOCOL_TYPE;
    case ENOPROTOOPT:
        return NB_KEEL_ERR_NO_PROTOCOL_OPTION;
    case EPROTONOSUPPORT:
        return NB_KEEL_ERR_PROTOCOL_UNSUPPORTED;
    case EOPNOTSUPP:
        return NB_KEEL_ERR_NOT_SUPPORTED;
    case EAFNOSUPPORT:
        return NB_KEEL_ERR_FAMILY_UNSUPPORTED;
    case EADDRINUSE:
        return NB_KEEL_ERR_ADDRESS_IN_USE;
    case EADDRNOTAVAIL:
        return NB_KEEL_ERR_ADDRESS_NOT_AVAILABLE;
    case ENETDOWN:
        return NB_KEEL_ERR_NETWORK_DOWN;
    case ENETUNREACH:
        return NB_KEEL_ERR_NETWORK_UNREACHABLE;
    case ENETRESET:
        return NB_KEEL_ERR_NETWORK_RESET;
    case ECONNABORTED:
        return NB_KEEL_ERR_CONNECTION_ABORTED;
    case EISCONN:
        return NB_KEEL_ERR_CONNECTED;
    case ENOTCONN:
        return NB_KEEL_ERR_NOT_CONNECTED;
    case ESHUTDOWN:
        return NB_KEEL_ERR_SHUT_DOWN;
    case ETIMEDOUT:
        return NB_KEEL_ERR_TIMED_OUT;
    case ECONNREFUSED:
        return NB_KEEL_ERR_REFUSED;
    case EHOSTDOWN:
        return NB_KEEL_ERR_HOST_DOWN;
    case EHOSTUNREACH:
        return NB_KEEL_ERR_HOST_UNREACHABLE;
    default:
        return NB_KEEL_ERR_SYSTEM;
    }
}

#endif

} // namespace keel

extern "C" {

KEEL_API nb_result nb_error(nb_result code)
{
    return code;
}

KEEL_API const char *nb_keel_result_name(nb_result code)
{
    switch (code) {
#define KEEL_NAME_CASE(constant, value, name, meaning) \
    case constant:                                     \
        return name;
        NB_KEEL_RESULT_CODES(KEEL_NAME_CASE)
#undef KEEL_NAME_CASE
    default:
        return nullptr;
    }
}

KEEL_API const char *nb_keel_result_meaning(nb_result code)
{
    switch (code) {
#define KEEL_MEANING_CASE(constant, value, name, meaning) \
    case constant:                                        \
        return meaning;
        NB_KEEL_RESULT_CODES(KEEL_MEANING_CASE)
#undef KEEL_MEANING_CASE
    default:
        return nullptr;
    }
}

} // extern "C"
