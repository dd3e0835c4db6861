// A talon server in C++ whose "Greeter" asks another object before it
// answers: each greet(name) is kept (Request::defer) while the same call goes
// to the Greeter at UPSTREAM_URL without waiting (call_async); its answer,
// with " (by way of the relay)" added, or its failure, answers the client.
// The loop serves other clients meanwhile. Prints the object URL and serves
// until SIGINT or SIGTERM.
// Usage: relay UPSTREAM_URL
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "talon.hpp"

namespace {

volatile std::sig_atomic_t stopping = 0;

void stop(int)
{
    stopping = 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: relay UPSTREAM_URL\n");
        return 2;
    }
    std::signal(SIGINT, stop);
    std::signal(SIGTERM, stop);
    try {
        talon::Dispatcher dispatcher;
        talon::Orb orb(dispatcher, {{"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, "NODELAY"}});
        // Bound to the loop: its calls complete from it. It connects on its
        // first call, and again after the upstream object went away.
        talon::Object upstream = talon::Object::from_url(dispatcher, argv[1], 2000);
        orb.add_servant("Greeter", [&upstream](talon::Request &request) {
            if (!request.is("greet"))
                throw talon::Error(NB_TALON_BAD_OPERATION);
            std::string name = request.args().get_string();
            // The completion is copied, the deferred reply only moved: shared.
            auto later = std::make_shared<talon::DeferredReply>(request.defer());
            try {
                upstream.call_async(
                    "greet", [&](talon::Writer &w) { w.put_string(name); },
                    [later](talon::CallOutcome &outcome) {
                        if (!outcome.ok())
                            return later->fail(outcome.code());
                        std::string greeting = outcome.reply().results().get_string();
                        later->reply([&](talon::Writer &w) { w.put_string(greeting + " (by way of the relay)"); });
                    });
            } catch (const talon::Error &error) {
                later->fail(error.code()); // upstream cannot be reached now
            }
        });
        std::printf("%s\n", orb.url("iiop", "Greeter").c_str());
        std::fflush(stdout);
        while (!stopping)
            dispatcher.run_once(200);
        return 0;
    } catch (const talon::Error &error) {
        std::fprintf(stderr, "relay: %s\n", error.what());
        return 1;
    }
}
