// talon demo: an ORB with the Echo servant and a client calling it, in one
// process, narrated step by step.
//
// The server runs on a thread of its own with its own dispatcher: the ORB
// and its channels are touched only by that thread, the client objects only
// by the main thread. The client's blocking calls (bounded by a timeout) can
// then simply wait for replies while the server thread serves them.
#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "echo.h"
#include "format.h"
#include "talon.hpp"

namespace tool {

namespace {

const char demo_usage[] = "usage: talon demo\n"
                          "\n"
                          "Starts an ORB with iiop and uiop endpoints on 127.0.0.1, registers the Echo\n"
                          "servant, and runs a client against it: _is_a, echo of a string and of a\n"
                          "sequence, add, a oneway ping and count, an unknown operation (an exception\n"
                          "reply), each with its round-trip time; and, when this build has TLS and\n"
                          "the openssl command can make a throw-away authority and certificate, one\n"
                          "echo over an iiops endpoint. Exit status 0 when every step gave the\n"
                          "expected answer.\n";

// A throw-away authority and a server certificate for 127.0.0.1, made in a
// temporary directory with the openssl command line and removed with it;
// none when TLS or the command is missing.
class DemoCertificates {
public:
    DemoCertificates()
    {
#ifndef _WIN32
        char room[] = "/tmp/talon-demo-XXXXXX";
        if ((nb_tls_available() & 0xff) == 0 || mkdtemp(room) == nullptr)
            return;
        std::string d = room;
        std::string key = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ";
        std::string commands =
            "cd '" + d + "' && " + key + "ca.key && " +
            "openssl req -x509 -new -key ca.key -out ca.pem -subj '/CN=talon demo CA' -days 1 "
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign && " +
            key + "server.key && openssl req -new -key server.key -out server.csr -subj '/CN=talon demo' && " +
            "printf 'subjectAltName=IP:127.0.0.1\\n' >server.ext && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 1 -days 1 "
            "-extfile server.ext -out server.pem";
        if (std::system(("(" + commands + ") >/dev/null 2>&1").c_str()) == 0)
            directory_ = d;
        else
            std::system(("rm -rf '" + d + "'").c_str());
#endif
    }
    ~DemoCertificates()
    {
        if (!directory_.empty())
            std::system(("rm -rf '" + directory_ + "'").c_str());
    }
    DemoCertificates(const DemoCertificates &) = delete;
    DemoCertificates &operator=(const DemoCertificates &) = delete;

    bool made() const
    {
        return !directory_.empty();
    }
    std::string file(const char *name) const
    {
        return directory_ + "/" + name;
    }

private:
    std::string directory_;
};

constexpr uint32_t call_timeout_ms = 2000;

// The server side: everything it creates lives and dies on its thread.
class DemoServer {
public:
    // With TLS words, a third endpoint, iiops.
    explicit DemoServer(std::string tls_words) : tls_words_(std::move(tls_words)), thread_([this] { serve(); }) {}
    ~DemoServer()
    {
        stop_ = true;
        thread_.join();
    }
    DemoServer(const DemoServer &) = delete;
    DemoServer &operator=(const DemoServer &) = delete;

