// talon decode: an account of NBOP messages or an object reference given
// as hex.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "commands.h"
#include "decode.h"
#include "format.h"

namespace tool {

namespace {

const char decode_usage[] = "usage: talon decode [HEX...|-]\n"
                            "\n"
                            "Decodes hex octets (white space ignored; several arguments are joined;\n"
                            "none or - reads standard input): NBOP messages back to back (header,\n"
                            "Request or Reply header, exception body with repository ID and code), or\n"
                            "else a marshalled object reference (type id, and each profile's scheme,\n"
                            "version, address, port, key and URL). Every field is shown with its offset.\n"
                            "\n"
                            "Exit status: 0 when the octets decode to the end and a receiver would take\n"
                            "them, 1 when they stop making sense (where and why is printed) or hold\n"
                            "something a receiver refuses, 2 on bad usage or text that is not hex.\n";

// Enough hex text for the largest message and some white space; more is
// refused rather than read without bound.
constexpr size_t largest_text = 4 * (static_cast<size_t>(TALON_MAX_MESSAGE_SIZE) + 64);

std::string read_standard_input()
{
    std::string text;
    char chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) {
        if (text.size() + got > largest_text)
            throw UsageError("standard input holds more hex than a message may carry");
        text.append(chunk, got);
    }
    return text;
}

int run_decode(const Args &args)
{
    std::string text;
    const std::vector<std::string> &positional = args.positional();
    if (positional.empty() || (positional.size() == 1 && positional[0] == "-")) {
        text = read_standard_input();
    } else {
        for (const std::string &part : positional)
            text += (text.empty() ? "" : " ") + part;
    }
    std::vector<uint8_t> octets;
    std::string why;
    if (!from_hex(text, octets, why))
        throw UsageError(why);

    std::string account;
    DecodeOutcome outcome = decode(octets, account);
    std::fputs(account.c_str(), stdout);
    std::fflush(stdout);
    if (!outcome.stopped.empty()) {
        std::fprintf(stderr, "talon decode: stops at offset %zu: %s\n", outcome.stopped_at, outcome.stopped.c_str());
        return exit_failed;
    }
    if (outcome.refusals > 0) {
        std::fprintf(stderr, "talon decode: %d field%s a receiver refuses (marked refused)\n", outcome.refusals,
                     outcome.refusals == 1 ? "" : "s");
        return exit_failed;
    }
    return exit_ok;
}

} // namespace

const Command decode_command = {
    "decode", "explain NBOP messages or an object reference given as hex", decode_usage, {{}, {}}, run_decode,
};

} // namespace tool
