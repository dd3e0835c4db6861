// talon: serve an Echo object, call and ping objects, decode wire octets,
// measure calls and run a narrated demo. Dispatches to the subcommands.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "commands.h"
#include "talon.hpp"

namespace {

const tool::Command *const commands[] = {
    &tool::serve_command, &tool::call_command,  &tool::ping_command, &tool::decode_command,
    &tool::bench_command, &tool::proxy_command, &tool::demo_command,
};

const tool::Command *find_command(const std::string &name)
{
    for (const tool::Command *command : commands)
        if (name == command->name)
            return command;
    return nullptr;
}

void print_overview(std::FILE *out)
{
    std::fprintf(out, "usage: talon COMMAND [ARGUMENTS]   (talon COMMAND --help for each)\n"
                      "       talon --version\n\n"
                      "Serves, calls, pings, decodes, benchmarks and proxies talon objects.\n\ncommands:\n");
    for (const tool::Command *command : commands)
        std::fprintf(out, "  %-8s %s\n", command->name, command->summary);
    std::fprintf(out, "\nExit status: 0 success, 1 the operation failed, the input is malformed or\n"
                      "standard output could not be written, 2 bad usage.\n");
}

int run_command(const tool::Command &command, const std::vector<std::string> &argv)
{
    try {
        tool::Args args(argv, command.options);
        if (args.help()) {
            std::fputs(command.usage, stdout);
            return tool::exit_ok;
        }
        return command.run(args);
    } catch (const tool::OutputError &error) {
        std::fprintf(stderr, "talon %s: %s\n", command.name, error.what());
        return tool::exit_failed;
    } catch (const tool::UsageError &error) {
        std::fprintf(stderr, "talon %s: %s (talon %s --help)\n", command.name, error.what(), command.name);
        return tool::exit_usage;
    } catch (const talon::Error &error) {
        std::fprintf(stderr, "talon %s: %s\n", command.name, error.what());
        return tool::exit_failed;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "talon %s: %s\n", command.name, error.what());
        return tool::exit_failed;
    }
}

// A command whose output did not all reach standard output (a full disk, a
// closed pipe) failed, whatever it says itself: what it printed is lost.
int output_written(const char *name, int status)
{
    try {
        tool::flush_output();
    } catch (const tool::OutputError &error) {
        std::string who = name != nullptr ? std::string("talon ") + name : std::string("talon");
        std::fprintf(stderr, "%s: %s\n", who.c_str(), error.what());
        return status == tool::exit_ok ? tool::exit_failed : status;
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        print_overview(stderr);
        return tool::exit_usage;
    }
    std::string name = argv[1];
    if (name == "-h" || name == "--help" || name == "help") {
        const tool::Command *command = argc > 2 ? find_command(argv[2]) : nullptr;
        if (command != nullptr)
            std::fputs(command->usage, stdout);
        else
            print_overview(stdout);
        return output_written(nullptr, tool::exit_ok);
    }
    if (name == "-V" || name == "--version") {
        std::printf("talon %s\n", NB_TALON_VERSION_STRING);
        return output_written(nullptr, tool::exit_ok);
    }
    const tool::Command *command = find_command(name);
    if (command == nullptr) {
        std::fprintf(stderr, "talon: '%s' is not a command\n", name.c_str());
        print_overview(stderr);
        return tool::exit_usage;
    }
    return output_written(command->name, run_command(*command, std::vector<std::string>(argv + 2, argv + argc)));
}
