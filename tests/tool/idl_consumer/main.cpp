// Calls the Echo object at URL through the generated stub: a sum, a string,
// and a failure the servant raises. Usage: idl_consumer URL
#include <cstdio>

#include "echo.idl.hpp"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: idl_consumer URL\n");
        return 2;
    }
    try {
        echo::Echo stub = echo::Echo::from_url(argv[1]);
        std::printf("%d %s\n", stub.add(2, 3), stub.echo_string("from a consumer").c_str());
        try {
            stub.fail(NB_TALON_OBJECT_NOT_EXIST);
        } catch (const talon::Error &error) {
            std::printf("%s\n", error.name().c_str());
        }
        return 0;
    } catch (const talon::Error &error) {
        std::fprintf(stderr, "idl_consumer: %s\n", error.what());
        return 1;
    }
}
