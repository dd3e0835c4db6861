// Client objects: object URLs, lazy choice of profile and channel, and the
// request/send/receive steps of one call.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "buffer.h"
#include "channel.h"
#include "log.h"
#include "nbop.h"
#include "object.h"
#include "orb.h"

namespace {

// A URL is parsed in a working room of this many octets, terminator
// included, so the longest accepted URL has one character less.
constexpr size_t url_room = 256;

// The port a URL without ":port" gets, whatever its scheme.
constexpr uint16_t default_url_port = 2809;

// Version written into a profile built from a URL, which carries none.
constexpr uint8_t url_profile_major = 1;
constexpr uint8_t url_profile_minor = 0;

// A port in a URL is a decimal number from 1 to 65535, written without
// leading zeros: at most five digits.
constexpr size_t longest_port_text = 5;

struct url_parts {
    uint32_t tag;
    // One item, or several separated by commas: host [":" port] each.
    std::string_view list;
    std::string_view key;
};

struct url_item {
    std::string_view host;
    uint16_t port;
};

bool scheme_to_tag(std::string_view scheme, uint32_t *tag)
{
    static constexpr struct {
        std::string_view scheme;
        uint32_t tag;
    } schemes[] = {
        {"iiop", TAG_INTERNET_IOP}, {"uiop", TAG_UDP_IOP}, {"miop", TAG_MULTICAST_IOP}, {"iiops", TAG_TLS_IOP}};
    for (const auto &entry : schemes) {
        if (scheme == entry.scheme) {
            *tag = entry.tag;
            return true;
        }
    }
    return false;
}

// Decimal digits and nothing else, the first not 0, worth at most 65535: a
// text that is no port must not become some other port, and port 0 names
// no peer to connect to.
bool parse_port(std::string_view text, uint16_t *port)
{
    if (text.empty() || text.size() > longest_port_text || text.front() == '0')
        return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10u + static_cast<uint32_t>(c - '0');
    }
    if (value > UINT16_MAX)
        return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

// host [":" port]. No host is no address to resolve; a bracketed one is
// IPv6 text, which an IPv4 profile cannot carry.
bool split_item(std::string_view text, url_item *item)
{
    size_t colon = text.find(':');
    item->host = text.substr(0, colon);
    item->port = default_url_port;
    if (colon != std::string_view::npos && !parse_port(text.substr(colon + 1), &item->port))
        return false;
    return !item->host.empty() && item->host.front() != '[';
}

// Takes the next item off a list, false once none is left or one is
// malformed (an empty item among them).
bool next_item(std::string_view *list, url_item *item, bool *malformed)
{
    if (list->empty())
        return false;
    size_t comma = list->find(',');
    std::string_view text = list->substr(0, comma);
    *list = comma == std::string_view::npos ? std::string_view() : list->substr(comma + 1);
    // A trailing comma leaves an empty item behind it.
    if (comma != std::string_view::npos && list->empty())
        *malformed = true;
    if (!split_item(text, item))
        *malformed = true;
    return !*malformed;
}

// scheme "://" host [":" port] "/" key, or scheme "://" item ("," item)* "/"
// key when the text before the first '/' holds a comma. In the first form
// the host runs to the first ':' that follows it anywhere in the URL, so a
// key holding ':' needs an explicit port; the key is everything after the
// '/' that ends the host or port. In a list every item is host [":" port],
// and the key is everything after the first '/'.
nb_result split_url(std::string_view url, url_parts *parts)
{
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || !scheme_to_tag(url.substr(0, colon), &parts->tag))
        return NB_TALON_BAD_URL;
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//")
        return NB_TALON_BAD_URL;
    rest.remove_prefix(2);

    size_t first_slash = rest.find('/');
    if (first_slash != std::string_view::npos && rest.substr(0, first_slash).find(',') != std::string_view::npos) {
        parts->list = rest.substr(0, first_slash);
        parts->key = rest.substr(first_slash + 1);
    } else {
        size_t host_end = rest.find(':');
        size_t slash = rest.find('/', host_end == std::string_view::npos ? 0 : host_end + 1);
        if (slash == std::string_view::npos)
            return NB_TALON_BAD_URL;
        parts->list = rest.substr(0, slash);
        parts->key = rest.substr(slash + 1);
    }
    if (parts->list.empty())
        return NB_TALON_BAD_URL;
    // Every item is checked before any is resolved.
    std::string_view list = parts->list;
    url_item item{};
    bool malformed = false;
    while (next_item(&list, &item, &malformed)) {
    }
    return malformed ? NB_TALON_BAD_URL : 0;
}