    // The object's URLs, iiop first; throws what set-up threw.
    std::vector<std::string> urls() { return urls_.get_future().get(); }

private:
    void serve()
    {
        try {
            talon::Dispatcher dispatcher;
            EchoService service(dispatcher.get());
            std::vector<talon::Endpoint> endpoints = {{"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, "NODELAY"},
                                                      {"uiop", TAG_UDP_IOP, "127.0.0.1", 0, ""}};
            if (!tls_words_.empty())
                endpoints.push_back({"iiops", TAG_TLS_IOP, "127.0.0.1", 0, "NODELAY " + tls_words_});
            talon::Orb orb(dispatcher, endpoints);
            talon::Object echo = service.serve(orb, "Echo");
            urls_.set_value(echo.urls());
            published_ = true;
            while (!stop_)
                dispatcher.run_once(20);
        } catch (...) {
            if (!published_)
                urls_.set_exception(std::current_exception());
        }
    }

    std::string tls_words_;
    std::promise<std::vector<std::string>> urls_;
    bool published_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One narrated step: what is asked, what answer is expected, and the call
// that gives the answer (an exception's answer is its NAME (CODE)).
struct Step {
    const char *transport;
    std::string asked;
    std::string expected;
    std::function<std::string()> call;
};

bool run_step(int number, const Step &step)
{
    std::string answer;
    auto start = std::chrono::steady_clock::now();
    try {
        answer = step.call();
    } catch (const talon::Error &error) {
        answer = talon::describe(error.code());
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    bool ok = answer == step.expected;
    std::printf("%2d  %-5s  %-36s -> %-24s %10s  %s\n", number, step.transport, step.asked.c_str(), answer.c_str(),
                milliseconds(elapsed).c_str(), ok ? "ok" : ("FAILED, expected " + step.expected).c_str());
    flush_output();
    return ok;
}

// The calls go through the stub generated from idl/echo.idl; the oneway
// ping and the unknown operation, which the interface does not declare so,
// through its object.
std::vector<Step> demo_steps(echo::Echo &iiop, echo::Echo &uiop, echo::Echo *iiops)
{
    static const std::vector<uint8_t> octets = {0x00, 0x01, 0x02, 0x03, 0xfc, 0xfd, 0xfe, 0xff};
    auto echo_string = [](echo::Echo &object) {
        return [&object] { return quoted(object.echo_string("hello, talon")); };
    };
    // Requests that reach the servant before "count" answers, "count"
    // included: echo_string, echo, add, ping and count itself.
    std::vector<Step> steps = {
        {"iiop", "_is_a \"IDL:omg.org/CORBA/OBJECT:1.0\"", "TRUE",
         [&] { return std::string(iiop.object().is_a() ? "TRUE" : "FALSE"); }},
        {"iiop", "echo_string \"hello, talon\"", "\"hello, talon\"", echo_string(iiop)},
        {"iiop", "echo seq " + to_hex(octets), to_hex(octets), [&] { return to_hex(iiop.echo(octets)); }},
        {"iiop", "add 2147483647 1 (wraps)", "-2147483648", [&] { return std::to_string(iiop.add(INT32_MAX, 1)); }},
        {"iiop", "ping (oneway)", "sent",
         [&] {
             iiop.object().oneway("ping");
             return std::string("sent");
         }},
        {"iiop", "count", "5", [&] { return std::to_string(iiop.count()); }},
        {"iiop", "frobnicate (no such operation)", "BAD_OPERATION (508)",
         [&] {
             (void)iiop.object().call("frobnicate");
             return std::string("a reply");
         }},
        {"uiop", "_is_a \"IDL:omg.org/CORBA/OBJECT:1.0\"", "TRUE",
         [&] { return std::string(uiop.object().is_a() ? "TRUE" : "FALSE"); }},
        {"uiop", "echo_string \"hello, talon\"", "\"hello, talon\"", echo_string(uiop)},
    };
    if (iiops != nullptr)
        steps.push_back({"iiops", "echo_string \"hello, talon\"", "\"hello, talon\"", echo_string(*iiops)});
    return steps;
}

int run_demo(const Args &args)
{
    if (!args.positional().empty())
        throw UsageError("unexpected argument '" + args.positional().front() + "'");
    std::printf("talon demo: an ORB serving the Echo object, and a client calling it\n\n");
    DemoCertificates certificates;
    DemoServer server(certificates.made()
                          ? "CERT=" + certificates.file("server.pem") + " KEY=" + certificates.file("server.key")
                          : "");
    std::vector<std::string> urls;
    try {
        urls = server.urls();
    } catch (const talon::Error &error) {
        std::fprintf(stderr, "talon demo: the server did not start: %s\n", error.what());
        return exit_failed;
    }
    for (const std::string &url : urls)
        std::printf("    object  %s\n", url.c_str());
    std::printf("\n");
    size_t expected = certificates.made() ? 3 : 2;
    if (urls.size() != expected) {
        std::fprintf(stderr, "talon demo: expected %zu object URLs, got %zu\n", expected, urls.size());
        return exit_failed;
    }

    echo::Echo iiop = echo::Echo::from_url(urls[0], call_timeout_ms);
    echo::Echo uiop = echo::Echo::from_url(urls[1], call_timeout_ms);
    // Connected before the first step, whose time is then its call's alone.
    iiop.object().channel();
    uiop.object().channel();
    std::optional<echo::Echo> iiops;
    if (certificates.made()) {
        iiops.emplace(echo::Echo::from_url(urls[2], call_timeout_ms));
        iiops->object().set_tls({certificates.file("ca.pem"), "", "", ""});
        iiops->object().channel();
    }
    std::vector<Step> steps = demo_steps(iiop, uiop, iiops ? &*iiops : nullptr);
    int passed = 0;
    for (size_t i = 0; i < steps.size(); ++i)
        passed += run_step(static_cast<int>(i + 1), steps[i]) ? 1 : 0;
    std::printf("\n%d of %zu steps gave the expected answer\n", passed, steps.size());
    return passed == static_cast<int>(steps.size()) ? exit_ok : exit_failed;
}

} // namespace

const Command demo_command = {
    "demo", "run a server and a client in one process, narrated", demo_usage, {{}, {}}, run_demo,
};

} // namespace tool
