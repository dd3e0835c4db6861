/// @file
/// talon.hpp: a header-only C++20 layer over the talon C API (talon.h).
//
// RAII owners for the dispatcher, the ORB, objects, buffers and socket
// options; typed marshalling (Writer, Reader) in the byte order of the
// message; servants registered from any callable; client calls that return
// the reply or throw talon::Error. The C API stays code-based: exceptions
// live only here, and none crosses back into the library (a servant's
// exception becomes its handler's result code).
//
// Threads: as in the library, one event loop per thread. Every object here
// belongs to the thread that made it; an ORB, its servants and its
// dispatcher belong to the thread that runs that dispatcher. Other threads
// may each run their own Dispatcher, Orb and Objects at the same time.
#ifndef TALON_HPP
#define TALON_HPP

// MSVC reports 199711L in __cplusplus unless /Zc:__cplusplus is given.
#if !(__cplusplus >= 202002L || (defined(_MSVC_LANG) && _MSVC_LANG >= 202002L))
#error "talon.hpp needs C++20: link talon::cxx (CMake), or compile with -std=c++20"
#endif

#include <algorithm>
#include <cerrno>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "talon.h"

namespace talon {

// ---- Result codes ---------------------------------------------------------

/// The repository type id the ORB gives the references it builds, and the
/// one "_is_a" asks about by default.
inline constexpr std::string_view object_type_id = NB_TALON_OBJECT_TYPE_ID;

/// The send and receive timeout of the channels an Object opens, unless it
/// is given another: a call never hangs.
inline constexpr uint32_t default_timeout_ms = 5000;

/// The name of any code talon or keel produces: "OBJECT_NOT_EXIST",
/// "TIMEOUT", "ECONNREFUSED"; "UNKNOWN" for a code that neither defines (a
/// servant's own, which the ORB sends as the UNKNOWN system exception).
inline std::string result_name(nb_result code)
{
    if (const char *name = nb_talon_result_name(code))
        return name;
    if (const char *name = nb_keel_result_name(code))
        return name;
    return "UNKNOWN";
}

/// What a code means, in a few words.
inline std::string result_meaning(nb_result code)
{
    if (const char *meaning = nb_talon_result_meaning(code))
        return meaning;
    if (const char *meaning = nb_keel_result_meaning(code))
        return meaning;
    return "a code neither talon nor keel defines";
}

/// "OBJECT_NOT_EXIST (511)".
inline std::string describe(nb_result code)
{
    return result_name(code) + " (" + std::to_string(code) + ")";
}

/// A failed step: its result code, the code's name, and what was being done.
class Error : public std::runtime_error {
public:
    /// The failure of a step with `code`; `context` says what was being done.
    explicit Error(nb_result code, std::string_view context = {})
        : std::runtime_error(message_for(code, context)), code_(code), name_(result_name(code))
    {}
    /// The result code.
    nb_result code() const noexcept { return code_; }
    /// The code's name, e.g. "OBJECT_NOT_EXIST".
    const std::string &name() const noexcept { return name_; }

private:
    static std::string message_for(nb_result code, std::string_view context)
    {
        std::string text(context);
        if (!text.empty())
            text += ": ";
        text += describe(code);
        std::string meaning = result_meaning(code);
        if (!meaning.empty())
            text += ": " + meaning;
        return text;
    }
    nb_result code_;
    std::string name_;
};

/// Throws Error for a non-zero code.
inline void check(nb_result code, std::string_view context)
{
    if (code != 0)
        throw Error(code, context);
}

namespace detail {

// ---- Log ------------------------------------------------------------------
// The wrapper logs through keel, as the library does. Entries a peer or a
// servant can cause are rate-limited per call site and thread, as the
// library's are: ten in ten seconds, then nothing until the ten seconds are
// over, when the next entry is preceded by one saying how many were held
// back.

inline constexpr uint32_t log_burst = 10;
inline constexpr uint64_t log_interval_ms = 10000;

struct LogBudget {
    uint64_t window_start_ms = 0;
    uint32_t lines = 0;
    uint32_t suppressed = 0;
};

/// Writes `text` from the wrapper's line `line` unless the site's budget is
/// spent. The text is formatted by the caller, so that every format stays a
/// literal at its call.
inline void log_limited(LogBudget &budget, int line, int level, const char *function, const char *text) noexcept
{
    uint64_t now = nb_keel_now_ms();
    if (budget.lines != 0 && now - budget.window_start_ms < log_interval_ms && budget.lines >= log_burst) {
        ++budget.suppressed;
        return;
    }
    if (budget.lines == 0 || now - budget.window_start_ms >= log_interval_ms) {
        if (budget.suppressed != 0) {
            _nb_log_header("include/talon.hpp", line);
            _nb_log(level, function, "%u similar lines suppressed\n", static_cast<unsigned>(budget.suppressed));
        }
        budget = LogBudget{now, 0, 0};
    }
    ++budget.lines;
    _nb_log_header("include/talon.hpp", line);
    _nb_log(level, function, "%s\n", text);
}

// ---- Views of received results --------------------------------------------
// The results a call hands out lie in its channel's receive storage until the
// channel receives again or goes away. For each channel its objects hold,
// the wrapper counts the moments after which they may no longer be there:
// every step of an object that reaches the channel (a call, oneway, post,
// flush or channel(): each may receive, or give the channel back and so free
// it), and the last object letting go of it. A view remembers the count it
// was made at and refuses to read once the count has moved on. A receive on
// the channel through the C API, or by an ORB it is registered with, is not
// counted.
//
// Marks are per thread, as channels are. Their list is headed by a plain
// pointer, which needs no destructor at thread exit, so an Object of static
// storage can still let go of its mark after the thread's destructors. A mark
// lives while an object holds its channel or a view refers to it, and is
// found by its channel while an object holds it.
struct ChannelMark {
    const nb_talon_channel *channel; // null once no object holds it
    uint64_t generation;
    uint32_t objects;
    uint32_t views;
    ChannelMark *next;
};

inline constinit thread_local ChannelMark *channel_marks = nullptr;

/// The mark of a channel that an object takes hold of, made for the first.
inline ChannelMark *hold_mark(const nb_talon_channel *channel)
{
    ChannelMark *mark = channel_marks;
    while (mark != nullptr && mark->channel != channel)
        mark = mark->next;
    if (mark == nullptr) {
        mark = new ChannelMark{channel, 0, 0, 0, channel_marks};
        channel_marks = mark;
    }
    ++mark->objects;
    return mark;
}

inline void release_if_unused(ChannelMark *mark) noexcept
{
    if (mark->objects == 0 && mark->views == 0)
        delete mark;
}

/// An object lets go of the channel. Once the last has, the channel may go
/// at any moment, and views of it with it.
inline void let_go_of_mark(ChannelMark *mark) noexcept
{
    if (--mark->objects != 0)
        return;
    ++mark->generation;
    ChannelMark **link = &channel_marks;
    while (*link != mark)
        link = &(*link)->next;
    *link = mark->next;
    mark->channel = nullptr;
    release_if_unused(mark);
}

[[noreturn]] inline void throw_stale_view()
{
    throw Error(NB_TALON_BAD_VALUE, "reading a talon::ReplyView after a later step on its connection, or after its "
                                    "object let go of it: the results are gone (a talon::Reply keeps a copy)");
}

} // namespace detail

// ---- Socket options -------------------------------------------------------

/// Owner of keel socket options, set through chained calls.
class SocketOptions {
public:
    SocketOptions() { check(nb_socket_options_init(&handle_), "nb_socket_options_init"); }
    ~SocketOptions()
    {
        if (handle_ != nullptr)
            nb_socket_options_fina(handle_);
    }
    SocketOptions(const SocketOptions &) = delete;
    SocketOptions &operator=(const SocketOptions &) = delete;

    /// Send and receive timeout of blocking sockets; 0 waits forever.
    SocketOptions &timeout(uint32_t milliseconds)
    {
        nb_socket_options_set_timeout(handle_, milliseconds);
        return *this;
    }
    /// Sends small segments at once (TCP_NODELAY).
    SocketOptions &nodelay(bool on = true)
    {
        nb_socket_options_set_nodelay(handle_, on ? 1 : 0);
        return *this;
    }
    /// Probes idle connections (SO_KEEPALIVE).
    SocketOptions &keepalive(bool on = true)
    {
        nb_socket_options_set_keepalive(handle_, on ? 1 : 0);
        return *this;
    }
    /// The authorities (PEM) a TLS peer's certificate is checked against
    /// (default: the system's trust store). Files are read at once: one
    /// that cannot be used throws Error (9013, its reason logged).
    SocketOptions &tls_ca(const std::string &path)
    {
        check(nb_socket_options_set_tls_ca(handle_, path.c_str()), "TLS CA file '" + path + "'");
        return *this;
    }
    /// This side's TLS certificate (PEM).
    SocketOptions &tls_certificate(const std::string &path)
    {
        check(nb_socket_options_set_tls_certificate(handle_, path.c_str()), "TLS certificate file '" + path + "'");
        return *this;
    }
    /// The private key (PEM, no pass phrase) of that certificate.
    SocketOptions &tls_key(const std::string &path)
    {
        check(nb_socket_options_set_tls_key(handle_, path.c_str()), "TLS key file '" + path + "'");
        return *this;
    }
    /// The name a TLS client checks its server's certificate for (a host
    /// name, or dotted text for an IP address); default the address.
    SocketOptions &tls_name(const std::string &name)
    {
        check(nb_socket_options_set_tls_name(handle_, name.c_str()), "TLS name '" + name + "'");
        return *this;
    }
    /// The keel handle.
    nb_socket_options get() const noexcept { return handle_; }

private:
    nb_socket_options handle_ = nullptr;
};

/// What a client's iiops connections use: the CA file its server is checked
/// with (empty: the system's trust store), a certificate and key of its own
/// for servers that ask (empty: none), and the name checked (empty: the
/// URL's host). See docs/tls.md.
struct TlsSettings {
    std::string ca;          ///< PEM authorities
    std::string certificate; ///< PEM certificate, sent when asked
    std::string key;         ///< its PEM key
    std::string name;        ///< host name or dotted text checked
};

namespace detail {

// Dotted IPv4 text, which a certificate names among its IP addresses
// rather than its host names.
inline bool is_dotted(std::string_view host) noexcept
{
    return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The host of an iiops URL that names one by a host name ("" otherwise):
// the name its certificate must carry.
inline std::string tls_host_of(std::string_view url)
{
    constexpr std::string_view scheme = "iiops://";
    if (url.substr(0, scheme.size()) != scheme)
        return {};
    std::string_view rest = url.substr(scheme.size());
    std::string_view host = rest.substr(0, rest.find_first_of(":/"));
    return is_dotted(host) ? std::string() : std::string(host);
}

inline void apply_tls(SocketOptions &options, const TlsSettings &tls)
{
    if (!tls.ca.empty())
        options.tls_ca(tls.ca);
    if (!tls.certificate.empty())
        options.tls_certificate(tls.certificate);
    if (!tls.key.empty())
        options.tls_key(tls.key);
    if (!tls.name.empty())
        options.tls_name(tls.name);
}

// The text keel gives of a TLS peer's certificate (which: subject or names).
inline std::string tls_peer_text(nb_talon_channel *channel, int which)
{
    std::string text(256, '\0');
    uint32_t length = 0;
    nb_socket socket = nb_talon_channel_socket(channel);
    check(nb_socket_tls_peer(socket, which, text.data(), static_cast<uint32_t>(text.size()), &length),
          "the TLS peer's certificate");
    if (length >= text.size()) {
        text.assign(length + 1, '\0');
        check(nb_socket_tls_peer(socket, which, text.data(), static_cast<uint32_t>(text.size()), &length),
              "the TLS peer's certificate");
    }
    text.resize(length);
    return text;
}

} // namespace detail

// ---- Dispatcher -----------------------------------------------------------

/// The keel event dispatcher that drives an ORB.
class Dispatcher {
public:
    Dispatcher() { check(nb_keel_init(&keel_), "nb_keel_init"); }
    ~Dispatcher() { nb_keel_fina(keel_); }
    Dispatcher(const Dispatcher &) = delete;
    Dispatcher &operator=(const Dispatcher &) = delete;

    /// Waits up to timeout_ms (-1 forever) and dispatches what is ready. A
    /// wait cut short by a signal is not a failure: the caller's loop looks
    /// at whatever the signal handler set.
    void run_once(int timeout_ms)
    {
        nb_result rc = nb_keel_run_once(keel_, timeout_ms);
        if (rc != 0 && rc != NB_KEEL_ERR_INTERRUPTED)
            throw Error(rc, "nb_keel_run_once");
    }
    /// Dispatches until stop() is called.
    void run() { check(nb_keel_run(keel_), "nb_keel_run"); }
    /// Ends run() after the current dispatch.
    void stop() { nb_keel_stop(keel_); }
    /// The keel handle.
    nb_keel get() const noexcept { return keel_; }

private:
    nb_keel keel_ = nullptr;
};

// ---- Marshalling ----------------------------------------------------------

class Object;

/// Writes values at a buffer's write cursor: packed, little endian.
class Writer {
public:
    /// Writes into `buffer`, which stays its owner's.
    explicit Writer(nb_talon_buffer *buffer) noexcept : buffer_(buffer) {}

    /// Writes one octet.
    Writer &put_octet(uint8_t value) { return done(nb_talon_buffer_put_octet(buffer_, value), "octet"); }
    /// Writes one character.
    Writer &put_char(char value) { return done(nb_talon_buffer_put_char(buffer_, value), "char"); }
    /// Writes a short, little endian.
    Writer &put_short(int16_t value) { return done(nb_talon_buffer_put_short(buffer_, value), "short"); }
    /// Writes an unsigned short, little endian.
    Writer &put_ushort(uint16_t value) { return done(nb_talon_buffer_put_ushort(buffer_, value), "ushort"); }
    /// Writes a long, little endian.
    Writer &put_long(int32_t value) { return done(nb_talon_buffer_put_long(buffer_, value), "long"); }
    /// Writes an unsigned long, little endian.
    Writer &put_ulong(uint32_t value) { return done(nb_talon_buffer_put_ulong(buffer_, value), "ulong"); }
    /// A string: its characters and a NUL, the length counting the NUL.
    Writer &put_string(std::string_view text)
    {
        uint32_t length = checked_length(text.size(), 1);
        put_ulong(length);
        done(nb_talon_buffer_put_buf(buffer_, text.data(), length - 1), "string");
        return put_octet(0);
    }
    /// A sequence of octets: a ulong count, then the octets.
    Writer &put_seq(std::span<const uint8_t> octets)
    {
        uint32_t length = checked_length(octets.size(), 0);
        return done(nb_talon_buffer_put_seq(buffer_, octets.data(), length), "sequence");
    }
    /// The count of a sequence's elements, as a ulong; a count a ulong
    /// cannot hold throws TOO_LONG.
    Writer &put_count(size_t count) { return put_ulong(checked_length(count, 0)); }
    /// Octets as they are, without a count.
    Writer &put_octets(std::span<const uint8_t> octets)
    {
        uint32_t length = checked_length(octets.size(), 0);
        return done(nb_talon_buffer_put_buf(buffer_, octets.data(), length), "octets");
    }
    /// An object reference, every profile included.
    Writer &put_object(const Object &object);

    /// The buffer written into.
    nb_talon_buffer *get() const noexcept { return buffer_; }

private:
    Writer &done(nb_result rc, const char *what)
    {
        if (rc != 0)
            throw Error(rc, std::string("writing a ") + what);
        return *this;
    }
    static uint32_t checked_length(size_t size, size_t extra)
    {
        if (size > UINT32_MAX - extra)
            throw Error(NB_TALON_TOO_LONG, "a value longer than a ulong can count");
        return static_cast<uint32_t>(size + extra);
    }
    nb_talon_buffer *buffer_;
};

/// Reads values at a buffer's read cursor, in the sender's byte order, never
/// past `limit` (the end of the message) or the buffer's write cursor. A
/// value that does not fit in what is left throws MARSHAL (510) without
/// consuming anything.
class Reader {
public:
    /// Reads `buffer` in byte order `order`, up to `limit` (the end of the written octets when null).
    Reader(nb_talon_buffer *buffer, uint8_t order, const uint8_t *limit = nullptr) noexcept
        : buffer_(buffer), order_(order), limit_(limit)
    {}

