// Typed values of `talon call`: arguments given as TYPE:TEXT (or seq@FILE)
// and the --returns list by which a reply body is decoded.
#ifndef TALON_TOOL_VALUES_H
#define TALON_TOOL_VALUES_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "talon.hpp"

namespace tool {

enum class ValueType { octet, character, short_, ushort, long_, ulong, string, seq };

// The type's name as the command line spells it ("long").
const char *type_name(ValueType type);

// One argument, parsed and checked, ready to marshal.
struct Value {
    ValueType type = ValueType::octet;
    int64_t number = 0;          // octet, char, the shorts and longs
    std::vector<uint8_t> octets; // string characters (without NUL), seq
};

// "long:-5", "string:hello", "seq:00ff", "seq@data.bin", "string@text.txt";
// "-" as FILE reads standard input (once per command); a pipe, a device or
// /dev/stdin is read to its end. Throws UsageError with the reason: a
// directory, a file that cannot be read, or one larger than a message body
// may carry (a regular file before it is read, a stream as soon as it has
// passed the limit).
Value parse_argument(std::string_view text);

// Octets the value takes on the wire.
uint64_t marshalled_size(const Value &value);

void put_value(talon::Writer &writer, const Value &value);

// "long,string,seq". Throws UsageError for an unknown or empty name.
std::vector<ValueType> parse_types(std::string_view list);

// Reads one value of the type and renders it for output: numbers in
// decimal, a char as itself, a string as its text, a sequence as hex.
std::string read_value(talon::Reader &reader, ValueType type);

} // namespace tool

#endif
