// The broker: ORB set-up and endpoints, the servant registry and dispatch,
// event handling, and the registration of channel sockets with the host's
// event dispatcher.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "log.h"
#include "nbop.h"
#include "orb.h"

#define NB_TALON_LOG_SOURCE "src/talon/orb.cpp"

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

} // extern "C"

namespace {

// Multicast endpoints join this group and advertise it.
constexpr const char *multicast_group = "231.255.255.250";
constexpr uint32_t multicast_ttl = 255;
constexpr int listen_backlog = 5;

// An endpoint name lives in a 32-octet field with its terminator.
constexpr size_t endpoint_name_room = sizeof(nb_talon_endpoint::name);
// A servant key lives in a 32-octet field without a terminator.
constexpr size_t servant_key_room = sizeof(nb_talon_servant::object_key);

// ---- Set-up -------------------------------------------------------------

bool is_known_tag(uint32_t tag)
{
    return tag == TAG_INTERNET_IOP || tag == TAG_UDP_IOP || tag == TAG_MULTICAST_IOP;
}

nb_result resolve_bind_address(const char *text, nb_ipv4_address *address)
{
    if (std::strcmp(text, "*") == 0)
        return nb_ipv4_address_init(address);
    return nb_ipv4_address_init_from_name(address, text);
}

// Enables each keyword found among the space-separated words. The caller's
// text is only read, so a constant text will do; unknown words, and the
// setters' results, are ignored.
void apply_option_words(nb_socket_options options, const char *text)
{
    using setter = nb_result (*)(nb_socket_options, int);
    static constexpr struct {
        std::string_view word;
        setter set;
    } keywords[] = {
        {"DEBUG", &nb_socket_options_set_debug},         {"DONTROUTE", &nb_socket_options_set_dontroute},
        {"KEEPALIVE", &nb_socket_options_set_keepalive}, {"REUSEADDR", &nb_socket_options_set_reuseaddr},
        {"NODELAY", &nb_socket_options_set_nodelay},
    };
    if (text == nullptr)
        return;
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos)
            return;
        rest.remove_prefix(start);
        std::string_view word = rest.substr(0, rest.find(' '));
        rest.remove_prefix(word.size());
        for (const auto &keyword : keywords) {
            if (word == keyword.word)
                keyword.set(options, 1);
        }
    }
}

// A listening stream socket. The options are kept for the connections it
// accepts; from the moment the listener is linked into the ORB, the ORB
// owns socket and options, so a failing registration leaves both to
// nb_talon_orb_fina.
nb_result open_listener(nb_talon_orb *orb, const nb_talon_protocol *entry, nb_ipv4_address bind_address,
                        nb_socket_options options, nb_socket *opened)
{
    nb_socket socket = nullptr;
    nb_result rc = nb_tcp_socket_init(&socket);
    if (rc == 0)
        rc = nb_socket_bind(socket, bind_address, entry->port);
    if (rc == 0)
        rc = nb_socket_listen(socket, listen_backlog);
    nb_talon_listener *listener = nullptr;
    if (rc == 0) {
        listener = static_cast<nb_talon_listener *>(nb_talon_calloc(1, sizeof *listener));
        if (listener == nullptr)
            rc = NB_TALON_NO_MEMORY;
    }
    if (rc != 0) {
        nb_socket_fina(socket);
        nb_socket_options_fina(options);
        return rc;
    }
    listener->socket = socket;
    listener->options = options;
    listener->next = orb->listeners;
    orb->listeners = listener;
    *opened = socket;
    // No channel as extra value: that marks a listening socket.
    return nb_keel_register_socket(orb->dispatcher, socket, NB_TALON_EVENT_READ, orb, &nb_talon_orb_event_handler,
                                   nullptr);
}