nb_result fill_profile(nb_talon_profile *profile, uint32_t tag, nb_ipv4_address address, uint16_t port,
                       std::string_view key)
{
    profile->tag = tag;
    profile->major = url_profile_major;
    profile->minor = url_profile_minor;
    profile->address = address;
    profile->port = port;
    // At least one octet, so an empty key is still a block of its own.
    profile->object_key = static_cast<uint8_t *>(nb_talon_malloc(key.empty() ? 1 : key.size()));
    if (profile->object_key == nullptr)
        return nb_error(NB_TALON_NO_MEMORY);
    std::memcpy(profile->object_key, key.data(), key.size());
    profile->object_key_length = static_cast<uint32_t>(key.size());
    profile->next = nullptr;
    return 0;
}

// One profile per address the item's host resolves to, in the resolver's
// order, appended at *tail.
nb_result add_item_profiles(nb_talon_ior *ior, nb_talon_profile ***tail, uint32_t tag, const url_item &item,
                            std::string_view key)
{
    // The resolver takes terminated text; the host is at most url_room - 1
    // characters long.
    char host[url_room];
    std::memcpy(host, item.host.data(), item.host.size());
    host[item.host.size()] = '\0';
    nb_ipv4_address addresses[nb_talon_most_addresses_per_host];
    uint32_t count = 0;
    nb_result rc = nb_ipv4_address_init_all_from_name(addresses, nb_talon_most_addresses_per_host, &count, host);
    if (rc != 0)
        return nb_error(rc);
    for (uint32_t i = 0; i < count; ++i) {
        nb_talon_profile *profile = nullptr;
        rc = nb_talon_profile_init(&profile);
        if (rc == 0)
            rc = fill_profile(profile, tag, addresses[i], item.port, key);
        if (rc != 0) {
            nb_talon_profile_fina(profile);
            return rc;
        }
        **tail = profile;
        *tail = &profile->next;
        ior->profile_count++;
    }
    return 0;
}

nb_result build_from_url(nb_talon_object *object, const char *url)
{
    if (url == nullptr)
        return NB_TALON_BAD_URL;
    size_t length = strnlen(url, url_room);
    if (length >= url_room)
        return NB_TALON_BAD_URL;
    url_parts parts{};
    nb_result rc = split_url(std::string_view(url, length), &parts);
    if (rc != 0)
        return rc;

    nb_talon_ior *ior = nullptr;
    rc = nb_talon_ior_init(&ior);
    if (rc != 0)
        return rc;
    ior->type_id = nullptr;
    ior->next = nullptr;
    nb_talon_profile **tail = &ior->profiles;
    std::string_view list = parts.list;
    url_item item{};
    bool malformed = false;
    while (rc == 0 && next_item(&list, &item, &malformed))
        rc = add_item_profiles(ior, &tail, parts.tag, item, parts.key);
    if (rc != 0) {
        nb_talon_ior_fina(ior);
        return rc;
    }
    object->ior = ior;
    return 0;
}

nb_talon_profile *first_profile(const nb_talon_object *object)
{
    return object->ior != nullptr ? object->ior->profiles : nullptr;
}

// Gives the object's channel back, so the next request opens or joins one
// afresh.
void drop_channel(nb_talon_object *object)
{
    nb_talon_channel_fina(object->channel);
    object->channel = nullptr;
    object->profile = nullptr;
}

// A channel whose peer has closed it, or whose output failed part-way, would
// take a Request and lose it: the object gives it back before starting one,
// and nobody joins it any more, so the Request goes out on a fresh
// connection.
void give_back_unusable_channel(nb_talon_object *object)
{
    if (object->channel == nullptr || !nb_talon_channel_unusable(object->channel))
        return;
    nb_talon_channel_unshare(object->channel);
    drop_channel(object);
}

bool holds_profile(const nb_talon_object *object, const nb_talon_profile *profile)
{
    for (const nb_talon_profile *p = first_profile(object); p != nullptr; p = p->next) {
        if (p == profile)
            return true;
    }
    return false;
}

// Only stream peers are connected to, so only they can fail to connect and
// back off; a datagram profile is always worth a try.
bool backs_off(const nb_talon_profile *profile)
{
    return profile->tag == TAG_INTERNET_IOP;
}

// Opens or joins a channel by one profile, and tells the back-off table how
// the connect went. Memory and a tag without a protocol say nothing about
// the peer.
nb_result try_profile(nb_talon_object *object, nb_talon_profile *profile)
{
    nb_result rc =
        nb_talon_channel_init_with_profile(&object->channel, profile, object->socket_options, object->buffer_size);
    if (!backs_off(profile))
        return rc;
    if (rc == 0)
        nb_keel_backoff_succeeded(profile->address, profile->port);
    else if (rc != NB_TALON_NO_MEMORY && rc != NB_TALON_BAD_VALUE)
        nb_keel_backoff_failed(profile->address, profile->port, rc, nb_keel_now_ms());
    return rc;
}

