// What the client subcommands (call, ping, bench) share: the --timeout
// option and opening an object from its URL.
#ifndef TALON_TOOL_CLIENT_H
#define TALON_TOOL_CLIENT_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cli.h"
#include "json.h"
#include "talon.hpp"

namespace tool {

// --timeout MS, default 5000; 0 waits forever.
uint32_t timeout_option(const Args &args);

// --ca FILE, --cert FILE and its key (the option named `key_option`,
// "key" but for proxy, whose --key names servants; default: the key in the
// --cert file): the TLS settings of an iiops URL.
talon::TlsSettings tls_option(const Args &args, const char *key_option = "key");
// Their lines in a usage text.
#define TALON_TOOL_TLS_USAGE                                                               \
    "  --ca FILE      iiops: the authorities (PEM) the server is checked with (default:\n" \
    "                 the system's trust store)\n"                                         \
    "  --cert FILE, --key FILE  iiops: a client certificate and its key (PEM), for\n"      \
    "                 servers that ask for one; without --key, FILE holds the key too\n"

// The object that `target` names, its channel's sends and receives bounded
// by the timeout: an object URL (a list of HOST[:PORT] items too), a
// reference in hex as `talon serve --reference` prints it, or @FILE holding
// either; `tls` for an iiops one. A malformed URL or reference, one of 256 characters or more, or a
// key longer than a server reads is a usage problem (UsageError, naming the
// limit); a host that does not resolve is a failure (talon::Error).
talon::Object open_object(const std::string &target, uint32_t timeout_ms, const talon::TlsSettings &tls = {});

// How many profiles the object's reference has.
uint32_t profile_count(const talon::Object &object);

// What became of one profile in a call (call -v): "answered", "failed" (with
// the code), "skipped" (backing off since an earlier failure, whose code it
// carries) or "not tried".
struct ProfileOutcome {
    std::string url;
    std::string what;
    nb_result code;
};
// Each profile's outcome, for a call that started at `since_ms` (keel's
// clock), went to `chosen` (null when no profile connected) and that
// `failure` ended (null when it succeeded).
std::vector<ProfileOutcome> profile_outcomes(const talon::Object &object, const nb_talon_profile *chosen,
                                             uint64_t since_ms, const talon::Error *failure);

// The times a client command reports: opening the object's channel (a
// stream's connect) apart from the call on it, so that a round trip is the
// call's alone.
class CallTimes {
public:
    using Clock = std::chrono::steady_clock;

    // Opens the object's channel now, and times it.
    void connect(talon::Object &object);
    // The call starts now.
    void start_call() { call_start_ = Clock::now(); }
    // The call's round trip, until now.
    Clock::duration call() const { return Clock::now() - call_start_; }
    // How long opening the channel took.
    Clock::duration connecting() const { return connected_ - start_; }
    // rtt_ms (once the call started) and connect_ms (how long the channel
    // took to open, or until it failed to).
    void put(Json &out) const;

private:
    Clock::time_point start_ = Clock::now();
    Clock::time_point connected_{};
    Clock::time_point call_start_{};
};

// Body octets of a Request for `operation` (without its NUL) on the object,
// before the arguments: service contexts, request id, response flag, key,
// operation, principal.
uint64_t request_header_octets(const talon::Object &object, size_t operation_length);

// Refuses (UsageError, exit 2) a Request with `argument_octets` of arguments
// that its transport cannot carry: a body above the largest message a
// channel accepts, or, over uiop and miop, a datagram above the largest UDP
// payload. The message names the limit and counts the headers.
void check_request_size(const talon::Object &object, size_t operation_length, uint64_t argument_octets);

// Ends the process with exit code 1 and a message if the command is still
// running well after its timeout: the socket timeout bounds sends and
// receives, but not the connect that opens a stream channel. A timeout of 0
// arms nothing.
// `connects` is how many connects may come first, one per profile.
void arm_watchdog(const char *command, uint32_t timeout_ms, uint32_t connects = 1);

} // namespace tool

#endif
