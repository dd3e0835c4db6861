// talon proxy: serves keys on its own endpoints and passes every Request for
// them on to the same key at another address, answering each later with
// what the target answered.
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client.h"
#include "commands.h"
#include "format.h"
#include "serving.h"
#include "talon.hpp"

namespace tool {

namespace {

const char proxy_usage[] =
    "usage: talon proxy --to URL [--endpoint NAME,SCHEME,ADDRESS,PORT[,KEYWORD...]]... [--key KEY]...\n"
    "                   [--timeout MS] [--max-pending N] [--verbose] [--ca FILE] [--cert FILE\n"
    "                   [--cert-key FILE]]\n"
    "\n"
    "Opens an ORB with one endpoint per --endpoint, as serve does (default\n"
    "iiop,iiop,127.0.0.1,0,NODELAY), serves each KEY (default: the key of URL, at\n"
    "most 32 characters) and prints one object URL per key and endpoint on\n"
    "standard output, keys in the order given. Every Request for a KEY goes on\n"
    "to that key at the address of URL, with the same operation and argument\n"
    "octets and a request id of the proxy's own, without waiting: the target's\n"
    "Reply (its status and body) goes back to the client under the client's\n"
    "request id. Oneway Requests are passed on as oneways. The proxy may speak\n"
    "another transport towards its clients than towards the target (uiop to\n"
    "iiop, say; or iiops, its CERT and KEY given, in front of a plain iiop\n"
    "target). Serves until SIGINT or SIGTERM.\n"
    "\n"
    "  --to URL      the target: iiop://HOST:PORT/KEY (or iiops://, uiop://)\n"
    "  --key KEY     a key to serve and pass on; may be given again\n"
    "  --timeout MS  a target that has not answered within MS (default 5000;\n"
    "                0: no deadline) gives the client a system exception Reply\n"
    "                (TIMEOUT, 9002); so does a target that cannot be reached\n"
    "                (the code of the failure, ECONNREFUSED for one), and the\n"
    "                proxy connects again on the next call; MS bounds the\n"
    "                connect too\n"
    "  --max-pending N  calls in flight towards the target per key (default 4096,\n"
    "                1 to 1000000); one more is answered at once with an exception\n"
    "                carrying 2 (TOO_LONG)\n"
    "  --verbose     log detail entries too (the log goes to standard error)\n"
    "  --ca FILE, --cert FILE, --cert-key FILE  towards an iiops target: as call's\n"
    "                --ca, --cert and --key (--key names keys to serve here)\n";

// The ORB registers servants under keys of at most this many characters.
constexpr size_t longest_servant_key = 32;

// One key's way to the target: a bound object whose one connection carries
// calls and oneways in the order the clients' Requests came.
class Target {
public:
    Target(talon::Dispatcher &dispatcher, std::string url, uint32_t timeout_ms, uint32_t max_pending,
           talon::TlsSettings tls)
        : url_(std::move(url)), timeout_ms_(timeout_ms), tls_(std::move(tls)),
          calls_(talon::Object::from_url(dispatcher, url_, timeout_ms))
    {
        calls_->set_max_pending(max_pending);
        if (!tls_.ca.empty() || !tls_.certificate.empty())
            calls_->set_tls(tls_);
    }

    // Lets every call in flight go (each client then gets UNKNOWN, or
    // nothing when its connection is gone), before the ORB closes.
    void close() noexcept { calls_.reset(); }