nb_result bind_datagram_socket(const nb_talon_protocol *entry, nb_ipv4_address bind_address, nb_socket *opened)
{
    bool multicast = entry->tag == TAG_MULTICAST_IOP;
    nb_socket socket = nullptr;
    nb_result rc = multicast ? nb_multicast_socket_init(&socket) : nb_udp_socket_init(&socket);
    if (rc == 0)
        rc = nb_socket_bind(socket, bind_address, entry->port);
    if (rc == 0 && multicast) {
        nb_ipv4_address group;
        rc = nb_ipv4_address_init_from_name(&group, multicast_group);
        if (rc == 0)
            rc = nb_socket_join_multicast_group(socket, nb_ipv4_address_any(), group, multicast_ttl);
    }
    if (rc != 0) {
        nb_socket_fina(socket);
        return rc;
    }
    *opened = socket;
    return 0;
}

// A datagram or multicast endpoint: a bound socket under a channel that the
// ORB serves. The options are applied when the channel is made and are not
// needed afterwards.
nb_result open_datagram_endpoint(nb_talon_orb *orb, const nb_talon_protocol *entry, nb_ipv4_address bind_address,
                                 nb_socket_options options, nb_socket *opened)
{
    nb_socket socket = nullptr;
    nb_result rc = bind_datagram_socket(entry, bind_address, &socket);
    nb_talon_channel *channel = nullptr;
    if (rc == 0) {
        rc = nb_talon_channel_init(&channel, socket, options, 0);
        if (rc != 0)
            nb_socket_fina(socket); // still ours when the channel was not made
    }
    nb_socket_options_fina(options);
    if (rc != 0)
        return rc;
    rc = nb_talon_orb_register_channel(orb, channel);
    if (rc != 0) {
        nb_talon_channel_fina(channel);
        return rc;
    }
    *opened = socket;
    return 0;
}

nb_result advertised_address(const nb_talon_protocol *entry, nb_ipv4_address bind_address, nb_ipv4_address *address)
{
    if (entry->tag == TAG_MULTICAST_IOP)
        return nb_ipv4_address_init_from_name(address, multicast_group);
    if ((nb_ipv4_address_is_any(bind_address) & 0xFF) != 0)
        return nb_ipv4_address_init_from_this_host(address);
    return nb_ipv4_address_init_from_address(address, bind_address);
}

nb_result record_endpoint(nb_talon_orb *orb, const nb_talon_protocol *entry, nb_ipv4_address bind_address,
                          nb_socket socket)
{
    auto *endpoint = static_cast<nb_talon_endpoint *>(nb_talon_calloc(1, sizeof(nb_talon_endpoint)));
    if (endpoint == nullptr)
        return NB_TALON_NO_MEMORY;
    // The name was checked to fit with its terminator; calloc filled the
    // rest of the field with NULs.
    std::memcpy(endpoint->name, entry->name, std::strlen(entry->name));
    endpoint->tag = entry->tag;
    nb_result rc = advertised_address(entry, bind_address, &endpoint->address);
    if (rc != 0) {
        std::free(endpoint);
        return rc;
    }
    endpoint->port = nb_socket_port(socket);
    endpoint->next = orb->endpoints;
    orb->endpoints = endpoint;
    return 0;
}

nb_result open_entry(nb_talon_orb *orb, const nb_talon_protocol *entry)
{
    if (strnlen(entry->name, endpoint_name_room) >= endpoint_name_room || !is_known_tag(entry->tag))
        return NB_TALON_BAD_VALUE;
    nb_ipv4_address bind_address;
    nb_result rc = resolve_bind_address(entry->address, &bind_address);
    if (rc != 0)
        return rc;
    nb_socket_options options = nullptr;
    rc = nb_socket_options_init(&options);
    if (rc != 0)
        return rc;
    apply_option_words(options, entry->options);

    nb_socket socket = nullptr;
    if (entry->tag == TAG_INTERNET_IOP)
        rc = open_listener(orb, entry, bind_address, options, &socket);
    else
        rc = open_datagram_endpoint(orb, entry, bind_address, options, &socket);
    if (rc != 0)
        return rc;
    return record_endpoint(orb, entry, bind_address, socket);
}

