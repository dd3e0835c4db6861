#include "client.h"

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <thread>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "format.h"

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
           "' is not an object URL (iiop|iiops|uiop|miop://HOST[:PORT][,HOST[:PORT]...]/KEY; HOST dotted IPv4 or a "
           "name, PORT 1 to 65535) nor a reference in hex";
}

// A reference as `talon serve --reference` prints it: the marshalled
// reference in hex, white space allowed.
talon::Object object_from_reference(const std::string &text, const std::string &shown, uint32_t timeout_ms)
{
    std::vector<uint8_t> octets;
    std::string why;
    if (!from_hex(text, octets, why) || octets.empty())
        throw UsageError(shown + " is not a reference in hex" + (why.empty() ? "" : ": " + why));
    talon::Buffer buffer(static_cast<uint32_t>(octets.size()));
    buffer.writer().put_octets(octets);
    talon::Object object;
    try {
        object = buffer.reader(NB_TALON_LITTLE_ENDIAN).get_object();
    } catch (const talon::Error &error) {
        throw UsageError(shown + " does not hold a whole object reference: " + error.what());
    }
    if (object.get()->ior->profiles == nullptr)
        throw UsageError(shown + " is a reference without profiles: it names no endpoint");
    object.set_timeout(timeout_ms);
    return object;
}

std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw UsageError("cannot read '" + path + "'");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file as an editor or `talon serve --reference > FILE` leaves it.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

talon::Object object_from_url(const std::string &url, uint32_t timeout_ms)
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
    return object;
}

} // namespace

talon::Object open_object(const std::string &target, uint32_t timeout_ms, const talon::TlsSettings &tls)
{
    std::string text = target;
    std::string shown = "'" + target + "'";
    if (!target.empty() && target.front() == '@') {
        text = file_text(target.substr(1));
        shown = "the contents of '" + target.substr(1) + "'";
    }
    // Hex digits and white space only: a reference; anything else is read
    // as a URL, and refused as one.
    bool hex = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0 || std::isspace(static_cast<unsigned char>(c)) != 0;
    });
    talon::Object object = hex ? object_from_reference(text, shown, timeout_ms) : object_from_url(text, timeout_ms);
    if (!tls.ca.empty() || !tls.certificate.empty()) {
        if (first_profile(object).tag != TAG_TLS_IOP)
            throw UsageError("--ca, --cert and --key concern iiops URLs, and " + shown + " is not one");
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

uint32_t profile_count(const talon::Object &object)
{
    uint32_t count = 0;
    for (const nb_talon_profile *p = object.get()->ior->profiles; p != nullptr; p = p->next)
        ++count;
    return count;
}

std::vector<ProfileOutcome> profile_outcomes(const talon::Object &object, const nb_talon_profile *chosen,
                                             uint64_t since_ms, const talon::Error *failure)
{
    std::vector<ProfileOutcome> outcomes;
    for (const nb_talon_profile *p = object.get()->ior->profiles; p != nullptr; p = p->next) {
        ProfileOutcome outcome{talon::profile_url(*p), "not tried", 0};
        nb_keel_backoff state{};
        bool recorded = p->tag == TAG_INTERNET_IOP && (nb_keel_backoff_get(p->address, p->port, &state) & 0xff) != 0;
        if (p == chosen && failure == nullptr) {
            outcome.what = "answered";
        } else if (p == chosen) {
            outcome.what = "failed";
            outcome.code = failure->code();
        } else if (recorded && state.failed_ms >= since_ms) {
            outcome.what = "failed";
            outcome.code = state.failure;
        } else if (recorded && state.due_ms > since_ms) {
            outcome.what = "skipped";
            outcome.code = state.failure;
        }
        outcomes.push_back(outcome);
    }
    return outcomes;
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

void arm_watchdog(const char *command, uint32_t timeout_ms, uint32_t connects)
{
    if (timeout_ms == 0)
        return;
    int written = std::snprintf(watchdog_message, sizeof watchdog_message,
                                "talon %s: no answer long after the %u ms timeout; giving up\n", command, timeout_ms);
    watchdog_length = written > 0 ? std::min(static_cast<size_t>(written), sizeof watchdog_message - 1) : 0;
    // Each connect (one per profile tried), sending and receiving are each
    // bounded by the timeout; allow them all and a second more.
    uint64_t seconds = ((2 + uint64_t{std::max<uint32_t>(connects, 1)}) * timeout_ms + 999) / 1000 + 1;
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
