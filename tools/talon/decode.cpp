// The decoder reads the octets itself instead of through the library's
// codec: it must keep going on input the library would refuse, and say at
// which offset and why each refusal happens. The limits it checks are the
// receivers' rooms that talon.h names.
#include "decode.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "format.h"
#include "talon.hpp"

namespace tool {

namespace {

constexpr char magic[] = NB_TALON_MAGIC;
constexpr size_t magic_size = sizeof magic - 1;

bool starts_message(std::span<const uint8_t> input, size_t start)
{
    return input.size() - start >= magic_size &&
           std::equal(magic, magic + magic_size, input.begin() + static_cast<long>(start),
                      [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

// The smallest profile: tag, length, order, version, empty host text
// length, port, key length.
constexpr uint32_t smallest_profile = 4 + 4 + 1 + 2 + 4 + 2 + 4;

// Thrown where the octets stop making sense.
struct Malformed {
    size_t offset;
    std::string why;
};

// A read position over the input, bounded by `end` (the input, or the end
// of the message body its header announces).
class Cursor {
public:
    Cursor(std::span<const uint8_t> input, size_t start, size_t end, std::string end_name)
        : input_(input), position_(start), end_(end), end_name_(std::move(end_name))
    {}

    size_t offset() const { return position_; }
    size_t left() const { return end_ - position_; }
    size_t end() const { return end_; }
    bool little_endian = true;

    uint8_t octet(const char *field) { return take(1, field)[0]; }
    uint16_t ushort(const char *field)
    {
        std::span<const uint8_t> o = take(2, field);
        return little_endian ? static_cast<uint16_t>(o[0] | o[1] << 8) : static_cast<uint16_t>(o[0] << 8 | o[1]);
    }
    uint32_t ulong(const char *field)
    {
        std::span<const uint8_t> o = take(4, field);
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value |= static_cast<uint32_t>(o[little_endian ? i : 3 - i]) << (8 * i);
        return value;
    }
    // `length` octets; a length a peer announced is compared with what is
    // left before anything moves.
    std::span<const uint8_t> block(uint32_t length, const char *field)
    {
        if (length > left())
            throw Malformed{position_, std::string(field) + " of " + std::to_string(length) + " octets, but " +
                                           end_name_ + " after " + std::to_string(left())};
        return take(length, field);
    }
    std::span<const uint8_t> rest() { return take(left(), "rest"); }

private:
    std::span<const uint8_t> take(size_t count, const char *field)
    {
        if (count > left())
            throw Malformed{position_, end_name_ + " inside the " + field + " (" + std::to_string(count) +
                                           " octets needed, " + std::to_string(left()) + " left)"};
        std::span<const uint8_t> view = input_.subspan(position_, count);
        position_ += count;
        return view;
    }

    std::span<const uint8_t> input_;
    size_t position_;
    size_t end_;
    std::string end_name_;
};

class Decoder {
public:
    Decoder(std::span<const uint8_t> input, std::vector<DecodeEntry> &out) : input_(input), out_(out) {}

    void messages()
    {
        size_t start = 0;
        while (start < input_.size()) {
            if (!starts_message(input_, start))
                throw Malformed{start, std::to_string(input_.size() - start) +
                                           " octets after the last message do not start one (no NBOP)"};
            start = message(start);
        }
    }

    void reference()
    {
        Cursor c(input_, 0, input_.size(), "the input ends");
        c.little_endian = guess_reference_order();
        heading(std::string("object reference, ") +
                (c.little_endian ? "little endian" : "big endian (from its lengths)"));
        std::span<const uint8_t> type_id = string_field(c, "type id", 0, false);
        field(c.offset() - 4 - type_id.size(), "type id", type_id.empty() ? "null" : text_of(type_id));
        size_t count_at = c.offset();
        uint32_t count = c.ulong("profile count");
        field(count_at, "profiles", std::to_string(count));
        if (count > c.left() / smallest_profile)
            throw Malformed{count_at, std::to_string(count) + " profiles cannot fit in the " +
                                          std::to_string(c.left()) + " octets left (each takes at least " +
                                          std::to_string(smallest_profile) + ")"};
        for (uint32_t i = 0; i < count; ++i)
            profile(c, i + 1);
        if (c.left() > 0)
            throw Malformed{c.offset(), std::to_string(c.left()) + " octets follow the reference"};
    }

    int refusals() const { return refusals_; }

private:
    // One message from `start`; returns the offset after it.
    size_t message(size_t start)
    {
        Cursor c(input_, start, input_.size(), "the input ends");
        heading("message at offset " + std::to_string(start));
        c.block(magic_size, "magic");
        field(start, "magic", "\"NBOP\"");
        size_t version_at = c.offset();
        uint8_t major = c.octet("version major");
        uint8_t minor = c.octet("version minor");
        field(version_at, "version", std::to_string(major) + "." + std::to_string(minor));
        if (major > NB_TALON_PROTOCOL_MAJOR || minor != NB_TALON_PROTOCOL_MINOR)
            refuse("version " + std::to_string(major) + "." + std::to_string(minor) +
                   ": receivers accept 0.0 and 1.0 (BAD_VERSION 506)");
        size_t flag_at = c.offset();
        uint8_t flag = c.octet("byte order");
        c.little_endian = flag == NB_TALON_LITTLE_ENDIAN;
        field(flag_at, "byte order", std::to_string(flag) + (c.little_endian ? " (little endian)" : " (big endian)"));
        size_t type_at = c.offset();
        uint8_t type = c.octet("message type");
        field(type_at, "type", std::to_string(type) + " (" + message_type_name(type) + ")");
        size_t size_at = c.offset();
        uint32_t size = c.ulong("message size");
        field(size_at, "size", std::to_string(size) + " body octets");
        if (size > TALON_MAX_MESSAGE_SIZE)
            refuse("receivers take bodies of at most " + std::to_string(TALON_MAX_MESSAGE_SIZE) +
                   " octets (NO_MEMORY 4)");

        // The body is read within the size the header announces; a body cut
        // short is read as far as the input goes.
        size_t body_start = c.offset();
        size_t body_end = body_start + size;
        std::string end_name = "the message body (size " + std::to_string(size) + ") ends";
        if (size > c.left()) {
            refuse("the size announces " + std::to_string(size) + " body octets, " + std::to_string(c.left()) +
                   " follow");
            body_end = input_.size();
            end_name = "the input ends";
        }
        Cursor body(input_, body_start, body_end, end_name);
        body.little_endian = c.little_endian;
        if (type == NB_TALON_MESSAGE_REQUEST)
            request(body);
        else if (type == NB_TALON_MESSAGE_REPLY)
            reply(body);
        else
            rest(body, "body", "receivers ignore this type");
        return body_end;
    }

    static const char *message_type_name(uint8_t type)
    {
        static const char *const names[] = {"Request",     "Reply",           "CancelRequest", "LocateRequest",
                                            "LocateReply", "CloseConnection", "MessageError"};
        return type < 7 ? names[type] : "no such type";
    }

    void service_contexts(Cursor &c)
    {
        size_t at = c.offset();
        uint32_t count = c.ulong("service context count");
        field(at, "service contexts", std::to_string(count));
        if (count > c.left() / 8)
            throw Malformed{at, std::to_string(count) + " service contexts cannot fit in the " +
                                    std::to_string(c.left()) + " octets left (each takes at least 8)"};
        for (uint32_t i = 0; i < count; ++i) {
            size_t context_at = c.offset();
            uint32_t id = c.ulong("service context id");
            uint32_t length = c.ulong("service context length");
            std::span<const uint8_t> data = c.block(length, "service context data");
            field(context_at, "context", "id " + std::to_string(id) + ", " + octets_of(data));
        }
    }

    void request(Cursor &c)
    {
        heading("Request header");
        service_contexts(c);
        size_t id_at = c.offset();
        field(id_at, "request id", std::to_string(c.ulong("request id")));
        size_t expected_at = c.offset();
        uint8_t expected = c.octet("response expected");
        field(expected_at, "response expected",
              std::to_string(expected) + (expected == 0 ? " (oneway)" : " (a reply is wanted)"));
        size_t key_at = c.offset();
        std::span<const uint8_t> key = string_field(c, "object key", NB_TALON_KEY_ROOM, true);
        field(key_at, "object key", octets_of(key));
        size_t operation_at = c.offset();
        std::span<const uint8_t> operation = string_field(c, "operation", NB_TALON_OPERATION_ROOM, true);
        field(operation_at, "operation", text_of(operation));
        size_t principal_at = c.offset();
        field(principal_at, "principal", std::to_string(c.ulong("principal")));
        rest(c, "arguments", nullptr);
    }

    void reply(Cursor &c)
    {
        heading("Reply header");
        service_contexts(c);
        size_t id_at = c.offset();
        field(id_at, "request id", std::to_string(c.ulong("request id")));
        size_t status_at = c.offset();
        uint32_t status = c.ulong("reply status");
        field(status_at, "reply status", std::to_string(status) + " (" + status_meaning(status) + ")");
        if (status == NB_TALON_REPLY_EXCEPTION)
            exception(c);
        else if (status == NB_TALON_REPLY_FAILED || status == NB_TALON_REPLY_IGNORED)
            rest(c, "body", "receivers do not read it");
        else
            rest(c, "results", nullptr);
    }

    static const char *status_meaning(uint32_t status)
    {
        switch (status) {
        case NB_TALON_REPLY_NO_EXCEPTION:
            return "success";
        case NB_TALON_REPLY_EXCEPTION:
            return "exception";
        case NB_TALON_REPLY_FAILED:
            return "failure: the caller receives EXCEPTION 500";
        case NB_TALON_REPLY_IGNORED:
            return "ignored: the caller receives nothing";
        default:
            return "read like success";
        }
    }

    void exception(Cursor &c)
    {
        heading("exception");
        size_t id_at = c.offset();
        std::span<const uint8_t> id = string_field(c, "repository id", NB_TALON_REPOSITORY_ID_ROOM, true);
        field(id_at, "repository id", text_of(id));
        size_t minor_at = c.offset();
        field(minor_at, "minor", std::to_string(c.ulong("minor code")));
        size_t code_at = c.offset();
        nb_result code = static_cast<nb_result>(c.ulong("result code"));
        std::string meaning = talon::result_meaning(code);
        field(code_at, "result code", talon::describe(code) + (meaning.empty() ? "" : ": " + meaning));
        if (code == 0)
            note("a code of 0 reaches the caller as EXCEPTION (500)");
        rest(c, "after it", "not part of an exception body");
    }

    // What is left of the body; nothing is printed for an empty rest unless
    // it holds arguments or results.
    void rest(Cursor &c, const char *name, const char *remark)
    {
        size_t at = c.offset();
        std::span<const uint8_t> octets = c.rest();
        if (octets.empty() && remark != nullptr)
            return;
        field(at, name, octets_of(octets));
        if (remark != nullptr)
            note(remark);
    }

    // -- output ----------------------------------------------------------
    void heading(const std::string &text) { out_.push_back({DecodeEntry::Kind::heading, 0, {}, text}); }
    void field(size_t offset, const char *name, const std::string &value)
    {
        out_.push_back({DecodeEntry::Kind::field, offset, name, value});
    }
    // A line computed from fields above it, so it has no offset of its own.
    void derived(const char *name, const std::string &value)
    {
        out_.push_back({DecodeEntry::Kind::derived, 0, name, value});
    }
    void note(const std::string &text) { out_.push_back({DecodeEntry::Kind::note, 0, {}, text}); }
    void refuse(const std::string &text)
    {
        ++refusals_;
        out_.push_back({DecodeEntry::Kind::refused, 0, {}, text});
    }

    // -- values ----------------------------------------------------------
    static std::string text_of(std::span<const uint8_t> octets)
    {
        std::string shown = std::to_string(octets.size()) + " octets ";
        bool terminated = !octets.empty() && octets.back() == 0;
        std::span<const uint8_t> text = terminated ? octets.first(octets.size() - 1) : octets;
        if (text.empty() || is_printable(text))
            shown += quoted(text);
        else
            shown += to_hex(text);
        return shown + (terminated ? " and NUL" : " (no NUL)");
    }
    static std::string octets_of(std::span<const uint8_t> octets)
    {
        std::string shown = std::to_string(octets.size()) + " octets";
        if (octets.empty())
            return shown;
        // Long bodies are shown by their first octets only.
        constexpr size_t shown_octets = 64;
        shown += " " + to_hex(octets.first(std::min(octets.size(), shown_octets)));
        if (octets.size() > shown_octets)
            shown += "...";
        else if (is_printable(octets))
            shown += " " + quoted(octets);
        return shown;
    }

    // A counted string; `room` (0 for none) is what a receiver accepts.
    std::span<const uint8_t> string_field(Cursor &c, const char *name, uint32_t room, bool refuse_too_long)
    {
        size_t at = c.offset();
        uint32_t length = c.ulong(name);
        if (room != 0 && length > room) {
            std::string why = std::string(name) + " of " + std::to_string(length) + " octets; receivers keep at most " +
                              std::to_string(room) + " (TOO_LONG 2)";
            if (!refuse_too_long)
                throw Malformed{at, why};
            refuse(why);
        }
        return c.block(length, name);
    }

    bool guess_reference_order() const
    {
        if (input_.size() < 4)
            return true;
        uint32_t little = static_cast<uint32_t>(input_[0]) | static_cast<uint32_t>(input_[1]) << 8 |
                          static_cast<uint32_t>(input_[2]) << 16 | static_cast<uint32_t>(input_[3]) << 24;
        uint32_t big = static_cast<uint32_t>(input_[3]) | static_cast<uint32_t>(input_[2]) << 8 |
                       static_cast<uint32_t>(input_[1]) << 16 | static_cast<uint32_t>(input_[0]) << 24;
        size_t room = input_.size() - 4;
        return little <= room || big > room;
    }

    void profile(Cursor &c, uint32_t index)
    {
        heading("profile " + std::to_string(index));
        size_t tag_at = c.offset();
        uint32_t tag = c.ulong("profile tag");
        const char *scheme = talon::detail::scheme_of(tag);
        field(tag_at, "tag", std::to_string(tag) + " (" + (scheme ? scheme : "unknown protocol") + ")");
        size_t length_at = c.offset();
        uint32_t announced = c.ulong("encapsulation length");
        field(length_at, "encapsulation", std::to_string(announced) + " octets");
        size_t body_start = c.offset();

        // The encapsulation's own byte order governs what follows in it.
        bool outer = c.little_endian;
        size_t order_at = c.offset();
        uint8_t order = c.octet("encapsulation byte order");
        c.little_endian = order == NB_TALON_LITTLE_ENDIAN;
        field(order_at, "byte order", std::to_string(order) + (c.little_endian ? " (little endian)" : " (big endian)"));
        size_t version_at = c.offset();
        uint8_t major = c.octet("version major");
        uint8_t minor = c.octet("version minor");
        field(version_at, "version", std::to_string(major) + "." + std::to_string(minor));

        size_t host_at = c.offset();
        std::span<const uint8_t> host = string_field(c, "host text", NB_TALON_HOST_ROOM, false);
        if (host.empty() || host.back() != 0)
            throw Malformed{host_at, "a host text without its NUL: receivers refuse it (MARSHAL 510)"};
        std::string host_text(host.begin(), host.end() - 1);
        field(host_at, "host", text_of(host));
        in_addr parsed{};
        if (inet_pton(AF_INET, host_text.c_str(), &parsed) != 1)
            note("not dotted text: a receiver resolves it as a host name");
        size_t port_at = c.offset();
        uint16_t port = c.ushort("port");
        field(port_at, "port", std::to_string(port));
        size_t key_at = c.offset();
        uint32_t key_length = c.ulong("object key length");
        std::span<const uint8_t> key = c.block(key_length, "object key");
        field(key_at, "object key", octets_of(key));

        size_t actual = c.offset() - body_start;
        if (actual != announced)
            note("the encapsulation length says " + std::to_string(announced) + ", its fields take " +
                 std::to_string(actual) + " (receivers do not use it)");
        if (scheme != nullptr && (key.empty() || is_printable(key)))
            derived("URL", std::string(scheme) + "://" + host_text + ":" + std::to_string(port) + "/" +
                               std::string(key.begin(), key.end()));
        c.little_endian = outer;
    }

    std::span<const uint8_t> input_;
    std::vector<DecodeEntry> &out_;
    int refusals_ = 0;
};

} // namespace

std::string render(const std::vector<DecodeEntry> &entries)
{
    std::string out;
    for (const DecodeEntry &entry : entries) {
        char prefix[48];
        switch (entry.kind) {
        case DecodeEntry::Kind::heading:
            out += entry.text + "\n";
            break;
        case DecodeEntry::Kind::field:
            std::snprintf(prefix, sizeof prefix, "%8zu  %-18s ", entry.offset, entry.name.c_str());
            out += prefix + entry.text + "\n";
            break;
        case DecodeEntry::Kind::derived:
            std::snprintf(prefix, sizeof prefix, "%8s  %-18s ", "", entry.name.c_str());
            out += prefix + entry.text + "\n";
            break;
        case DecodeEntry::Kind::note:
            out += "          note: " + entry.text + "\n";
            break;
        case DecodeEntry::Kind::refused:
            out += "          refused: " + entry.text + "\n";
            break;
        }
    }
    return out;
}

DecodeOutcome decode(std::span<const uint8_t> octets, std::string &out)
{
    DecodeOutcome outcome = decode(octets);
    out += render(outcome.entries);
    return outcome;
}

DecodeOutcome decode(std::span<const uint8_t> octets)
{
    DecodeOutcome outcome;
    Decoder decoder(octets, outcome.entries);
    try {
        if (octets.empty())
            throw Malformed{0, "no octets to decode"};
        if (starts_message(octets, 0))
            decoder.messages();
        else
            decoder.reference();
    } catch (const Malformed &malformed) {
        outcome.stopped = malformed.why;
        outcome.stopped_at = malformed.offset;
    }
    outcome.refusals = decoder.refusals();
    return outcome;
}

} // namespace tool
