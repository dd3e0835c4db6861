#include "client.h"

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <thread>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace tool {

uint32_t timeout_option(const Args &args)
{
    constexpr int64_t default_timeout_ms = 5000;
    return static_cast<uint32_t>(integer_option(args, "timeout", 0, UINT32_MAX, default_timeout_ms));
}

talon::TlsSettings tls_option(const Args &args, const char *key_option)
{
    talon::TlsSettings tls;
    tls.ca = args.value("ca").value_or("");
    tls.certificate = args.value("cert").value_or("");
    tls.key = args.value(key_option).value_or(tls.certificate);
    if (tls.certificate.empty() && !tls.key.empty())
        throw UsageError(std::string("--") + key_option +
                         " is the key of a client certificate, and no --cert is given");
    return tls;
}

namespace {

// The URL parser's working copy holds 255 characters and the NUL.
constexpr size_t longest_url = 255;
// A server reads object keys into 64 octets of room.
constexpr uint32_t longest_received_key = 64;
// The largest UDP payload over IPv4: 65535 - 20 (IP) - 8 (UDP).
constexpr uint64_t largest_datagram = 65507;

const nb_talon_profile &first_profile(const talon::Object &object)
{
    return *object.get()->ior->profiles;
}

// Why the URL parser refused `url`, in a user's terms. IPv6 text has a
// reason of its own: a host part that holds '[' or more than one ':'.
std::string refusal_of(const std::string &url)
{
    size_t start = url.find("://");
    std::string authority;
    if (start != std::string::npos) {
        start += 3;
        authority = url.substr(start, url.find('/', start) - start);
    }
    if (authority.find('[') != std::string::npos || std::count(authority.begin(), authority.end(), ':') > 1)
        return "'" + url + "' names an IPv6 address; talon speaks IPv4 only (give dotted IPv4 text or a host name)";
    return "'" + url +
           "' is not an object URL (iiop|iiops|uiop|miop://HOST[:PORT]/KEY; HOST dotted IPv4 or a name, PORT 1 to "
           "65535)";
}

} // namespace

talon::Object open_object(const std::string &url, uint32_t timeout_ms, const talon::TlsSettings &tls)
{
    if (url.size() > longest_url)
        throw UsageError("the URL has " + std::to_string(url.size()) + " characters; an object URL has at most " +
                         std::to_string(longest_url));
    talon::Object object;
    try {
        object = talon::Object::from_url(url, timeout_ms);
    } catch (const talon::Error &error) {
        if (error.code() == NB_TALON_BAD_URL)
            throw UsageError(refusal_of(url));
        throw;
    }
    if (!tls.ca.empty() || !tls.certificate.empty()) {
        if (first_profile(object).tag != TAG_TLS_IOP)
            throw UsageError("--ca, --cert and --key concern iiops URLs, and '" + url + "' is not one");
        object.set_tls(tls);
    }
    uint32_t key_length = first_profile(object).object_key_length;
    if (key_length > longest_received_key)
        throw UsageError("the object key has " + std::to_string(key_length) +
                         " characters; a server reads keys of at most " + std::to_string(longest_received_key) +
                         " (and registers servants under at most 32)");
    return object;
}

void CallTimes::connect(talon::Object &object)
{
    start_ = Clock::now();
    object.channel();
    connected_ = Clock::now();
}

void CallTimes::put(Json &out) const
{
    bool connected = connected_ != Clock::time_point{};
    if (call_start_ != Clock::time_point{})
        out["rtt_ms"] = to_ms(call());
    out["connect_ms"] = to_ms(connected ? connecting() : Clock::now() - start_);
}

uint64_t request_header_octets(const talon::Object &object, size_t operation_length)
{
    // service context count, request id, response expected, key length and
    // key, operation length, operation and NUL, principal
    return 4 + 4 + 1 + 4 + uint64_t{first_profile(object).object_key_length} + 4 + operation_length + 1 + 4;
}

void check_request_size(const talon::Object &object, size_t operation_length, uint64_t argument_octets)
{
    uint64_t headers = request_header_octets(object, operation_length);
    uint64_t body = headers + argument_octets;
    std::string counted =
        std::to_string(argument_octets) + " of arguments and " + std::to_string(headers) + " of Request header";
    uint32_t tag = first_profile(object).tag;
    if (tag == TAG_UDP_IOP || tag == TAG_MULTICAST_IOP) {
        uint64_t datagram = NB_TALON_HEADER_SIZE + body;
        if (datagram > largest_datagram)
            throw UsageError("the Request would be a datagram of " + std::to_string(datagram) + " octets (" + counted +
                             ", " + std::to_string(NB_TALON_HEADER_SIZE) + " of message header); a " +
                             (tag == TAG_UDP_IOP ? "uiop" : "miop") + " message has at most " +
                             std::to_string(largest_datagram) + " (the largest UDP payload)");
        return;
    }
    if (body > TALON_MAX_MESSAGE_SIZE)
        throw UsageError("the Request body would have " + std::to_string(body) + " octets (" + counted +
                         "); a message body has at most " + std::to_string(TALON_MAX_MESSAGE_SIZE) +
                         " (TALON_MAX_MESSAGE_SIZE)");
}

namespace {

char watchdog_message[128];
size_t watchdog_length = 0;

#ifndef _WIN32
extern "C" void watchdog_expired(int)
{
    // Only async-signal-safe calls here.
    ssize_t ignored = write(STDERR_FILENO, watchdog_message, watchdog_length);
    (void)ignored;
    _exit(exit_failed);
}
#endif

} // namespace

void arm_watchdog(const char *command, uint32_t timeout_ms)
{
    if (timeout_ms == 0)
        return;
    int written = std::snprintf(watchdog_message, sizeof watchdog_message,
                                "talon %s: no answer long after the %u ms timeout; giving up\n", command, timeout_ms);
    watchdog_length = written > 0 ? std::min(static_cast<size_t>(written), sizeof watchdog_message - 1) : 0;
    // Opening, sending and receiving are each bounded by the timeout; allow
    // all three and a second more.
    uint64_t seconds = (3 * static_cast<uint64_t>(timeout_ms) + 999) / 1000 + 1;
#ifdef _WIN32
    // No alarm signal on Windows: a detached thread sleeps instead.
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(std::min<uint64_t>(seconds, 86400)));
        std::fwrite(watchdog_message, 1, watchdog_length, stderr);
        std::fflush(stderr);
        ExitProcess(exit_failed);
    }).detach();
#else
    std::signal(SIGALRM, watchdog_expired);
    alarm(static_cast<unsigned>(std::min<uint64_t>(seconds, 86400)));
#endif
}

} // namespace tool