    /// The byte order read in.
    uint8_t order() const noexcept { return order_; }
    /// Octets left to read.
    uint32_t remaining() const noexcept
    {
        const uint8_t *end = buffer_->write_ptr;
        if (limit_ != nullptr && limit_ < end)
            end = limit_;
        return end > buffer_->read_ptr ? static_cast<uint32_t>(end - buffer_->read_ptr) : 0u;
    }
    /// Octets read so far from the start of the buffer's storage.
    uint32_t position() const noexcept { return static_cast<uint32_t>(buffer_->read_ptr - buffer_->base); }

    /// Reads one octet.
    uint8_t get_octet()
    {
        uint8_t value = 0;
        need(1, "octet");
        check(nb_talon_buffer_get_octet(buffer_, &value), "reading an octet");
        return value;
    }
    /// Reads one character.
    char get_char()
    {
        char value = 0;
        need(1, "char");
        check(nb_talon_buffer_get_char(buffer_, &value), "reading a char");
        return value;
    }
    /// Reads a short.
    int16_t get_short()
    {
        int16_t value = 0;
        need(2, "short");
        check(nb_talon_buffer_get_short(buffer_, &value, order_), "reading a short");
        return value;
    }
    /// Reads an unsigned short.
    uint16_t get_ushort()
    {
        uint16_t value = 0;
        need(2, "ushort");
        check(nb_talon_buffer_get_ushort(buffer_, &value, order_), "reading a ushort");
        return value;
    }
    /// Reads a long.
    int32_t get_long()
    {
        int32_t value = 0;
        need(4, "long");
        check(nb_talon_buffer_get_long(buffer_, &value, order_), "reading a long");
        return value;
    }
    /// Reads an unsigned long.
    uint32_t get_ulong()
    {
        uint32_t value = 0;
        need(4, "ulong");
        check(nb_talon_buffer_get_ulong(buffer_, &value, order_), "reading a ulong");
        return value;
    }
    /// A sequence, pointing into the buffer: valid while its storage stays.
    std::span<const uint8_t> get_seq_view() { return counted_block("sequence"); }
    /// Reads a sequence into a vector of its own.
    std::vector<uint8_t> get_seq()
    {
        std::span<const uint8_t> view = get_seq_view();
        return {view.begin(), view.end()};
    }
    /// A string. The null string (length 0) reads as empty; a string whose
    /// last octet is not its NUL is refused with MARSHAL.
    std::string get_string()
    {
        std::span<const uint8_t> view = counted_block("string");
        if (view.empty())
            return {};
        if (view.back() != 0)
            throw Error(NB_TALON_MARSHAL, "a string without its NUL");
        return {reinterpret_cast<const char *>(view.data()), view.size() - 1};
    }
    /// A string, pointing into the buffer (its NUL left out): valid while its
    /// storage stays. The null string (length 0) reads as a view whose
    /// data() is null, which tells it from "" (length 1). A string whose last
    /// octet is not its NUL is refused with MARSHAL.
    std::string_view get_string_view()
    {
        std::span<const uint8_t> view = counted_block("string");
        if (view.empty())
            return {};
        if (view.back() != 0)
            throw Error(NB_TALON_MARSHAL, "a string without its NUL");
        return {reinterpret_cast<const char *>(view.data()), view.size() - 1};
    }
    /// `count` octets as they are, pointing into the buffer.
    std::span<const uint8_t> get_octets(uint32_t count)
    {
        need(count, "block of octets");
        std::span<const uint8_t> view(buffer_->read_ptr, count);
        buffer_->read_ptr += count;
        return view;
    }
    /// An object reference (the library reads it within the buffer).
    Object get_object();

    /// The buffer read from.
    nb_talon_buffer *get() const noexcept { return buffer_; }

private:
    friend class ReplyView;

    // A reader of a ReplyView reads only while the view's results are there.
    void guard(const uint64_t *generation) noexcept
    {
        generation_ = generation;
        expected_ = *generation;
    }
    void need(uint32_t count, const char *what) const
    {
        if (generation_ != nullptr && *generation_ != expected_)
            detail::throw_stale_view();
        if (count > remaining())
            throw Error(NB_TALON_MARSHAL, "reading a " + std::string(what) + " of " + std::to_string(count) +
                                              " octets with " + std::to_string(remaining()) + " left");
    }
    /// A ulong count and that many octets; the count is checked against
    /// what is left before the cursor moves past the octets.
    std::span<const uint8_t> counted_block(const char *what)
    {
        uint8_t *start = buffer_->read_ptr;
        uint32_t length = get_ulong();
        if (length > remaining()) {
            uint32_t left = remaining();
            buffer_->read_ptr = start;
            throw Error(NB_TALON_MARSHAL, "a " + std::string(what) + " of " + std::to_string(length) + " octets with " +
                                              std::to_string(left) + " left");
        }
        std::span<const uint8_t> view(buffer_->read_ptr, length);
        buffer_->read_ptr += length;
        return view;
    }
    nb_talon_buffer *buffer_;
    uint8_t order_;
    const uint8_t *limit_;
    const uint64_t *generation_ = nullptr;
    uint64_t expected_ = 0;
};

/// An owned marshalling buffer.
class Buffer {
public:
    /// A buffer with `size` octets of storage to start with.
    explicit Buffer(uint32_t size = 256)
    {
        check(nb_talon_buffer_init_with_size(&buffer_, size), "nb_talon_buffer_init");
    }
    ~Buffer()
    {
        if (buffer_ != nullptr)
            nb_talon_buffer_fina(buffer_);
    }
    /// Takes over the other's storage.
    Buffer(Buffer &&other) noexcept : buffer_(std::exchange(other.buffer_, nullptr)) {}
    /// Swaps storage with the other.
    Buffer &operator=(Buffer &&other) noexcept
    {
        std::swap(buffer_, other.buffer_);
        return *this;
    }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;

    /// A writer at the buffer's write position.
    Writer writer() const noexcept { return Writer(buffer_); }
    /// A reader from the buffer's read position, in byte order `order`.
    Reader reader(uint8_t order = NB_TALON_LITTLE_ENDIAN) const noexcept { return Reader(buffer_, order); }
    /// The octets written and not yet read.
    std::span<const uint8_t> octets() const noexcept
    {
        return {buffer_->read_ptr, nb_talon_buffer_bytes_used(buffer_)};
    }
    /// Rewinds both positions; the storage stays.
    void reset() noexcept { nb_talon_buffer_reset(buffer_); }
    /// The C buffer.
    nb_talon_buffer *get() const noexcept { return buffer_; }

private:
    nb_talon_buffer *buffer_ = nullptr;
};

namespace detail {
class PendingCalls;

/// One past the last octet of the received message the record holds.
inline const uint8_t *message_end(const nb_talon_message *message)
{
    return message->header + nb_talon_message_length(message);
}

inline const char *scheme_of(uint32_t tag)
{
    switch (tag) {
    case TAG_INTERNET_IOP:
        return "iiop";
    case TAG_UDP_IOP:
        return "uiop";
    case TAG_MULTICAST_IOP:
        return "miop";
    case TAG_TLS_IOP:
        return "iiops";
    default:
        return nullptr;
    }
}

} // namespace detail

/// The object URL of one profile ("iiop://127.0.0.1:4000/Echo"), or "" when
/// its tag has no scheme.
inline std::string profile_url(const nb_talon_profile &profile)
{
    const char *scheme = detail::scheme_of(profile.tag);
    if (scheme == nullptr)
        return {};
    char host[16];
    nb_ipv4_address_name(profile.address, host, sizeof host);
    std::string url = std::string(scheme) + "://" + host + ":" + std::to_string(profile.port) + "/";
    url.append(reinterpret_cast<const char *>(profile.object_key), profile.object_key_length);
    return url;
}

// ---- Client objects -------------------------------------------------------

/// The results of a successful call, read where they lie in the channel's
/// receive buffer: no copy, no allocation. Valid until the next step (call,
/// oneway, post, flush, channel()) of the object that made it, a call on any
/// object sharing its channel, or the end of the last object holding the
/// channel; after that, reading it throws Error (3, BAD_VALUE) instead of
/// reading whatever the storage holds then. Convert it to a Reply to keep
/// the results longer.
class ReplyView {
public:
    /// A second view of the same results, read from where this one is.
    ReplyView(const ReplyView &other) noexcept
        : results_(other.results_), reader_(other.reader_), mark_(other.mark_), generation_(other.generation_)
    {
        rebind();
        ++mark_->views;
    }
    /// Views the other's results instead.
    ReplyView &operator=(const ReplyView &other) noexcept
    {
        if (this != &other) {
            ReplyView kept(other);
            std::swap(results_, kept.results_);
            std::swap(reader_, kept.reader_);
            std::swap(mark_, kept.mark_);
            std::swap(generation_, kept.generation_);
            rebind();
        }
        return *this;
    }
    ~ReplyView()
    {
        --mark_->views;
        detail::release_if_unused(mark_);
    }

    /// Whether the results are still there to read.
    bool fresh() const noexcept { return mark_->generation == generation_; }
    /// The results, read in the reply's byte order; throws Error (3) once
    /// the view is stale, and so does each read through it.
    Reader &results()
    {
        check_fresh();
        return reader_;
    }
    /// The results not yet read; throws Error (3) once the view is stale.
    std::span<const uint8_t> body() const
    {
        check_fresh();
        return {results_.read_ptr, reader_.remaining()};
    }
    /// The byte order of the reply.
    uint8_t order() const noexcept { return reader_.order(); }

private:
    friend class Object;
    friend class detail::PendingCalls;

    // Results lying in [results.read_ptr, results.write_ptr) of a channel
    // that `mark` follows, fresh as of now.
    ReplyView(detail::ChannelMark *mark, const nb_talon_buffer &results, uint8_t order) noexcept
        : results_(results), reader_(&results_, order), mark_(mark), generation_(mark->generation)
    {
        reader_.guard(&mark_->generation);
        ++mark_->views;
    }
    // A copied reader still points at the other view's buffer.
    void rebind() noexcept
    {
        reader_.buffer_ = &results_;
        reader_.guard(&mark_->generation);
        reader_.expected_ = generation_;
    }
    void check_fresh() const
    {
        if (!fresh())
            detail::throw_stale_view();
    }

    nb_talon_buffer results_;
    Reader reader_;
    detail::ChannelMark *mark_;
    uint64_t generation_;
};

/// The results of a successful call, copied out of the channel so that they
/// stay readable while the channel carries the next message.
class Reply {
public:
    /// The reply's `body`, read in byte order `order`.
    Reply(Buffer body, uint8_t order) : body_(std::move(body)), reader_(body_.get(), order) {}
    /// Copies the results a view has not read yet: `Reply r = object.call(...)`
    /// keeps them past the next call.
    Reply(ReplyView view) : Reply(copy_of(view.body()), view.order()) {}
    /// The results, read in the reply's byte order.
    Reader &results() noexcept { return reader_; }
    /// The octets of the body that results() has not read yet: the whole
    /// body until the first read, and only the rest after it.
    std::span<const uint8_t> body() const noexcept { return body_.octets(); }
    /// The byte order of the reply.
    uint8_t order() const noexcept { return reader_.order(); }

private:
    static Buffer copy_of(std::span<const uint8_t> octets)
    {
        Buffer body(octets.empty() ? 1u : static_cast<uint32_t>(octets.size()));
        check(nb_talon_buffer_put_buf(body.get(), octets.data(), static_cast<uint32_t>(octets.size())),
              "copying the reply");
        return body;
    }
    Buffer body_;
    Reader reader_;
};

/// A call answered with an exception Reply (status 1): its code, as Error,
/// and what the body carries besides, for a caller that knows the exception
/// by its repository ID (a generated stub, which throws the typed exception
/// instead). Copied out of the channel: thrown only on the failure path.
class ExceptionReply : public Error {
public:
    /// The exception `repository_id` with code `code`, whose members are the
    /// body's octets after the code, in byte order `order`.
    ExceptionReply(nb_result code, std::string repository_id, std::span<const uint8_t> members, uint8_t order)
        : Error(code, repository_id), repository_id_(std::move(repository_id)),
          members_(members.begin(), members.end()), order_(order)
    {}
    /// The exception's repository ID, as the Reply carries it (NUL left out).
    const std::string &repository_id() const noexcept { return repository_id_; }
    /// The members that follow the code, to read in the Reply's byte order.
    Reply members() const
    {
        Buffer body(members_.empty() ? 1u : static_cast<uint32_t>(members_.size()));
        check(nb_talon_buffer_put_buf(body.get(), members_.data(), static_cast<uint32_t>(members_.size())),
              "copying the exception's members");
        return Reply(std::move(body), order_);
    }
    /// The exception body (repository ID, a ulong, the code, the members),
    /// read in byte order `order`; null when it does not read so.
    static std::optional<ExceptionReply> from_body(std::span<const uint8_t> body, uint8_t order)
    {
        nb_talon_buffer in{};
        in.base = const_cast<uint8_t *>(body.data());
        in.read_ptr = in.base;
        in.write_ptr = in.base + body.size();
        in.end = in.write_ptr;
        Reader reader(&in, order);
        try {
            std::string id = reader.get_string();
            reader.get_ulong();
            auto code = static_cast<nb_result>(reader.get_ulong());
            return ExceptionReply(code != 0 ? code : NB_TALON_EXCEPTION, std::move(id),
                                  {in.read_ptr, reader.remaining()}, order);
        } catch (const Error &) {
            return std::nullopt;
        }
    }

private:
    std::string repository_id_;
    std::vector<uint8_t> members_;
    uint8_t order_;
};

/// Oneway calls an Object holds back to write them together: at most this
/// many messages...
inline constexpr uint32_t default_batch_messages = 64;
/// ...and at most about this many octets (the batch is written once it
/// reaches them, so it holds at most this plus one message).
inline constexpr uint32_t default_batch_octets = 64 * 1024;

// ---- Calls that complete later --------------------------------------------
//
// An Object bound to a Dispatcher (Object::from_url(dispatcher, url)) starts
// calls that do not block: call_async sends the Request and returns at
// once; the Reply, a timeout, a cancellation or the loss of the connection
// completes the call later, from the dispatcher's loop, on its thread. A
// bound object holds a connection of its own (never shared with other
// objects), watched by the dispatcher; Replies are matched to their calls
// by request id, in the order they arrive.

/// How a call that completes later ended: the Reply's results, read in place
/// and valid only while the completion runs, or the code of what happened
/// instead: NB_KEEL_ERR_TIMEOUT (its deadline passed), NB_TALON_CLOSED (the
/// connection was lost), NB_TALON_CANCELLED (cancel(), or the object was
/// destroyed), or the code of an exception Reply.
class CallOutcome {
public:
    /// A Reply with results (`reply`), or a failure with `code` (reply null).
    CallOutcome(ReplyView *reply, nb_result code, uint32_t status, std::span<const uint8_t> body,
                uint8_t order = NB_TALON_LITTLE_ENDIAN) noexcept
        : reply_(reply), code_(code), status_(status), body_(body), order_(order)
    {}
    /// Whether the call has results.
    bool ok() const noexcept { return reply_ != nullptr; }
    /// 0, or the code of the failure.
    nb_result code() const noexcept { return code_; }
    /// The results; throws the failure as Error when there are none.
    ReplyView &reply()
    {
        if (reply_ == nullptr)
            throw Error(code_, "the call that completed later");
        return *reply_;
    }
    /// The failure as an Error (code 0 when the call has results).
    Error error() const { return Error(code_, "the call that completed later"); }
    /// The Reply's status (0 results, 1 exception, 2 failed) when a Reply
    /// ended the call; UINT32_MAX when none did (timeout, loss, cancellation).
    uint32_t reply_status() const noexcept { return status_; }
    /// The octets of the Reply's body after its header, as they arrived (the
    /// results, or the exception); empty when no Reply ended the call.
    std::span<const uint8_t> reply_body() const noexcept { return body_; }
    /// The byte order of the Reply that ended the call (reply_body's).
    uint8_t reply_order() const noexcept { return order_; }
    /// Throws the failure: ExceptionReply for an exception Reply whose body
    /// reads, Error otherwise. Does nothing when the call has results.
    void throw_failure() const
    {
        if (reply_ != nullptr)
            return;
        if (status_ == NB_TALON_REPLY_EXCEPTION)
            if (std::optional<ExceptionReply> failure = ExceptionReply::from_body(body_, order_))
                throw *failure;
        throw error();
    }

private:
    ReplyView *reply_;
    nb_result code_;
    uint32_t status_;
    std::span<const uint8_t> body_;
    uint8_t order_;
};

/// Called exactly once per call that completes later.
using Completion = std::function<void(CallOutcome &)>;

/// Calls a bound object keeps in flight at most, unless set_max_pending says
/// otherwise; call_async refuses one more with TOO_LONG (2).
inline constexpr uint32_t default_max_pending = 4096;

namespace detail {

/// A Reply's status and the body behind its header, read from the message
/// as it arrived (service contexts skipped); false when the header does not
/// read.
inline bool reply_parts(const uint8_t *header, uint32_t length, uint32_t *status, std::span<const uint8_t> *body)
{
    nb_talon_buffer in{};
    in.base = const_cast<uint8_t *>(header);
    in.read_ptr = in.base + NB_TALON_HEADER_SIZE;
    in.write_ptr = in.base + length;
    in.end = in.write_ptr;
    uint8_t order = header[6];
    uint32_t contexts = 0;
    uint32_t id = 0;
    if (nb_talon_buffer_get_ulong(&in, &contexts, order) != 0)
        return false;
    for (uint32_t i = 0; i < contexts; ++i) {
        uint32_t tag = 0;
        uint32_t size = 0;
        if (nb_talon_buffer_get_ulong(&in, &tag, order) != 0 || nb_talon_buffer_get_ulong(&in, &size, order) != 0 ||
            size > static_cast<uint32_t>(in.write_ptr - in.read_ptr))
            return false;
        in.read_ptr += size;
    }
    if (nb_talon_buffer_get_ulong(&in, &id, order) != 0 || nb_talon_buffer_get_ulong(&in, status, order) != 0)
        return false;
    *body = {in.read_ptr, static_cast<size_t>(in.write_ptr - in.read_ptr)};
    return true;
}

/// The profiles of `object` in the order a connect tries them, as
/// nb_talon_object_start_request tries them: from the selected profile (or
/// the first) round the list, stream peers that back off (keel's table)
/// left out, unless every profile backs off: then only the one due first.
inline std::vector<nb_talon_profile *> profiles_in_turn(const nb_talon_object *object)
{
    nb_talon_profile *first = object->ior != nullptr ? object->ior->profiles : nullptr;
    nb_talon_profile *start = first;
    for (nb_talon_profile *p = first; p != nullptr; p = p->next) {
        if (p == object->profile)
            start = p;
    }
    std::vector<nb_talon_profile *> order;
    if (start == nullptr)
        return order;
    uint64_t now = nb_keel_now_ms();
    nb_talon_profile *due_first = nullptr;
    uint64_t earliest = UINT64_MAX;
    nb_talon_profile *p = start;
    do {
        nb_keel_backoff state{};
        if (p->tag == TAG_INTERNET_IOP && (nb_keel_backoff_get(p->address, p->port, &state) & 0xff) != 0 &&
            state.due_ms > now) {
            if (state.due_ms < earliest) {
                earliest = state.due_ms;
                due_first = p;
            }
        } else {
            order.push_back(p);
        }
        p = p->next != nullptr ? p->next : first;
    } while (p != start);
    if (order.empty())
        order.push_back(due_first);
    return order;
}

/// A hold on a channel for the length of one step, so that the channel
/// outlives the object's giving it back on a failure and can still be
/// looked at. Taken and given back without touching the channel's shares:
/// nb_talon_channel_fina gives a share up first, which would take the
/// channel off the shared list while its object still holds it.
class StepHold {
public:
    explicit StepHold(nb_talon_channel *channel) noexcept : channel_(channel) { ++channel_->ref_count; }
    ~StepHold()
    {
        if (channel_->ref_count > 1)
            --channel_->ref_count;
        else
            nb_talon_channel_fina(channel_);
    }
    StepHold(const StepHold &) = delete;
    StepHold &operator=(const StepHold &) = delete;

private:
    nb_talon_channel *channel_;
};

/// The profile after `profile` in its reference, round to the first.
inline nb_talon_profile *profile_after(const nb_talon_object *object, const nb_talon_profile *profile)
{
    nb_talon_profile *first = object->ior != nullptr ? object->ior->profiles : nullptr;
    return profile != nullptr && profile->next != nullptr ? profile->next : first;
}

/// The calls in flight on a bound object's connection: one record per call
/// (reused, so that steady traffic allocates no record), looked up by
/// request id (kept sorted, ids grow) and ordered by deadline in a heap, so
/// that the dispatcher's one timer per owner is always set to the earliest.
/// Requests started in one turn of the loop are gathered and leave together
/// when the turn's timers run, in one write when the socket takes them.
class PendingCalls : public std::enable_shared_from_this<PendingCalls> {
public:
    PendingCalls(nb_keel keel, nb_talon_object *object) noexcept : keel_(keel), object_(object) {}
    ~PendingCalls()
    {
        detach();
        if (gather_ != nullptr)
            nb_talon_buffer_fina(gather_);
    }
    PendingCalls(const PendingCalls &) = delete;
    PendingCalls &operator=(const PendingCalls &) = delete;