// ---- Release ------------------------------------------------------------

void release_listeners(nb_talon_orb *orb)
{
    while (orb->listeners != nullptr) {
        nb_talon_listener *listener = orb->listeners;
        nb_keel_unregister_socket(orb->dispatcher, listener->socket);
        orb->listeners = listener->next;
        nb_socket_options_fina(listener->options);
        nb_socket_fina(listener->socket);
        std::free(listener);
    }
}

void unlink_channel(nb_talon_orb *orb, nb_talon_channel *channel)
{
    if (channel->orb_prev == nullptr)
        orb->channels = channel->orb_next;
    else
        channel->orb_prev->orb_next = channel->orb_next;
    if (channel->orb_next != nullptr)
        channel->orb_next->orb_prev = channel->orb_prev;
    // A channel that outlives the ORB's hold (one a bidirectional object
    // still holds) must not lead back to this ORB any more.
    channel->orb = nullptr;
    channel->orb_next = nullptr;
    channel->orb_prev = nullptr;
}

void release_channels(nb_talon_orb *orb)
{
    while (orb->channels != nullptr) {
        nb_talon_channel *channel = orb->channels;
        nb_keel_unregister_socket(orb->dispatcher, nb_talon_channel_socket(channel));
        unlink_channel(orb, channel);
        nb_talon_channel_fina(channel);
    }
}

void free_endpoints_and_servants(nb_talon_orb *orb)
{
    while (orb->endpoints != nullptr) {
        nb_talon_endpoint *endpoint = orb->endpoints;
        orb->endpoints = endpoint->next;
        std::free(endpoint);
    }
    while (orb->servants != nullptr) {
        nb_talon_servant *servant = orb->servants;
        orb->servants = servant->next;
        std::free(servant);
    }
}

// ---- Servants and references --------------------------------------------

char *copy_text(const char *text)
{
    size_t size = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(nb_talon_malloc(size));
    if (copy != nullptr)
        std::memcpy(copy, text, size);
    return copy;
}

bool same_name(const char *endpoint_name, const char *name)
{
    return name != nullptr && strnlen(endpoint_name, endpoint_name_room) < endpoint_name_room &&
           std::strcmp(endpoint_name, name) == 0;
}

nb_talon_servant *find_servant(nb_talon_orb *orb, const uint8_t *key, uint32_t key_length)
{
    for (nb_talon_servant *servant = orb->servants; servant != nullptr; servant = servant->next) {
        if (servant->object_key_length == key_length && std::memcmp(servant->object_key, key, key_length) == 0)
            return servant;
    }
    return nullptr;
}

nb_result make_profile(const nb_talon_endpoint *endpoint, const char *key, uint32_t key_length, nb_talon_profile **made)
{
    nb_talon_profile *profile = nullptr;
    nb_result rc = nb_talon_profile_init(&profile);
    if (rc != 0)
        return rc;
    profile->tag = endpoint->tag;
    profile->major = 1;
    profile->minor = 0;
    profile->port = endpoint->port;
    profile->next = nullptr;
    rc = nb_ipv4_address_init_from_address(&profile->address, endpoint->address);
    if (rc == 0) {
        // At least one octet, so an empty key is still a block of its own.
        profile->object_key = static_cast<uint8_t *>(nb_talon_malloc(key_length == 0 ? 1 : key_length));
        if (profile->object_key == nullptr)
            rc = NB_TALON_NO_MEMORY;
    }
    if (rc != 0) {
        nb_talon_profile_fina(profile);
        return rc;
    }
    std::memcpy(profile->object_key, key, key_length);
    profile->object_key_length = key_length;
    *made = profile;
    return 0;
}

