// talon serve: an ORB with the Echo servant until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "echo.h"
#include "format.h"
#include "talon.hpp"

namespace tool {

namespace {

const char serve_usage[] = "usage: talon serve [--endpoint NAME,SCHEME,ADDRESS,PORT[,KEYWORD...]]... [--key KEY]\n"
                           "                   [--reference] [--verbose]\n"
                           "\n"
                           "Opens an ORB with one endpoint per --endpoint (default iiop,iiop,127.0.0.1,0),\n"
                           "registers the Echo servant under KEY (default Echo, at most 32 characters),\n"
                           "prints one object URL per endpoint on standard output, and serves until\n"
                           "SIGINT or SIGTERM.\n"
                           "\n"
                           "  SCHEME    iiop (stream), uiop (datagram) or miop (multicast group 231.255.255.250;\n"
                           "            ADDRESS is then * or the group)\n"
                           "  ADDRESS   dotted address or host name to bind; * binds every address and\n"
                           "            advertises this host's own\n"
                           "  PORT      0 lets the system choose\n"
                           "  KEYWORD   socket options: NODELAY KEEPALIVE REUSEADDR REUSEPORT DONTROUTE DEBUG\n"
                           "  --reference  also print the marshalled object reference, as hex, after the URLs\n"
                           "  --verbose    log detail entries too (the log goes to standard error)\n"
                           "\n"
                           "Echo operations: echo (seq), echo_string (string), add (long, long), ping,\n"
                           "count, fail (ulong code); any other gives BAD_OPERATION (508).\n";

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int)
{
    stop_requested = 1;
}

constexpr const char *multicast_group = "231.255.255.250";
// The ORB registers servants under keys of at most this many characters.
constexpr size_t longest_servant_key = 32;

const char *const keywords[] = {"NODELAY", "KEEPALIVE", "REUSEADDR", "REUSEPORT", "DONTROUTE", "DEBUG"};

uint32_t tag_of_scheme(const std::string &scheme)
{
    if (scheme == "iiop")
        return TAG_INTERNET_IOP;
    if (scheme == "uiop")
        return TAG_UDP_IOP;
    if (scheme == "miop")
        return TAG_MULTICAST_IOP;
    throw UsageError("scheme '" + scheme + "' is not iiop, uiop or miop");
}

std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        fields.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return fields;
        start = end + 1;
    }
}

bool is_keyword(const std::string &word)
{
    for (const char *keyword : keywords)
        if (word == keyword)
            return true;
    return false;
}

talon::Endpoint parse_endpoint(const std::string &text)
{
    std::vector<std::string> fields = split(text, ',');
    if (fields.size() < 4)
        throw UsageError("--endpoint " + text + ": want NAME,SCHEME,ADDRESS,PORT[,KEYWORD...]");
    talon::Endpoint endpoint;
    endpoint.name = fields[0];
    if (endpoint.name.empty() || endpoint.name.size() > 31)
        throw UsageError("--endpoint " + text + ": the name needs 1 to 31 characters");
    endpoint.tag = tag_of_scheme(fields[1]);
    endpoint.address = fields[2];
    if (endpoint.address.empty())
        throw UsageError("--endpoint " + text + ": no address");
    // A multicast endpoint always joins and advertises the group; a socket
    // bound to another address would not even see the group's datagrams.
    if (endpoint.tag == TAG_MULTICAST_IOP && endpoint.address != "*" && endpoint.address != multicast_group)
        throw UsageError("--endpoint " + text + ": a miop endpoint serves the group " + multicast_group +
                         "; give * or " + multicast_group + " as ADDRESS, not " + endpoint.address);
    endpoint.port = static_cast<uint16_t>(parse_integer(fields[3], 0, UINT16_MAX, "port"));
    for (size_t i = 4; i < fields.size(); ++i) {
        // The ORB ignores unknown words silently; a typo here deserves a
        // word instead.
        if (!is_keyword(fields[i]))
            throw UsageError("--endpoint " + text + ": '" + fields[i] +
                             "' is not NODELAY, KEEPALIVE, REUSEADDR, REUSEPORT, DONTROUTE or DEBUG");
        endpoint.options += (endpoint.options.empty() ? "" : " ") + fields[i];
    }
    return endpoint;
}

std::vector<talon::Endpoint> parse_endpoints(const Args &args)
{
    std::vector<std::string> texts = args.values("endpoint");
    if (texts.empty())
        texts.push_back("iiop,iiop,127.0.0.1,0");
    std::vector<talon::Endpoint> endpoints;
    std::set<std::string> names;
    for (const std::string &text : texts) {
        endpoints.push_back(parse_endpoint(text));
        // URLs are looked up by name, and a lookup finds only the newest.
        if (!names.insert(endpoints.back().name).second)
            throw UsageError("endpoint name '" + endpoints.back().name + "' given twice");
    }
    return endpoints;
}

void install_stop_handlers()
{
    struct sigaction action = {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int run_serve(const Args &args)
{
    if (!args.positional().empty())
        throw UsageError("unexpected argument '" + args.positional().front() + "'");
    std::vector<talon::Endpoint> endpoints = parse_endpoints(args);
    std::string key = args.value("key").value_or("Echo");
    if (key.size() > longest_servant_key)
        throw UsageError("--key: " + std::to_string(key.size()) +
                         " characters; the ORB registers servants under keys of at most " +
                         std::to_string(longest_servant_key));
    if (args.flag("verbose"))
        nb_log_set_level(0);

    // Handlers first, so that a signal during set-up is not lost.
    install_stop_handlers();
    talon::Dispatcher dispatcher;
    talon::Orb orb(dispatcher, endpoints);
    talon::Object echo = orb.add_servant(key, EchoServant{});
    for (const talon::Endpoint &endpoint : endpoints)
        std::printf("%s\n", orb.url(endpoint.name, key).c_str());
    if (args.flag("reference")) {
        talon::Buffer reference;
        reference.writer().put_object(echo);
        std::printf("%s\n", to_hex(reference.octets()).c_str());
    }
    std::fflush(stdout);
    std::fprintf(stderr, "talon serve: %s on %zu endpoint%s; SIGINT or SIGTERM stops\n", key.c_str(), endpoints.size(),
                 endpoints.size() == 1 ? "" : "s");

    // A signal cuts the wait short; the flag is also looked at between
    // waits, so one that lands just before a wait costs at most 200 ms.
    while (stop_requested == 0)
        dispatcher.run_once(200);
    return exit_ok;
}

} // namespace

const Command serve_command = {
    "serve",     "serve the Echo object until SIGINT or SIGTERM",
    serve_usage, {{"endpoint", "key"}, {"reference", "verbose"}},
    run_serve,
};

} // namespace tool
