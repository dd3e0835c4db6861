#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace tool {

namespace {

bool contains(const std::vector<std::string> &names, std::string_view name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

void flush_output()
{
    // Said once: what failed to go out stays failed.
    static bool reported = false;
    errno = 0;
    if (reported || (std::fflush(stdout) == 0 && std::ferror(stdout) == 0))
        return;
    reported = true;
    int error = errno;
    throw OutputError(std::string("cannot write standard output") + (error != 0 ? ": " : "") +
                      (error != 0 ? std::strerror(error) : ""));
}

Args::Args(const std::vector<std::string> &argv, const OptionTable &table)
{
    bool options_done = false;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string &arg = argv[i];
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            positional_.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            help_ = true;
            continue;
        }
        // The one short option: -v for a command that has --verbose.
        if (arg == "-v" && contains(table.flags, "verbose")) {
            options_.emplace_back("verbose", "");
            continue;
        }
        // A lone "-" is a positional (standard input); so is a negative
        // number, which only typed arguments such as long:-5 carry anyway.
        if (arg[1] != '-')
            throw UsageError("unknown option '" + arg + "'");
        size_t equals = arg.find('=');
        std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        if (contains(table.flags, name)) {
            if (equals != std::string::npos)
                throw UsageError("option --" + name + " takes no value");
            options_.emplace_back(name, "");
        } else if (contains(table.valued, name)) {
            if (equals != std::string::npos) {
                options_.emplace_back(name, arg.substr(equals + 1));
            } else {
                if (i + 1 >= argv.size())
                    throw UsageError("option --" + name + " needs a value");
                options_.emplace_back(name, argv[++i]);
            }
        } else {
            throw UsageError("unknown option '--" + name + "'");
        }
    }
}

bool Args::flag(std::string_view name) const
{
    return std::any_of(options_.begin(), options_.end(), [&](const auto &option) { return option.first == name; });
}

std::optional<std::string> Args::value(std::string_view name) const
{
    std::optional<std::string> result;
    for (const auto &option : options_)
        if (option.first == name)
            result = option.second;
    return result;
}

std::vector<std::string> Args::values(std::string_view name) const
{
    std::vector<std::string> result;
    for (const auto &option : options_)
        if (option.first == name)
            result.push_back(option.second);
    return result;
}

int64_t parse_integer(std::string_view text, int64_t min, int64_t max, std::string_view what)
{
    std::string_view digits = text;
    bool negative = !digits.empty() && digits.front() == '-';
    if (negative)
        digits.remove_prefix(1);
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        throw UsageError(std::string(what) + ": '" + std::string(text) + "' is not a number");
    // Range-check the magnitude before it becomes a signed value, so that
    // no conversion can overflow.
    constexpr uint64_t largest = static_cast<uint64_t>(INT64_MAX);
    bool fits = negative ? magnitude <= largest + 1 : magnitude <= largest;
    int64_t value = 0;
    if (fits)
        value = !negative                  ? static_cast<int64_t>(magnitude)
                : magnitude == largest + 1 ? INT64_MIN
                                           : -static_cast<int64_t>(magnitude);
    if (!fits || value < min || value > max)
        throw UsageError(std::string(what) + ": " + std::string(text) + " is outside " + std::to_string(min) + ".." +
                         std::to_string(max));
    return value;
}

uint16_t parse_port(std::string_view text, bool zero_means_any, std::string_view what)
{
    // The rule of the URL parser, so that a port serve takes is one a URL
    // can name: no sign, no hex, no leading zero that would read as octal
    // elsewhere, no sixth digit.
    constexpr size_t most_digits = 5;
    bool zero = zero_means_any && text == "0";
    bool digits = !text.empty() && text.size() <= most_digits && text.front() != '0' &&
                  text.find_first_not_of("0123456789") == std::string_view::npos;
    uint32_t value = 0;
    for (char c : digits ? text : std::string_view())
        value = value * 10 + static_cast<uint32_t>(c - '0');
    if (!zero && (!digits || value > UINT16_MAX))
        throw UsageError(std::string(what) + ": '" + std::string(text) + "' is not a port (1 to 65535" +
                         (zero_means_any ? ", or 0 to let the system choose" : "") +
                         ", decimal digits without a leading zero)");
    return static_cast<uint16_t>(value);
}

int64_t integer_option(const Args &args, std::string_view name, int64_t min, int64_t max, int64_t fallback)
{
    std::optional<std::string> text = args.value(name);
    if (!text)
        return fallback;
    return parse_integer(*text, min, max, "--" + std::string(name));
}

} // namespace tool