// Opens or joins a channel (pick first): the profiles are tried in order,
// from the selected one when the object has one (a caller steering the
// choice, as the wrapper's round robin does) or else from the first, round
// to the one before it, until one gives a channel. A stream peer whose
// connect failed lately is skipped until its back-off has passed, unless
// every profile is backing off: then the one due first is tried. The
// failure of the last profile tried is returned; out of memory ends the
// search at once.
nb_result open_channel(nb_talon_object *object)
{
    nb_talon_profile *first = first_profile(object);
    // A reference without profiles names no endpoint to connect to.
    if (first == nullptr)
        return NB_TALON_BAD_VALUE;
    nb_talon_profile *start =
        object->profile != nullptr && holds_profile(object, object->profile) ? object->profile : first;
    object->profile = nullptr;
    uint64_t now = nb_keel_now_ms();
    nb_talon_profile *due_first = nullptr;
    uint64_t earliest = UINT64_MAX;
    bool tried = false;
    nb_result rc = 0;
    nb_talon_profile *profile = start;
    do {
        nb_keel_backoff state{};
        if (backs_off(profile) && (nb_keel_backoff_get(profile->address, profile->port, &state) & 0xff) != 0 &&
            state.due_ms > now) {
            if (state.due_ms < earliest) {
                earliest = state.due_ms;
                due_first = profile;
            }
        } else {
            tried = true;
            rc = try_profile(object, profile);
            if (rc == 0) {
                object->profile = profile;
                return 0;
            }
            if (rc == NB_TALON_NO_MEMORY)
                return rc;
        }
        profile = profile->next != nullptr ? profile->next : first;
    } while (profile != start);
    if (tried)
        return rc;
    rc = try_profile(object, due_first);
    if (rc == 0)
        object->profile = due_first;
    return rc;
}

void warn_passed_over(nb_talon_channel *channel)
{
    nb_ipv4_address peer{};
    uint16_t port = 0;
    nb_talon_channel_last_recv_from(channel, &peer, &port);
    char name[nbop::host_room];
    NB_TALON_LOG_LIMITED(1, "nb_talon_object_recv", "Request from %s, %d passed over: no ORB serves the channel\n",
                         nb_ipv4_address_name(peer, name, sizeof name), static_cast<int>(port));
}

// A Request arrives where a client waits for its Reply: a peer calling back
// over the connection, or a datagram socket receiving what it sent itself.
// On a channel that belongs to an ORB it is served exactly as the ORB's event
// handler would serve it; on any other it is passed over with a warning.
// Either way the receive goes on past it. Returns whether the receive handed
// out or failed on such a Request.
bool take_request(nb_talon_channel *channel, nb_result rc, nb_talon_message *received, nb_talon_buffer *buffer,
                  uint8_t order)
{
    if (rc == 0 && buffer != nullptr && nb_talon_message_type(received) == nbop::request) {
        if (channel->orb != nullptr) {
            nb_talon_orb_dispatch_message(channel->orb, channel, received, buffer, order);
            return true;
        }
        warn_passed_over(channel);
        nb_talon_channel_ff(channel, buffer);
        return true;
    }
    // A Request whose header could not be read.
    if (rc != 0 && nb_talon_channel_holds_message(channel) &&
        nb_talon_message_type(channel->message) == nbop::request) {
        if (channel->orb != nullptr)
            nb_talon_orb_refuse_request(channel, rc);
        else
            warn_passed_over(channel);
        nb_talon_channel_skip_message(channel);
        return true;
    }
    return false;
}

} // namespace

