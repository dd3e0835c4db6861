// What the client subcommands (call, ping, bench) share: the --timeout
// option and opening an object from its URL.
#ifndef TALON_TOOL_CLIENT_H
#define TALON_TOOL_CLIENT_H

#include <cstdint>
#include <string>

#include "cli.h"
#include "talon.hpp"

namespace tool {

// --timeout MS, default 5000; 0 waits forever.
uint32_t timeout_option(const Args &args);

// The object at `url`, its channel's sends and receives bounded by the
// timeout. A malformed URL is a usage problem (UsageError); a host that
// does not resolve is a failure (talon::Error).
talon::Object open_object(const std::string &url, uint32_t timeout_ms);

// Ends the process with exit code 1 and a message if the command is still
// running well after its timeout: the socket timeout bounds sends and
// receives, but not the connect that opens a stream channel. A timeout of 0
// arms nothing.
void arm_watchdog(const char *command, uint32_t timeout_ms);

} // namespace tool

#endif
