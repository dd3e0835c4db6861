// Decoding of wire octets for people: NBOP messages (header, Request or
// Reply header, exception body) and marshalled object references.
#ifndef TALON_TOOL_DECODE_H
#define TALON_TOOL_DECODE_H

#include <cstdint>
#include <span>
#include <string>

namespace tool {

struct DecodeOutcome {
    // Where and why the octets stop making sense; empty when they decoded
    // to the end.
    std::string stopped;
    size_t stopped_at = 0;
    // Things a receiver would refuse although they decode (a version other
    // than 1.0, a key too long for the receiver's room, ...).
    int refusals = 0;
    bool ok() const { return stopped.empty() && refusals == 0; }
};

// Writes an account of the octets to `out`, one field per line with its
// offset: messages back to back when they start with "NBOP", otherwise one
// object reference.
DecodeOutcome decode(std::span<const uint8_t> octets, std::string &out);

} // namespace tool

#endif
