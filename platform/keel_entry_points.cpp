// The exported entry points that go through keel's replaceable table.
#include "keel_internal.h"

namespace keel {

// Holds the function pointers behind keel's exported socket, address, registration and clock
// calls, set at start to keel's own implementations. Each exported function below hands its
// arguments unchanged to the matching entry and returns its result, so storing another pointer
// here redirects its callers. The list is filled by position, so its order must follow the members
// of entry_points, and no entry is checked for null before the call.
entry_points entries = {
    &socket_send,
    &socket_sendv,
    &socket_recvfrom,
    &socket_wait,
    &socket_accept,
    &register_socket,
    &unregister_socket,
    &address_init_from_address,
    &address_init_from_name,
    &socket_connect,
    &now_ms,
    &address_init_all_from_name,
};

} // namespace keel

extern "C" {

KEEL_API nb_result nb_socket_send(nb_socket socket, const void *octets, uint32_t length, uint32_t *written)
{
    return keel::entries.socket_send(socket, octets, length, written);
}

KEEL_API nb_result nb_socket_sendv(nb_socket socket, const nb_socket_piece *pieces, uint32_t count, uint32_t *written)
{
    return keel::entries.socket_sendv(socket, pieces, count, written);
}

KEEL_API nb_result nb_socket_recvfrom(nb_socket socket, void *room, uint32_t room_length, uint32_t *received,
                                      nb_ipv4_address *address, uint16_t *port, void *reserved_a, void *reserved_b)
{
    return keel::entries.socket_recvfrom(socket, room, room_length, received, address, port, reserved_a, reserved_b);
}

KEEL_API nb_result nb_socket_wait(nb_socket socket, uint32_t events, int timeout_ms)
{
    return keel::entries.socket_wait(socket, events, timeout_ms);
}

KEEL_API nb_result nb_socket_accept(nb_socket listener, nb_socket *accepted)
{
    return keel::entries.socket_accept(listener, accepted);
}

// With the default entry, registering again with the same dispatcher replaces the events, data,
// handler and extra, while a socket held by another dispatcher gets NB_KEEL_ERR_ARGUMENT.
KEEL_API nb_result nb_keel_register_socket(nb_keel keel, nb_socket socket, uint32_t events, void *data,
                                           nb_keel_handler handler, void *extra)
{
    return keel::entries.register_socket(keel, socket, events, data, handler, extra);
}

// forget_registration retires a record without going through this entry.
KEEL_API nb_result nb_keel_unregister_socket(nb_keel keel, nb_socket socket)
{
    return keel::entries.unregister_socket(keel, socket);
}

KEEL_API nb_result nb_ipv4_address_init_from_address(nb_ipv4_address *address, nb_ipv4_address value)
{
    return keel::entries.address_init_from_address(address, value);
}

KEEL_API nb_result nb_ipv4_address_init_from_name(nb_ipv4_address *address, const char *name)
{
    return keel::entries.address_init_from_name(address, name);
}

KEEL_API nb_result nb_socket_connect(nb_socket socket, nb_ipv4_address address, uint16_t port)
{
    return keel::entries.socket_connect(socket, address, port);
}

KEEL_API nb_result nb_ipv4_address_init_all_from_name(nb_ipv4_address *addresses, uint32_t room, uint32_t *count,
                                                      const char *name)
{
    return keel::entries.address_init_all_from_name(addresses, room, count, name);
}

// nb_keel_run_once reads keel::now_ms directly, so a replacement entry must keep to the same
// clock, or deadlines computed from it fall due at the wrong time.
KEEL_API uint64_t nb_keel_now_ms(void)
{
    return keel::entries.now_ms();
}

} // extern "C"
