// talon serve: an ORB with the Echo servant until SIGINT or SIGTERM.
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "echo.h"
#include "format.h"
#include "serving.h"
#include "talon.hpp"

namespace tool {

namespace {

const char serve_usage[] = "usage: talon serve [--endpoint NAME,SCHEME,ADDRESS,PORT[,KEYWORD...]]... [--key KEY]\n"
                           "                   [--threads N] [--max-delayed N] [--reference] [--verbose]\n"
                           "\n"
                           "Opens an ORB with one endpoint per --endpoint (default\n"
                           "iiop,iiop,127.0.0.1,0,NODELAY; an --endpoint has only the KEYWORDs given),\n"
                           "registers the Echo servant under KEY (default Echo, at most 32 characters),\n"
                           "prints one object URL per endpoint on standard output, and serves until\n"
                           "SIGINT or SIGTERM.\n"
                           "\n"
                           "  SCHEME    iiop (stream), iiops (stream under TLS), uiop (datagram) or miop\n"
                           "            (multicast group 231.255.255.250; ADDRESS is then * or the group)\n"
                           "  ADDRESS   dotted address or host name to bind; * binds every address and\n"
                           "            advertises this host's own\n"
                           "  PORT      1 to 65535, as URLs write it (no leading zero); 0 lets the\n"
                           "            system choose\n"
                           "  KEYWORD   socket options: NODELAY KEEPALIVE REUSEADDR REUSEPORT DONTROUTE DEBUG;\n"
                           "            limits: BACKLOG=n MAXCONN=n MAXQUEUE=octets MAXMSG=octets\n"
                           "            STALL=seconds IDLE=seconds (0: never) TRIM=milliseconds;\n"
                           "            TLS (iiops, CERT and KEY needed): CERT=file KEY=file (PEM) CA=file\n"
                           "            VERIFY=none|optional|require (client certificates; default none)\n"
                           "  --threads N  serve with N threads (default 1, at most 256), each with its own\n"
                           "               dispatcher, ORB and Echo servant: the threads share the port of\n"
                           "               each iiop endpoint (serve adds REUSEPORT) and the system spreads\n"
                           "               connections among them; a port another process holds is refused,\n"
                           "               as with one thread, unless the endpoint says REUSEPORT itself;\n"
                           "               uiop and miop endpoints are the first thread's, and without an\n"
                           "               iiop endpoint --threads is refused; count counts across threads\n"
                           "  --max-delayed N  replies \"delay\" holds at once per thread (default 4096,\n"
                           "               1 to 1000000); past them a delay is answered UNKNOWN at once\n"
                           "  --reference  also print the marshalled object reference, as hex, after the URLs\n"
                           "  --verbose    log detail entries too (the log goes to standard error)\n"
                           "\n"
                           "Echo operations: echo (seq), echo_string (string), add (long, long),\n"
                           "ping [ulong token], count [ulong token] (without a token every request,\n"
                           "with one the pings that carried it), fail (ulong code), delay (long ms:\n"
                           "the same long that many milliseconds later, 0 to 60000, while serving\n"
                           "others; outside that BAD_OPERATION); any other gives BAD_OPERATION (508).\n";

// Read by every serving thread; lock-free, so the handler may set it.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void request_stop(int)
{
    stop_requested.store(true, std::memory_order_relaxed);
}

constexpr int64_t most_threads = 256;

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
    if (scheme == "iiops")
        return TAG_TLS_IOP;
    throw UsageError("scheme '" + scheme + "' is not iiop, iiops, uiop or miop");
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

// Limits take a value. The ORB refuses an endpoint whose limit it cannot
// read with nothing more than BAD_VALUE, so the words are checked here
// first, by the ORB's rule: decimal digits only, at most 10, within range.
struct LimitKeyword {
    const char *name;
    uint64_t least;
    uint64_t most;
    const char *unit;
};

constexpr LimitKeyword limit_keywords[] = {
    {"BACKLOG", 1, INT32_MAX, "connections"},    {"MAXCONN", 1, UINT32_MAX, "connections"},
    {"MAXQUEUE", 1, UINT32_MAX, "octets"},       {"MAXMSG", 1, TALON_MAX_MESSAGE_SIZE, "octets"},
    {"STALL", 0, 86400, "seconds, 0 for never"}, {"IDLE", 0, 86400, "seconds, 0 for never"},
    {"TRIM", 1, 86400000, "milliseconds"},
};

const LimitKeyword *find_limit(const std::string &name)
{
    for (const LimitKeyword &keyword : limit_keywords)
        if (name == keyword.name)
            return &keyword;
    return nullptr;
}

bool is_limit_value(const std::string &text, const LimitKeyword &keyword)
{
    constexpr size_t most_digits = 10;
    if (text.empty() || text.size() > most_digits || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    uint64_t value = std::stoull(text);
    return value >= keyword.least && value <= keyword.most;
}

const char *const tls_file_keywords[] = {"CERT", "KEY", "CA"};

// A TLS word: true when `word` is one, checked; false for any other word.
bool check_tls_word(const std::string &endpoint, uint32_t tag, const std::string &word)
{
    size_t equals = word.find('=');
    std::string name = word.substr(0, equals);
    bool file =
        std::find(std::begin(tls_file_keywords), std::end(tls_file_keywords), name) != std::end(tls_file_keywords);
    if (!file && name != "VERIFY")
        return false;
    if (tag != TAG_TLS_IOP)
        throw UsageError("--endpoint " + endpoint + ": '" + word + "' concerns iiops endpoints only");
    std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
    if (file && value.empty())
        throw UsageError("--endpoint " + endpoint + ": " + name + "= takes a file (PEM)");
    if (!file && value != "none" && value != "optional" && value != "require")
        throw UsageError("--endpoint " + endpoint + ": '" + word + "': VERIFY takes none, optional or require");
    return true;
}

// Throws UsageError for a word that is neither a socket option nor a limit
// with a value it takes, naming the word and what would do.
void check_option_word(const std::string &endpoint, uint32_t tag, const std::string &word)
{
    for (const char *keyword : keywords)
        if (word == keyword)
            return;
    if (check_tls_word(endpoint, tag, word))
        return;
    size_t equals = word.find('=');
    const LimitKeyword *limit = find_limit(word.substr(0, equals));
    if (limit == nullptr)
        throw UsageError("--endpoint " + endpoint + ": '" + word +
                         "' is not NODELAY, KEEPALIVE, REUSEADDR, REUSEPORT, DONTROUTE, DEBUG or a limit such as "
                         "IDLE=30");
    if (equals == std::string::npos || !is_limit_value(word.substr(equals + 1), *limit))
        throw UsageError("--endpoint " + endpoint + ": '" + word + "': " + limit->name + " takes " +
                         std::to_string(limit->least) + " to " + std::to_string(limit->most) + " " + limit->unit +
                         " (decimal digits)");
}

bool has_word_prefix(const talon::Endpoint &endpoint, const std::string &prefix)
{
    return (" " + endpoint.options).find(" " + prefix) != std::string::npos;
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
    // The resolver would only say that the text does not resolve.
    if (endpoint.address.find_first_of(":[") != std::string::npos)
        throw UsageError("--endpoint " + text + ": '" + endpoint.address +
                         "' is IPv6 text; talon speaks IPv4 only (give dotted IPv4 text, a host name or *)");
    // A multicast endpoint always joins and advertises the group; a socket
    // bound to another address would not even see the group's datagrams.
    if (endpoint.tag == TAG_MULTICAST_IOP && endpoint.address != "*" && endpoint.address != multicast_group)
        throw UsageError("--endpoint " + text + ": a miop endpoint serves the group " + multicast_group +
                         "; give * or " + multicast_group + " as ADDRESS, not " + endpoint.address);
    endpoint.port = parse_port(fields[3], true, "--endpoint " + text);
    for (size_t i = 4; i < fields.size(); ++i) {
        // The ORB ignores unknown words silently; a typo here deserves a
        // word instead.
        check_option_word(text, endpoint.tag, fields[i]);
        endpoint.options += (endpoint.options.empty() ? "" : " ") + fields[i];
    }
    if (endpoint.tag == TAG_TLS_IOP && !(has_word_prefix(endpoint, "CERT=") && has_word_prefix(endpoint, "KEY=")))
        throw UsageError("--endpoint " + text + ": an iiops endpoint needs CERT=file and KEY=file (PEM)");
    return endpoint;
}

std::vector<talon::Endpoint> parse_endpoints(const Args &args)
{
    std::vector<std::string> texts = args.values("endpoint");
    // Requests and replies are small and answered at once: coalescing
    // writes would only hold back a reply's last segment until the peer
    // acknowledges the one before.
    if (texts.empty())
        texts.push_back("iiop,iiop,127.0.0.1,0,NODELAY");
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

#ifdef _WIN32
// Ctrl-C, Ctrl-Break and the console closing all ask for a stop; the loop
// sees the flag within its wait.
BOOL WINAPI console_stop(DWORD)
{
    stop_requested = 1;
    return TRUE;
}

void install_stop_handlers()
{
    SetConsoleCtrlHandler(console_stop, TRUE);
}
#else
void install_stop_handlers()
{
    struct sigaction action = {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}
#endif

// The endpoints of thread `index`: the first opens them all as given; the
// others open the iiop ones alone, on the ports the first was given.
std::vector<talon::Endpoint> endpoints_of_thread(const std::vector<talon::Endpoint> &first, const talon::Orb *first_orb)
{
    std::vector<talon::Endpoint> mine;
    for (const talon::Endpoint &endpoint : first) {
        if (endpoint.tag != TAG_INTERNET_IOP && endpoint.tag != TAG_TLS_IOP)
            continue;
        talon::Endpoint copy = endpoint;
        char address[16];
        uint16_t port = 0;
        talon::check(nb_talon_orb_protocol_to_address(first_orb->get(), endpoint.name.c_str(), address, &port),
                     "the port of endpoint '" + endpoint.name + "'");
        copy.port = port;
        mine.push_back(copy);
    }
    return mine;
}

bool has_word(const talon::Endpoint &endpoint, const char *word)
{
    return (" " + endpoint.options + " ").find(" " + std::string(word) + " ") != std::string::npos;
}

// Every thread's iiop endpoints carry REUSEPORT, the first's included:
// each socket on a shared port must ask for sharing before it binds.
// Returns the endpoints it was added to, those the user did not ask to
// share with whoever else binds the port.
std::vector<const talon::Endpoint *> share_stream_ports(std::vector<talon::Endpoint> &endpoints)
{
    std::vector<const talon::Endpoint *> added;
    for (talon::Endpoint &endpoint : endpoints) {
        bool stream = endpoint.tag == TAG_INTERNET_IOP || endpoint.tag == TAG_TLS_IOP;
        if (stream && !has_word(endpoint, "REUSEPORT")) {
            endpoint.options += endpoint.options.empty() ? "REUSEPORT" : " REUSEPORT";
            added.push_back(&endpoint);
        }
    }
    return added;
}

// Fixed ports the threads are to share, held for them while the first
// thread opens its listeners. REUSEPORT lets any socket that carries it too
// bind the port, so a probe binds each port first without it, as a single
// thread would bind it: a port another process holds, sharing or not, is
// refused with that process's claim (EADDRINUSE). The probe then asks for
// sharing itself and stays bound until the listeners are, so that the
// port is never free for another process in between; it never listens.
class PortClaims {
public:
    explicit PortClaims(const std::vector<const talon::Endpoint *> &shared)
    {
        // A refused claim throws out of the constructor, where no destructor
        // gives the probes back.
        try {
            for (const talon::Endpoint *endpoint : shared)
                if (endpoint->port != 0)
                    claim(*endpoint);
        } catch (...) {
            release();
            throw;
        }
    }
    ~PortClaims() { release(); }
    PortClaims(const PortClaims &) = delete;
    PortClaims &operator=(const PortClaims &) = delete;

private:
    void claim(const talon::Endpoint &endpoint)
    {
        std::string what = "port " + std::to_string(endpoint.port) + " of endpoint '" + endpoint.name +
                           "' (its threads share it among themselves only)";
        nb_ipv4_address address{};
        talon::check(endpoint.address == "*" ? nb_ipv4_address_init(&address)
                                             : nb_ipv4_address_init_from_name(&address, endpoint.address.c_str()),
                     "the address of endpoint '" + endpoint.name + "'");
        nb_socket probe = nullptr;
        talon::check(nb_tcp_socket_init(&probe), what);
        probes_.push_back(probe);
        // REUSEADDR as the endpoint asks for it, so that connections of an
        // earlier server in TIME_WAIT count as they would for its listener.
        talon::SocketOptions alone;
        if (has_word(endpoint, "REUSEADDR"))
            nb_socket_options_set_reuseaddr(alone.get(), 1);
        talon::check(nb_socket_set_bind_options(probe, alone.get()), what);
        talon::check(nb_socket_bind(probe, address, endpoint.port), what);
        talon::SocketOptions shared;
        nb_socket_options_set_reuseport(shared.get(), 1);
        talon::check(nb_socket_set_bind_options(probe, shared.get()), what);
    }

    void release() noexcept
    {
        for (nb_socket probe : probes_)
            nb_socket_fina(probe);
        probes_.clear();
    }

    std::vector<nb_socket> probes_;
};

// A serving thread after the first: its own dispatcher, ORB and servant.
// Signals go to the first thread, whose wait they cut short.
void serve_thread(std::vector<talon::Endpoint> endpoints, const std::string &key, std::shared_ptr<EchoTally> tally,
                  size_t slot, uint32_t most_delayed, std::promise<void> &ready)
{
#ifndef _WIN32
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#endif
    bool published = false;
    try {
        talon::Dispatcher dispatcher;
        EchoService service(std::move(tally), slot, dispatcher.get(), most_delayed);
        talon::Orb orb(dispatcher, std::move(endpoints));
        talon::Object echo = service.serve(orb, key);
        ready.set_value();
        published = true;
        while (!stop_requested.load(std::memory_order_relaxed))
            dispatcher.run_once(200);
    } catch (...) {
        if (!published)
            ready.set_exception(std::current_exception());
        else
            std::fprintf(stderr, "talon serve: thread %zu stopped serving\n", slot + 1);
    }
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
    size_t threads = static_cast<size_t>(integer_option(args, "threads", 1, most_threads, 1));
    if (threads > 1 && std::none_of(endpoints.begin(), endpoints.end(), [](const talon::Endpoint &endpoint) {
            return endpoint.tag == TAG_INTERNET_IOP || endpoint.tag == TAG_TLS_IOP;
        }))
        throw UsageError("--threads " + std::to_string(threads) +
                         ": the threads share iiop endpoints, and none is given (the first thread alone serves "
                         "uiop and miop)");
    auto most_delayed =
        static_cast<uint32_t>(integer_option(args, "max-delayed", 1, 1000000, EchoDelays::default_most));
    if (args.flag("verbose"))
        nb_log_set_level(0);
    std::vector<const talon::Endpoint *> shared_ports;
    if (threads > 1)
        shared_ports = share_stream_ports(endpoints);

    // Handlers first, so that a signal during set-up is not lost.
    install_stop_handlers();
    auto tally = std::make_shared<EchoTally>(threads);
    talon::Dispatcher dispatcher;
    EchoService service(tally, 0, dispatcher.get(), most_delayed);
    std::optional<PortClaims> claims(std::in_place, shared_ports);
    talon::Orb orb(dispatcher, endpoints);
    claims.reset(); // the first thread's listeners hold the ports now
    talon::Object echo = service.serve(orb, key);

    // The other threads start once the first holds the ports they share,
    // and the URLs are printed once every thread serves.
    std::vector<std::thread> workers;
    std::vector<std::unique_ptr<std::promise<void>>> ready;
    struct Joiner {
        std::vector<std::thread> &workers;
        ~Joiner()
        {
            stop_requested = true;
            for (std::thread &worker : workers)
                worker.join();
        }
    } joiner{workers};
    std::vector<talon::Endpoint> shared = endpoints_of_thread(endpoints, &orb);
    for (size_t slot = 1; slot < threads; ++slot) {
        ready.push_back(std::make_unique<std::promise<void>>());
        workers.emplace_back(serve_thread, shared, key, tally, slot, most_delayed, std::ref(*ready.back()));
    }
    for (auto &promise : ready)
        promise->get_future().get(); // a thread's set-up failure is thrown here

    for (const talon::Endpoint &endpoint : endpoints)
        std::printf("%s\n", orb.url(endpoint.name, key).c_str());
    if (args.flag("reference")) {
        talon::Buffer reference;
        reference.writer().put_object(echo);
        std::printf("%s\n", to_hex(reference.octets()).c_str());
    }
    // URLs nobody can read serve nobody.
    flush_output();
    std::fprintf(stderr, "talon serve: %s on %zu endpoint%s", key.c_str(), endpoints.size(),
                 endpoints.size() == 1 ? "" : "s");
    if (threads > 1)
        std::fprintf(stderr, ", %zu threads", threads);
    std::fprintf(stderr, "; SIGINT or SIGTERM stops\n");

    // A signal cuts the wait short; the flag is also looked at between
    // waits, so one that lands just before a wait costs at most 200 ms.
    while (!stop_requested.load(std::memory_order_relaxed))
        dispatcher.run_once(200);
    return exit_ok;
}

} // namespace

std::vector<talon::Endpoint> endpoints_option(const Args &args)
{
    return parse_endpoints(args);
}

void watch_stop_signals()
{
    install_stop_handlers();
}

bool stop_asked()
{
    return stop_requested.load(std::memory_order_relaxed);
}

const Command serve_command = {
    "serve",     "serve the Echo object until SIGINT or SIGTERM",
    serve_usage, {{"endpoint", "key", "threads", "max-delayed"}, {"reference", "verbose"}},
    run_serve,
};

} // namespace tool
