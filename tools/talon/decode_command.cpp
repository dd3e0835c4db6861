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
#include "json.h"

namespace tool {

namespace {

const char decode_usage[] = "usage: talon decode [HEX...|-] [--json]\n"
                            "\n"
                            "Decodes hex octets (white space ignored; several arguments are joined;\n"
                            "none or - reads standard input): NBOP messages back to back (header,\n"
                            "Request or Reply header, exception body with repository ID and code), or\n"
                            "else a marshalled object reference (type id, and each profile's scheme,\n"
                            "version, address, port, key and URL). Every field is shown with its offset.\n"
                            "\n"
                            "  --json  print one JSON object: ok, sections (each a title and its fields\n"
                            "          with offset, name and value, notes and refusals), and where and\n"
                            "          why the octets stopped making sense\n"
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

// Sections in order; fields before the first heading (there are none
// today) would land in an untitled one.
Json to_json(const DecodeOutcome &outcome)
{
    Json sections = Json::array();
    auto current = [&]() -> Json & {
        if (sections.empty())
            sections.push_back({{"title", ""}, {"fields", Json::array()}});
        return sections.back();
    };
    for (const DecodeEntry &entry : outcome.entries) {
        switch (entry.kind) {
        case DecodeEntry::Kind::heading:
            sections.push_back({{"title", entry.text}, {"fields", Json::array()}});
            break;
        case DecodeEntry::Kind::field:
            current()["fields"].push_back({{"offset", entry.offset}, {"name", entry.name}, {"value", entry.text}});
            break;
        case DecodeEntry::Kind::derived:
            current()["fields"].push_back({{"offset", nullptr}, {"name", entry.name}, {"value", entry.text}});
            break;
        case DecodeEntry::Kind::note:
            current()["notes"].push_back(entry.text);
            break;
        case DecodeEntry::Kind::refused:
            current()["refused"].push_back(entry.text);
            break;
        }
    }
    Json out = {{"ok", outcome.ok()}, {"sections", sections}};
    if (!outcome.stopped.empty())
        out["stopped"] = {{"offset", outcome.stopped_at}, {"why", outcome.stopped}};
    return out;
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

    DecodeOutcome outcome = decode(octets);
    if (args.flag("json"))
        print_json(to_json(outcome));
    else
        std::fputs(render(outcome.entries).c_str(), stdout);
    flush_output();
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
    "decode", "explain NBOP messages or an object reference given as hex", decode_usage, {{}, {"json"}}, run_decode,
};

} // namespace tool