// The reference lists one profile per endpoint (of the given name, when
// one is given). Endpoints run opposite to the protocol table and each
// profile goes to the head, so the profiles follow the table.
nb_result build_reference(nb_talon_orb *orb, const char *key, uint32_t key_length, const char *protocol,
                          nb_talon_ior **built)
{
    nb_talon_ior *ior = nullptr;
    nb_result rc = nb_talon_ior_init(&ior);
    if (rc != 0)
        return rc;
    ior->type_id = copy_text(nbop::object_type_id);
    if (ior->type_id == nullptr)
        rc = NB_TALON_NO_MEMORY;
    for (nb_talon_endpoint *endpoint = orb->endpoints; rc == 0 && endpoint != nullptr; endpoint = endpoint->next) {
        if (protocol != nullptr && !same_name(endpoint->name, protocol))
            continue;
        nb_talon_profile *profile = nullptr;
        rc = make_profile(endpoint, key, key_length, &profile);
        if (rc == 0) {
            profile->next = ior->profiles;
            ior->profiles = profile;
            ior->profile_count += 1;
        }
    }
    if (rc != 0) {
        nb_talon_ior_fina(ior);
        return rc;
    }
    *built = ior;
    return 0;
}

// ---- Dispatch -----------------------------------------------------------

const char *exception_id(nb_result code)
{
    switch (code) {
    case NB_TALON_BAD_OPERATION:
        return nbop::bad_operation_id;
    case NB_TALON_MARSHAL:
        return nbop::marshal_id;
    case NB_TALON_OBJECT_NOT_EXIST:
        return nbop::object_not_exist_id;
    default:
        return nbop::unknown_id;
    }
}

bool operation_is(const nb_talon_message *message, std::string_view name)
{
    // The name is compared with its NUL, and never beyond the octets stored.
    return message->operation_length == name.size() + 1 && name.size() < sizeof message->operation &&
           std::memcmp(message->operation, name.data(), name.size()) == 0 && message->operation[name.size()] == '\0';
}

// Key octets as log text: printable characters as they are, everything
// else (and the backslash, so the text reads back unambiguously) as \xNN.
void escape_key(const uint8_t *key, uint32_t length, char *text, size_t room)
{
    static constexpr char hex[] = "0123456789abcdef";
    size_t used = 0;
    for (uint32_t i = 0; i < length && used + 4 < room; ++i) {
        uint8_t c = key[i];
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            text[used++] = static_cast<char>(c);
        } else {
            text[used++] = '\\';
            text[used++] = 'x';
            text[used++] = hex[c >> 4];
            text[used++] = hex[c & 0x0F];
        }
    }
    text[used] = '\0';
}

void log_unknown_object(const nb_talon_message *message)
{
    uint32_t length = message->object_key_length;
    if (length > sizeof message->object_key)
        length = sizeof message->object_key;
    char text[sizeof message->object_key * 4 + 1];
    escape_key(message->object_key, length, text, sizeof text);
    NB_TALON_LOG(1, "nb_talon_orb_dispatch_message", "unknown object '%s'\n", text);
}

nb_result reply_is_a(nb_talon_channel *channel, const nb_talon_message *message)
{
    nb_talon_buffer *reply = nullptr;
    if (nb_talon_channel_start_reply(channel, &reply, message->request_id, nbop::no_exception) != 0)
        return NB_TALON_TOO_LONG;
    if (nb_talon_buffer_put_octet(reply, 1) != 0)
        return NB_TALON_TOO_LONG;
    if (nb_talon_channel_send(channel, reply, nullptr, nullptr, 0) != 0)
        return NB_TALON_TOO_LONG;
    return 0;
}

void call_handler(nb_talon_orb *orb, nb_talon_channel *channel, nb_talon_servant *servant, nb_talon_message *message,
                  nb_talon_buffer *buffer, uint8_t byte_order)
{
    // Handlers get the operation as text terminated right after the octets
    // received, so even a name sent without its NUL is never read past.
    uint32_t length = message->operation_length;
    if (length > sizeof message->operation)
        length = sizeof message->operation;
    char operation[sizeof message->operation + 1];
    std::memcpy(operation, message->operation, length);
    operation[length] = '\0';
    // The handler may unregister its own servant: nothing of the servant
    // record is used once it has been called.
    nb_result rc = servant->handler(servant->servant, orb->dispatcher, orb, channel, message, buffer, operation,
                                    message->operation_length, message->request_id, byte_order);
    if (rc != 0)
        nb_talon_orb_send_system_exception(message, rc, channel);
}

