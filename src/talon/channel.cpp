// Channels: creation over a socket or from a profile, the process-wide list
// of shared outgoing connections, release by count, the small accessors, the
// message record and the 12-octet message header.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "channel.h"
#include "log.h"
#include "nbop.h"

namespace {

// A buffer must hold at least a message header, which is written straight
// into its storage.
uint32_t channel_buffer_size(uint32_t requested)
{
    if (requested == 0)
        return NB_TALON_DEFAULT_BUFFER_SIZE;
    if (requested < nbop::header_size)
        return nbop::header_size;
    return requested;
}

// Releases what a channel owns, in the order a half-built channel has it, and
// the channel itself. The socket is released only when asked: a failed
// nb_talon_channel_init leaves it with the caller.
void release_channel(nb_talon_channel *channel, bool release_socket)
{
    nb_talon_message_fina(channel->message);
    nb_talon_channel_release_inputs(channel);
    if (channel->send_buffer != nullptr)
        nb_talon_buffer_fina(channel->send_buffer);
    if (channel->recv_buffer != nullptr)
        nb_talon_buffer_fina(channel->recv_buffer);
    nb_talon_buffer *spare = nb_talon_channel_state_of(channel)->spare_buffers;
    while (spare != nullptr) {
        nb_talon_buffer *next = spare->next;
        nb_talon_buffer_fina(spare);
        spare = next;
    }
    nb_talon_buffer *queued = channel->send_queue_head;
    while (queued != nullptr) {
        nb_talon_buffer *next = queued->next;
        nb_talon_buffer_fina(queued);
        queued = next;
    }
    if (release_socket)
        nb_socket_fina(channel->socket);
    std::free(nb_talon_channel_state_of(channel));
}

nb_talon_channel *find_shared_channel(const nb_talon_profile *profile)
{
    for (nb_talon_channel *c = nb_talon_shared_channels; c != nullptr; c = c->shared_next) {
        if (c->tag == profile->tag && (nb_ipv4_address_equals(c->peer_address, profile->address) & 0xff) != 0 &&
            c->peer_port == profile->port)
            return c;
    }
    return nullptr;
}

void link_shared(nb_talon_channel *channel)
{
    channel->shared_prev = nullptr;
    channel->shared_next = nb_talon_shared_channels;
    if (nb_talon_shared_channels != nullptr)
        nb_talon_shared_channels->shared_prev = channel;
    nb_talon_shared_channels = channel;
}

void unlink_shared(nb_talon_channel *channel)
{
    if (channel->shared_prev == nullptr)
        nb_talon_shared_channels = channel->shared_next;
    else
        channel->shared_prev->shared_next = channel->shared_next;
    if (channel->shared_next != nullptr)
        channel->shared_next->shared_prev = channel->shared_prev;
    channel->shared_next = nullptr;
    channel->shared_prev = nullptr;
}

nb_talon_channel *share(nb_talon_channel *channel)
{
    char name[nbop::host_room];
    NB_TALON_LOG(0, "nb_talon_channel_init_with_profile", "sharing connection to %s, %d\n",
                 nb_ipv4_address_name(channel->peer_address, name, sizeof name), static_cast<int>(channel->peer_port));
    channel->share_count++;
    channel->ref_count++;
    return channel;
}

// A socket of the profile's protocol, bound where that protocol needs it and
// not yet connected.
nb_result open_profile_socket(const nb_talon_profile *profile, nb_socket *socket)
{
    nb_result rc;
    switch (profile->tag) {
    case TAG_INTERNET_IOP:
        return nb_tcp_socket_init(socket);
    case TAG_TLS_IOP:
        return nb_tls_socket_init(socket);
    case TAG_UDP_IOP:
    case TAG_MULTICAST_IOP:
        // A port of its own, for a group client too: on the group's port,
        // shared with any member on this host, a member's answer would go
        // to whichever socket the system picks, and the client would take
        // in every Request sent to the group.
        rc = nb_udp_socket_init(socket);
        if (rc == 0)
            rc = nb_socket_bind(*socket, nb_ipv4_address_any(), 0);
        return rc;
    default:
        NB_TALON_LOG(2, "nb_talon_channel_init_with_profile", "bad tag value %d\n", static_cast<int>(profile->tag));
        return NB_TALON_BAD_VALUE;
    }
}

nb_result connect_profile_channel(nb_talon_channel **channel, const nb_talon_profile *profile,
                                  nb_socket_options options, uint32_t buffer_size)
{
    nb_socket socket = nullptr;
    nb_result rc = open_profile_socket(profile, &socket);
    // Options first, so that a timeout also bounds the connect.
    if (rc == 0 && options != nullptr)
        rc = nb_socket_set_options(socket, options);
    if (rc == 0)
        rc = nb_socket_connect(socket, profile->address, profile->port);
    if (rc == 0)
        rc = nb_talon_channel_init(channel, socket, options, buffer_size);
    if (rc != 0) {
        // The channel was not made, so the socket is still ours to close.
        nb_socket_fina(socket);
        return rc;
    }
    nb_talon_channel *made = *channel;
    rc = nb_ipv4_address_init_from_address(&made->peer_address, profile->address);
    if (rc != 0) {
        *channel = nullptr;
        nb_talon_channel_fina(made);
        return rc;
    }
    made->tag = profile->tag;
    made->peer_port = profile->port;
    return 0;
}

} // namespace

