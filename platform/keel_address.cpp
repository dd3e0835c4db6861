// IPv4 addresses: the wildcard, dotted text and host names, this host's own
// address, comparison and the dotted rendering.
#include "keel_internal.h"

#ifdef _WIN32
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <cstdio>
#include <cstdlib>

namespace {

// Turns text or the machine's own interfaces into four-octet addresses. Text is tried as dotted
// IPv4 first, and only text shaped like a host name goes on to getaddrinfo, so a malformed address
// fails without a lookup. The search for this host runs over the adapter list, with separate
// Windows and POSIX versions, and relies on its caller having stored the loopback address
// beforehand. Results come back as nb_result codes, with addresses written through pointers that
// the public entry points check for null.
constexpr nb_ipv4_address loopback_address = {{127, 0, 0, 1}};

bool is_label_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

} // namespace

namespace keel {

// Whether text has the shape of a host name: dot-separated labels of
// letters, digits and inner hyphens, 1 to 63 characters each, 253 in all,
// not only digits and dots. Anything else is refused here rather than sent
// to a name server, and text such as "256.1.1.1" or "1.2.3" that is not a
// dotted address is not taken for a name either.
bool looks_like_host_name(const char *text)
{
    size_t length = 0;
    // Characters seen so far in the current label; a dot resets it, so zero at a dot means an
    // empty label, as in "a..b" or ".a".
    size_t label = 0;
    // Set by a hyphen as well as a letter, so "1-2" passes while "1.2.3" does not.
    bool has_letter = false;
    // Starting as a dot lets empty text past the hyphen test at the end; has_letter is what
    // refuses it.
    char previous = '.';
    for (const char *c = text; *c != '\0'; previous = *c, ++c, ++length) {
        // Tested before the character is counted: the 253rd arrives with length 252 and is
        // accepted, the 254th with 253 and is refused.
        if (length >= 253)
            return false;
        if (*c == '.') {
            if (label == 0 || previous == '-')
                return false;
            label = 0;
            continue;
        }
        // The increment sits between the two tests on purpose: once it has run, label == 1 means
        // this is the label's first character, where a hyphen is refused.
        if (!is_label_character(*c) || ++label > 63 || (label == 1 && *c == '-'))
            return false;
        if (*c < '0' || *c > '9')
            has_letter = true;
    }
    // The last label has no dot after it to trigger the hyphen check, so it is made here. A single
    // trailing dot, as in "host.", is accepted.
    return previous != '-' && has_letter;
}

} // namespace keel

namespace {

// The name's addresses in the resolver's order, each once (a name listed
// twice, or given for several socket types, repeats), up to `room`.
nb_result resolve_host_name(nb_ipv4_address *addresses, uint32_t room, uint32_t *count, const char *name)
{
    // Winsock must be started before getaddrinfo can work on Windows.
    nb_result started = keel::start_sockets();
    if (started != NB_KEEL_OK)
        return started;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Fixing one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &found);
    if (rc == EAI_MEMORY)
        return NB_KEEL_NO_MEMORY;
    if (rc != 0 || found == nullptr)
        return NB_KEEL_ERR_RESOLVE;
    uint32_t stored = 0;
    for (const addrinfo *entry = found; entry != nullptr && stored < room; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr)
            continue;
        nb_ipv4_address address = keel::address_of(*reinterpret_cast<const sockaddr_in *>(entry->ai_addr));
        bool repeated = false;
        // A linear scan of what is already stored; the result order stays that of the first
        // appearances.
        for (uint32_t i = 0; i < stored && !repeated; ++i)
            repeated = std::memcmp(addresses[i].octet, address.octet, sizeof address.octet) == 0;
        if (!repeated)
            addresses[stored++] = address;
    }
    // The addresses were copied out as octets, so the list can go before the result is decided.
    freeaddrinfo(found);
    if (stored == 0)
        return NB_KEEL_ERR_RESOLVE;
    *count = stored;
    return NB_KEEL_OK;
}

// Needs room of at least 1, since a dotted address is written to the first slot unchecked. On
// failure count is left as it was.
nb_result resolve_all(nb_ipv4_address *addresses, uint32_t room, uint32_t *count, const char *name)
{
    in_addr dotted;
    if (inet_pton(AF_INET, name, &dotted) == 1) {
        std::memcpy(addresses[0].octet, &dotted.s_addr, sizeof addresses[0].octet);
        *count = 1;
        return NB_KEEL_OK;
    }
    if (!keel::looks_like_host_name(name))
        return NB_KEEL_ERR_RESOLVE;
    return resolve_host_name(addresses, room, count, name);
}