// ---- Event handling -----------------------------------------------------

bool is_datagram_channel(nb_talon_channel *channel)
{
    return (nb_socket_is_datagram(nb_talon_channel_socket(channel)) & 0xFF) != 0;
}

// The peer is gone or the connection cannot be read any further: stop
// watching it, tell the host, and give up the ORB's reference.
void close_channel(nb_talon_orb *orb, nb_keel dispatcher, nb_talon_channel *channel)
{
    nb_keel_unregister_socket(dispatcher, nb_talon_channel_socket(channel));
    if (orb->observer != nullptr && orb->observer_func != nullptr)
        orb->observer_func(orb->observer, dispatcher, orb, channel, orb->observer_extra);
    unlink_channel(orb, channel);
    nb_talon_channel_fina(channel);
}

nb_talon_listener *find_listener(nb_talon_orb *orb, nb_socket socket)
{
    for (nb_talon_listener *listener = orb->listeners; listener != nullptr; listener = listener->next) {
        if (listener->socket == socket)
            return listener;
    }
    return nullptr;
}

nb_result accept_connection(nb_talon_orb *orb, nb_socket socket)
{
    nb_talon_listener *listener = find_listener(orb, socket);
    if (listener == nullptr)
        return 0;
    nb_socket accepted = nullptr;
    if (nb_socket_accept(listener->socket, &accepted) != 0)
        return NB_TALON_TOO_LONG;
    nb_talon_channel *channel = nullptr;
    if (nb_talon_channel_init(&channel, accepted, listener->options, 0) != 0) {
        nb_socket_fina(accepted);
        return NB_TALON_TOO_LONG;
    }
    nb_talon_orb_delegate *delegate = orb->delegate;
    nb_result rc = delegate != nullptr && delegate->accept_func != nullptr
                       ? delegate->accept_func(orb, channel)
                       : nb_talon_orb_register_channel(orb, channel);
    if (rc != 0) {
        nb_talon_channel_fina(channel);
        return NB_TALON_TOO_LONG;
    }
    return 0;
}

// A datagram that cannot be sent now or ever is dropped, so the endpoint's
// later replies still go out and its reading is not starved by writable
// events.
void drop_queued_datagram(nb_talon_orb *orb, nb_talon_channel *channel)
{
    nb_talon_buffer *head = channel->send_queue_head;
    if (head == nullptr)
        return;
    channel->send_queue_head = head->next;
    if (channel->send_queue_head == nullptr) {
        channel->send_queue_tail = nullptr;
        nb_talon_orb_register_channel_socket(orb, channel, NB_TALON_EVENT_READ);
    }
    nb_talon_buffer_fina(head);
}

// An emptied queue narrows the watch to reading again; 207 leaves it as it
// is, so the next writable event goes on where this one stopped.
nb_result flush_channel(nb_talon_orb *orb, nb_keel dispatcher, nb_talon_channel *channel)
{
    nb_result rc = nb_talon_channel_flush(channel);
    if (rc == 0) {
        nb_talon_orb_register_channel_socket(orb, channel, NB_TALON_EVENT_READ);
    } else if (rc != NB_TALON_WOULD_BLOCK) {
        // Any other failure would come back at every writable event, which
        // is taken before reading, so the channel would never notice its
        // peer leaving.
        if (is_datagram_channel(channel))
            drop_queued_datagram(orb, channel);
        else
            close_channel(orb, dispatcher, channel);
    }
    return 0;
}

// A failed receive that took a whole message in (its header accepted, the
// channel between messages) failed on that message alone, whatever its
// code; a failure while reassembling is one of framing or of the socket.
bool whole_message_failed(const nb_talon_channel *channel)
{
    return channel->message->header != nullptr && channel->mid_message == 0;
}