    // Passes a Request on: its operation and argument octets, as they
    // arrived. The octets keep their alignment since the target's Request
    // has the client's layout (the same key and operation, no service
    // contexts, an empty principal).
    void forward(talon::Request &request)
    {
        if (!calls_)
            throw talon::Error(NB_TALON_CANCELLED, "the proxy is closing");
        std::string operation(request.operation());
        talon::Reader &args = request.args();
        std::span<const uint8_t> body = args.get_octets(args.remaining());
        auto fill = [&](talon::Writer &w) { w.put_octets(body); };
        if (request.oneway()) {
            send_oneway(operation, fill);
            return;
        }
        // A Completion is copied, a DeferredReply only moved: shared.
        auto later = std::make_shared<talon::DeferredReply>(request.defer());
        try {
            calls_->call_async(
                operation, fill,
                [later](talon::CallOutcome &outcome) {
                    if (outcome.reply_status() != UINT32_MAX)
                        later->reply_octets(outcome.reply_status(), outcome.reply_body());
                    else
                        later->fail(outcome.code());
                },
                timeout_ms_);
        } catch (const talon::Error &error) {
            // Not started (the target cannot be reached, say): the client
            // hears of it now; the next call connects again.
            later->fail(error.code() != 0 ? error.code() : NB_TALON_EXCEPTION);
        }
    }

private:
    template <class Fill> void send_oneway(const std::string &operation, Fill &fill)
    {
        try {
            calls_->oneway(operation, fill);
            failing_ = false;
        } catch (const talon::Error &error) {
            // Nobody waits for a oneway: it is dropped, said once per run of
            // failures, and the next one connects afresh.
            if (!failing_)
                std::fprintf(stderr, "talon proxy: a oneway to %s is lost: %s\n", url_.c_str(), error.what());
            failing_ = true;
        }
    }

    std::string url_;
    uint32_t timeout_ms_;
    talon::TlsSettings tls_;
    std::optional<talon::Object> calls_;
    bool failing_ = false;
};

// The URL of `key` at the target's address: --to with its key replaced.
std::string url_with_key(const std::string &to, const std::string &key)
{
    return to.substr(0, to.rfind('/') + 1) + key;
}

std::string key_of(const std::string &to)
{
    size_t slash = to.rfind('/');
    return slash == std::string::npos ? std::string() : to.substr(slash + 1);
}

int run_proxy(const Args &args)
{
    if (!args.positional().empty())
        throw UsageError("unexpected argument '" + args.positional().front() + "'");
    std::optional<std::string> to = args.value("to");
    if (!to)
        throw UsageError("--to URL is needed: the object Requests are passed on to");
    uint32_t timeout = timeout_option(args);
    auto max_pending =
        static_cast<uint32_t>(integer_option(args, "max-pending", 1, 1000000, talon::default_max_pending));
    // Refuses a malformed or overlong URL or key as call does.
    talon::TlsSettings tls = tls_option(args, "cert-key");
    open_object(*to, timeout, tls);
    std::vector<talon::Endpoint> endpoints = endpoints_option(args);
    std::vector<std::string> keys = args.values("key");
    if (keys.empty())
        keys.push_back(key_of(*to));
    std::set<std::string> seen;
    for (const std::string &key : keys) {
        if (key.empty() || key.size() > longest_servant_key)
            throw UsageError("--key '" + key + "': the ORB registers servants under keys of 1 to " +
                             std::to_string(longest_servant_key) + " characters");
        if (!seen.insert(key).second)
            throw UsageError("--key " + key + " given twice");
        open_object(url_with_key(*to, key), timeout, tls);
    }
    if (args.flag("verbose"))
        nb_log_set_level(0);

    watch_stop_signals();
    talon::Dispatcher dispatcher;
    talon::Orb orb(dispatcher, endpoints);
    std::vector<std::shared_ptr<Target>> targets;
    std::vector<talon::Object> served;
    // The targets let their calls go while the ORB still serves.
    struct Closer {
        std::vector<std::shared_ptr<Target>> &targets;
        ~Closer()
        {
            for (auto &target : targets)
                target->close();
        }
    } closer{targets};
    for (const std::string &key : keys) {
        auto target = std::make_shared<Target>(dispatcher, url_with_key(*to, key), timeout, max_pending, tls);
        targets.push_back(target);
        served.push_back(orb.add_servant(key, [target](talon::Request &request) { target->forward(request); }));
    }
    for (const std::string &key : keys)
        for (const talon::Endpoint &endpoint : endpoints)
            std::printf("%s\n", orb.url(endpoint.name, key).c_str());
    flush_output();
    std::fprintf(stderr, "talon proxy: %zu key%s to %s; SIGINT or SIGTERM stops\n", keys.size(),
                 keys.size() == 1 ? "" : "s", url_with_key(*to, "").c_str());
    while (!stop_asked())
        dispatcher.run_once(200);
    return exit_ok;
}

} // namespace

const Command proxy_command = {
    "proxy",     "pass Requests for keys on to another object's address",
    proxy_usage, {{"endpoint", "to", "key", "timeout", "max-pending", "ca", "cert", "cert-key"}, {"verbose"}},
    run_proxy,
};

} // namespace tool