#ifdef _WIN32

// The first adapter that is up and not loopback, with an IPv4 address.
nb_result find_this_host(nb_ipv4_address *address)
{
    ULONG size = 16 * 1024;
    // On overflow the call writes the needed size back into size, and the next pass allocates that
    // much. The adapter list can grow between calls, hence several tries, but a bounded number.
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto *adapters = static_cast<IP_ADAPTER_ADDRESSES *>(std::malloc(size));
        if (adapters == nullptr)
            return NB_KEEL_NO_MEMORY;
        ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
        ULONG rc = GetAdaptersAddresses(AF_INET, flags, nullptr, adapters, &size);
        if (rc == ERROR_BUFFER_OVERFLOW) {
            std::free(adapters);
            continue;
        }
        if (rc == NO_ERROR) {
            for (const IP_ADAPTER_ADDRESSES *adapter = adapters; adapter != nullptr; adapter = adapter->Next) {
                // Only an adapter's first unicast address is considered; an adapter without one is
                // passed over.
                if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK ||
                    adapter->FirstUnicastAddress == nullptr)
                    continue;
                const sockaddr *found = adapter->FirstUnicastAddress->Address.lpSockaddr;
                if (found->sa_family != AF_INET)
                    continue;
                *address = keel::address_of(*reinterpret_cast<const sockaddr_in *>(found));
                break;
            }
        }
        std::free(adapters);
        // No adapter list (none at all, or the call failed) leaves loopback.
        return rc == NO_ERROR || rc == ERROR_NO_DATA ? NB_KEEL_OK : NB_KEEL_ERR_SYSTEM;
    }
    return NB_KEEL_ERR_SYSTEM;
}

#else

// The null test must come first, as getifaddrs may list interfaces that have no address.
bool is_usable_interface(const ifaddrs *entry)
{
    return entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET && (entry->ifa_flags & IFF_UP) &&
           !(entry->ifa_flags & IFF_LOOPBACK);
}

nb_result find_this_host(nb_ipv4_address *address)
{
    ifaddrs *interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return keel::result_from_system(errno, true);
    for (const ifaddrs *entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        if (is_usable_interface(entry)) {
            *address = keel::address_of(*reinterpret_cast<const sockaddr_in *>(entry->ifa_addr));
            break;
        }
    }
    freeifaddrs(interfaces);
    // Finding no usable interface still counts as success, and address keeps the loopback value
    // set by the caller.
    return NB_KEEL_OK;
}

#endif

} // namespace

namespace keel {

nb_result address_init_from_address(nb_ipv4_address *address, nb_ipv4_address value)
{
    if (address == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    *address = value;
    return NB_KEEL_OK;
}

// With room for one, the resolver's first IPv4 address is taken and the count is dropped.
nb_result address_init_from_name(nb_ipv4_address *address, const char *name)
{
    if (address == nullptr || name == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    uint32_t count = 0;
    return resolve_all(address, 1, &count, name);
}

nb_result address_init_all_from_name(nb_ipv4_address *addresses, uint32_t room, uint32_t *count, const char *name)
{
    if (addresses == nullptr || room == 0 || count == nullptr || name == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    return resolve_all(addresses, room, count, name);
}

} // namespace keel

extern "C" {

KEEL_API nb_result nb_ipv4_address_init(nb_ipv4_address *address)
{
    if (address == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    *address = nb_ipv4_address_any();
    return NB_KEEL_OK;
}

KEEL_API nb_ipv4_address nb_ipv4_address_any(void)
{
    return nb_ipv4_address{{0, 0, 0, 0}};
}

KEEL_API nb_result nb_ipv4_address_init_from_this_host(nb_ipv4_address *address)
{
    if (address == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    *address = loopback_address;
    return find_this_host(address);
}

KEEL_API int nb_ipv4_address_is_any(nb_ipv4_address address)
{
    return nb_ipv4_address_equals(address, nb_ipv4_address_any());
}

KEEL_API int nb_ipv4_address_equals(nb_ipv4_address a, nb_ipv4_address b)
{
    return std::memcmp(a.octet, b.octet, sizeof a.octet) == 0;
}

KEEL_API char *nb_ipv4_address_name(nb_ipv4_address address, char *buffer, uint32_t length)
{
    if (buffer == nullptr || length == 0)
        return buffer;
    std::snprintf(buffer, length, "%u.%u.%u.%u", address.octet[0], address.octet[1], address.octet[2],
                  address.octet[3]);
    return buffer;
}

} // extern "C"
