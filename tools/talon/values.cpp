#include "values.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "cli.h"
#include "format.h"

namespace tool {

namespace {

struct TypeInfo {
    ValueType type;
    const char *name;
    int64_t min;
    int64_t max;
};

constexpr TypeInfo type_table[] = {
    {ValueType::octet, "octet", 0, UINT8_MAX},
    {ValueType::character, "char", 0, 0},
    {ValueType::short_, "short", INT16_MIN, INT16_MAX},
    {ValueType::ushort, "ushort", 0, UINT16_MAX},
    {ValueType::long_, "long", INT32_MIN, INT32_MAX},
    {ValueType::ulong, "ulong", 0, UINT32_MAX},
    {ValueType::string, "string", 0, 0},
    {ValueType::seq, "seq", 0, 0},
};

const TypeInfo *find_type(std::string_view name)
{
    for (const TypeInfo &info : type_table)
        if (name == info.name)
            return &info;
    return nullptr;
}

const TypeInfo &info_of(ValueType type)
{
    for (const TypeInfo &info : type_table)
        if (info.type == type)
            return info;
    return type_table[0];
}

std::string too_large(const std::string &what)
{
    return what + " is larger than a message body may carry (" + std::to_string(TALON_MAX_MESSAGE_SIZE) + " octets)";
}

std::string reason(int error)
{
    return error != 0 ? std::string(": ") + std::strerror(error) : std::string();
}

// Reads the stream to its end, and refuses it as soon as it passes what a
// message body may carry: a pipe or a device has no size to look at first,
// and some never end.
std::vector<uint8_t> read_bounded(std::FILE *stream, const std::string &what)
{
    std::vector<uint8_t> octets;
    uint8_t chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, stream)) > 0) {
        if (octets.size() + got > TALON_MAX_MESSAGE_SIZE)
            throw UsageError(too_large(what));
        octets.insert(octets.end(), chunk, chunk + got);
    }
    if (std::ferror(stream))
        throw UsageError("cannot read " + what + reason(errno));
    return octets;
}

std::vector<uint8_t> read_standard_input()
{
    static bool taken = false;
    if (taken)
        throw UsageError("standard input ('-') can feed only one argument");
    taken = true;
#ifdef _WIN32
    // The octets as they come: text mode would turn CRLF into LF and stop
    // at the first Ctrl-Z.
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    return read_bounded(stdin, "standard input");
}

struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};

std::vector<uint8_t> read_file(const std::string &path)
{
    if (path == "-")
        return read_standard_input();
    std::string what = "'" + path + "'";
    std::error_code error;
    if (std::filesystem::is_directory(path, error))
        throw UsageError(what + " is a directory");
    // A regular file too large is refused before any of it is read.
    if (std::filesystem::is_regular_file(path, error)) {
        std::uintmax_t size = std::filesystem::file_size(path, error);
        if (!error && size > TALON_MAX_MESSAGE_SIZE)
            throw UsageError(too_large(what));
    }
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        throw UsageError("cannot read " + what + reason(errno));
    return read_bounded(file.get(), what);
}

std::vector<uint8_t> octets_of(std::string_view text)
{
    return {text.begin(), text.end()};
}

} // namespace

const char *type_name(ValueType type)
{
    return info_of(type).name;
}