    nb_keel keel() const noexcept { return keel_; }
    uint32_t pending() const noexcept { return static_cast<uint32_t>(by_id_.size() - first_); }
    void set_max_pending(uint32_t most) noexcept { max_pending_ = std::max<uint32_t>(most, 1); }

    // The object's own connection, opened and watched if it has none.
    // A stream connect does not block: the calls started meanwhile wait in
    // the turn's gathered write until it is made. A profile that fails at
    // once is passed over here; the last failure is thrown.
    void connect()
    {
        if (shut_)
            throw Error(NB_TALON_CANCELLED, "a call on an object being destroyed");
        if (channel_ != nullptr)
            return;
        order_ = profiles_in_turn(object_);
        next_ = 0;
        if (order_.empty())
            throw Error(NB_TALON_BAD_VALUE, "an object without a profile");
        nb_result rc = try_profiles(nullptr);
        if (rc != 0)
            throw Error(rc, "connecting to '" + profile_url(*order_.back()) + "'");
    }

    // A synchronous step on the object's channel waits for a connect under
    // way, within the connect's deadline.
    void settle_connect_now() noexcept
    {
        if (!connecting_)
            return;
        uint64_t now = nb_keel_now_ms();
        int wait = connect_deadline_ == 0    ? -1
                   : connect_deadline_ > now ? static_cast<int>(connect_deadline_ - now)
                                             : 0;
        nb_socket_wait(nb_talon_channel_socket(channel_), NB_KEEL_WRITABLE, wait);
        settle_connect(true);
    }

    void refuse_past_limit() const
    {
        if (pending() >= max_pending_)
            throw Error(NB_TALON_TOO_LONG, std::to_string(pending()) + " calls in flight already");
    }

    // Records a call sent (or about to be) with `request_id`; its deadline
    // is `timeout_ms` from now (0: none).
    std::pair<uint32_t, uint32_t> add(uint32_t request_id, Completion done, uint32_t timeout_ms)
    {
        uint32_t slot = take_slot();
        Slot &s = slots_[slot];
        s.done = std::move(done);
        s.request_id = request_id;
        s.verdict = 0;
        s.active = true;
        s.deadline = timeout_ms == 0 ? 0 : nb_keel_now_ms() + timeout_ms;
        auto at = std::upper_bound(live_ids(), by_id_.end(), std::pair<uint32_t, uint32_t>{request_id, UINT32_MAX});
        by_id_.insert(at, {request_id, slot});
        if (s.deadline != 0)
            schedule(s.deadline, slot);
        return {slot, s.generation};
    }

    // Takes a call back that could not be sent; it is never completed.
    void forget(uint32_t slot) noexcept
    {
        erase_id(slots_[slot].request_id, slot);
        release(slot);
    }

    // A Request marshalled in the channel's send buffer: a datagram leaves at
    // once, a stream's joins the others of this turn.
    void send(nb_talon_buffer *request)
    {
        if ((nb_socket_is_datagram(nb_talon_channel_socket(channel_)) & 0xff) != 0) {
            nb_result rc = nb_talon_channel_send(channel_, request, nullptr, nullptr, 0);
            if (rc != 0)
                throw Error(rc, "sending a call");
            return;
        }
        gather(request);
    }

    bool is_pending(uint32_t slot, uint32_t generation) const noexcept
    {
        return slot < slots_.size() && slots_[slot].generation == generation && slots_[slot].active &&
               slots_[slot].verdict == 0 && !slots_[slot].answered;
    }
    uint32_t request_id_of(uint32_t slot) const noexcept { return slots_[slot].request_id; }

    // The call completes with CANCELLED from the loop, not inside cancel();
    // a Reply arriving meanwhile is dropped.
    void cancel(uint32_t slot, uint32_t generation) noexcept
    {
        if (!is_pending(slot, generation))
            return;
        slots_[slot].verdict = NB_TALON_CANCELLED;
        schedule(1, slot);
    }

    // A Reply taken on the object's channel outside this class's handler (by
    // a synchronous call): true when it was one of these calls'. Its
    // completion runs from the loop as every other does, never inside that
    // call, so the Reply is copied out of the channel, which reads on.
    bool deliver(uint32_t request_id, const uint8_t *header, uint8_t order, nb_result code)
    {
        uint32_t slot = find(request_id);
        if (slot == UINT32_MAX)
            return false;
        Slot &s = slots_[slot];
        if (s.verdict != 0 || s.answered)
            return true;
        uint32_t size = 0;
        std::memcpy(&size, header + NB_TALON_SIZE_OFFSET, sizeof size);
        try {
            s.answer.assign(header, header + NB_TALON_HEADER_SIZE + size);
            s.answer_order = order;
            s.answer_code = code;
            s.answered = true;
        } catch (...) {
            s.verdict = NB_TALON_NO_MEMORY;
        }
        schedule(1, slot);
        return true;
    }

    // The object goes: every call still in flight completes with CANCELLED,
    // before the object's destructor returns.
    void shut() noexcept
    {
        shut_ = true;
        detach();
        complete_all(NB_TALON_CANCELLED);
        object_ = nullptr;
    }

private:
    struct Slot {
        Completion done;
        uint64_t deadline = 0;
        uint32_t request_id = 0;
        uint32_t generation = 0;
        nb_result verdict = 0; // decided before the completion runs (cancelled)
        bool active = false;
        // A Reply a synchronous call met, kept for the loop to complete with.
        bool answered = false;
        uint8_t answer_order = 0;
        nb_result answer_code = 0;
        std::vector<uint8_t> answer;
    };
    struct Due {
        uint64_t deadline;
        uint32_t slot;
        uint32_t generation;
        bool operator>(const Due &other) const noexcept { return deadline > other.deadline; }
    };

    // A connection of the object's own to the first profile, in turn (see
    // profiles_in_turn), that connects; the peers that do not are recorded
    // in keel's back-off table, and the last failure is thrown.
    // ---- Connecting ----

    // Tries the profiles left in turn (only those with the key of
    // `same_key_as`, when given) until one connects or has its connect
    // under way; 0 then, or the last failure.
    nb_result try_profiles(const nb_talon_profile *same_key_as)
    {
        nb_result rc = NB_TALON_CLOSED;
        while (next_ < order_.size()) {
            nb_talon_profile *profile = order_[next_++];
            if (same_key_as != nullptr && !same_key(*profile, *same_key_as))
                continue;
            rc = open_profile(profile);
            if (rc == 0)
                return 0;
            note_outcome(*profile, rc);
            if (rc == NB_TALON_NO_MEMORY)
                break;
        }
        return rc;
    }

    static bool same_key(const nb_talon_profile &a, const nb_talon_profile &b) noexcept
    {
        return a.object_key_length == b.object_key_length &&
               (a.object_key_length == 0 || std::memcmp(a.object_key, b.object_key, a.object_key_length) == 0);
    }

    // Connecting peers that back off are skipped by later connects.
    static void note_outcome(const nb_talon_profile &profile, nb_result rc) noexcept
    {
        if (profile.tag != TAG_INTERNET_IOP)
            return;
        if (rc == 0)
            nb_keel_backoff_succeeded(profile.address, profile.port);
        else if (rc != NB_TALON_NO_MEMORY)
            nb_keel_backoff_failed(profile.address, profile.port, rc, nb_keel_now_ms());
    }

    // A connection of the object's own to `profile`, watched. A stream
    // socket is watched (and so made non-blocking) before it connects, for
    // writable while the connect is under way; a datagram one connects at
    // once.
    nb_result open_profile(nb_talon_profile *profile)
    {
        bool stream = profile->tag == TAG_INTERNET_IOP;
        nb_socket socket = nullptr;
        nb_result rc = NB_TALON_BAD_VALUE;
        if (stream) {
            rc = nb_tcp_socket_init(&socket);
        } else if (profile->tag == TAG_TLS_IOP) {
            rc = nb_tls_socket_init(&socket);
        } else if (profile->tag == TAG_UDP_IOP) {
            rc = nb_udp_socket_init(&socket);
            if (rc == 0)
                rc = nb_socket_bind(socket, nb_ipv4_address_any(), 0);
        }
        if (rc == 0 && object_->socket_options != nullptr)
            rc = nb_socket_set_options(socket, object_->socket_options);
        if (rc == 0 && stream)
            rc = nb_keel_register_socket(keel_, socket, NB_KEEL_WRITABLE, this, &PendingCalls::on_event, nullptr);
        if (rc == 0)
            rc = nb_socket_connect(socket, profile->address, profile->port);
        bool under_way = stream && rc == NB_KEEL_WOULD_BLOCK;
        if (under_way)
            rc = 0;
        nb_talon_channel *channel = nullptr;
        if (rc == 0)
            rc = nb_talon_channel_init(&channel, socket, object_->socket_options, object_->buffer_size);
        if (rc != 0) {
            nb_socket_fina(socket);
            return rc;
        }
        // The channel owns the socket from here on.
        rc = nb_talon_object_set_channel(object_, channel);
        if (rc == 0 && !under_way)
            rc = nb_keel_register_socket(keel_, socket, NB_KEEL_READABLE, this, &PendingCalls::on_event, nullptr);
        if (rc != 0) {
            nb_talon_channel_fina(channel);
            return rc;
        }
        object_->profile = profile; // the Requests carry its key
        chosen_ = profile;
        channel_ = channel; // the hold taken when it was opened
        connecting_ = under_way;
        if (under_way) {
            uint32_t timeout_ms = nb_socket_timeout(socket);
            connect_deadline_ = timeout_ms == 0 ? 0 : nb_keel_now_ms() + timeout_ms;
            arm();
        } else {
            note_outcome(*profile, 0);
        }
        // Each completion's view follows the channel's mark: held while
        // connected, it is found rather than made per Reply.
        try {
            mark_ = hold_mark(channel_);
        } catch (...) {
            mark_ = nullptr; // each completion then makes its own
        }
        return 0;
    }

    // Looks at a connect under way (`deadline_passed`: for the last time).
    // Made, the connection is watched for Replies and the waiting Requests
    // leave; failed, the Requests go on to the next profile with the same
    // key, or, with none left, their calls complete with the failure.
    void settle_connect(bool deadline_passed) noexcept
    {
        nb_socket socket = nb_talon_channel_socket(channel_);
        nb_result rc = nb_socket_connect_outcome(socket);
        if (rc == NB_KEEL_WOULD_BLOCK) {
            if (!deadline_passed)
                return;
            rc = NB_KEEL_ERR_TIMEOUT;
        }
        note_outcome(*chosen_, rc);
        if (rc == 0) {
            connecting_ = false;
            rc = nb_keel_register_socket(keel_, socket, NB_KEEL_READABLE, this, &PendingCalls::on_event, nullptr);
            if (rc == 0) {
                arm();
                write_gathered();
                return;
            }
        }
        const nb_talon_profile *failed = chosen_;
        drop_channel();
        if (try_profiles(failed) == 0) {
            if (!connecting_)
                write_gathered();
            return;
        }
        lose(rc);
    }

    // The connection goes, the calls and the gathered Requests stay.
    void drop_channel() noexcept
    {
        connecting_ = false;
        if (channel_ == nullptr)
            return;
        if (mark_ != nullptr)
            let_go_of_mark(std::exchange(mark_, nullptr));
        nb_keel_unregister_socket(keel_, nb_talon_channel_socket(channel_));
        if (object_ != nullptr && object_->channel == channel_) {
            object_->channel = nullptr;
            nb_talon_channel_fina(channel_);
        }
        nb_talon_channel_fina(channel_);
        channel_ = nullptr;
    }

