// Command-line plumbing shared by the subcommands: exit codes, the usage
// error, option parsing and number parsing.
#ifndef TALON_TOOL_CLI_H
#define TALON_TOOL_CLI_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

// Exit codes: 0 success, 1 the operation failed (or the input was
// malformed), 2 bad usage.
enum Exit : int { exit_ok = 0, exit_failed = 1, exit_usage = 2 };

// Bad usage; the message is the one-line reason.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Standard output could not be written; the message says why.
class OutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes out what standard output holds; throws OutputError when any write
// to it has failed, now or before (once: later calls return).
void flush_output();

// Which options a subcommand takes.
struct OptionTable {
    std::vector<std::string> valued; // "--timeout MS" or "--timeout=MS"
    std::vector<std::string> flags;  // "--oneway"
};

// A subcommand's arguments: positionals in order and the options given.
// "--" ends the options; "-h" and "--help" are always accepted.
class Args {
public:
    Args(const std::vector<std::string> &argv, const OptionTable &table);

    const std::vector<std::string> &positional() const { return positional_; }
    bool help() const { return help_; }
    bool flag(std::string_view name) const;
    // The last value given for the option, if any.
    std::optional<std::string> value(std::string_view name) const;
    // Every value given, in order.
    std::vector<std::string> values(std::string_view name) const;

private:
    std::vector<std::string> positional_;
    std::vector<std::pair<std::string, std::string>> options_;
    bool help_ = false;
};

// Decimal (or 0x-prefixed hexadecimal) numbers within [min, max]; anything
// else throws UsageError naming `what`.
int64_t parse_integer(std::string_view text, int64_t min, int64_t max, std::string_view what);

// A port as object URLs write it: decimal digits without a leading zero,
// 1 to 65535; "0" too when `zero_means_any` (the system chooses). Anything
// else throws UsageError naming `what`.
uint16_t parse_port(std::string_view text, bool zero_means_any, std::string_view what);

// The option's value as a number in [min, max], or `fallback` when absent.
int64_t integer_option(const Args &args, std::string_view name, int64_t min, int64_t max, int64_t fallback);

} // namespace tool

#endif
