// The subcommands of the talon tool. Each gets its arguments without the
// program and subcommand names and returns the process exit code; usage
// problems are thrown as UsageError and turned into exit code 2 by main.
#ifndef TALON_TOOL_COMMANDS_H
#define TALON_TOOL_COMMANDS_H

#include "cli.h"

namespace tool {

struct Command {
    const char *name;
    const char *summary; // one line for `talon --help`
    const char *usage;   // the whole `talon NAME --help` text
    OptionTable options;
    int (*run)(const Args &args);
};

extern const Command serve_command;
extern const Command call_command;
extern const Command ping_command;
extern const Command decode_command;
extern const Command bench_command;
extern const Command proxy_command;
extern const Command demo_command;

} // namespace tool

#endif