    // Gives the connection up: unwatched, and given back by the object too,
    // so that its next call connects afresh.
    void detach() noexcept
    {
        nb_keel_set_timer(keel_, this, 0, nullptr);
        nb_keel_set_timer(keel_, &turn_end_, 0, nullptr);
        if (gather_ != nullptr)
            restart_gather();
        if (channel_ == nullptr)
            return;
        if (mark_ != nullptr)
            let_go_of_mark(std::exchange(mark_, nullptr));
        nb_keel_unregister_socket(keel_, nb_talon_channel_socket(channel_));
        if (object_ != nullptr && object_->channel == channel_) {
            object_->channel = nullptr;
            nb_talon_channel_fina(channel_);
        }
        nb_talon_channel_fina(channel_);
        channel_ = nullptr;
        connecting_ = false;
        armed_ = 0;
    }

    // The connection failed: every call on it completes with CLOSED (or the
    // connect's failure), once.
    void lose(nb_result code = NB_TALON_CLOSED) noexcept
    {
        detach();
        complete_all(code);
    }

    // Completions may start new calls (on a new connection): only those in
    // flight now are completed.
    void complete_all(nb_result code) noexcept
    {
        std::vector<std::pair<uint32_t, uint32_t>> ending;
        try {
            for (auto entry = live_ids(); entry != by_id_.end(); ++entry)
                ending.emplace_back(entry->second, slots_[entry->second].generation);
        } catch (...) {
            ending.clear();
        }
        for (auto [slot, generation] : ending) {
            if (slot < slots_.size() && slots_[slot].generation == generation && slots_[slot].active)
                complete_with_failure(slot, code);
        }
        if (ending.empty()) {
            // Out of memory for the list: complete them one by one.
            while (pending() != 0)
                complete_with_failure(live_ids()->second, code);
        }
        heap_.clear();
    }

    uint32_t take_slot()
    {
        if (!free_.empty()) {
            uint32_t slot = free_.back();
            free_.pop_back();
            return slot;
        }
        slots_.emplace_back();
        return static_cast<uint32_t>(slots_.size() - 1);
    }

    void release(uint32_t slot) noexcept
    {
        Slot &s = slots_[slot];
        s.active = false;
        s.done = nullptr;
        s.answered = false;
        s.answer.clear();
        ++s.generation; // handles to this call are stale from now on
        try {
            free_.push_back(slot);
        } catch (...) {
        }
    }

    std::vector<std::pair<uint32_t, uint32_t>>::iterator live_ids() noexcept
    {
        return by_id_.begin() + static_cast<std::ptrdiff_t>(first_);
    }
    std::vector<std::pair<uint32_t, uint32_t>>::const_iterator live_ids() const noexcept
    {
        return by_id_.cbegin() + static_cast<std::ptrdiff_t>(first_);
    }

    uint32_t find(uint32_t request_id) const noexcept
    {
        auto at = std::lower_bound(live_ids(), by_id_.cend(), std::pair<uint32_t, uint32_t>{request_id, 0});
        return at != by_id_.end() && at->first == request_id ? at->second : UINT32_MAX;
    }

    void erase_id(uint32_t request_id, uint32_t slot) noexcept
    {
        auto at = std::lower_bound(live_ids(), by_id_.end(), std::pair<uint32_t, uint32_t>{request_id, slot});
        if (at == by_id_.end() || at->second != slot)
            return;
        if (at != live_ids()) {
            by_id_.erase(at);
            return;
        }
        // Replies mostly come in the order of their calls: the oldest goes
        // by moving the start on, and the gone entries are dropped in bulk.
        if (++first_ == by_id_.size()) {
            by_id_.clear();
            first_ = 0;
        } else if (first_ >= 64 && 2 * first_ >= by_id_.size()) {
            by_id_.erase(by_id_.begin(), live_ids());
            first_ = 0;
        }
    }

    // Takes the call off every list before its completion runs, so that
    // nothing the completion does (cancel, a new call, destroying the
    // object) can complete it twice.
    Completion take(uint32_t slot) noexcept
    {
        Slot &s = slots_[slot];
        Completion done = std::move(s.done);
        erase_id(s.request_id, slot);
        release(slot);
        return done;
    }

    // A call whose Reply was kept completes with it, whatever came after.
    void complete_with_failure(uint32_t slot, nb_result code) noexcept
    {
        if (slots_[slot].answered) {
            complete_answered(slot);
            return;
        }
        Completion done = take(slot);
        CallOutcome outcome(nullptr, code, UINT32_MAX, {});
        run(done, outcome);
    }

    // Views of the copy go stale once its completion returns, as views of
    // the channel do; the copy follows a mark of no channel, so views of
    // what the channel holds stay fresh.
    void complete_answered(uint32_t slot) noexcept
    {
        Slot &s = slots_[slot];
        std::vector<uint8_t> answer = std::move(s.answer);
        s.answered = false;
        complete_with_reply(slot, answer.data(), s.answer_order, s.answer_code, nullptr);
    }

    // The Reply lies at `header`, whole, as `channel` received it; its
    // octets stay where they lie until the channel reads again.
    void complete_with_reply(uint32_t slot, const uint8_t *header, uint8_t order, nb_result code,
                             const nb_talon_channel *channel) noexcept
    {
        if (slots_[slot].verdict != 0)
            return; // cancelled: the loop completes it
        uint32_t size = 0;
        std::memcpy(&size, header + NB_TALON_SIZE_OFFSET, sizeof size);
        uint32_t status = UINT32_MAX;
        std::span<const uint8_t> body;
        reply_parts(header, NB_TALON_HEADER_SIZE + size, &status, &body);
        Completion done = take(slot);
        if (code != 0) {
            CallOutcome outcome(nullptr, code, status, body, order);
            run(done, outcome);
            return;
        }
        nb_talon_buffer view{};
        view.base = const_cast<uint8_t *>(body.data());
        view.read_ptr = view.base;
        view.write_ptr = view.base + body.size();
        view.end = view.write_ptr;
        ChannelMark *mark = nullptr;
        try {
            mark = hold_mark(channel);
        } catch (...) {
            CallOutcome failed(nullptr, NB_TALON_NO_MEMORY, status, body);
            run(done, failed);
            return;
        }
        {
            ReplyView reply(mark, view, order);
            CallOutcome outcome(&reply, 0, status, body);
            run(done, outcome);
        }
        // The channel reads on after the completion: a view kept past it
        // goes stale rather than read what comes next.
        ++mark->generation;
        let_go_of_mark(mark);
    }

    // A completion that throws has nowhere to throw to: the loop goes on.
    static void run(Completion &done, CallOutcome &outcome) noexcept
    {
        try {
            if (done)
                done(outcome);
        } catch (...) {
            _nb_log_header(__FILE__, __LINE__);
            _nb_log(1, "talon::Object::call_async", "a completion threw; its exception is dropped\n");
        }
    }

    // ---- Deadlines ----

    void schedule(uint64_t deadline, uint32_t slot) noexcept
    {
        try {
            heap_.push_back({deadline, slot, slots_[slot].generation});
            std::push_heap(heap_.begin(), heap_.end(), std::greater<>{});
        } catch (...) {
            return; // no room: the call keeps no deadline
        }
        arm();
    }

    bool stale(const Due &due) const noexcept
    {
        const Slot &s = slots_[due.slot];
        return s.generation != due.generation || !s.active;
    }

    void arm() noexcept
    {
        while (!heap_.empty() && stale(heap_.front())) {
            std::pop_heap(heap_.begin(), heap_.end(), std::greater<>{});
            heap_.pop_back();
        }
        uint64_t next = heap_.empty() ? 0 : heap_.front().deadline;
        if (connecting_ && connect_deadline_ != 0 && (next == 0 || connect_deadline_ < next))
            next = connect_deadline_;
        if (next == armed_)
            return;
        if (nb_keel_set_timer(keel_, this, next, &PendingCalls::on_deadline) == 0)
            armed_ = next;
    }

    static void on_deadline(void *data, nb_keel) noexcept
    {
        auto *self = static_cast<PendingCalls *>(data);
        std::shared_ptr<PendingCalls> keep = self->shared_from_this();
        self->armed_ = 0;
        uint64_t now = nb_keel_now_ms();
        if (self->connecting_ && self->connect_deadline_ != 0 && self->connect_deadline_ <= now)
            self->settle_connect(true);
        while (!self->heap_.empty() && self->heap_.front().deadline <= now) {
            Due due = self->heap_.front();
            std::pop_heap(self->heap_.begin(), self->heap_.end(), std::greater<>{});
            self->heap_.pop_back();
            if (self->stale(due))
                continue;
            nb_result verdict = self->slots_[due.slot].verdict;
            self->complete_with_failure(due.slot, verdict != 0 ? verdict : NB_KEEL_ERR_TIMEOUT);
        }
        self->arm();
    }

    // ---- Gathering Requests ----

    // The gathered Requests start behind room for a header that is never
    // sent: the channel's send patches the size there.
    void restart_gather() noexcept
    {
        nb_talon_buffer_reset(gather_);
        std::memset(gather_->base, 0, NB_TALON_HEADER_SIZE);
        gather_->read_ptr += NB_TALON_HEADER_SIZE;
        gather_->write_ptr += NB_TALON_HEADER_SIZE;
    }

    void gather(nb_talon_buffer *request)
    {
        if (gather_ == nullptr) {
            check(nb_talon_buffer_init_with_size(&gather_, default_batch_octets + NB_TALON_HEADER_SIZE),
                  "gathering calls");
            restart_gather();
        }
        uint32_t length = static_cast<uint32_t>(request->write_ptr - request->read_ptr);
        uint32_t size = length - NB_TALON_HEADER_SIZE;
        for (unsigned i = 0; i < 4; ++i)
            request->read_ptr[NB_TALON_SIZE_OFFSET + i] = static_cast<uint8_t>(size >> (8 * i));
        bool first = gather_->write_ptr == gather_->read_ptr;
        nb_result rc = nb_talon_buffer_put_buf(gather_, request->read_ptr, length);
        nb_talon_buffer_reset(request);
        if (rc != 0)
            throw Error(rc, "gathering a call");
        if (static_cast<uint32_t>(gather_->write_ptr - gather_->read_ptr) >= default_batch_octets) {
            write_gathered();
            return;
        }
        // Deadline "now": the timer runs once this turn's events are served.
        if (first)
            check(nb_keel_set_timer(keel_, &turn_end_, nb_keel_now_ms(), &PendingCalls::on_turn_end),
                  "scheduling the write of a call");
    }

    static void on_turn_end(void *data, nb_keel) noexcept
    {
        PendingCalls *self = static_cast<TurnEnd *>(data)->owner;
        std::shared_ptr<PendingCalls> keep = self->shared_from_this();
        self->write_gathered();
    }

public:
    // One send for every Request of the turn. The channel has no ORB, so the
    // send finishes what the socket does not take at once within the
    // object's timeout; a failure loses the connection.
    void write_gathered() noexcept
    {
        nb_keel_set_timer(keel_, &turn_end_, 0, nullptr);
        if (gather_ == nullptr || gather_->write_ptr == gather_->read_ptr || channel_ == nullptr || connecting_)
            return; // a connect under way sends them once made
        nb_result rc = nb_talon_channel_send(channel_, gather_, nullptr, nullptr, 0);
        restart_gather();
        if (rc != 0)
            lose();
    }

private:
    // ---- Replies ----

    // Writable while connecting, readable once connected.
    static nb_result on_event(void *data, nb_keel, nb_socket, uint32_t, void *) noexcept
    {
        auto *self = static_cast<PendingCalls *>(data);
        std::shared_ptr<PendingCalls> keep = self->shared_from_this();
        if (self->connecting_)
            self->settle_connect(false);
        else
            self->read_replies();
        return 0;
    }

    // Everything received is taken: messages already read into the channel
    // raise no further readable event. A peer sends at most a Reply per
    // call, so the bound only stops a peer that floods the connection.
    void read_replies() noexcept
    {
        // A completion that lost the connection may have opened another,
        // whose connect is under way: it is not read here.
        nb_talon_channel *channel = channel_;
        for (int taken = 0; taken < 65536 && channel != nullptr && channel_ == channel; ++taken) {
            nb_talon_message *message = nullptr;
            nb_talon_buffer *buffer = nullptr;
            uint8_t order = NB_TALON_LITTLE_ENDIAN;
            nb_result rc =
                nb_talon_channel_recv(channel, nullptr, &message, nullptr, nullptr, nullptr, &buffer, &order, 1);
            if (rc == 0 && buffer == nullptr)
                return;
            bool reply = channel->message->header != nullptr && channel->message->header[7] == NB_TALON_MESSAGE_REPLY &&
                         channel->mid_message == 0;
            if (rc != 0 && !reply) {
                lose();
                return;
            }
            if (!reply) {
                nb_talon_channel_ff(channel, buffer); // a Request: nobody serves this connection
            } else {
                const uint8_t *header = channel->message->header;
                uint32_t slot = find(channel->message->request_id);
                if (buffer != nullptr)
                    nb_talon_channel_ff(channel, buffer); // the octets stay where they lie
                if (slot != UINT32_MAX)
                    complete_with_reply(slot, header, order, rc, channel);
            }
            if (channel_ != channel || !more_to_take(channel))
                return;
        }
    }

    // Whether another receive can take something before the next readable
    // event: the start of a message is buffered (whole, or a header to
    // check), or the last read filled the buffer, so the socket may hold
    // more. After a short read the socket was drained; octets arriving
    // later raise an event of their own. This spares the read that would
    // only find the socket empty.
    static bool more_to_take(const nb_talon_channel *channel) noexcept
    {
        const nb_talon_buffer *in = channel->recv_buffer;
        if ((nb_socket_is_datagram(channel->socket) & 0xff) != 0 || in->write_ptr == in->end)
            return true;
        return static_cast<size_t>(in->write_ptr - in->read_ptr) >= NB_TALON_HEADER_SIZE;
    }

    nb_keel keel_;
    nb_talon_object *object_;
    nb_talon_channel *channel_ = nullptr;
    ChannelMark *mark_ = nullptr;           // the channel's, while connected
    nb_talon_profile *chosen_ = nullptr;    // the profile the connection went to
    std::vector<nb_talon_profile *> order_; // the profiles this connect tries, in turn
    size_t next_ = 0;                       // the next of them to try
    bool connecting_ = false;               // a stream connect is under way
    uint64_t connect_deadline_ = 0;         // when it fails (0: never)
    struct TurnEnd {
        PendingCalls *owner;
    } turn_end_{this}; // the owner of the gathering timer
    nb_talon_buffer *gather_ = nullptr;
    std::vector<Slot> slots_;
    std::vector<uint32_t> free_;
    std::vector<std::pair<uint32_t, uint32_t>> by_id_; // (request id, slot), by id, from first_
    size_t first_ = 0;                                 // entries before it are gone
    std::vector<Due> heap_;                            // by deadline, earliest first
    uint64_t armed_ = 0;
    uint32_t max_pending_ = default_max_pending;
    bool shut_ = false;
};

} // namespace detail

/// A call that completes later, as call_async hands it out: movable, and
/// able to cancel the call. Destroying it leaves the call running.
class PendingCall {
public:
    PendingCall() = default;
    /// The call in `slot` of `calls`, as long as its generation holds.
    PendingCall(std::weak_ptr<detail::PendingCalls> calls, uint32_t slot, uint32_t generation) noexcept
        : calls_(std::move(calls)), slot_(slot), generation_(generation)
    {}
    /// Takes over the handle; the one moved from cancels nothing.
    PendingCall(PendingCall &&) noexcept = default;
    /// Takes over the handle; the call this one named goes on running.
    PendingCall &operator=(PendingCall &&) noexcept = default;
    PendingCall(const PendingCall &) = delete;
    PendingCall &operator=(const PendingCall &) = delete;

