// A minimal talon client in C++: calls "greet" on the object at the URL
// given and prints the reply. Usage: client URL [NAME]
#include <cstdio>

#include "talon.hpp"

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: client URL [NAME]\n");
        return 2;
    }
    try {
        // Sends and receives are bounded by a 5 s timeout.
        talon::Object greeter = talon::Object::from_url(argv[1]);
        const char *name = argc > 2 ? argv[2] : "world";
        talon::Reply reply = greeter.call("greet", [&](talon::Writer &w) { w.put_string(name); });
        std::printf("%s\n", reply.results().get_string().c_str());
        return 0;
    } catch (const talon::Error &error) {
        std::fprintf(stderr, "client: %s\n", error.what());
        return 1;
    }
}
