// talon call and talon ping: one operation on an object, from its URL.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "client.h"
#include "commands.h"
#include "format.h"
#include "json.h"
#include "talon.hpp"
#include "values.h"

namespace tool {

namespace {

const char call_usage[] =
    "usage: talon call URL OPERATION [ARG...] [--returns TYPES] [--oneway] [--timeout MS] [--trace]\n"
    "                  [--json] [-v|--verbose] [--ca FILE] [--cert FILE [--key FILE]]\n"
    "\n"
    "Calls OPERATION on the object at URL (iiop://HOST:PORT/KEY, iiops://..., uiop://...,\n"
    "miop://...) with typed arguments, and prints the reply. URL may list several\n"
    "servers (iiop://HOST:PORT,HOST:PORT/KEY), or be a reference in hex as talon serve\n"
    "--reference prints it, or @FILE holding either: the call goes to the first\n"
    "profile that connects, passing over those that back off.\n"
    "\n"
    "  ARG            octet:N char:C short:N ushort:N long:N ulong:N string:TEXT\n"
    "                 seq:HEX seq@FILE string@FILE  (numbers in decimal or 0x hex;\n"
    "                 FILE - is standard input; a string@FILE is taken as it is,\n"
    "                 final newline included)\n"
    "  --returns T,.. decode the reply body as these types, one value per line\n"
    "                 (octet char short ushort long ulong string seq); without it\n"
    "                 the body is printed as hex\n"
    "  --oneway       send without waiting for a reply\n"
    "  --timeout MS   bound on every send and receive (default 5000; 0 waits forever)\n" TALON_TOOL_TLS_USAGE
    "  --trace        print each message sent (> HEX) and received (< HEX) on\n"
    "                 standard error, ready for talon decode\n"
    "  --json         print one JSON object: url, operation, ok, results (with\n"
    "                 --returns; sequences as hex) or body_hex, rtt_ms (the call\n"
    "                 alone) and connect_ms (opening the connection); or ok false\n"
    "                 with code, name and message\n"
    "  -v, --verbose  say on standard error which profile answered and which\n"
    "                 failed, were skipped (backing off) or were not tried, and\n"
    "                 why; with --json, a profiles array too\n"
    "\n"
    "Exit status: 0 on a reply, 1 when the call failed or raised an exception\n"
    "(printed as NAME (CODE) on standard error), 2 on bad usage.\n";

const char ping_usage[] = "usage: talon ping URL [--timeout MS] [--json] [--ca FILE] [--cert FILE [--key FILE]]\n"
                          "\n"
                          "Asks the object at URL (a URL list, a reference in hex or @FILE as for\n"
                          "talon call) \"_is_a\" and prints whether it answered, the\n"
                          "round-trip time of the call and, apart from it, the time connecting took;\n"
                          "a failure is said on standard error. Exit status 0 when it answered, 1\n"
                          "when not, 2 on bad usage.\n"
                          "\n"
                          "  --json  print one JSON object: url, ok, is_a, rtt_ms and connect_ms; or ok\n"
                          "          false with code, name and message\n" TALON_TOOL_TLS_USAGE;

// Operation names travel with their NUL; a receiver keeps at most 64 octets.
constexpr size_t longest_operation = 63;

void trace(char direction, const uint8_t *message, uint32_t length, bool fill_in_size)
{
    std::vector<uint8_t> octets(message, message + length);
    // Outgoing messages are shown before the size is filled in; show the
    // size they go out with.
    if (fill_in_size && length >= NB_TALON_HEADER_SIZE) {
        uint32_t size = length - NB_TALON_HEADER_SIZE;
        for (int i = 0; i < 4; ++i)
            octets[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (8 * i));
    }
    std::fprintf(stderr, "%c %s\n", direction, to_hex(octets).c_str());
}

nb_result trace_out(nb_talon_channel *, uint8_t *message, uint32_t length, uintptr_t)
{
    trace('>', message, length, true);
    return 0;
}

nb_result trace_in(nb_talon_channel *, uint8_t *message, uint32_t length, uintptr_t)
{
    trace('<', message, length, false);
    return 0;
}

// The values asked for, each as JSON of its kind: numbers as numbers, a
// char or string as text, a sequence as hex.
Json read_json_value(talon::Reader &reader, ValueType type)
{
    switch (type) {
    case ValueType::octet:
        return reader.get_octet();
    case ValueType::short_:
        return reader.get_short();
    case ValueType::ushort:
        return reader.get_ushort();
    case ValueType::long_:
        return reader.get_long();
    case ValueType::ulong:
        return reader.get_ulong();
    default:
        return read_value(reader, type);
    }
}

Json read_results(talon::Reply &reply, const std::vector<ValueType> &types, bool json)
{
    Json values = Json::array();
    talon::Reader &results = reply.results();
    for (size_t i = 0; i < types.size(); ++i) {
        try {
            if (json)
                values.push_back(read_json_value(results, types[i]));
            else
                std::printf("%s\n", read_value(results, types[i]).c_str());
        } catch (const talon::Error &error) {
            throw talon::Error(error.code(), "reply value " + std::to_string(i + 1) + " (" + type_name(types[i]) +
                                                 ") at octet " + std::to_string(results.position()));
        }
    }
    if (results.remaining() > 0)
        std::fprintf(stderr, "talon call: %u octets of the reply follow the values asked for\n", results.remaining());
    return values;
}

// A call over miop goes to a group: only a servant on the group answers,
// and a oneway call is the one that expects no answer at all.
void explain_multicast_silence(const std::string &url, nb_result code)
{
    if (code == NB_KEEL_ERR_TIMEOUT && url.rfind("miop://", 0) == 0)
        std::fprintf(stderr, "talon: over miop only a servant in the group answers; oneway calls (--oneway) "
                             "are the ones that get no reply, by design\n");
}

// call -v: one line per profile on standard error, and with --json a
// "profiles" array of {url, outcome, code, name}.
void report_profiles(const talon::Object &object, const nb_talon_profile *chosen, uint64_t since,
                     const talon::Error *failure, Json *out)
{
    Json list = Json::array();
    int place = 0;
    for (const ProfileOutcome &outcome : profile_outcomes(object, chosen, since, failure)) {
        ++place;
        std::string why;
        if (outcome.code != 0)
            why = ": " + talon::describe(outcome.code) + ": " + talon::result_meaning(outcome.code);
        if (outcome.what == "skipped")
            why = ": backing off after " + talon::describe(outcome.code);
        std::fprintf(stderr, "talon call: profile %d %s: %s%s\n", place, outcome.url.c_str(), outcome.what.c_str(),
                     why.c_str());
        Json entry = {{"url", outcome.url}, {"outcome", outcome.what}};
        if (outcome.code != 0) {
            entry["code"] = outcome.code;
            entry["name"] = talon::result_name(outcome.code);
        }
        list.push_back(entry);
    }
    if (out != nullptr)
        (*out)["profiles"] = list;
}

int run_call(const Args &args)
{
    const std::vector<std::string> &positional = args.positional();
    if (positional.size() < 2)
        throw UsageError("want URL and OPERATION");
    const std::string &url = positional[0];
    const std::string &operation = positional[1];
    if (operation.empty() || operation.size() > longest_operation)
        throw UsageError("an operation name has 1 to 63 characters");
    std::vector<Value> values;
    uint64_t argument_octets = 0;
    for (size_t i = 2; i < positional.size(); ++i) {
        values.push_back(parse_argument(positional[i]));
        argument_octets += marshalled_size(values.back());
    }
    std::vector<ValueType> types;
    if (std::optional<std::string> list = args.value("returns"))
        types = parse_types(*list);
    bool oneway = args.flag("oneway");
    if (oneway && !types.empty())
        throw UsageError("a oneway call has no reply to decode");
    bool json = args.flag("json");
    uint32_t timeout = timeout_option(args);
    arm_watchdog("call", timeout);

    auto marshal = [&](talon::Writer &w) {
        for (const Value &value : values)
            put_value(w, value);
    };
    Json out = {{"url", url}, {"operation", operation}};
    CallTimes times;
    talon::Object object;
    const nb_talon_profile *chosen = nullptr;
    uint64_t since = nb_keel_now_ms();
    bool verbose = args.flag("verbose");
    try {
        object = open_object(url, timeout, tls_option(args));
        check_request_size(object, operation.size(), argument_octets);
        arm_watchdog("call", timeout, profile_count(object));
        since = nb_keel_now_ms();
        times.connect(object);
        chosen = object.get()->profile;
        // Lives until the object, and with it the channel, is released.
        nb_talon_channel_delegate tracer = {0, trace_out, trace_in, nullptr, 0};
        if (args.flag("trace"))
            nb_talon_channel_set_delegate(object.channel(), &tracer);
        if (oneway) {
            object.oneway(operation, marshal);
            if (verbose)
                report_profiles(object, chosen, since, nullptr, json ? &out : nullptr);
            if (json) {
                out["ok"] = true;
                out["oneway"] = true;
                times.put(out);
                print_json(out);
            }
            return exit_ok;
        }
        times.start_call();
        talon::Reply reply = object.call(operation, marshal);
        Json timing;
        times.put(timing);
        if (verbose)
            report_profiles(object, chosen, since, nullptr, json ? &out : nullptr);
        out["ok"] = true;
        if (types.empty()) {
            std::span<const uint8_t> body = reply.body();
            if (json)
                out["body_hex"] = to_hex(body);
            else if (!body.empty())
                std::printf("%s\n", to_hex(body).c_str());
        } else {
            out["results"] = read_results(reply, types, json);
        }
        if (json) {
            out.update(timing);
            print_json(out);
        }
        return exit_ok;
    } catch (const talon::Error &error) {
        // The step and the code, e.g. "the reply to 'frobnicate':
        // BAD_OPERATION (508): the servant does not know the operation".
        std::fprintf(stderr, "talon call: %s\n", error.what());
        explain_multicast_silence(url, error.code());
        if (verbose && object)
            report_profiles(object, chosen, since, &error, json ? &out : nullptr);
        if (json) {
            put_failure(out, error);
            times.put(out);
            print_json(out);
        }
        return exit_failed;
    }
}

int run_ping(const Args &args)
{
    if (args.positional().size() != 1)
        throw UsageError("want exactly one URL");
    const std::string &url = args.positional()[0];
    bool json = args.flag("json");
    uint32_t timeout = timeout_option(args);
    arm_watchdog("ping", timeout);
    Json out = {{"url", url}};
    CallTimes times;
    try {
        talon::Object object = open_object(url, timeout, tls_option(args));
        arm_watchdog("ping", timeout, profile_count(object));
        times.connect(object);
        times.start_call();
        bool answer = object.is_a();
        auto elapsed = times.call();
        if (json) {
            out["ok"] = true;
            out["is_a"] = answer;
            out["rtt_ms"] = to_ms(elapsed);
            out["connect_ms"] = to_ms(times.connecting());
            print_json(out);
        } else {
            std::printf("%s answered _is_a with %s in %s (connecting took %s)\n", url.c_str(),
                        answer ? "TRUE" : "FALSE", milliseconds(elapsed).c_str(),
                        milliseconds(times.connecting()).c_str());
        }
        return exit_ok;
    } catch (const talon::Error &error) {
        std::fprintf(stderr, "talon ping: %s did not answer: %s: %s\n", url.c_str(),
                     talon::describe(error.code()).c_str(), talon::result_meaning(error.code()).c_str());
        explain_multicast_silence(url, error.code());
        if (json) {
            put_failure(out, error);
            times.put(out);
            print_json(out);
        }
        return exit_failed;
    }
}

} // namespace

const Command call_command = {
    "call",     "call an operation with typed arguments and print the reply",
    call_usage, {{"returns", "timeout", "ca", "cert", "key"}, {"oneway", "trace", "json", "verbose"}},
    run_call,
};

const Command ping_command = {
    "ping",   "ask an object \"_is_a\" and time the answer", ping_usage, {{"timeout", "ca", "cert", "key"}, {"json"}},
    run_ping,
};

} // namespace tool