extern "C" {

NB_TALON_INTERNAL nb_result nb_talon_object_init(nb_talon_object **object)
{
    *object = static_cast<nb_talon_object *>(nb_talon_calloc(1, sizeof(nb_talon_object)));
    if (*object == nullptr)
        return nb_error(NB_TALON_NO_MEMORY);
    (*object)->buffer_size = NB_TALON_DEFAULT_BUFFER_SIZE;
    return 0;
}

NB_TALON_API nb_result nb_talon_object_init_from_url(nb_talon_object **object, const char *url,
                                                     nb_socket_options options, uint32_t buffer_size)
{
    nb_result rc = nb_talon_object_init(object);
    if (rc != 0) {
        *object = nullptr;
        return rc;
    }
    (*object)->socket_options = options;
    (*object)->buffer_size = buffer_size;
    rc = build_from_url(*object, url);
    if (rc != 0) {
        nb_talon_object_fina(*object);
        *object = nullptr;
        return nb_error(rc);
    }
    return 0;
}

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

NB_TALON_API nb_result nb_talon_object_channel(nb_talon_object *object, nb_talon_channel **channel)
{
    give_back_unusable_channel(object);
    if (object->channel == nullptr) {
        nb_result rc = open_channel(object);
        if (rc != 0) {
            object->channel = nullptr;
            return nb_error(rc);
        }
    }
    *channel = object->channel;
    return 0;
}

NB_TALON_API nb_result nb_talon_object_set_channel(nb_talon_object *object, nb_talon_channel *channel)
{
    nb_result rc = nb_talon_channel_retain(channel);
    if (rc != 0)
        return nb_error(rc);
    // The object holds one reference at a time: the one on a channel it
    // held before is given back, after the new one is taken, so setting
    // the same channel again keeps it alive.
    nb_talon_channel *previous = object->channel;
    object->channel = channel;
    object->profile = first_profile(object);
    nb_talon_channel_fina(previous);
    return 0;
}

NB_TALON_API nb_result nb_talon_object_start_request(nb_talon_object *object, const char *operation,
                                                     uint32_t operation_length, uint8_t response_expected,
                                                     nb_talon_buffer **buffer)
{
    nb_result rc = 0;
    give_back_unusable_channel(object);
    if (object->channel == nullptr) {
        rc = open_channel(object);
    } else if (object->profile == nullptr) {
        // A channel set on an object whose reference has no profile: there
        // is no object key to address.
        rc = NB_TALON_BAD_VALUE;
    }
    if (rc == 0)
        rc = nb_talon_channel_start_request(object->channel, object->profile, buffer, operation, operation_length,
                                            response_expected);
    if (rc != 0) {
        drop_channel(object);
        return nb_error(rc);
    }
    return 0;
}

NB_TALON_API nb_result nb_talon_object_send(nb_talon_object *object, nb_talon_buffer *buffer, void *sent_data,
                                            nb_talon_buffer_sent_hook sent_hook, uintptr_t sent_extra)
{
    if (object->channel == nullptr)
        return nb_error(NB_TALON_BAD_VALUE);
    nb_result rc = nb_talon_channel_send(object->channel, buffer, sent_data, sent_hook, sent_extra);
    if (rc == 0 || rc == NB_TALON_QUEUED)
        return rc;
    drop_channel(object);
    return nb_error(rc);
}

NB_TALON_API nb_result nb_talon_object_recv(nb_talon_object *object, nb_talon_message **message,
                                            nb_talon_buffer **buffer, uint8_t *byte_order, uint8_t read)
{
    if (object->channel == nullptr)
        return nb_error(NB_TALON_BAD_VALUE);
    nb_talon_channel *channel = object->channel;
    uint8_t order = NB_TALON_LITTLE_ENDIAN;
    uint8_t *order_out = byte_order != nullptr ? byte_order : &order;
    // A channel an ORB serves does not block, and one receive reads what is
    // there. Any other is read one read at a time, and between reads the
    // receive waits for more until the socket's timeout has passed since it
    // began: what it passes over (Requests it cannot serve, types it
    // ignores) cannot keep it waiting past that.
    bool waits = read != 0 && channel->orb == nullptr;
    uint64_t deadline = waits ? nb_talon_socket_deadline(channel->socket) : 0;
    // The ORB would write what its queue holds of the Request once its
    // dispatcher runs, which a caller waiting for the Reply keeps from
    // running: the receive writes what the socket takes itself.
    if (read != 0 && channel->orb != nullptr && channel->send_queue_head != nullptr) {
        size_t written = 0;
        nb_result rc = nb_talon_channel_flush(channel, &written);
        if (rc != 0 && rc != NB_TALON_WOULD_BLOCK) {
            drop_channel(object);
            return nb_error(rc);
        }
    }
    bool may_read = true;
    for (;;) {
        uint32_t reads = !may_read || read == 0 ? 0 : waits ? 1 : UINT32_MAX;
        nb_talon_message *received = nullptr;
        nb_result rc = nb_talon_channel_recv_some(channel, &received, buffer, order_out, &reads);
        if (take_request(channel, rc, received, *buffer, *order_out)) {
            // What else the read brought is looked at before reading again.
            *buffer = nullptr;
            may_read = !waits;
            continue;
        }
        if (message != nullptr)
            *message = received;
        if (rc == 0 && (*buffer != nullptr || !waits))
            return 0;
        // Nothing whole is buffered: wait for the socket to have more.
        if (rc == 0)
            rc = nb_talon_wait_until(channel->socket, NB_KEEL_READABLE, deadline);
        if (rc != 0) {
            drop_channel(object);
            return nb_error(rc);
        }
        may_read = true;
    }
}

} // extern "C"
