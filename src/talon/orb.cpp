// The ORB record: set-up from the protocol table (listeners and datagram
// endpoints), endpoint lookups and URLs, and release.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "log.h"
#include "nbop.h"
#include "orb.h"

namespace {

// Multicast endpoints join this group and advertise it.
constexpr const char *multicast_group = "231.255.255.250";
constexpr uint32_t multicast_ttl = 255;

// Longest path a CERT=, KEY= or CA= word gives, with its terminator.
constexpr size_t tls_path_room = 1024;

// An endpoint name lives in a 32-octet field with its terminator.
constexpr size_t endpoint_name_room = sizeof(nb_talon_endpoint::name);

// ---- Set-up -------------------------------------------------------------

bool is_known_tag(uint32_t tag)
{
    return tag == TAG_INTERNET_IOP || tag == TAG_UDP_IOP || tag == TAG_MULTICAST_IOP || tag == TAG_TLS_IOP;
}

nb_result resolve_bind_address(const char *text, nb_ipv4_address *address)
{
    if (std::strcmp(text, "*") == 0)
        return nb_ipv4_address_init(address);
    return nb_ipv4_address_init_from_name(address, text);
}

nb_talon_limits limits_defaults()
{
    // Room for the connections the descriptor limit allows, an eighth of
    // them (16 to 256) kept back for everything else the process opens.
    uint32_t sockets = nb_socket_limit();
    uint32_t reserve = std::clamp<uint32_t>(sockets / 8, 16, 256);
    nb_talon_limits limits{};
    limits.backlog = 0; // the system's maximum
    limits.max_connections = sockets > reserve ? sockets - reserve : 1;
    limits.max_queue = 8 * 1024 * 1024;
    limits.max_message = nb_talon_channel_max_message_size;
    limits.stall_ms = 60 * 1000;
    limits.idle_ms = 0;
    limits.trim_ms = nb_talon_default_trim_ms;
    return limits;
}

// A limit keyword's value: decimal digits only, within [least, most].
bool parse_limit(std::string_view text, uint64_t least, uint64_t most, uint64_t *value)
{
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t parsed = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        parsed = parsed * 10 + static_cast<uint64_t>(c - '0');
    }
    if (parsed < least || parsed > most)
        return false;
    *value = parsed;
    return true;
}

// Sets the limit a "KEYWORD=value" word names. Returns false for a limit
// keyword whose value is missing, malformed or out of range, so a typo
// never silently leaves a limit off, and says which word of which entry it
// was and what the keyword takes; true for every other word.
bool apply_limit_word(nb_talon_limits *limits, std::string_view word, const char *entry_name)
{
    struct Keyword {
        std::string_view name;
        uint32_t nb_talon_limits::*field;
        uint64_t least;
        uint64_t most;
        uint32_t scale; // seconds become milliseconds
    };
    static constexpr Keyword keywords[] = {
        {"BACKLOG", &nb_talon_limits::backlog, 1, INT32_MAX, 1},
        {"MAXCONN", &nb_talon_limits::max_connections, 1, UINT32_MAX, 1},
        {"MAXQUEUE", &nb_talon_limits::max_queue, 1, UINT32_MAX, 1},
        {"MAXMSG", &nb_talon_limits::max_message, 1, NB_TALON_MAX_MESSAGE_SIZE, 1},
        {"STALL", &nb_talon_limits::stall_ms, 0, 86400, 1000},
        {"IDLE", &nb_talon_limits::idle_ms, 0, 86400, 1000},
        {"TRIM", &nb_talon_limits::trim_ms, 1, 86400000, 1},
    };
    std::string_view name = word.substr(0, word.find('='));
    for (const Keyword &keyword : keywords) {
        if (name != keyword.name)
            continue;
        uint64_t value = 0;
        if (name.size() == word.size() ||
            !parse_limit(word.substr(name.size() + 1), keyword.least, keyword.most, &value)) {
            NB_TALON_LOG(1, "nb_talon_orb_init",
                         "endpoint '%s': '%.*s' is no limit: %s=n takes decimal n from %llu to %llu\n", entry_name,
                         static_cast<int>(word.size()), word.data(), keyword.name.data(),
                         static_cast<unsigned long long>(keyword.least), static_cast<unsigned long long>(keyword.most));
            return false;
        }
        limits->*keyword.field = static_cast<uint32_t>(value * keyword.scale);
        return true;
    }
    return true;
}