// Reads once from the socket, then hands every whole message already in
// the receive buffer to the dispatcher, without reading again.
nb_result read_channel(nb_talon_orb *orb, nb_keel dispatcher, nb_talon_channel *channel)
{
    uint32_t read = 1;
    for (;;) {
        nb_talon_message *message = nullptr;
        nb_talon_buffer *buffer = nullptr;
        uint8_t byte_order = NB_TALON_LITTLE_ENDIAN;
        nb_result rc =
            nb_talon_channel_recv(channel, nullptr, &message, nullptr, nullptr, nullptr, &buffer, &byte_order, read);
        read = 0;
        if (rc == 0 && buffer == nullptr)
            return 0;
        if (rc == 0) {
            if (message->header[nbop::type_offset] == nbop::request)
                nb_talon_orb_dispatch_message(orb, channel, message, buffer, byte_order);
            else
                // A Reply on a connection the ORB serves has nobody waiting
                // for it here; skipping it keeps the next message framed.
                nb_talon_channel_ff(channel, buffer);
            continue;
        }
        if (whole_message_failed(channel)) {
            // The framing is intact, only this message could not be taken
            // (a header that cannot be read, an exception Reply nobody here
            // waits for): skip it and keep the connection.
            nb_talon_channel_ff(channel, channel->recv_buffer);
            continue;
        }
        // A datagram endpoint drops a bad datagram and goes on serving; a
        // stream whose framing or socket failed cannot be read any further.
        if (!is_datagram_channel(channel))
            close_channel(orb, dispatcher, channel);
        return 0;
    }
}

} // namespace