extern "C" {

NB_TALON_INTERNAL constinit thread_local nb_talon_channel *nb_talon_shared_channels = nullptr;
NB_TALON_INTERNAL extern const uint32_t nb_talon_channel_max_message_size = NB_TALON_MAX_MESSAGE_SIZE;

NB_TALON_API nb_result nb_talon_message_init(nb_talon_message **message)
{
    // Zeroed, so that a reply started before any Request was read sees a
    // oneway call with an empty operation name rather than stray octets.
    auto *made = static_cast<nb_talon_message *>(nb_talon_calloc(1, sizeof(nb_talon_message)));
    if (made == nullptr)
        return nb_error(NB_TALON_NO_MEMORY);
    made->header = nullptr;
    *message = made;
    return 0;
}

NB_TALON_API nb_result nb_talon_message_fina(nb_talon_message *message)
{
    std::free(message);
    return 0;
}

NB_TALON_API nb_result nb_talon_channel_init(nb_talon_channel **channel, nb_socket socket, nb_socket_options options,
                                             uint32_t buffer_size)
{
    *channel = nullptr;
    if (options != nullptr) {
        nb_result rc = nb_socket_set_options(socket, options);
        if (rc != 0)
            return nb_error(rc);
    }
    auto *state = static_cast<nb_talon_channel_state *>(nb_talon_calloc(1, sizeof(nb_talon_channel_state)));
    if (state == nullptr)
        return nb_error(NB_TALON_NO_MEMORY);
    // calloc leaves every link, queue end, count and pointer at none or 0.
    nb_talon_channel *made = &state->record;
    nb_ipv4_address_init(&made->last_recv_address);
    made->last_recv_port = 0;
    made->socket = socket;
    made->ref_count = 1;
    state->datagram = (nb_socket_is_datagram(socket) & 0xff) != 0;

    uint32_t size = channel_buffer_size(buffer_size);
    state->send_buffer_size = size;
    state->max_message = nb_talon_channel_max_message_size;
    // A datagram is cut to the room it is read into, so a datagram channel
    // takes any datagram whole from the start.
    uint32_t receive_size = state->datagram ? std::max(size, nb_talon_datagram_room) : size;
    // A buffer that could not be made is left null, which release_channel
    // passes over.
    nb_result rc = nb_talon_message_init(&made->message);
    if (rc == 0)
        rc = nb_talon_buffer_init_with_size(&made->send_buffer, size);
    if (rc == 0)
        rc = nb_talon_buffer_init_with_size(&made->recv_buffer, receive_size);
    if (rc != 0) {
        release_channel(made, false);
        return nb_error(rc);
    }
    *channel = made;
    return 0;
}

NB_TALON_API nb_result nb_talon_channel_init_with_profile(nb_talon_channel **channel, const nb_talon_profile *profile,
                                                          nb_socket_options options, uint32_t buffer_size)
{
    *channel = nullptr;
    nb_talon_channel *shared = find_shared_channel(profile);
    if (shared != nullptr) {
        *channel = share(shared);
        return 0;
    }
    nb_talon_channel *made = nullptr;
    nb_result rc = connect_profile_channel(&made, profile, options, buffer_size);
    if (rc != 0)
        return nb_error(rc);
    link_shared(made);
    made->share_count = 1;
    *channel = made;
    return 0;
}

NB_TALON_API nb_result nb_talon_channel_fina(nb_talon_channel *channel)
{
    if (channel == nullptr)
        return 0;
    // Whichever holder lets go, a share goes first: once as many releases as
    // shares have happened nobody finds the connection through the list any
    // more, even while other references keep it open.
    if (channel->share_count > 0) {
        channel->share_count--;
        if (channel->share_count == 0)
            unlink_shared(channel);
    }
    channel->ref_count--;
    if (channel->ref_count > 0)
        return 0;
    if (channel->delegate != nullptr && channel->delegate->closing != nullptr)
        channel->delegate->closing(channel);
    release_channel(channel, true);
    return 0;
}

NB_TALON_API nb_result nb_talon_channel_retain(nb_talon_channel *channel)
{
    channel->ref_count++;
    return 0;
}

NB_TALON_API nb_socket nb_talon_channel_socket(nb_talon_channel *channel)
{
    return channel->socket;
}

NB_TALON_API nb_result nb_talon_channel_set_delegate(nb_talon_channel *channel, nb_talon_channel_delegate *delegate)
{
    channel->delegate = delegate;
    return 0;
}

NB_TALON_API nb_talon_channel_delegate *nb_talon_channel_get_delegate(nb_talon_channel *channel)
{
    return channel->delegate;
}

NB_TALON_API uintptr_t nb_talon_channel_set_app_data(nb_talon_channel *channel, uintptr_t app_data)
{
    channel->app_data = app_data;
    return app_data;
}

NB_TALON_API uintptr_t nb_talon_channel_get_app_data(nb_talon_channel *channel)
{
    return channel->app_data;
}

NB_TALON_API nb_result nb_talon_channel_last_recv_from(nb_talon_channel *channel, nb_ipv4_address *address,
                                                       uint16_t *port)
{
    nb_ipv4_address_init_from_address(address, channel->last_recv_address);
    *port = channel->last_recv_port;
    return 0;
}

NB_TALON_INTERNAL nb_result nb_talon_channel_write_header(nb_talon_channel *channel, uint8_t type)
{
    nb_talon_channel_state *state = nb_talon_channel_state_of(channel);
    // The send buffer goes missing only when the fresh one could not be made
    // as its predecessor was queued; try again before writing through it.
    if (channel->send_buffer == nullptr) {
        nb_result rc = nb_talon_buffer_init_with_size(&channel->send_buffer, state->send_buffer_size);
        if (rc != 0)
            return nb_error(rc);
    }
    nb_talon_buffer *buffer = channel->send_buffer;
    // A message starts behind the replies batched before it, if any; a send
    // buffer always has room for a header at its start.
    size_t start = state->batch_end;
    if (static_cast<size_t>(buffer->end - buffer->base) < start + nbop::header_size) {
        nb_result rc =
            nb_talon_buffer_resize(buffer, 2 * static_cast<size_t>(buffer->end - buffer->base) + nbop::header_size);
        if (rc != 0)
            return rc;
    }
    // The size stays 0 until the message is sent.
    uint8_t *header = buffer->base + start;
    std::memcpy(header, nbop::magic, nbop::magic_size);
    header[nbop::major_offset] = nbop::major_version;
    header[nbop::minor_offset] = nbop::minor_version;
    header[nbop::byte_order_offset] = NB_TALON_LITTLE_ENDIAN;
    header[nbop::type_offset] = type;
    std::memset(header + nbop::size_offset, 0, nbop::header_size - nbop::size_offset);
    buffer->read_ptr = header;
    buffer->write_ptr = header + nbop::header_size;
    return 0;
}

NB_TALON_INTERNAL bool nb_talon_channel_unusable(nb_talon_channel *channel)
{
    return nb_talon_channel_state_of(channel)->output_failure != 0 ||
           (nb_socket_peer_closed(channel->socket) & 0xff) != 0;
}

NB_TALON_INTERNAL void nb_talon_channel_unshare(nb_talon_channel *channel)
{
    // Only a shared channel is on the list.
    if (channel->share_count == 0)
        return;
    unlink_shared(channel);
    channel->share_count = 0;
}

NB_TALON_INTERNAL uint16_t nb_talon_channel_peer_name(nb_talon_channel *channel, char *name, size_t room)
{
    nb_ipv4_address address = channel->last_recv_address;
    uint16_t port = channel->last_recv_port;
    if (!nb_talon_channel_state_of(channel)->datagram)
        nb_socket_peer(channel->socket, &address, &port);
    nb_ipv4_address_name(address, name, room);
    return port;
}

// The operation name came from the wire: it holds at most its room and need
// not end in a NUL, so it is copied and terminated before it is printed.
NB_TALON_INTERNAL void nb_talon_channel_log_oneway(const nb_talon_message *message)
{
    char text[sizeof message->operation + 1];
    uint32_t length = std::min<uint32_t>(message->operation_length, sizeof message->operation);
    std::memcpy(text, message->operation, length);
    text[length] = '\0';
    NB_TALON_LOG_LIMITED(2, "nb_talon_channel_start_reply", "operation '%s' is oneway\n", text);
}

} // extern "C"