    /// Whether the call is still in flight (neither completed nor cancelled).
    bool pending() const noexcept
    {
        std::shared_ptr<detail::PendingCalls> calls = calls_.lock();
        return calls && calls->is_pending(slot_, generation_);
    }
    /// Ends the call: its completion runs once with CANCELLED, from the
    /// loop (never inside cancel()), and a Reply arriving later is dropped.
    /// After completion, or on an empty handle, it does nothing.
    void cancel() noexcept
    {
        if (std::shared_ptr<detail::PendingCalls> calls = calls_.lock())
            calls->cancel(slot_, generation_);
    }

private:
    std::weak_ptr<detail::PendingCalls> calls_;
    uint32_t slot_ = 0;
    uint32_t generation_ = 0;
};

template <class Fill> class CallAwaiter;

/// How an Object whose reference has several profiles chooses among them.
enum class Policy {
    /// The first profile, in order, that gives a connection, kept while it
    /// works (the default); after a failure the next call starts over from
    /// the first, skipping peers that back off.
    pick_first,
    /// Each call to the next profile whose connection is up or can be made;
    /// the connections to the others stay open meanwhile. Synchronous calls
    /// only: a bound object's calls share its one connection.
    round_robin,
};

/// The mark of a call that may safely run twice (it changes nothing, or
/// changes it to the same each time): `object.call("get", fill,
/// talon::idempotent)`. Such a call whose Request was written and whose
/// connection was then lost before the Reply came is sent once more, on the
/// next profile, within the call's deadline. A call without it is never
/// sent again once written, since it may have run.
struct Idempotent {
    explicit constexpr Idempotent() = default;
};
/// The one value of Idempotent.
inline constexpr Idempotent idempotent{};

/// A remote object: a reference and, once a call is made, a channel to it.
class Object {
public:
    /// Holds no object: every call on it throws Error (3, BAD_VALUE) until
    /// an object is moved in. So does an Object whose object moved into the
    /// construction of another.
    Object() = default;
    /// Takes over an object record (and, when given, the options its new
    /// channels use, which must outlive it). Its calls are bounded only once
    /// set_timeout gives it a timeout.
    explicit Object(nb_talon_object *object, std::shared_ptr<SocketOptions> options = {}) noexcept
        : object_(object), options_(std::move(options))
    {}
    /// Writes out the oneway calls still held back, within the object's
    /// timeout, and releases the object. A failure to write them is logged
    /// (flush first to hear of it as an Error).
    ~Object()
    {
        if (state_ && state_->calls)
            state_->calls->shut();
        flush_or_log();
        if (state_ && state_->batch != nullptr)
            nb_talon_buffer_fina(state_->batch);
        if (state_) {
            for (nb_talon_channel *kept : state_->kept)
                nb_talon_channel_fina(kept);
        }
        if (mark_ != nullptr)
            detail::let_go_of_mark(mark_);
        nb_talon_object_fina(object_);
    }
    /// Takes over the other's object.
    Object(Object &&other) noexcept
        : object_(std::exchange(other.object_, nullptr)), options_(std::move(other.options_)),
          state_(std::move(other.state_)), mark_(std::exchange(other.mark_, nullptr)), timeout_ms_(other.timeout_ms_),
          tls_(std::move(other.tls_))
    {}
    /// Swaps objects with the other.
    Object &operator=(Object &&other) noexcept
    {
        std::swap(object_, other.object_);
        std::swap(options_, other.options_);
        std::swap(state_, other.state_);
        std::swap(mark_, other.mark_);
        std::swap(timeout_ms_, other.timeout_ms_);
        std::swap(tls_, other.tls_);
        return *this;
    }
    Object(const Object &) = delete;
    Object &operator=(const Object &) = delete;

    /// From an object URL. A timeout (0 for none) bounds every send and
    /// receive on the object's channel.
    static Object from_url(const std::string &url, uint32_t timeout_ms = default_timeout_ms, uint32_t buffer_size = 0)
    {
        nb_talon_object *object = nullptr;
        check(nb_talon_object_init_from_url(&object, url.c_str(), nullptr, buffer_size), "object URL '" + url + "'");
        Object owner(object);
        // An iiops URL's host name is what its server's certificate must
        // name; the profile keeps only the address.
        std::string host = detail::tls_host_of(url);
        if (!host.empty())
            owner.tls_ = std::make_shared<const TlsSettings>(TlsSettings{{}, {}, {}, host});
        owner.set_timeout(timeout_ms);
        return owner;
    }

    /// From an object URL, bound to `dispatcher` for calls that complete
    /// later (call_async, call_co): the object opens a connection of its own
    /// (shared with no other object), which the dispatcher watches. A stream
    /// connect does not block the loop: the calls started meanwhile leave
    /// once it is made, and go on to the next profile with the same key if
    /// it fails; it fails once `timeout_ms` has passed. Sends that the
    /// socket does not take at once are finished within `timeout_ms`.
    /// Synchronous calls work on it as on any object (they wait for a
    /// connect under way, within its time).
    static Object from_url(Dispatcher &dispatcher, const std::string &url, uint32_t timeout_ms = default_timeout_ms,
                           uint32_t buffer_size = 0)
    {
        Object owner = from_url(url, timeout_ms, buffer_size);
        owner.bind(dispatcher);
        return owner;
    }
    /// Binds the object to `dispatcher` (see from_url above); binding a bound
    /// object again does nothing.
    void bind(Dispatcher &dispatcher)
    {
        if (object_ == nullptr)
            throw Error(NB_TALON_BAD_VALUE, "binding a null object");
        ensure_state();
        if (!state_->calls)
            state_->calls = std::make_shared<detail::PendingCalls>(dispatcher.get(), object_);
    }

    /// Starts `operation` with the arguments fill(Writer&) marshals and
    /// returns at once. `on_done(CallOutcome&)` runs exactly once, on the
    /// dispatcher's thread from its loop (never inside call_async), with
    /// the results or the failure: NB_KEEL_ERR_TIMEOUT once `timeout_ms`
    /// has passed (0: no deadline), NB_TALON_CLOSED when the connection is
    /// lost, NB_TALON_CANCELLED on cancel() or when the object is
    /// destroyed (before its destructor returns), or an exception Reply's
    /// code, or the code of a connect that failed on every profile (10061
    /// refused, 9002 when its time ran out). Requests started in one turn
    /// of the loop leave together once the turn's events are served. Throws
    /// Error (and never calls on_done) when the call cannot start: an
    /// unbound object, a connect that fails at once on every profile,
    /// marshalling, or set_max_pending calls in flight already.
    template <class Fill>
    PendingCall call_async(std::string_view operation, Fill &&fill, Completion on_done,
                           uint32_t timeout_ms = default_timeout_ms)
    {
        detail::PendingCalls &calls = bound_calls();
        calls.connect();
        calls.refuse_past_limit();
        // The dispatcher watches the connection, so a peer that closed it is
        // seen there (completing its calls with CLOSED): no probe per call.
        nb_talon_buffer *request = start(operation, 1, std::forward<Fill>(fill), true);
        return launch(calls, request, std::move(on_done), timeout_ms);
    }
    /// An idempotent call that completes later: as above, and should the
    /// connection be lost after its Request was written (CLOSED), it is
    /// sent once more, on a new connection to the next profile, with what
    /// is left of its deadline; `on_done` then runs once, with the outcome
    /// of that second attempt. The handle returned names the first attempt:
    /// cancelling it once the second has started does not reach the second.
    template <class Fill>
    PendingCall call_async(std::string_view operation, Fill &&fill, Completion on_done, uint32_t timeout_ms, Idempotent)
    {
        detail::PendingCalls &calls = bound_calls();
        calls.connect();
        calls.refuse_past_limit();
        nb_talon_buffer *request = start(operation, 1, std::forward<Fill>(fill), true);
        auto again = std::make_shared<Resend>();
        again->calls = state_->calls;
        again->object = object_;
        again->lost = object_->profile;
        again->operation.assign(operation);
        again->body = request_body(request);
        again->deadline = timeout_ms == 0 ? 0 : nb_keel_now_ms() + timeout_ms;
        again->done = std::move(on_done);
        return launch(
            calls, request, [again](CallOutcome &outcome) { again->completed(outcome); }, timeout_ms);
    }
    /// Starts `operation` without arguments.
    PendingCall call_async(std::string_view operation, Completion on_done, uint32_t timeout_ms = default_timeout_ms)
    {
        return call_async(
            operation, [](Writer &) {}, std::move(on_done), timeout_ms);
    }
    /// Inside a coroutine, `Reply r = co_await object.call_co(op, fill)`: the
    /// call starts when awaited; the coroutine goes on with the Reply
    /// (copied out of the channel) or with Error thrown, as call_async
    /// completes. `fill` must live until the co_await expression ends.
    template <class Fill>
    CallAwaiter<std::remove_reference_t<Fill>> call_co(std::string_view operation, Fill &&fill,
                                                       uint32_t timeout_ms = default_timeout_ms)
    {
        return CallAwaiter<std::remove_reference_t<Fill>>(*this, operation, fill, timeout_ms);
    }
    /// Calls a bound object keeps in flight at most (default 4096); past
    /// them call_async throws TOO_LONG (2).
    void set_max_pending(uint32_t calls) { bound_calls().set_max_pending(calls); }
    /// How the object chooses among its reference's profiles (pick_first
    /// unless set).
    void set_policy(Policy policy)
    {
        require_object("set_policy");
        ensure_state();
        state_->policy = policy;
    }
    /// The policy set_policy gave.
    Policy policy() const noexcept { return state_ ? state_->policy : Policy::pick_first; }
    /// Calls in flight on a bound object (0 on an unbound one).
    uint32_t pending_calls() const noexcept { return state_ && state_->calls ? state_->calls->pending() : 0; }

    /// Sets the timeout of the channels this object opens from now on (0:
    /// none): it bounds connecting, each write as a whole however slowly
    /// the peer reads, and each call's wait for its Reply as a whole however
    /// many other messages arrive meanwhile. A stream connection also sends
    /// at once (no delay for coalescing): small requests would otherwise
    /// wait for the previous one's acknowledgement.
    void set_timeout(uint32_t timeout_ms)
    {
        require_object("set_timeout");
        auto options = std::make_shared<SocketOptions>();
        options->timeout(timeout_ms);
        const nb_talon_profile *first = object_->ior != nullptr ? object_->ior->profiles : nullptr;
        if (first != nullptr && (first->tag == TAG_INTERNET_IOP || first->tag == TAG_TLS_IOP))
            options->nodelay();
        if (tls_)
            detail::apply_tls(*options, *tls_);
        object_->socket_options = options->get();
        options_ = std::move(options);
        timeout_ms_ = timeout_ms;
    }

    /// The TLS settings of the connections this object opens over iiops
    /// from now on; an empty name keeps the URL's host. Files are read now:
    /// one that cannot be used throws Error (9013).
    void set_tls(TlsSettings settings)
    {
        require_object("set_tls");
        if (settings.name.empty() && tls_)
            settings.name = tls_->name;
        std::shared_ptr<const TlsSettings> previous = std::move(tls_);
        tls_ = std::make_shared<const TlsSettings>(std::move(settings));
        try {
            set_timeout(timeout_ms_);
        } catch (...) {
            tls_ = std::move(previous);
            throw;
        }
    }

    /// Calls `operation` with the arguments that fill(Writer&) marshals and
    /// waits for the reply: returns its results in place (see ReplyView;
    /// `Reply r = object.call(...)` copies them), or throws Error with the
    /// code of the failing step or of the exception the servant raised
    /// (9002, TIMEOUT, when the Reply is not in once the object's timeout
    /// has passed since the call began). Oneway calls still held back go out
    /// first. Allocates nothing once the channel is open, unless a step
    /// fails.
    ///
    /// The Request goes to the profile the policy picks. A failure while
    /// connecting, or a send that wrote nothing, goes on to the next profile
    /// within the call (fill then runs again); once written, the Request is
    /// never sent again, unless the call is marked idempotent (below).
    template <class Fill> [[nodiscard]] ReplyView call(std::string_view operation, Fill &&fill) &
    {
        return call_on_profiles(operation, fill, false);
    }
    /// An idempotent call (see Idempotent): one more attempt, on the next
    /// profile, when the connection was lost after the Request was written
    /// and the deadline has not passed. fill runs once per attempt.
    template <class Fill> [[nodiscard]] ReplyView call(std::string_view operation, Fill &&fill, Idempotent) &
    {
        return call_on_profiles(operation, fill, true);
    }
    /// Not on a temporary Object: the results would go with it.
    template <class Fill> ReplyView call(std::string_view operation, Fill &&fill, Idempotent) && = delete;
    /// Not on a temporary Object: the results would go with it.
    template <class Fill> ReplyView call(std::string_view operation, Fill &&fill) && = delete;
    /// Calls `operation` without arguments.
    [[nodiscard]] ReplyView call(std::string_view operation) &
    {
        return call(operation, [](Writer &) {});
    }
    /// Not on a temporary Object: the results would go with it.
    ReplyView call(std::string_view operation) && = delete;
    /// A oneway call: sent at once (after any held back), no reply. On a
    /// bound object it joins the Requests of this turn of the loop instead,
    /// behind the calls started before it, so it never overtakes them.
    template <class Fill> void oneway(std::string_view operation, Fill &&fill)
    {
        require_object("oneway");
        invalidate_views();
        if (state_ && state_->calls) {
            oneway_in_turn(operation, std::forward<Fill>(fill));
            return;
        }
        flush();
        start_and_send(operation, 0, fill);
    }
    /// A oneway call without arguments.
    void oneway(std::string_view operation)
    {
        oneway(operation, [](Writer &) {});
    }

    /// A oneway call held back: marshalled behind the others held back and
    /// written with them in one write once the batch is full (set_batch),
    /// on flush(), or before the next call or unbatched oneway on this
    /// object. The octets on the wire are those oneway() would send; only
    /// the writes differ. Calls on other objects sharing the channel may
    /// overtake a batch. Over datagrams, where one datagram carries one
    /// message, each call is sent at once.
    template <class Fill> void post(std::string_view operation, Fill &&fill)
    {
        require_object("post");
        invalidate_views();
        bool first_held_back = held_back() == 0;
        nb_talon_buffer *request = start(operation, 0, std::forward<Fill>(fill), !first_held_back);
        if ((nb_socket_is_datagram(object_->channel->socket) & 0xff) != 0) {
            nb_result rc = nb_talon_object_send(object_, request, nullptr, nullptr, 0);
            if (rc != 0 && rc != NB_TALON_QUEUED)
                throw Error(rc, "sending '" + std::string(operation) + "'");
            return;
        }
        nb_talon_buffer *batch = batch_buffer();
        uint32_t length = static_cast<uint32_t>(request->write_ptr - request->read_ptr);
        // Sizes are patched and observers told as the channel's send does.
        uint32_t size = length - NB_TALON_HEADER_SIZE;
        for (unsigned i = 0; i < 4; ++i)
            request->read_ptr[NB_TALON_SIZE_OFFSET + i] = static_cast<uint8_t>(size >> (8 * i));
        nb_talon_channel *channel = object_->channel;
        if (channel->delegate != nullptr && channel->delegate->message_out != nullptr)
            channel->delegate->message_out(channel, request->read_ptr, length, channel->delegate->user_data);
        nb_result rc = nb_talon_buffer_put_buf(batch, request->read_ptr, length);
        nb_talon_buffer_reset(request);
        if (rc != 0)
            throw Error(rc, "holding back a oneway call");
        ++state_->batched;
        if (state_->batched >= state_->batch_messages ||
            static_cast<uint32_t>(batch->write_ptr - batch->read_ptr) >= state_->batch_octets)
            write_batch(first_held_back);
    }
    /// A held-back oneway call without arguments.
    void post(std::string_view operation)
    {
        post(operation, [](Writer &) {});
    }
    /// Writes the oneway calls held back: one socket write when the socket
    /// takes them all. What it leaves is queued through the channel for its
    /// ORB to flush, or, on a channel without an ORB, written within the
    /// socket's timeout. A connection the peer has closed meanwhile (its end
    /// already there to see) is replaced by a fresh one first, since none of
    /// the calls has gone yet. Throws Error when the channel fails (the calls
    /// held back are then lost, and the next call connects afresh).
    void flush()
    {
        require_object("flush");
        if (state_ && state_->calls) {
            state_->calls->settle_connect_now();
            state_->calls->write_gathered(); // calls that complete later go first
        }
        if (!state_ || state_->batched == 0)
            return;
        write_batch(false);
    }
    /// Holds back at most `messages` oneway calls and about `octets` octets
    /// of them before writing them out (1 writes each at once); the calls
    /// already held back are flushed first.
    void set_batch(uint32_t messages, uint32_t octets = default_batch_octets)
    {
        flush();
        ensure_state();
        state_->batch_messages = std::max<uint32_t>(messages, 1);
        state_->batch_octets = std::max<uint32_t>(octets, 1);
    }
    /// How many oneway calls are held back.
    uint32_t held_back() const noexcept { return state_ ? state_->batched : 0; }

