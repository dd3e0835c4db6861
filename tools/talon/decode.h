// Decoding of wire octets for people: NBOP messages (header, Request or
// Reply header, exception body) and marshalled object references.
#ifndef TALON_TOOL_DECODE_H
#define TALON_TOOL_DECODE_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tool {

// One line of the account: a heading (a message, a header, a profile), a
// field at an offset, a field derived from others, a note, or something a
// receiver refuses.
struct DecodeEntry {
    enum class Kind { heading, field, derived, note, refused };
    Kind kind;
    size_t offset = 0; // fields only
    std::string name;  // fields and derived fields
    std::string text;  // the value, or the heading's or note's text
};

struct DecodeOutcome {
    // Where and why the octets stop making sense; empty when they decoded
    // to the end.
    std::string stopped;
    size_t stopped_at = 0;
    // Things a receiver would refuse although they decode (a version other
    // than 1.0, a key too long for the receiver's room, ...).
    int refusals = 0;
    bool ok() const { return stopped.empty() && refusals == 0; }
    // Everything decoded, in order, up to where it stopped.
    std::vector<DecodeEntry> entries;
};

// Decodes the octets: messages back to back when they start with "NBOP",
// otherwise one object reference.
DecodeOutcome decode(std::span<const uint8_t> octets);

// The account as text, one field per line with its offset.
std::string render(const std::vector<DecodeEntry> &entries);

// Decodes and appends the text account to `out`.
DecodeOutcome decode(std::span<const uint8_t> octets, std::string &out);

} // namespace tool

#endif
