// talon demo: an ORB with the Echo servant and a client calling it, in one
// process, narrated step by step.
//
// The server runs on a thread of its own with its own dispatcher: the ORB
// and its channels are touched only by that thread, the client objects only
// by the main thread. The client's blocking calls (bounded by a timeout) can
// then simply wait for replies while the server thread serves them.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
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
                          "reply), each with its round-trip time. Exit status 0 when every step gave\n"
                          "the expected answer.\n";

constexpr uint32_t call_timeout_ms = 2000;

// The server side: everything it creates lives and dies on its thread.
class DemoServer {
public:
    DemoServer() : thread_([this] { serve(); }) {}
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
            talon::Orb orb(dispatcher, {{"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, "NODELAY"},
                                        {"uiop", TAG_UDP_IOP, "127.0.0.1", 0, ""}});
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
    std::printf("%2d  %-4s  %-36s -> %-24s %10s  %s\n", number, step.transport, step.asked.c_str(), answer.c_str(),
                milliseconds(elapsed).c_str(), ok ? "ok" : ("FAILED, expected " + step.expected).c_str());
    flush_output();
    return ok;
}

// The calls go through the stub generated from idl/echo.idl; the oneway
// ping and the unknown operation, which the interface does not declare so,
// through its object.
std::vector<Step> demo_steps(echo::Echo &iiop, echo::Echo &uiop)
{
    static const std::vector<uint8_t> octets = {0x00, 0x01, 0x02, 0x03, 0xfc, 0xfd, 0xfe, 0xff};
    auto echo_string = [](echo::Echo &object) {
        return [&object] { return quoted(object.echo_string("hello, talon")); };
    };
    // Requests that reach the servant before "count" answers, "count"
    // included: echo_string, echo, add, ping and count itself.
    return {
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
}

int run_demo(const Args &args)
{
    if (!args.positional().empty())
        throw UsageError("unexpected argument '" + args.positional().front() + "'");
    std::printf("talon demo: an ORB serving the Echo object, and a client calling it\n\n");
    DemoServer server;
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
    if (urls.size() != 2) {
        std::fprintf(stderr, "talon demo: expected 2 object URLs, got %zu\n", urls.size());
        return exit_failed;
    }

    echo::Echo iiop = echo::Echo::from_url(urls[0], call_timeout_ms);
    echo::Echo uiop = echo::Echo::from_url(urls[1], call_timeout_ms);
    // Connected before the first step, whose time is then its call's alone.
    iiop.object().channel();
    uiop.object().channel();
    std::vector<Step> steps = demo_steps(iiop, uiop);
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
