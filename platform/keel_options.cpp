// Socket options: a set of flags and a timeout, recorded first and applied
// to a socket in one call.
#include "keel_internal.h"

#ifndef _WIN32
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include <new>

namespace {

// The flags in the order they are applied.
enum flag_index {
    flag_debug,
    flag_dontroute,
    flag_keepalive,
    flag_reuseaddr,
    flag_reuseport,
    flag_nodelay,
    flag_count
};

struct flag_option {
    int level;
    int name;
};

#ifdef _WIN32
// Winsock has no port sharing that spreads connections: SO_REUSEADDR there
// lets any socket take a bound port over. The flag is refused instead.
constexpr int no_option = -1;
constexpr int reuse_port = no_option;
#else
constexpr int no_option = -1;
constexpr int reuse_port = SO_REUSEPORT;
#endif

constexpr flag_option flag_options[flag_count] = {
    {SOL_SOCKET, SO_DEBUG},     {SOL_SOCKET, SO_DONTROUTE}, {SOL_SOCKET, SO_KEEPALIVE},
    {SOL_SOCKET, SO_REUSEADDR}, {SOL_SOCKET, reuse_port},   {IPPROTO_TCP, TCP_NODELAY},
};

// A flag is applied only when one of its setters was called, so a socket's
// own default stays for the rest.
enum flag_state : signed char { flag_unset = -1, flag_off = 0, flag_on = 1 };

} // namespace

struct nb_socket_options_s {
    flag_state flags[flag_count];
    bool timeout_set;
    uint32_t timeout_ms;
    // TLS settings, made by the first TLS setter (keel_tls.cpp).
    keel::tls_config *tls;
};

namespace keel {

tls_config **tls_config_slot(nb_socket_options options)
{
    return &options->tls;
}

} // namespace keel

namespace {

nb_result set_flag(nb_socket_options options, flag_index index, int value)
{
    if (options == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    options->flags[index] = value != 0 ? flag_on : flag_off;
    return NB_KEEL_OK;
}

nb_result apply_flag(nb_socket socket, flag_index index, flag_state state)
{
    // The stream-only flag has no meaning on a datagram socket, where the
    // system would refuse it; a protocol table may list it for any endpoint.
    if (index == flag_nodelay && socket->datagram)
        return NB_KEEL_OK;
    int value = state == flag_on ? 1 : 0;
    const flag_option &option = flag_options[index];
    if (option.name == no_option)
        return value != 0 ? NB_KEEL_ERR_NOT_SUPPORTED : NB_KEEL_OK;
    if (setsockopt(socket->descriptor, option.level, option.name, reinterpret_cast<const char *>(&value),
                   sizeof value) != 0)
        return keel::result_from_system(keel::last_error(), socket->blocking);
    return NB_KEEL_OK;
}

// Before bind, REUSEADDR lets a listener take its port while connections of
// an earlier one there wait out TIME_WAIT, so that a server restarts on its
// port at once. Winsock binds such a port without being asked; its own
// SO_REUSEADDR means something else there (the socket may bind a port that
// a live socket holds, and take over its traffic), so on Windows the flag
// sets nothing before bind. SO_EXCLUSIVEADDRUSE is not set in its place
// either: it would keep a restarted listener off its port for as long as
// the old one's connections are still open.
nb_result reuse_address_before_bind(nb_socket socket, flag_state state)
{
#ifdef _WIN32
    (void)socket;
    (void)state;
    return NB_KEEL_OK;
#else
    if (state == flag_unset)
        return NB_KEEL_OK;
    return apply_flag(socket, flag_reuseaddr, state);
#endif
}

nb_result apply_timeout(nb_socket socket, uint32_t milliseconds)
{
#ifdef _WIN32
    // Winsock takes the timeout as a DWORD of milliseconds.
    DWORD limit = milliseconds;
#else
    timeval limit;
    limit.tv_sec = static_cast<time_t>(milliseconds / 1000);
    limit.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
#endif
    const char *value = reinterpret_cast<const char *>(&limit);
    if (setsockopt(socket->descriptor, SOL_SOCKET, SO_RCVTIMEO, value, sizeof limit) != 0 ||
        setsockopt(socket->descriptor, SOL_SOCKET, SO_SNDTIMEO, value, sizeof limit) != 0)
        return keel::result_from_system(keel::last_error(), socket->blocking);
    socket->timeout_ms = milliseconds;
    return NB_KEEL_OK;
}

} // namespace

extern "C" {

KEEL_API nb_result nb_socket_options_init(nb_socket_options *options)
{
    if (options == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    *options = new (std::nothrow) nb_socket_options_s{};
    if (*options == nullptr)
        return NB_KEEL_NO_MEMORY;
    for (flag_state &state : (*options)->flags)
        state = flag_unset;
    return NB_KEEL_OK;
}

KEEL_API nb_result nb_socket_options_fina(nb_socket_options options)
{
    if (options != nullptr)
        keel::tls_config_release(options->tls);
    delete options;
    return NB_KEEL_OK;
}

KEEL_API nb_result nb_socket_options_set_debug(nb_socket_options options, int value)
{
    return set_flag(options, flag_debug, value);
}

KEEL_API nb_result nb_socket_options_set_dontroute(nb_socket_options options, int value)
{
    return set_flag(options, flag_dontroute, value);
}

KEEL_API nb_result nb_socket_options_set_keepalive(nb_socket_options options, int value)
{
    return set_flag(options, flag_keepalive, value);
}

KEEL_API nb_result nb_socket_options_set_reuseaddr(nb_socket_options options, int value)
{
    return set_flag(options, flag_reuseaddr, value);
}

KEEL_API nb_result nb_socket_options_set_reuseport(nb_socket_options options, int value)
{
    return set_flag(options, flag_reuseport, value);
}

KEEL_API nb_result nb_socket_options_set_nodelay(nb_socket_options options, int value)
{
    return set_flag(options, flag_nodelay, value);
}

KEEL_API nb_result nb_socket_options_set_timeout(nb_socket_options options, uint32_t milliseconds)
{
    if (options == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    options->timeout_set = true;
    options->timeout_ms = milliseconds;
    return NB_KEEL_OK;
}

KEEL_API nb_result nb_socket_set_options(nb_socket socket, nb_socket_options options)
{
    if (socket == nullptr || options == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    for (int index = 0; index < flag_count; ++index) {
        if (options->flags[index] == flag_unset || index == flag_reuseport)
            continue;
        nb_result rc = apply_flag(socket, static_cast<flag_index>(index), options->flags[index]);
        if (rc != NB_KEEL_OK)
            return rc;
    }
    if (options->timeout_set) {
        nb_result rc = apply_timeout(socket, options->timeout_ms);
        if (rc != NB_KEEL_OK)
            return rc;
    }
    return keel::tls_apply(socket, options->tls);
}

// Only a socket that is not bound yet takes part in sharing a port, or in
// taking one over from connections that are closing, so these flags have
// their own call, made between creation and bind.
KEEL_API nb_result nb_socket_set_bind_options(nb_socket socket, nb_socket_options options)
{
    if (socket == nullptr || options == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    nb_result rc = reuse_address_before_bind(socket, options->flags[flag_reuseaddr]);
    if (rc != NB_KEEL_OK || options->flags[flag_reuseport] == flag_unset)
        return rc;
    return apply_flag(socket, flag_reuseport, options->flags[flag_reuseport]);
}

} // extern "C"
