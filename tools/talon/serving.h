// What the serving subcommands (serve, proxy) share: the --endpoint option
// and the stop that SIGINT and SIGTERM ask for.
#ifndef TALON_TOOL_SERVING_H
#define TALON_TOOL_SERVING_H

#include <vector>

#include "cli.h"
#include "talon.hpp"

namespace tool {

// The endpoints of the --endpoint options (default
// iiop,iiop,127.0.0.1,0,NODELAY), each checked as serve checks it: usage
// problems are thrown as UsageError, naming the word and its range.
std::vector<talon::Endpoint> endpoints_option(const Args &args);

// Installs the handlers after which stop_asked() turns true; a signal also
// cuts a dispatcher's wait short.
void watch_stop_signals();
bool stop_asked();

} // namespace tool

#endif