// The TLS words take a value: CERT=, KEY= and CA= a file, read at once by
// keel (which logs a file it cannot use, naming it), VERIFY= what a server
// asks of its clients' certificates. 0 for every other word; otherwise 3
// for a value out of place, or keel's code for a file.
nb_result apply_tls_word(nb_socket_options options, std::string_view word, const char *entry_name)
{
    using path_setter = nb_result (*)(nb_socket_options, const char *);
    static constexpr struct {
        std::string_view name;
        path_setter set;
    } files[] = {
        {"CERT", &nb_socket_options_set_tls_certificate},
        {"KEY", &nb_socket_options_set_tls_key},
        {"CA", &nb_socket_options_set_tls_ca},
    };
    static constexpr struct {
        std::string_view name;
        int mode;
    } verify_modes[] = {
        {"none", NB_TLS_VERIFY_NONE}, {"optional", NB_TLS_VERIFY_OPTIONAL}, {"require", NB_TLS_VERIFY_REQUIRE}};
    size_t equals = word.find('=');
    if (equals == std::string_view::npos)
        return 0;
    std::string_view name = word.substr(0, equals);
    std::string_view value = word.substr(equals + 1);
    if (name == "VERIFY") {
        for (const auto &mode : verify_modes) {
            if (value == mode.name)
                return nb_socket_options_set_tls_verify(options, mode.mode);
        }
        NB_TALON_LOG(1, "nb_talon_orb_init", "endpoint '%s': '%.*s': VERIFY= takes none, optional or require\n",
                     entry_name, static_cast<int>(word.size()), word.data());
        return NB_TALON_BAD_VALUE;
    }
    for (const auto &file : files) {
        if (name != file.name)
            continue;
        // The path is handed on as terminated text.
        char path[tls_path_room];
        if (value.empty() || value.size() >= sizeof path) {
            NB_TALON_LOG(1, "nb_talon_orb_init", "endpoint '%s': %.*s= takes a path of 1 to %u characters\n",
                         entry_name, static_cast<int>(name.size()), name.data(),
                         static_cast<unsigned>(sizeof path - 1));
            return NB_TALON_BAD_VALUE;
        }
        std::memcpy(path, value.data(), value.size());
        path[value.size()] = '\0';
        return file.set(options, path);
    }
    return 0;
}

// Reads the space-separated words: socket option keywords are enabled,
// limit keywords set, TLS files read, other words ignored. The caller's
// text is only read, so a constant text will do; the flag setters' results
// are ignored. 3 when a limit's or VERIFY's value is refused, keel's code
// for a TLS file it cannot use.
nb_result apply_option_words(nb_socket_options options, nb_talon_limits *limits, const nb_talon_protocol *entry)
{
    using setter = nb_result (*)(nb_socket_options, int);
    static constexpr struct {
        std::string_view word;
        setter set;
    } keywords[] = {
        {"DEBUG", &nb_socket_options_set_debug},         {"DONTROUTE", &nb_socket_options_set_dontroute},
        {"KEEPALIVE", &nb_socket_options_set_keepalive}, {"REUSEADDR", &nb_socket_options_set_reuseaddr},
        {"NODELAY", &nb_socket_options_set_nodelay},     {"REUSEPORT", &nb_socket_options_set_reuseport},
    };
    if (entry->options == nullptr)
        return 0;
    std::string_view rest(entry->options);
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos)
            return 0;
        rest.remove_prefix(start);
        std::string_view word = rest.substr(0, rest.find(' '));
        rest.remove_prefix(word.size());
        for (const auto &keyword : keywords) {
            if (word == keyword.word)
                keyword.set(options, 1);
        }
        if (!apply_limit_word(limits, word, entry->name))
            return NB_TALON_BAD_VALUE;
        nb_result rc = apply_tls_word(options, word, entry->name);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// A listening stream socket. The options are kept for the connections it
// accepts; from the moment the listener is linked into the ORB, the ORB
// owns socket and options, so a failing registration leaves both to
// nb_talon_orb_fina.
nb_result open_listener(nb_talon_orb *orb, const nb_talon_protocol *entry, nb_ipv4_address bind_address,
                        nb_socket_options options, const nb_talon_limits &limits, nb_socket *opened)
{
    nb_socket socket = nullptr;
    bool tls = entry->tag == TAG_TLS_IOP;
    nb_result rc = tls ? nb_tls_socket_init(&socket) : nb_tcp_socket_init(&socket);
    // A TLS listener takes its certificate and key from the options, and
    // hands them to what it accepts.
    if (rc == 0 && tls)
        rc = nb_socket_set_options(socket, options);
    if (rc == 0)
        rc = nb_socket_set_bind_options(socket, options);
    if (rc == 0)
        rc = nb_socket_bind(socket, bind_address, entry->port);
    if (rc == 0)
        rc = nb_socket_listen(socket, limits.backlog == 0 ? NB_SOCKET_BACKLOG_MAX : static_cast<int>(limits.backlog));
    nb_talon_listener *listener = nullptr;
    if (rc == 0) {
        auto *state = static_cast<nb_talon_listener_state *>(nb_talon_calloc(1, sizeof(nb_talon_listener_state)));
        if (state == nullptr)
            rc = NB_TALON_NO_MEMORY;
        else
            state->limits = limits;
        listener = state != nullptr ? &state->record : nullptr;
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
                                 nb_socket_options options, const nb_talon_limits &limits, nb_socket *opened)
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
    nb_talon_channel_state_of(channel)->max_message = limits.max_message;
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
    nb_talon_limits limits = limits_defaults();
    rc = apply_option_words(options, &limits, entry);
    if (rc != 0) {
        nb_socket_options_fina(options);
        return rc;
    }

    nb_socket socket = nullptr;
    if (entry->tag == TAG_INTERNET_IOP || entry->tag == TAG_TLS_IOP)
        rc = open_listener(orb, entry, bind_address, options, limits, &socket);
    else
        rc = open_datagram_endpoint(orb, entry, bind_address, options, limits, &socket);
    if (rc != 0)
        return rc;
    return record_endpoint(orb, entry, bind_address, socket);
}

