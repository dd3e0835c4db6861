// Text forms of values: hex, quoted octets, round-trip times.
#ifndef TALON_TOOL_FORMAT_H
#define TALON_TOOL_FORMAT_H

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

// Lower-case hex, two digits per octet, no separators.
std::string to_hex(std::span<const uint8_t> octets);

// Octets from hex text; white space between digit pairs is ignored. On
// malformed text returns false and says where and why in `why`.
bool from_hex(std::string_view text, std::vector<uint8_t> &octets, std::string &why);

// The octets in double quotes, with \n, \t, \", \\ and \xNN for anything
// that is not printable ASCII.
std::string quoted(std::span<const uint8_t> octets);
std::string quoted(std::string_view text);

// Whether every octet is printable ASCII (and there is at least one).
bool is_printable(std::span<const uint8_t> octets);

// "0.123 ms".
std::string milliseconds(std::chrono::steady_clock::duration elapsed);

} // namespace tool

#endif
