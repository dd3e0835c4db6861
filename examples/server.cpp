// A minimal talon server in C++: the "Greeter" object of server.c, written
// with the wrapper. Prints the object URL and serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>

#include "talon.hpp"

namespace {

volatile std::sig_atomic_t stopping = 0;

void stop(int)
{
    stopping = 1;
}

} // namespace

int main()
{
    std::signal(SIGINT, stop);
    std::signal(SIGTERM, stop);
    try {
        talon::Dispatcher dispatcher;
        talon::Orb orb(dispatcher, {{"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, "NODELAY"}});
        orb.add_servant("Greeter", [](talon::Request &request) {
            if (!request.is("greet"))
                throw talon::Error(NB_TALON_BAD_OPERATION);
            std::string name = request.args().get_string();
            request.reply([&](talon::Writer &w) { w.put_string("hello, " + name); });
        });
        std::printf("%s\n", orb.url("iiop", "Greeter").c_str());
        std::fflush(stdout);
        while (!stopping)
            dispatcher.run_once(200);
        return 0;
    } catch (const talon::Error &error) {
        std::fprintf(stderr, "server: %s\n", error.what());
        return 1;
    }
}