    /// Asks the object whether it is of the type: "_is_a" answers TRUE (1)
    /// for every registered object and OBJECT_NOT_EXIST for none.
    bool is_a(std::string_view type_id = object_type_id)
    {
        ReplyView reply = call("_is_a", [&](Writer &w) { w.put_string(type_id); });
        return reply.results().get_octet() != 0;
    }

    /// The object's channel, opened (or joined) first if it has none; the
    /// object keeps its hold, the caller gets none of its own.
    nb_talon_channel *channel()
    {
        require_object("channel");
        invalidate_views();
        nb_talon_channel *channel = nullptr;
        check(nb_talon_object_channel(object_, &channel), "opening the channel");
        return channel;
    }

    /// One URL per profile of the reference, in its order; none for an
    /// Object that holds no object.
    std::vector<std::string> urls() const
    {
        std::vector<std::string> result;
        const nb_talon_ior *ior = object_ != nullptr ? object_->ior : nullptr;
        for (const nb_talon_profile *p = ior != nullptr ? ior->profiles : nullptr; p != nullptr; p = p->next)
            result.push_back(profile_url(*p));
        return result;
    }

    /// The C object.
    nb_talon_object *get() const noexcept { return object_; }
    /// Whether it holds an object.
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    // What an object keeps beyond its record, made at its first post or
    // set_batch.
    struct State {
        nb_talon_buffer *batch = nullptr; // oneway calls held back, after the header room
        uint32_t batched = 0;
        uint32_t batch_messages = default_batch_messages;
        uint32_t batch_octets = default_batch_octets;
        std::shared_ptr<detail::PendingCalls> calls; // once bound to a dispatcher
        Policy policy = Policy::pick_first;
        // round_robin: the connections of the profiles not in use, by the
        // profile's place in the reference (one hold each), and the place
        // of the latest call's profile.
        std::vector<nb_talon_channel *> kept;
        uint32_t latest = UINT32_MAX;
    };

    // What an idempotent call that completes later needs to be sent again:
    // its operation and marshalled arguments, and the profile it went to.
    struct Resend {
        std::weak_ptr<detail::PendingCalls> calls;
        nb_talon_object *object = nullptr;
        const nb_talon_profile *lost = nullptr;
        std::string operation;
        std::vector<uint8_t> body;
        uint64_t deadline = 0;
        Completion done;
        bool sent_again = false;

        void completed(CallOutcome &outcome)
        {
            if (!sent_again && outcome.code() == NB_TALON_CLOSED && outcome.reply_status() == UINT32_MAX) {
                sent_again = true;
                std::shared_ptr<detail::PendingCalls> owner = calls.lock();
                uint64_t now = nb_keel_now_ms();
                if (owner && (deadline == 0 || now < deadline)) {
                    try {
                        send_again(*owner, deadline == 0 ? 0 : static_cast<uint32_t>(deadline - now));
                        return;
                    } catch (const Error &error) {
                        CallOutcome failed(nullptr, error.code(), UINT32_MAX, {});
                        done(failed);
                        return;
                    }
                }
            }
            done(outcome);
        }

        void send_again(detail::PendingCalls &owner, uint32_t timeout_ms)
        {
            // The lost connection's profile is left for the next one.
            if (object->channel == nullptr)
                object->profile = detail::profile_after(object, lost);
            owner.connect();
            nb_talon_buffer *request = start_on(
                object, operation, 1, [this](Writer &w) { w.put_octets(body); }, true);
            uint32_t request_id = nb_talon_request_id_of(request);
            auto [slot, generation] = owner.add(request_id, std::move(done), timeout_ms);
            try {
                owner.send(request);
            } catch (...) {
                owner.forget(slot);
                throw;
            }
        }
    };

    // Records the call started in `request` and sends it.
    PendingCall launch(detail::PendingCalls &calls, nb_talon_buffer *request, Completion on_done, uint32_t timeout_ms)
    {
        uint32_t request_id = nb_talon_request_id_of(request);
        auto [slot, generation] = calls.add(request_id, std::move(on_done), timeout_ms);
        try {
            calls.send(request);
        } catch (...) {
            calls.forget(slot);
            throw;
        }
        return PendingCall(state_->calls, slot, generation);
    }

    // The arguments marshalled behind a Request's header, which this
    // library wrote: no service contexts, the key and operation counted.
    static std::vector<uint8_t> request_body(const nb_talon_buffer *request)
    {
        const uint8_t *at = request->read_ptr;
        size_t length = static_cast<size_t>(request->write_ptr - request->read_ptr);
        auto ulong_at = [&](size_t offset) {
            return offset + 4 <= length
                       ? static_cast<uint32_t>(at[offset] | at[offset + 1] << 8 | at[offset + 2] << 16 |
                                               static_cast<uint32_t>(at[offset + 3]) << 24)
                       : 0u;
        };
        size_t offset = NB_TALON_HEADER_SIZE + 4 + 4 + 1; // contexts, request id, response expected
        offset += 4 + size_t{ulong_at(offset)};           // object key
        offset += 4 + size_t{ulong_at(offset)};           // operation
        offset += 4;                                      // principal
        if (offset > length)
            return {};
        return std::vector<uint8_t>(at + offset, at + length);
    }

    // The synchronous call, on the profiles as the policy and the retry
    // rules say (see call).
    template <class Fill> ReplyView call_on_profiles(std::string_view operation, Fill &fill, bool idempotent)
    {
        require_object("call");
        uint64_t deadline = timeout_ms_ != 0 ? nb_keel_now_ms() + timeout_ms_ : 0;
        invalidate_views();
        flush();
        for (int attempt = 0;; ++attempt) {
            uint32_t request_id = start_and_send(operation, 1, fill);
            // The Request may have opened or joined the channel it is answered on.
            invalidate_views();
            if (!idempotent || attempt > 0)
                return receive_reply(operation, request_id, deadline);
            // Held through the receive, so that after a failure the channel
            // can still tell whether a Reply to this Request ended the call.
            nb_talon_channel *channel = object_->channel;
            const nb_talon_profile *used = object_->profile;
            bool answered = false;
            try {
                detail::StepHold hold(channel);
                try {
                    return receive_reply(operation, request_id, deadline);
                } catch (const Error &) {
                    answered = channel->message->header != nullptr && channel->mid_message == 0 &&
                               channel->message->header[7] == NB_TALON_MESSAGE_REPLY &&
                               channel->message->request_id == request_id;
                    throw;
                }
            } catch (const Error &) {
                if (answered || (deadline != 0 && nb_keel_now_ms() >= deadline))
                    throw;
                steer_past(used);
            }
        }
    }

    // The next start of a Request looks for a channel from the profile
    // after `used` on.
    void steer_past(const nb_talon_profile *used)
    {
        if (object_->channel == nullptr)
            object_->profile = detail::profile_after(object_, used);
    }

    uint32_t profile_count() const noexcept
    {
        uint32_t count = 0;
        for (const nb_talon_profile *p = object_->ior != nullptr ? object_->ior->profiles : nullptr; p != nullptr;
             p = p->next)
            ++count;
        return count;
    }

    uint32_t place_of(const nb_talon_profile *profile) const noexcept
    {
        uint32_t place = 0;
        for (const nb_talon_profile *p = object_->ior->profiles; p != nullptr; p = p->next, ++place) {
            if (p == profile)
                return place;
        }
        return UINT32_MAX;
    }

    nb_talon_profile *profile_at(uint32_t place) const noexcept
    {
        nb_talon_profile *p = object_->ior->profiles;
        for (; p != nullptr && place > 0; --place)
            p = p->next;
        return p;
    }

    // round_robin, before a Request: the channel in use is kept with its
    // profile, and the object takes the next profile's open connection, or,
    // with none open, has the library look for one from that profile on
    // (connecting, or passing over peers that back off). A bound object's
    // connection is its calls' own and stays.
    void rotate()
    {
        if (!state_ || state_->policy != Policy::round_robin || state_->calls)
            return;
        uint32_t count = profile_count();
        if (count < 2)
            return;
        std::vector<nb_talon_channel *> &kept = state_->kept;
        kept.resize(count, nullptr);
        if (object_->channel != nullptr) {
            uint32_t place = place_of(object_->profile);
            if (place == UINT32_MAX)
                return;
            if (kept[place] != nullptr)
                nb_talon_channel_fina(kept[place]);
            kept[place] = std::exchange(object_->channel, nullptr);
        }
        uint32_t next = state_->latest == UINT32_MAX ? 0 : (state_->latest + 1) % count;
        nb_talon_channel *ready = std::exchange(kept[next], nullptr);
        if (ready != nullptr && (nb_socket_peer_closed(nb_talon_channel_socket(ready)) & 0xff) != 0) {
            nb_talon_channel_fina(ready);
            ready = nullptr;
        }
        object_->channel = ready;
        object_->profile = profile_at(next);
    }

    // A destructor cannot throw: the calls that could not go are logged.
    void flush_or_log() noexcept
    {
        uint32_t held = held_back();
        if (held == 0)
            return;
        char text[512];
        try {
            flush();
            return;
        } catch (const Error &error) {
            std::snprintf(text, sizeof text, "%u oneway calls held back were lost: %s", static_cast<unsigned>(held),
                          error.what());
        } catch (const std::exception &error) {
            std::snprintf(text, sizeof text, "%u oneway calls held back were lost: %s", static_cast<unsigned>(held),
                          error.what());
        } catch (...) {
            std::snprintf(text, sizeof text, "%u oneway calls held back were lost", static_cast<unsigned>(held));
        }
        static thread_local detail::LogBudget budget;
        detail::log_limited(budget, __LINE__, 2, "talon::Object::~Object", text);
    }

    // Writes the batch. A connection its peer has closed since the calls
    // were held back is given up for a fresh one first, since nothing of
    // the batch has gone; `channel_checked` says that the library has just
    // looked (the batch's only call was started a moment ago).
    void write_batch(bool channel_checked)
    {
        invalidate_views();
        state_->batched = 0;
        nb_talon_buffer *batch = state_->batch;
        nb_talon_channel *channel = object_->channel;
        nb_result rc = channel_checked && channel != nullptr ? 0 : nb_talon_object_channel(object_, &channel);
        if (rc == 0) {
            // The batch goes to the channel as one message, which writes it
            // behind whatever the channel has queued or gathered: the send
            // patches a size into the header room at the batch's base, which
            // is no part of the octets sent, and its observer has already
            // seen each message. A failed send gives the object's hold back,
            // which frees the channel unless others hold it too.
            nb_talon_channel_delegate *delegate = channel->delegate;
            bool held_by_others = channel->ref_count > 1;
            channel->delegate = nullptr;
            rc = nb_talon_object_send(object_, batch, nullptr, nullptr, 0);
            if (object_->channel == channel || held_by_others)
                channel->delegate = delegate;
            if (rc == NB_TALON_QUEUED) {
                state_->batch = nullptr; // the queue owns it now
                return;
            }
        }
        restart_batch(batch);
        if (rc != 0)
            throw Error(rc, "writing the oneway calls held back");
    }

    // A default-made or moved-from Object has nothing to call: every step
    // that needs the object says so instead of handing the library a null.
    void require_object(const char *step) const
    {
        if (object_ == nullptr)
            throw Error(NB_TALON_BAD_VALUE,
                        std::string(step) + " on a talon::Object that holds no object (default-made or moved from)");
    }

    detail::PendingCalls &bound_calls()
    {
        if (!state_ || !state_->calls)
            throw Error(NB_TALON_BAD_VALUE, "a call that completes later on an object bound to no dispatcher");
        return *state_->calls;
    }

    // A Reply to another request met by a synchronous call: one of this
    // object's calls that complete later gets it; any other (a late answer
    // to a call that timed out) is passed over. Its octets stay where they
    // lie after the channel moved past them.
    void pass_to_other_call(const uint8_t *header, uint32_t request_id, uint8_t order, nb_result code)
    {
        if (state_ && state_->calls)
            state_->calls->deliver(request_id, header, order, code);
    }
    // Whether a failed receive took an exception Reply to another request.
    bool other_failed_reply(uint32_t request_id, nb_result code)
    {
        nb_talon_channel *channel = object_->channel;
        if (channel == nullptr || channel->message->header == nullptr || channel->mid_message != 0 ||
            channel->message->header[7] != NB_TALON_MESSAGE_REPLY || channel->message->request_id == request_id)
            return false;
        pass_to_other_call(channel->message->header, channel->message->request_id, channel->message->header[6], code);
        return true;
    }

    void ensure_state()
    {
        if (!state_)
            state_ = std::make_unique<State>();
    }

    // A batch starts with room for a message header that is never sent (see
    // flush).
    nb_talon_buffer *batch_buffer()
    {
        ensure_state();
        if (state_->batch == nullptr) {
            nb_talon_buffer *made = nullptr;
            check(nb_talon_buffer_init_with_size(&made, state_->batch_octets + NB_TALON_HEADER_SIZE),
                  "holding back a oneway call");
            state_->batch = made;
            restart_batch(made);
        }
        return state_->batch;
    }

    static void restart_batch(nb_talon_buffer *batch) noexcept
    {
        nb_talon_buffer_reset(batch);
        std::memset(batch->base, 0, NB_TALON_HEADER_SIZE);
        batch->read_ptr += NB_TALON_HEADER_SIZE;
        batch->write_ptr += NB_TALON_HEADER_SIZE;
    }

    // Starts a Request in the channel's send buffer and marshals the
    // arguments. The operation goes on the wire with its NUL, counted; a
    // name that fits the wire's room is terminated on the stack. The library
    // makes sure first that the channel is still usable, which costs a look
    // at its socket: a call held back behind others skips it (`checked`),
    // as the batch's first call has made it and its flush makes it again.
    template <class Fill>
    nb_talon_buffer *start(std::string_view operation, uint8_t response_expected, Fill &&fill, bool checked = false)
    {
        // The look at the socket needs a connect under way to be over.
        if (!checked && state_ && state_->calls)
            state_->calls->settle_connect_now();
        return start_on(object_, operation, response_expected, std::forward<Fill>(fill), checked);
    }
    template <class Fill>
    static nb_talon_buffer *start_on(nb_talon_object *object_, std::string_view operation, uint8_t response_expected,
                                     Fill &&fill, bool checked)
    {
        char room[NB_TALON_OPERATION_ROOM + 1];
        std::string long_name;
        const char *name = room;
        if (operation.size() < sizeof room) {
            std::memcpy(room, operation.data(), operation.size());
            room[operation.size()] = '\0';
        } else {
            long_name.assign(operation);
            name = long_name.c_str();
        }
        nb_talon_buffer *request = nullptr;
        uint32_t length = static_cast<uint32_t>(operation.size() + 1);
        nb_result rc = checked && object_->channel != nullptr && object_->profile != nullptr
                           ? nb_talon_channel_start_request(object_->channel, object_->profile, &request, name, length,
                                                            response_expected)
                           : nb_talon_object_start_request(object_, name, length, response_expected, &request);
        if (rc != 0)
            throw Error(rc, "starting '" + std::string(operation) + "'");
        Writer writer(request);
        fill(writer);
        return request;
    }

    template <class Fill> void oneway_in_turn(std::string_view operation, Fill &&fill)
    {
        detail::PendingCalls &calls = *state_->calls;
        calls.connect();
        if (state_->batched != 0)
            flush(); // the held-back oneways are older
        calls.send(start(operation, 0, std::forward<Fill>(fill), true));
    }

    // Returns the request id the Request went out with. A send that wrote
    // none of it (a connection found broken at the first write) goes on to
    // the next profile, each profile once at most.
    template <class Fill> uint32_t start_and_send(std::string_view operation, uint8_t response_expected, Fill &fill)
    {
        uint32_t count = profile_count();
        for (uint32_t tries = 1;; ++tries) {
            rotate();
            nb_talon_buffer *request = start(operation, response_expected, fill);
            if (state_ && state_->policy == Policy::round_robin)
                state_->latest = place_of(object_->profile);
            uint32_t request_id = nb_talon_request_id_of(request);
            // Held through the send, so that its buffer shows afterwards
            // whether any of the Request went.
            nb_talon_channel *channel = object_->channel;
            const nb_talon_profile *used = object_->profile;
            const uint8_t *first = request->read_ptr;
            const uint8_t *last = request->write_ptr;
            nb_result rc = 0;
            bool unsent = false;
            {
                detail::StepHold hold(channel);
                rc = nb_talon_object_send(object_, request, nullptr, nullptr, 0);
                unsent = rc != 0 && rc != NB_TALON_QUEUED && request->read_ptr == first && request->write_ptr == last;
            }
            if (rc == 0 || rc == NB_TALON_QUEUED)
                return request_id;
            if (!unsent || tries >= count)
                throw Error(rc, "sending '" + std::string(operation) + "'");
            steer_past(used);
        }
    }