Value parse_argument(std::string_view text)
{
    size_t at = text.find('@');
    size_t colon = text.find(':');
    if (at != std::string_view::npos && (colon == std::string_view::npos || at < colon)) {
        std::string_view type = text.substr(0, at);
        if (type != "seq" && type != "string")
            throw UsageError("'" + std::string(text) + "': only seq@FILE and string@FILE read a file");
        std::string path(text.substr(at + 1));
        if (path.empty())
            throw UsageError("'" + std::string(text) + "': no FILE (give - for standard input)");
        Value value{type == "seq" ? ValueType::seq : ValueType::string, 0, read_file(path)};
        if (value.type == ValueType::string &&
            std::find(value.octets.begin(), value.octets.end(), 0) != value.octets.end())
            throw UsageError("'" + path + "' holds a NUL, which a string cannot; pass it as seq@" + path);
        return value;
    }
    if (colon == std::string_view::npos)
        throw UsageError("'" + std::string(text) +
                         "' is not TYPE:VALUE (octet, char, short, ushort, long, ulong, "
                         "string, seq)");
    const TypeInfo *info = find_type(text.substr(0, colon));
    if (info == nullptr)
        throw UsageError("'" + std::string(text.substr(0, colon)) +
                         "' is not a type (octet, char, short, ushort, "
                         "long, ulong, string, seq)");
    std::string_view body = text.substr(colon + 1);
    Value value{info->type, 0, {}};
    switch (info->type) {
    case ValueType::character:
        if (body.size() != 1)
            throw UsageError("char:" + std::string(body) + " is not one character");
        value.number = static_cast<uint8_t>(body[0]);
        break;
    case ValueType::string:
        if (body.find('\0') != std::string_view::npos)
            throw UsageError("a string cannot hold a NUL");
        value.octets = octets_of(body);
        break;
    case ValueType::seq: {
        std::string why;
        if (!from_hex(body, value.octets, why))
            throw UsageError("seq:" + std::string(body) + ": " + why);
        break;
    }
    default:
        value.number = parse_integer(body, info->min, info->max, info->name);
    }
    return value;
}

uint64_t marshalled_size(const Value &value)
{
    switch (value.type) {
    case ValueType::octet:
    case ValueType::character:
        return 1;
    case ValueType::short_:
    case ValueType::ushort:
        return 2;
    case ValueType::long_:
    case ValueType::ulong:
        return 4;
    case ValueType::string:
        return 4 + value.octets.size() + 1; // length, characters, NUL
    case ValueType::seq:
        return 4 + value.octets.size();
    }
    return 0;
}

void put_value(talon::Writer &writer, const Value &value)
{
    switch (value.type) {
    case ValueType::octet:
        writer.put_octet(static_cast<uint8_t>(value.number));
        break;
    case ValueType::character:
        writer.put_char(static_cast<char>(value.number));
        break;
    case ValueType::short_:
        writer.put_short(static_cast<int16_t>(value.number));
        break;
    case ValueType::ushort:
        writer.put_ushort(static_cast<uint16_t>(value.number));
        break;
    case ValueType::long_:
        writer.put_long(static_cast<int32_t>(value.number));
        break;
    case ValueType::ulong:
        writer.put_ulong(static_cast<uint32_t>(value.number));
        break;
    case ValueType::string:
        writer.put_string(std::string_view(reinterpret_cast<const char *>(value.octets.data()), value.octets.size()));
        break;
    case ValueType::seq:
        writer.put_seq(value.octets);
        break;
    }
}

std::vector<ValueType> parse_types(std::string_view list)
{
    std::vector<ValueType> types;
    while (true) {
        size_t comma = list.find(',');
        std::string_view name = list.substr(0, comma);
        const TypeInfo *info = find_type(name);
        if (info == nullptr)
            throw UsageError("--returns: '" + std::string(name) +
                             "' is not a type (octet, char, short, ushort, long, ulong, string, seq)");
        types.push_back(info->type);
        if (comma == std::string_view::npos)
            return types;
        list.remove_prefix(comma + 1);
    }
}

std::string read_value(talon::Reader &reader, ValueType type)
{
    switch (type) {
    case ValueType::octet:
        return std::to_string(reader.get_octet());
    case ValueType::character:
        return std::string(1, reader.get_char());
    case ValueType::short_:
        return std::to_string(reader.get_short());
    case ValueType::ushort:
        return std::to_string(reader.get_ushort());
    case ValueType::long_:
        return std::to_string(reader.get_long());
    case ValueType::ulong:
        return std::to_string(reader.get_ulong());
    case ValueType::string:
        return reader.get_string();
    case ValueType::seq:
        return to_hex(reader.get_seq_view());
    }
    return {};
}

} // namespace tool