extern "C" {

// ---- Set-up and release ---------------------------------------------------

NB_TALON_API nb_result nb_talon_orb_init(nb_talon_orb **orb, nb_keel dispatcher, const nb_talon_protocol *protocols,
                                         void *observer, nb_talon_orb_observer_func observer_func, void *observer_extra)
{
    *orb = static_cast<nb_talon_orb *>(nb_talon_calloc(1, sizeof(nb_talon_orb)));
    if (*orb == nullptr)
        return nb_error(NB_TALON_NO_MEMORY);
    (*orb)->dispatcher = dispatcher;
    (*orb)->observer = observer;
    (*orb)->observer_func = observer_func;
    (*orb)->observer_extra = observer_extra;
    // Entries opened before a failure stay open in *orb for the caller to
    // release; later ones are not opened.
    for (const nb_talon_protocol *entry = protocols; entry != nullptr && entry->name != nullptr; ++entry) {
        nb_result rc = open_entry(*orb, entry);
        if (rc != 0)
            return nb_error(rc);
    }
    return 0;
}

NB_TALON_API nb_result nb_talon_orb_fina(nb_talon_orb *orb)
{
    if (orb == nullptr)
        return 0;
    release_listeners(orb);
    release_channels(orb);
    free_endpoints_and_servants(orb);
    std::free(orb);
    return 0;
}

NB_TALON_API nb_result nb_talon_orb_set_delegate(nb_talon_orb *orb, nb_talon_orb_delegate *delegate)
{
    orb->delegate = delegate;
    return 0;
}

NB_TALON_API nb_talon_orb_delegate *nb_talon_orb_get_delegate(nb_talon_orb *orb)
{
    return orb->delegate;
}

NB_TALON_API nb_result nb_talon_orb_set_observer(nb_talon_orb *orb, void *observer,
                                                 nb_talon_orb_observer_func observer_func, void *observer_extra)
{
    orb->observer = observer;
    orb->observer_func = observer_func;
    orb->observer_extra = observer_extra;
    return 0;
}

// ---- Endpoint lookups -------------------------------------------------------

NB_TALON_INTERNAL nb_result nb_talon_orb_find_endpoint(nb_talon_orb *orb, const char *protocol,
                                                       nb_talon_endpoint **endpoint, char *address, uint16_t *port)
{
    // Newest first: of two entries with one name, the later one is found.
    for (nb_talon_endpoint *candidate = orb->endpoints; candidate != nullptr; candidate = candidate->next) {
        if (!same_name(candidate->name, protocol))
            continue;
        if (endpoint != nullptr)
            *endpoint = candidate;
        if (address != nullptr)
            nb_ipv4_address_name(candidate->address, address, nbop::host_room);
        if (port != nullptr)
            *port = candidate->port;
        return 0;
    }
    return NB_TALON_UNKNOWN_PROTOCOL;
}

NB_TALON_API nb_result nb_talon_orb_protocol_to_address(nb_talon_orb *orb, const char *protocol, char *address,
                                                        uint16_t *port)
{
    nb_result rc = nb_talon_orb_find_endpoint(orb, protocol, nullptr, address, port);
    if (rc != 0)
        return nb_error(rc);
    return 0;
}

NB_TALON_API nb_result nb_talon_orb_protocol_to_url(nb_talon_orb *orb, const char *protocol, const char *key, char *url)
{
    nb_talon_endpoint *endpoint = nullptr;
    char address[nbop::host_room];
    uint16_t port = 0;
    nb_result rc = nb_talon_orb_find_endpoint(orb, protocol, &endpoint, address, &port);
    if (rc != 0) {
        NB_TALON_LOG(1, "nb_talon_orb_protocol_to_url", "unknown protocol: %s", protocol != nullptr ? protocol : "");
        return nb_error(rc);
    }
    const char *format = nullptr;
    const char *host = address;
    switch (endpoint->tag) {
    case TAG_INTERNET_IOP:
        format = "iiop://%s:%u/%s";
        break;
    case TAG_UDP_IOP:
        format = "uiop://%s:%u/%s";
        break;
    case TAG_MULTICAST_IOP:
        format = "miop://%s:%u/%s";
        host = multicast_group;
        break;
    default:
        return 0; // no URL form for this endpoint
    }
    if (key == nullptr)
        key = "";
    // The caller's room is the key's length plus 30: scheme and "://" (7),
    // address (15), ':' (1), port (5), '/' (1) and the terminator (1).
    std::snprintf(url, std::strlen(key) + 30, format, host, static_cast<unsigned>(port), key);
    return 0;
}

// ---- Servant registry -------------------------------------------------------

NB_TALON_API nb_result nb_talon_orb_register_servant(nb_talon_orb *orb, void *servant, nb_talon_servant_handler handler,
                                                     const char *key, nb_talon_object **object, const char *protocol)
{
    if (key == nullptr)
        return nb_error(NB_TALON_BAD_VALUE);
    size_t key_length = strnlen(key, servant_key_room + 1);
    if (key_length > servant_key_room)
        return nb_error(NB_TALON_BAD_VALUE);
    auto *record = static_cast<nb_talon_servant *>(nb_talon_calloc(1, sizeof(nb_talon_servant)));
    if (record == nullptr)
        return nb_error(NB_TALON_NO_MEMORY);
    record->servant = servant;
    record->handler = handler;
    std::memcpy(record->object_key, key, key_length);
    record->object_key_length = static_cast<uint32_t>(key_length);
    record->next = orb->servants;
    orb->servants = record;
    // Registered from here on, whatever follows.
    if (object == nullptr)
        return 0;

    nb_result rc = nb_talon_object_init(object);
    if (rc != 0)
        return nb_error(rc);
    nb_talon_ior *ior = nullptr;
    rc = build_reference(orb, key, record->object_key_length, protocol, &ior);
    if (rc != 0)
        return nb_error(rc); // the object keeps no reference
    (*object)->ior = ior;
    return 0;
}

NB_TALON_API nb_result nb_talon_orb_unregister_servant(nb_talon_orb *orb, const char *key)
{
    if (key == nullptr)
        return 0;
    size_t key_length = strnlen(key, servant_key_room + 1);
    if (key_length > servant_key_room)
        return 0; // no such key can have been registered
    // The newest registration of the key goes, uncovering an older one.
    for (nb_talon_servant **link = &orb->servants; *link != nullptr; link = &(*link)->next) {
        nb_talon_servant *servant = *link;
        if (servant->object_key_length == key_length && std::memcmp(servant->object_key, key, key_length) == 0) {
            *link = servant->next;
            std::free(servant);
            return 0;
        }
    }
    return 0;
}

// ---- Dispatch ---------------------------------------------------------------

NB_TALON_API nb_result nb_talon_orb_dispatch_message(nb_talon_orb *orb, nb_talon_channel *channel,
                                                     nb_talon_message *message, nb_talon_buffer *buffer,
                                                     uint8_t byte_order)
{
    if (message->header == nullptr || message->header[nbop::type_offset] != nbop::request)
        return 0;
    nb_result result = 0;
    uint32_t key_length = message->object_key_length;
    nb_talon_servant *servant =
        key_length <= sizeof message->object_key ? find_servant(orb, message->object_key, key_length) : nullptr;
    if (servant == nullptr) {
        log_unknown_object(message);
        nb_talon_orb_send_system_exception(message, NB_TALON_OBJECT_NOT_EXIST, channel);
    } else if (operation_is(message, "_is_a")) {
        // Every registered object answers TRUE; the type asked about is not
        // read.
        result = reply_is_a(channel, message);
    } else {
        call_handler(orb, channel, servant, message, buffer, byte_order);
    }
    nb_talon_channel_ff(channel, buffer);
    return result;
}

NB_TALON_INTERNAL void nb_talon_orb_send_system_exception(nb_talon_message *message, nb_result code,
                                                          nb_talon_channel *channel)
{
    // A oneway Request gets no reply, not even an exception.
    if (message->response_expected == 0)
        return;
    nb_talon_buffer *reply = nullptr;
    if (nb_talon_channel_start_reply(channel, &reply, message->request_id, nbop::exception) != 0)
        return;
    // A body cut short by a failing write is not sent: the peer would read
    // garbage in place of the code.
    if (nb_talon_buffer_put_cstring(reply, exception_id(code)) != 0 || nb_talon_buffer_put_ulong(reply, 0) != 0 ||
        nb_talon_buffer_put_ulong(reply, static_cast<uint32_t>(code)) != 0)
        return;
    nb_talon_channel_send(channel, reply, nullptr, nullptr, 0);
}

// ---- Event handling -----------------------------------------------------------

NB_TALON_INTERNAL nb_result nb_talon_orb_event_handler(void *data, nb_keel dispatcher, nb_socket socket,
                                                       uint32_t events, void *extra)
{
    auto *orb = static_cast<nb_talon_orb *>(data);
    auto *channel = static_cast<nb_talon_channel *>(extra);
    if (channel == nullptr)
        return accept_connection(orb, socket);
    // Writable first: with both bits reported only the flush runs, and the
    // reading waits for the next event.
    if ((events & NB_TALON_EVENT_WRITE) != 0)
        return flush_channel(orb, dispatcher, channel);
    if ((events & NB_TALON_EVENT_READ) != 0)
        return read_channel(orb, dispatcher, channel);
    return 0;
}

NB_TALON_API nb_result nb_talon_orb_register_bidirectional_object(nb_talon_orb *orb, nb_talon_object *object)
{
    nb_talon_channel *channel = nullptr;
    nb_result rc = nb_talon_object_channel(object, &channel);
    if (rc != 0)
        return nb_error(rc);
    // The reference the ORB's list holds, besides the object's own.
    rc = nb_talon_channel_retain(channel);
    if (rc != 0)
        return nb_error(rc);
    rc = nb_talon_orb_register_channel(orb, channel);
    if (rc != 0)
        nb_talon_channel_fina(channel); // not linked: the reference goes back
    return rc;
}

} // extern "C"