// ---- Release ------------------------------------------------------------

void release_listeners(nb_talon_orb *orb)
{
    while (orb->listeners != nullptr) {
        nb_talon_listener *listener = orb->listeners;
        if (!nb_talon_listener_state_of(listener)->paused)
            nb_keel_unregister_socket(orb->dispatcher, listener->socket);
        orb->listeners = listener->next;
        nb_socket_options_fina(listener->options);
        nb_socket_fina(listener->socket);
        std::free(listener);
    }
}

void release_channels(nb_talon_orb *orb)
{
    while (orb->channels != nullptr) {
        nb_talon_channel *channel = orb->channels;
        nb_keel_unregister_socket(orb->dispatcher, nb_talon_channel_socket(channel));
        nb_talon_orb_unlink_channel(orb, channel);
        nb_talon_channel_fina(channel);
    }
}

void free_endpoints(nb_talon_orb *orb)
{
    while (orb->endpoints != nullptr) {
        nb_talon_endpoint *endpoint = orb->endpoints;
        orb->endpoints = endpoint->next;
        std::free(endpoint);
    }
}

// ---- Log text -----------------------------------------------------------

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

} // namespace

extern "C" {

// ---- Set-up and release ---------------------------------------------------

NB_TALON_API nb_result nb_talon_orb_init(nb_talon_orb **orb, nb_keel dispatcher, const nb_talon_protocol *protocols,
                                         void *observer, nb_talon_orb_observer_func observer_func, void *observer_extra)
{
    auto *state = static_cast<nb_talon_orb_state *>(nb_talon_calloc(1, sizeof(nb_talon_orb_state)));
    *orb = state != nullptr ? &state->record : nullptr;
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
    // Channels first: a connection's bookkeeping leads to its listener.
    nb_talon_orb_stop_timer(orb);
    release_channels(orb);
    release_listeners(orb);
    free_endpoints(orb);
    nb_talon_orb_release_servants(orb);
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

NB_TALON_INTERNAL bool nb_talon_orb_endpoint_named(const nb_talon_endpoint *endpoint, const char *name)
{
    return name != nullptr && strnlen(endpoint->name, endpoint_name_room) < endpoint_name_room &&
           std::strcmp(endpoint->name, name) == 0;
}

NB_TALON_INTERNAL nb_result nb_talon_orb_find_endpoint(nb_talon_orb *orb, const char *protocol,
                                                       nb_talon_endpoint **endpoint, char *address, uint16_t *port)
{
    // Newest first: of two entries with one name, the later one is found.
    for (nb_talon_endpoint *candidate = orb->endpoints; candidate != nullptr; candidate = candidate->next) {
        if (!nb_talon_orb_endpoint_named(candidate, protocol))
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
    case TAG_TLS_IOP:
        format = "iiops://%s:%u/%s";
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
    // address (15), ':' (1), port (5), '/' (1) and the terminator (1); one
    // more for the longer scheme of iiops.
    size_t room = std::strlen(key) + (endpoint->tag == TAG_TLS_IOP ? 31 : 30);
    std::snprintf(url, room, format, host, static_cast<unsigned>(port), key);
    return 0;
}

NB_TALON_INTERNAL void nb_talon_orb_log_unknown_object(const nb_talon_message *message)
{
    uint32_t length = message->object_key_length;
    if (length > sizeof message->object_key)
        length = sizeof message->object_key;
    char text[sizeof message->object_key * 4 + 1];
    escape_key(message->object_key, length, text, sizeof text);
    NB_TALON_LOG_LIMITED(1, "nb_talon_orb_dispatch_message", "unknown object '%s'\n", text);
}

} // extern "C"