    // The Reply to the Request sent with `request_id`, by the deadline the
    // object's timeout set as the call began (0: none). A Reply to another
    // request (a late answer to an earlier call that timed out, on a channel
    // other objects share) is passed over, a bounded number of times and
    // only until the deadline. A receive that hands back nothing (a channel
    // an ORB serves does not block) is no message: the call waits for more.
    ReplyView receive_reply(std::string_view operation, uint32_t request_id, uint64_t deadline)
    {
        for (int passed_over = 0; passed_over < 64;) {
            nb_talon_message *message = nullptr;
            nb_talon_buffer *buffer = nullptr;
            uint8_t order = NB_TALON_LITTLE_ENDIAN;
            // A failed receive gives the channel back; the hold keeps its
            // octets there to read an exception Reply's body from.
            nb_talon_channel *held = object_->channel;
            if (held != nullptr)
                nb_talon_channel_retain(held);
            nb_result rc = nb_talon_object_recv(object_, &message, &buffer, &order, 1);
            std::optional<ExceptionReply> failure;
            if (held != nullptr) {
                if (rc != 0)
                    failure = exception_reply_to(held, request_id);
                let_go(held);
            }
            if (failure)
                throw *failure;
            if (rc != 0 && other_failed_reply(request_id, rc)) {
                ++passed_over;
                continue;
            }
            if (rc == 0 && buffer == nullptr)
                rc = wait_for_more(deadline);
            if (rc != 0)
                throw Error(rc, "the reply to '" + std::string(operation) + "'");
            if (buffer == nullptr)
                continue;
            uint32_t answered = nb_talon_reply_request_id(buffer, order);
            if (answered == request_id)
                return take_reply(object_->channel, message, buffer, order);
            nb_talon_channel_ff(object_->channel, buffer);
            pass_to_other_call(message->header, answered, order, 0);
            ++passed_over;
            if (deadline != 0 && nb_keel_now_ms() >= deadline)
                throw Error(NB_KEEL_ERR_TIMEOUT, "the reply to '" + std::string(operation) + "'");
        }
        throw Error(NB_TALON_EXCEPTION, "no reply to '" + std::string(operation) + "' among 64 messages");
    }

    // Undoes nb_talon_channel_retain. Releasing would also give back one of
    // the channel's shares, which the hold never took (and the connection
    // would stop being found by objects that could share it): the count
    // goes down here unless the hold is the last, which releases it.
    static void let_go(nb_talon_channel *held) noexcept
    {
        if (held->ref_count > 1)
            --held->ref_count;
        else
            nb_talon_channel_fina(held);
    }

    // The exception Reply to `request_id` the channel has just failed a
    // receive with, when that is what it failed with.
    static std::optional<ExceptionReply> exception_reply_to(const nb_talon_channel *channel, uint32_t request_id)
    {
        const nb_talon_message *message = channel->message;
        if (message->header == nullptr || channel->mid_message != 0 || message->header[7] != NB_TALON_MESSAGE_REPLY ||
            message->request_id != request_id)
            return std::nullopt;
        uint32_t status = 0;
        std::span<const uint8_t> body;
        if (!detail::reply_parts(message->header, nb_talon_message_length(message), &status, &body) ||
            status != NB_TALON_REPLY_EXCEPTION)
            return std::nullopt;
        return ExceptionReply::from_body(body, message->header[6]);
    }

    // Waits until the channel's socket has more to read, or room to write
    // while the channel still queues part of the Request (its ORB's
    // dispatcher, which would write it, cannot run while the call waits):
    // 0, or 9002 once the deadline (0: none) has passed.
    nb_result wait_for_more(uint64_t deadline) const
    {
        nb_talon_channel *channel = object_->channel;
        uint32_t events = NB_KEEL_READABLE | (channel->send_queue_head != nullptr ? NB_KEEL_WRITABLE : 0u);
        int wait_ms = -1;
        if (deadline != 0) {
            uint64_t now = nb_keel_now_ms();
            if (now >= deadline)
                return NB_KEEL_ERR_TIMEOUT;
            wait_ms = static_cast<int>(std::min<uint64_t>(deadline - now, INT32_MAX));
        }
        return nb_socket_wait(nb_talon_channel_socket(channel), events, wait_ms);
    }

    // The channel moves past the Reply at once, so that it is between
    // messages for whichever object receives on it next; the results stay
    // where they lie until the channel reads again, and the view reads only
    // within them.
    ReplyView take_reply(nb_talon_channel *channel, nb_talon_message *message, nb_talon_buffer *buffer, uint8_t order)
    {
        uint8_t *end = const_cast<uint8_t *>(detail::message_end(message));
        if (end > buffer->write_ptr)
            end = buffer->write_ptr;
        if (end < buffer->read_ptr)
            end = buffer->read_ptr;
        nb_talon_buffer results{};
        results.base = buffer->read_ptr;
        results.read_ptr = buffer->read_ptr;
        results.write_ptr = end;
        results.end = end;
        nb_talon_channel_ff(channel, buffer);
        return ReplyView(mark_, results, order);
    }

    // The mark follows the channel the object holds now: a step that failed
    // gave the channel back, and the next one opened or joined another.
    void follow_channel()
    {
        const nb_talon_channel *channel = object_->channel;
        if (mark_ != nullptr && mark_->channel == channel)
            return;
        if (mark_ != nullptr)
            detail::let_go_of_mark(std::exchange(mark_, nullptr));
        if (channel != nullptr)
            mark_ = detail::hold_mark(channel);
    }

    // Before a step that may receive on the channel, or give it back and so
    // free it (and a fresh one may then lie at the same address): views of
    // its results go stale first.
    void invalidate_views()
    {
        follow_channel();
        if (mark_ != nullptr)
            ++mark_->generation;
    }

    nb_talon_object *object_ = nullptr;
    std::shared_ptr<SocketOptions> options_;
    std::unique_ptr<State> state_;
    detail::ChannelMark *mark_ = nullptr;
    uint32_t timeout_ms_ = 0;                // what set_timeout gave; 0: none
    std::shared_ptr<const TlsSettings> tls_; // set_tls, or the URL's host; null: none
};

// ---- Coroutines -----------------------------------------------------------

/// A fire-and-forget coroutine that runs on the loop: it starts at once and
/// goes on each time what it awaits completes. An exception that escapes it
/// is logged and dropped (catch what you expect inside).
class Task {
public:
    /// The promise of a fire-and-forget coroutine.
    struct promise_type {
        /// The Task handed to the caller, which owns nothing.
        Task get_return_object() noexcept { return {}; }
        /// Runs at once.
        std::suspend_never initial_suspend() noexcept { return {}; }
        /// Frees itself when done.
        std::suspend_never final_suspend() noexcept { return {}; }
        /// Nothing to return.
        void return_void() noexcept {}
        /// Logged and dropped: a Task has nobody to throw to.
        void unhandled_exception() noexcept
        {
            _nb_log_header(__FILE__, __LINE__);
            _nb_log(1, "talon::Task", "an exception escaped a task and is dropped\n");
        }
    };
};

/// What `co_await object.call_co(operation, fill)` waits on: the Reply,
/// copied out of the channel, or Error with the code of what happened.
template <class Fill> class CallAwaiter {
public:
    /// A call of `operation` on `object`, started when awaited.
    CallAwaiter(Object &object, std::string_view operation, Fill &fill, uint32_t timeout_ms) noexcept
        : object_(object), operation_(operation), fill_(fill), timeout_ms_(timeout_ms)
    {}
    /// Always waits.
    bool await_ready() const noexcept { return false; }
    /// Starts the call; the coroutine goes on from its completion.
    void await_suspend(std::coroutine_handle<> waiting);
    /// The Reply, or throws the failure.
    Reply await_resume()
    {
        if (failure_)
            throw *failure_;
        if (code_ != 0)
            throw Error(code_, "the reply to '" + std::string(operation_) + "'");
        return std::move(*reply_);
    }

private:
    Object &object_;
    std::string_view operation_;
    Fill &fill_;
    uint32_t timeout_ms_;
    nb_result code_ = 0;
    std::optional<Reply> reply_;
    std::optional<ExceptionReply> failure_;
};

template <class Fill> void CallAwaiter<Fill>::await_suspend(std::coroutine_handle<> waiting)
{
    object_.call_async(
        operation_, fill_,
        [this, waiting](CallOutcome &outcome) {
            if (outcome.ok())
                reply_.emplace(outcome.reply());
            else
                code_ = outcome.code();
            if (!outcome.ok() && outcome.reply_status() == NB_TALON_REPLY_EXCEPTION)
                failure_ = ExceptionReply::from_body(outcome.reply_body(), outcome.reply_order());
            waiting.resume();
        },
        timeout_ms_);
}

inline Writer &Writer::put_object(const Object &object)
{
    if (!object)
        throw Error(NB_TALON_BAD_VALUE, "writing a reference of a talon::Object that holds no object");
    return done(nb_talon_buffer_put_object(buffer_, object.get()), "reference");
}

inline Object Reader::get_object()
{
    need(0, "reference");
    nb_talon_object *object = nullptr;
    nb_result rc = nb_talon_buffer_get_object(buffer_, &object, order_);
    Object owner(object);
    check(rc, "reading a reference");
    owner.set_timeout(default_timeout_ms);
    return owner;
}

// ---- Servants -------------------------------------------------------------

/// A Request kept by its servant to be answered later (Request::defer):
/// what the reply needs (the channel, held by reference count, the request
/// id, the byte order). reply() or fail() may be called from any later
/// callback of the same loop; destroyed without either, it answers
/// UNKNOWN. When the connection has closed meanwhile the reply is dropped.
/// Movable; a oneway Request's is empty and answers nothing.
class DeferredReply {
public:
    DeferredReply() = default;
    /// Keeps what a reply to `request_id` on `channel` needs (a hold on the channel).
    DeferredReply(nb_talon_channel *channel, uint32_t request_id, uint8_t order) noexcept
        : channel_(channel), request_id_(request_id), order_(order), served_(channel->orb != nullptr),
          requester_(channel->last_recv_address), requester_port_(channel->last_recv_port)
    {
        nb_talon_channel_retain(channel);
    }
    /// Answers UNKNOWN when nothing was answered.
    ~DeferredReply() { fail(NB_TALON_EXCEPTION); }
    /// Takes over the other's request.
    DeferredReply(DeferredReply &&other) noexcept
        : channel_(std::exchange(other.channel_, nullptr)), request_id_(other.request_id_), order_(other.order_),
          served_(other.served_), requester_(other.requester_), requester_port_(other.requester_port_)
    {}
    /// Answers its own request with UNKNOWN first, then takes over the other's.
    DeferredReply &operator=(DeferredReply &&other) noexcept
    {
        if (this != &other) {
            fail(NB_TALON_EXCEPTION);
            channel_ = std::exchange(other.channel_, nullptr);
            request_id_ = other.request_id_;
            order_ = other.order_;
            served_ = other.served_;
            requester_ = other.requester_;
            requester_port_ = other.requester_port_;
        }
        return *this;
    }
    DeferredReply(const DeferredReply &) = delete;
    DeferredReply &operator=(const DeferredReply &) = delete;

    /// Whether a reply is still owed.
    bool pending() const noexcept { return channel_ != nullptr; }
    /// The id of the Request answered.
    uint32_t request_id() const noexcept { return request_id_; }
    /// The byte order the Request's arguments came in.
    uint8_t order() const noexcept { return order_; }

    /// Replies with the results fill(Writer&) marshals. A second reply, or a
    /// reply after fail(), does nothing.
    template <class Fill> void reply(Fill &&fill)
    {
        nb_talon_buffer *buffer = start(NB_TALON_REPLY_NO_EXCEPTION);
        if (buffer == nullptr)
            return;
        try {
            Writer writer(buffer);
            fill(writer);
        } catch (...) {
            nb_talon_buffer_reset(buffer);
            fail(NB_TALON_MARSHAL);
            throw;
        }
        finish(buffer);
    }
    /// Replies with an empty body.
    void reply()
    {
        reply([](Writer &) {});
    }
    /// Replies with a Reply of `status` whose body is `body` as it is (a
    /// gateway passing on what another object answered).
    void reply_octets(uint32_t status, std::span<const uint8_t> body)
    {
        nb_talon_buffer *buffer = start(status);
        if (buffer == nullptr)
            return;
        if (nb_talon_buffer_put_buf(buffer, body.data(), static_cast<uint32_t>(body.size())) != 0) {
            nb_talon_buffer_reset(buffer);
            fail(NB_TALON_NO_MEMORY);
            return;
        }
        finish(buffer);
    }
    /// Answers with the exception `repository_id` (status 1): the ID, a
    /// ulong 0, `code` and the members fill(Writer&) marshals.
    template <class Fill> void reply_exception(std::string_view repository_id, nb_result code, Fill &&fill)
    {
        nb_talon_buffer *buffer = start(NB_TALON_REPLY_EXCEPTION);
        if (buffer == nullptr)
            return;
        try {
            Writer writer(buffer);
            writer.put_string(repository_id).put_ulong(0).put_ulong(static_cast<uint32_t>(code));
            fill(writer);
        } catch (...) {
            nb_talon_buffer_reset(buffer);
            fail(NB_TALON_MARSHAL);
            throw;
        }
        finish(buffer);
    }
    /// Answers with the system exception for `code`, as the ORB would for a
    /// servant that failed with it (508 BAD_OPERATION, 510 MARSHAL, 511
    /// OBJECT_NOT_EXIST, anything else UNKNOWN).
    void fail(nb_result code) noexcept
    {
        nb_talon_buffer *buffer = start(NB_TALON_REPLY_EXCEPTION);
        if (buffer == nullptr)
            return;
        if (nb_talon_buffer_put_cstring(buffer, exception_id(code)) != 0 || nb_talon_buffer_put_ulong(buffer, 0) != 0 ||
            nb_talon_buffer_put_ulong(buffer, static_cast<uint32_t>(code)) != 0) {
            nb_talon_buffer_reset(buffer);
            release();
            return;
        }
        finish(buffer);
    }

private:
    static const char *exception_id(nb_result code) noexcept
    {
        switch (code) {
        case NB_TALON_BAD_OPERATION:
            return "IDL:omg.org/CORBA/BAD_OPERATION:1.0";
        case NB_TALON_MARSHAL:
            return "IDL:omg.org/CORBA/MARSHAL:1.0";
        case NB_TALON_OBJECT_NOT_EXIST:
            return "IDL:omg.org/CORBA/OBJECT_NOT_EXIST:1.0";
        default:
            return "IDL:omg.org/CORBA/UNKNOWN:1.0";
        }
    }
    // The Reply's headers in the channel's send buffer; null when nothing is
    // owed any more, or when the connection its ORB served has closed (the
    // reply is then dropped).
    nb_talon_buffer *start(uint32_t status) noexcept
    {
        if (channel_ == nullptr)
            return nullptr;
        if (served_ && channel_->orb == nullptr) {
            release();
            return nullptr;
        }
        nb_talon_buffer *buffer = nullptr;
        if (nb_talon_channel_start_reply(channel_, &buffer, request_id_, status) != 0) {
            release();
            return nullptr;
        }
        return buffer;
    }
    // Queued is as good as written: the ORB flushes it. A failed send leaves
    // the connection to the ORB, which closes it.
    // A datagram endpoint answers whoever sent its latest datagram: the
    // reply is aimed at its own requester, and the endpoint then answers
    // the latest sender again.
    void finish(nb_talon_buffer *buffer) noexcept
    {
        nb_socket socket = nb_talon_channel_socket(channel_);
        bool aimed =
            (nb_socket_is_datagram(socket) & 0xff) != 0 && nb_socket_reply_to(socket, requester_, requester_port_) == 0;
        nb_talon_channel_send(channel_, buffer, nullptr, nullptr, 0);
        if (aimed)
            nb_socket_reply_to(socket, channel_->last_recv_address, channel_->last_recv_port);
        release();
    }
    void release() noexcept { nb_talon_channel_fina(std::exchange(channel_, nullptr)); }

    nb_talon_channel *channel_ = nullptr;
    uint32_t request_id_ = 0;
    uint8_t order_ = NB_TALON_LITTLE_ENDIAN;
    bool served_ = false;
    nb_ipv4_address requester_{}; // the sender of a datagram Request
    uint16_t requester_port_ = 0;
};

/// One Request as a servant sees it.
class Request {
public:
    /// The Request the ORB hands a servant; made by the ORB, not by servants.
    Request(nb_talon_channel *channel, nb_talon_message *message, nb_talon_buffer *buffer, const char *operation,
            uint32_t operation_length, uint32_t request_id, uint8_t order) noexcept
        : channel_(channel), message_(message), operation_(operation, operation_length), request_id_(request_id),
          args_(buffer, order, detail::message_end(message))
    {}

    /// The operation name, up to its NUL.
    std::string_view operation() const noexcept
    {
        return operation_.substr(0, std::min(operation_.find('\0'), operation_.size()));
    }
    /// Whether the operation is exactly `name` and its NUL, as clients send it.
    bool is(std::string_view name) const noexcept
    {
        return operation_.size() == name.size() + 1 && operation_.back() == '\0' &&
               operation_.substr(0, name.size()) == name;
    }
    /// The arguments, in the Request's byte order.
    Reader &args() noexcept { return args_; }
    /// Whether the caller expects no reply.
    bool oneway() const noexcept { return message_->response_expected == 0; }
    /// The Request's id.
    uint32_t request_id() const noexcept { return request_id_; }
    /// Whether a reply was sent.
    bool replied() const noexcept { return replied_; }
    /// The channel the Request came on.
    nb_talon_channel *channel() const noexcept { return channel_; }
    /// The subject of the certificate the caller presented over iiops and
    /// the server verified ("CN=client,O=Example"); empty without TLS or
    /// without a client certificate (VERIFY=none asks for none).
    std::string peer_subject() const { return detail::tls_peer_text(channel_, NB_TLS_PEER_SUBJECT); }
    /// That certificate's subject alternative names ("DNS:client.example",
    /// "IP:127.0.0.1", "email:...", "URI:..."); none without one.
    std::vector<std::string> peer_names() const
    {
        std::string text = detail::tls_peer_text(channel_, NB_TLS_PEER_NAMES);
        std::vector<std::string> names;
        for (size_t start = 0; start < text.size();) {
            size_t end = std::min(text.find('\n', start), text.size());
            names.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return names;
    }
    /// Keeps the Request to answer it later, through the DeferredReply (a
    /// oneway Request's is empty): the servant may then return without a
    /// reply. At most once per Request.
    DeferredReply defer()
    {
        if (deferred_ || replied_)
            throw Error(NB_TALON_BAD_VALUE, "deferring a request answered or deferred already");
        deferred_ = true;
        if (oneway())
            return {};
        return DeferredReply(channel_, request_id_, args_.order());
    }
    /// Whether the servant kept the Request to answer it later.
    bool deferred() const noexcept { return deferred_; }

    /// Replies with the results that fill(Writer&) marshals (status 0). A
    /// Request has one reply: a second throws Error (3, BAD_VALUE) and
    /// sends nothing.
    template <class Fill> void reply(Fill &&fill)
    {
        if (replied_)
            throw Error(NB_TALON_BAD_VALUE, "a second reply to '" + std::string(operation()) + "'");
        nb_talon_buffer *buffer = nullptr;
        check(nb_talon_channel_start_reply(channel_, &buffer, request_id_, 0), "starting the reply");
        Writer writer(buffer);
        fill(writer);
        nb_result rc = nb_talon_channel_send(channel_, buffer, nullptr, nullptr, 0);
        if (rc != 0 && rc != NB_TALON_QUEUED)
            throw Error(rc, "sending the reply");
        replied_ = true;
    }
    /// Replies with an empty body.
    void reply()
    {
        reply([](Writer &) {});
    }
    /// Replies with the exception `repository_id` (status 1): the ID, a ulong
    /// 0, `code` (which a caller that does not know the exception fails
    /// with) and the members fill(Writer&) marshals. A oneway Request gets
    /// nothing; a second reply throws Error (3, BAD_VALUE).
    template <class Fill> void reply_exception(std::string_view repository_id, nb_result code, Fill &&fill)
    {
        if (replied_)
            throw Error(NB_TALON_BAD_VALUE, "a second reply to '" + std::string(operation()) + "'");
        if (oneway())
            return;
        nb_talon_buffer *buffer = nullptr;
        check(nb_talon_channel_start_reply(channel_, &buffer, request_id_, NB_TALON_REPLY_EXCEPTION),
              "starting the reply");
        Writer writer(buffer);
        writer.put_string(repository_id).put_ulong(0).put_ulong(static_cast<uint32_t>(code));
        fill(writer);
        nb_result rc = nb_talon_channel_send(channel_, buffer, nullptr, nullptr, 0);
        if (rc != 0 && rc != NB_TALON_QUEUED)
            throw Error(rc, "sending the reply");
        replied_ = true;
    }

private:
    friend class Orb;

    // Whether the caller waits for an answer the servant has not given; a
    // Request kept for later (defer) owes nothing here, its DeferredReply
    // answers it.
    bool unanswered() const noexcept { return !oneway() && !replied_ && !deferred_; }

    nb_talon_channel *channel_;
    nb_talon_message *message_;
    std::string_view operation_;
    uint32_t request_id_;
    Reader args_;
    bool replied_ = false;
    bool deferred_ = false;
};

/// A servant: anything callable with a Request&. Throwing Error(code) makes
/// the ORB send the system exception for that code (508 BAD_OPERATION, 510
/// MARSHAL, 511 OBJECT_NOT_EXIST, anything else UNKNOWN) unless the servant
/// had already replied. Any other exception, and a return without a reply
/// to a caller that waits for one, is answered UNKNOWN (500) at once and
/// logged with the operation and the caller (rate-limited, through keel's
/// log), the exception's what() included; so is an exception after the
/// reply, which sends nothing more.
using Handler = std::function<void(Request &)>;

/// One protocol table entry, as nb_talon_orb_init opens it.
///
/// `options` holds space-separated words; a later word overrides an
/// earlier one, and unknown words are ignored. Socket options, each off
/// unless named: DEBUG, DONTROUTE, KEEPALIVE, REUSEADDR and NODELAY set
/// that option on every connection an iiop endpoint accepts and on a
/// datagram endpoint's socket (NODELAY only on streams); REUSEPORT lets
/// several iiop listeners that all carry it share the address and port
/// (refused on Windows, 10045).
///
/// TLS words of an iiops endpoint (docs/tls.md): CERT=path and KEY=path
/// (PEM, both needed), CA=path and VERIFY=none|optional|require for client
/// certificates (default none). The files are read by the constructor; one
/// that cannot be used throws Error (9013) after a log line naming it.
///
/// Limits, KEYWORD=value in decimal digits; all but MAXMSG concern iiop
/// endpoints only:
/// - BACKLOG=n (1 to 2147483647): listen backlog; default the system's
///   maximum.
/// - MAXCONN=n (at least 1): connections held at once, past which a new
///   one is closed at once; default the descriptor limit minus an eighth
///   of it (16 to 256 kept back).
/// - MAXQUEUE=n (at least 1): output memory per connection (the storage
///   of its queued replies and of those being gathered), past which it is
///   not read until that drains to half; default 8388608 (8 MiB).
/// - MAXMSG=n (1 to TALON_MAX_MESSAGE_SIZE): largest message body
///   accepted; default TALON_MAX_MESSAGE_SIZE (16777216 unless built
///   otherwise).
/// - STALL=s (0 to 86400): seconds a connection may sit inside a message,
///   or with output its peer does not take, before it is closed; default
///   60; 0 never.
/// - IDLE=s (0 to 86400): seconds a connection may have nothing in flight
///   before it is closed; default 0, never.
/// - TRIM=ms (1 to 86400000): milliseconds a connection keeps storage
///   grown for large messages after the last one; default 1000.
///
/// A limit word with a missing, malformed or out-of-range value makes
/// nb_talon_orb_init fail with 3 (NB_TALON_BAD_VALUE), and so the Orb
/// constructor throw Error with that code.
struct Endpoint {
    /// Name by which URLs are asked for (at most 31 characters).
    std::string name;
    /// TAG_INTERNET_IOP, TAG_UDP_IOP, TAG_MULTICAST_IOP or TAG_TLS_IOP.
    uint32_t tag = TAG_INTERNET_IOP;
    std::string address = "127.0.0.1"; ///< "*" for the any address
    uint16_t port = 0;                 ///< 0 lets the system choose
    std::string options;               ///< socket option and limit words, as above; "" for none
};

/// The broker on a dispatcher, with its endpoints and servants. It must not
/// outlive the dispatcher it was made on.
class Orb {
public:
    /// Opens every endpoint on `dispatcher`; throws Error when one fails.
    Orb(Dispatcher &dispatcher, std::vector<Endpoint> endpoints) : endpoints_(std::move(endpoints))
    {
        for (const Endpoint &e : endpoints_)
            table_.push_back(nb_talon_protocol{e.name.c_str(), e.tag, e.address.c_str(), e.port,
                                               e.options.empty() ? nullptr : e.options.c_str()});
        table_.push_back(nb_talon_protocol{nullptr, 0, nullptr, 0, nullptr});
        nb_result rc = nb_talon_orb_init(&orb_, dispatcher.get(), table_.data(), nullptr, nullptr, nullptr);
        if (rc != 0) {
            if (orb_ != nullptr)
                nb_talon_orb_fina(orb_);
            throw Error(rc, "opening the ORB's endpoints");
        }
    }
    ~Orb() { nb_talon_orb_fina(orb_); }
    Orb(const Orb &) = delete;
    Orb &operator=(const Orb &) = delete;

    /// Registers `handler` under `key` and returns the object reference:
    /// one profile per endpoint, or per endpoint named `protocol`. The
    /// reference names its type `type_id` (a repository ID such as
    /// "IDL:echo/Echo:1.0"), or the ORB's default type when that is empty.
    Object add_servant(std::string_view key, Handler handler, const char *protocol = nullptr,
                       std::string_view type_id = {})
    {
        handlers_.push_back(std::move(handler));
        std::string text(key);
        nb_talon_object *object = nullptr;
        nb_result rc =
            nb_talon_orb_register_servant(orb_, &handlers_.back(), &Orb::dispatch, text.c_str(), &object, protocol);
        Object owner(object);
        check(rc, "registering servant '" + text + "'");
        if (!type_id.empty())
            owner = retyped(owner, type_id);
        owner.set_timeout(default_timeout_ms);
        return owner;
    }

    /// The object URL of `key` on the endpoint named `protocol`.
    std::string url(const std::string &protocol, const std::string &key) const
    {
        std::string url(key.size() + 32, '\0');
        check(nb_talon_orb_protocol_to_url(orb_, protocol.c_str(), key.c_str(), url.data()),
              "URL of endpoint '" + protocol + "'");
        url.resize(std::strlen(url.c_str()));
        return url;
    }

    /// The endpoints as given.
    const std::vector<Endpoint> &endpoints() const noexcept { return endpoints_; }
    /// The C ORB.
    nb_talon_orb *get() const noexcept { return orb_; }

private:
    static nb_result dispatch(void *servant, nb_keel, nb_talon_orb *, nb_talon_channel *channel,
                              nb_talon_message *message, nb_talon_buffer *buffer, const char *operation,
                              uint32_t operation_length, uint32_t request_id, uint8_t byte_order) noexcept
    {
        Request request(channel, message, buffer, operation, operation_length, request_id, byte_order);
        try {
            (*static_cast<Handler *>(servant))(request);
            if (!request.unanswered())
                return 0;
            log_failure(request, "returned without replying");
            return NB_TALON_EXCEPTION;
        } catch (const Error &error) {
            // An Error thrown before the reply is the servant's answer.
            if (request.replied())
                log_failure(request, error.what());
            return outcome(request, error.code() != 0 ? error.code() : NB_TALON_EXCEPTION);
        } catch (const std::bad_alloc &error) {
            log_failure(request, error.what());
            return outcome(request, NB_TALON_NO_MEMORY);
        } catch (const std::exception &error) {
            log_failure(request, error.what());
            return outcome(request, NB_TALON_EXCEPTION);
        } catch (...) {
            log_failure(request, "an exception that is no std::exception");
            return outcome(request, NB_TALON_EXCEPTION);
        }
    }
    // The same reference with another type id. Marshalled and read back, so
    // that the library allocates the id it frees (on Windows the program
    // and the DLL need not share a heap).
    static Object retyped(const Object &object, std::string_view type_id)
    {
        Buffer marshalled;
        marshalled.writer().put_object(object);
        Reader reader = marshalled.reader();
        reader.get_string_view();
        Buffer copy;
        copy.writer().put_string(type_id).put_octets({marshalled.get()->read_ptr, reader.remaining()});
        return copy.reader().get_object();
    }
    /// A reply already sent cannot be followed by an exception reply, and a
    /// request kept for later is answered by its DeferredReply.
    static nb_result outcome(const Request &request, nb_result code)
    {
        return request.replied() || request.deferred() ? 0 : code;
    }

    // What went wrong in a servant, which the caller learns only as a code.
    static void log_failure(const Request &request, const char *what) noexcept
    {
        nb_ipv4_address peer{};
        uint16_t port = 0;
        nb_talon_channel_last_recv_from(request.channel(), &peer, &port);
        char address[NB_TALON_HOST_ROOM];
        nb_ipv4_address_name(peer, address, sizeof address);
        std::string_view operation = request.operation();
        const char *answer = request.replied()  ? "its reply had gone"
                             : request.oneway() ? "oneway, not answered"
                                                : "answered UNKNOWN";
        char text[768];
        std::snprintf(text, sizeof text, "servant of '%.*s' called from %s:%u: %s; %s",
                      static_cast<int>(std::min<size_t>(operation.size(), NB_TALON_OPERATION_ROOM)), operation.data(),
                      address, static_cast<unsigned>(port), what, answer);
        static thread_local detail::LogBudget budget;
        detail::log_limited(budget, __LINE__, 2, "talon::Orb::dispatch", text);
    }

    std::vector<Endpoint> endpoints_;
    std::vector<nb_talon_protocol> table_;
    std::list<Handler> handlers_; ///< stable addresses: each is a servant pointer
    nb_talon_orb *orb_ = nullptr;
};

// ---- Typed calls ----------------------------------------------------------
//
// What the stubs talon-idl generates hand out for calls that complete later.

/// How a typed call that completes later ended: its value (R: the return
/// value, a struct of the results, or void) or the failure, as an exception
/// to rethrow (the stub's typed exception, ExceptionReply or Error).
template <class R> class Result {
public:
    /// Whether the call gave its value.
    bool ok() const noexcept { return value_.has_value(); }
    /// The failure; null when the call gave its value.
    std::exception_ptr failure() const noexcept { return failure_; }
    /// The value (moved out); rethrows the failure instead.
    R value()
    {
        if (failure_)
            std::rethrow_exception(failure_);
        if constexpr (!std::is_void_v<R>)
            return std::move(*value_);
    }
    /// Sets the value (none for void).
    template <class... V> void set(V &&...value) { value_.emplace(std::forward<V>(value)...); }
    /// Sets the failure.
    void fail(std::exception_ptr failure) noexcept { failure_ = std::move(failure); }

private:
    std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value_;
    std::exception_ptr failure_;
};

/// What `co_await stub.op_co(...)` waits on: a typed call started when
/// awaited by `start(done)` (the stub's op_async); the coroutine goes on
/// with the value, or with the failure thrown.
template <class R> class Awaitable {
public:
    /// Starts the call with its completion.
    using Start = std::function<PendingCall(std::function<void(Result<R> &)>)>;
    /// A call that `start` begins when awaited.
    explicit Awaitable(Start start) : start_(std::move(start)) {}
    /// Always waits.
    bool await_ready() const noexcept { return false; }
    /// Starts the call; the coroutine goes on from its completion.
    void await_suspend(std::coroutine_handle<> waiting)
    {
        start_([this, waiting](Result<R> &result) {
            result_ = std::move(result);
            waiting.resume();
        });
    }
    /// The value, or throws the failure.
    R await_resume() { return result_.value(); }

private:
    Start start_;
    Result<R> result_;
};

} // namespace talon

#endif // TALON_HPP
