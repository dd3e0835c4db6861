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
#include <functional>
#include <list>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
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
    CallOutcome(ReplyView *reply, nb_result code, uint32_t status, std::span<const uint8_t> body) noexcept
        : reply_(reply), code_(code), status_(status), body_(body)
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

private:
    ReplyView *reply_;
    nb_result code_;
    uint32_t status_;
    std::span<const uint8_t> body_;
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
    uint32_t pending() const noexcept { return static_cast<uint32_t>(by_id_.size()); }
    void set_max_pending(uint32_t most) noexcept { max_pending_ = std::max<uint32_t>(most, 1); }

    // The object's own connection, opened and watched if it has none.
    void connect()
    {
        if (shut_)
            throw Error(NB_TALON_CANCELLED, "a call on an object being destroyed");
        if (channel_ != nullptr)
            return;
        nb_talon_channel *channel = open_private_channel();
        nb_result rc = nb_talon_object_set_channel(object_, channel);
        if (rc == 0)
            rc = nb_keel_register_socket(keel_, nb_talon_channel_socket(channel), NB_KEEL_READABLE, this,
                                         &PendingCalls::on_readable, nullptr);
        if (rc != 0) {
            nb_talon_channel_fina(channel);
            throw Error(rc, "watching the object's connection");
        }
        channel_ = channel; // the hold taken when it was opened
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
        auto at = std::upper_bound(by_id_.begin(), by_id_.end(), std::pair<uint32_t, uint32_t>{request_id, UINT32_MAX});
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
               slots_[slot].verdict == 0;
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
    // a synchronous call): true when it was one of these calls'.
    bool deliver(uint32_t request_id, const uint8_t *header, uint8_t order, nb_result code)
    {
        uint32_t slot = find(request_id);
        if (slot == UINT32_MAX)
            return false;
        complete_with_reply(slot, header, order, code);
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
    };
    struct Due {
        uint64_t deadline;
        uint32_t slot;
        uint32_t generation;
        bool operator>(const Due &other) const noexcept { return deadline > other.deadline; }
    };

    nb_talon_channel *open_private_channel()
    {
        const nb_talon_profile *profile = object_->profile != nullptr ? object_->profile
                                          : object_->ior != nullptr   ? object_->ior->profiles
                                                                      : nullptr;
        if (profile == nullptr)
            throw Error(NB_TALON_BAD_VALUE, "an object without a profile");
        nb_socket socket = nullptr;
        nb_result rc = NB_TALON_BAD_VALUE;
        if (profile->tag == TAG_INTERNET_IOP) {
            rc = nb_tcp_socket_init(&socket);
        } else if (profile->tag == TAG_TLS_IOP) {
            rc = nb_tls_socket_init(&socket);
        } else if (profile->tag == TAG_UDP_IOP) {
            rc = nb_udp_socket_init(&socket);
            if (rc == 0)
                rc = nb_socket_bind(socket, nb_ipv4_address_any(), 0);
        }
        // The object's options first, so that its timeout bounds the connect.
        if (rc == 0 && object_->socket_options != nullptr)
            rc = nb_socket_set_options(socket, object_->socket_options);
        if (rc == 0)
            rc = nb_socket_connect(socket, profile->address, profile->port);
        nb_talon_channel *channel = nullptr;
        if (rc == 0)
            rc = nb_talon_channel_init(&channel, socket, object_->socket_options, object_->buffer_size);
        if (rc != 0) {
            nb_socket_fina(socket);
            throw Error(rc, "connecting to '" + profile_url(*profile) + "'");
        }
        return channel;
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
        nb_keel_unregister_socket(keel_, nb_talon_channel_socket(channel_));
        if (object_ != nullptr && object_->channel == channel_) {
            object_->channel = nullptr;
            nb_talon_channel_fina(channel_);
        }
        nb_talon_channel_fina(channel_);
        channel_ = nullptr;
        armed_ = 0;
    }

    // The connection failed: every call on it completes with CLOSED, once.
    void lose() noexcept
    {
        detach();
        complete_all(NB_TALON_CLOSED);
    }

    // Completions may start new calls (on a new connection): only those in
    // flight now are completed.
    void complete_all(nb_result code) noexcept
    {
        std::vector<std::pair<uint32_t, uint32_t>> ending;
        try {
            for (const auto &entry : by_id_)
                ending.emplace_back(entry.second, slots_[entry.second].generation);
        } catch (...) {
            ending.clear();
        }
        for (auto [slot, generation] : ending) {
            if (slot < slots_.size() && slots_[slot].generation == generation && slots_[slot].active)
                complete_with_failure(slot, code);
        }
        if (ending.empty()) {
            // Out of memory for the list: complete them one by one.
            while (!by_id_.empty())
                complete_with_failure(by_id_.front().second, code);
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
        ++s.generation; // handles to this call are stale from now on
        try {
            free_.push_back(slot);
        } catch (...) {
        }
    }

    uint32_t find(uint32_t request_id) const noexcept
    {
        auto at = std::lower_bound(by_id_.begin(), by_id_.end(), std::pair<uint32_t, uint32_t>{request_id, 0});
        return at != by_id_.end() && at->first == request_id ? at->second : UINT32_MAX;
    }

    void erase_id(uint32_t request_id, uint32_t slot) noexcept
    {
        auto at = std::lower_bound(by_id_.begin(), by_id_.end(), std::pair<uint32_t, uint32_t>{request_id, slot});
        if (at != by_id_.end() && at->second == slot)
            by_id_.erase(at);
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

    void complete_with_failure(uint32_t slot, nb_result code) noexcept
    {
        Completion done = take(slot);
        CallOutcome outcome(nullptr, code, UINT32_MAX, {});
        run(done, outcome);
    }

    // The Reply lies at `header`, whole, as the channel received it; its
    // octets stay where they lie until the channel reads again.
    void complete_with_reply(uint32_t slot, const uint8_t *header, uint8_t order, nb_result code) noexcept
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
            CallOutcome outcome(nullptr, code, status, body);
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
            mark = hold_mark(channel_);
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
        if (gather_ == nullptr || gather_->write_ptr == gather_->read_ptr || channel_ == nullptr)
            return;
        nb_result rc = nb_talon_channel_send(channel_, gather_, nullptr, nullptr, 0);
        restart_gather();
        if (rc != 0)
            lose();
    }

private:
    // ---- Replies ----

    static nb_result on_readable(void *data, nb_keel, nb_socket, uint32_t, void *) noexcept
    {
        auto *self = static_cast<PendingCalls *>(data);
        std::shared_ptr<PendingCalls> keep = self->shared_from_this();
        self->read_replies();
        return 0;
    }

    // Everything received is taken: messages already read into the channel
    // raise no further readable event. A peer sends at most a Reply per
    // call, so the bound only stops a peer that floods the connection.
    void read_replies() noexcept
    {
        for (int taken = 0; taken < 65536 && channel_ != nullptr; ++taken) {
            nb_talon_channel *channel = channel_;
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
                continue;
            }
            const uint8_t *header = channel->message->header;
            uint32_t slot = find(channel->message->request_id);
            if (buffer != nullptr)
                nb_talon_channel_ff(channel, buffer); // the octets stay where they lie
            if (slot != UINT32_MAX)
                complete_with_reply(slot, header, order, rc);
        }
    }

    nb_keel keel_;
    nb_talon_object *object_;
    nb_talon_channel *channel_ = nullptr;
    struct TurnEnd {
        PendingCalls *owner;
    } turn_end_{this}; // the owner of the gathering timer
    nb_talon_buffer *gather_ = nullptr;
    std::vector<Slot> slots_;
    std::vector<uint32_t> free_;
    std::vector<std::pair<uint32_t, uint32_t>> by_id_; // (request id, slot), by id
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
    /// (shared with no other object), which the dispatcher watches. The
    /// connect blocks, within `timeout_ms`; sends that the socket does not
    /// take at once are finished within it too. Synchronous calls work on
    /// it as on any object.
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
    /// code. Requests started in one turn of the loop leave together once
    /// the turn's events are served. Throws Error (and never calls on_done)
    /// when the call cannot start: an unbound object, a failed connect,
    /// marshalling, or set_max_pending calls in flight already.
    template <class Fill>
    PendingCall call_async(std::string_view operation, Fill &&fill, Completion on_done,
                           uint32_t timeout_ms = default_timeout_ms)
    {
        detail::PendingCalls &calls = bound_calls();
        calls.connect();
        calls.refuse_past_limit();
        nb_talon_buffer *request = start(operation, 1, std::forward<Fill>(fill));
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
    template <class Fill> [[nodiscard]] ReplyView call(std::string_view operation, Fill &&fill) &
    {
        require_object("call");
        uint64_t deadline = timeout_ms_ != 0 ? nb_keel_now_ms() + timeout_ms_ : 0;
        invalidate_views();
        flush();
        uint32_t request_id = start_and_send(operation, 1, std::forward<Fill>(fill));
        // The Request may have opened or joined the channel it is answered on.
        invalidate_views();
        return receive_reply(operation, request_id, deadline);
    }
    /// Not on a temporary Object: the results would go with it.
    template <class Fill> ReplyView call(std::string_view operation, Fill &&fill) && = delete;
    /// Calls `operation` without arguments.
    [[nodiscard]] ReplyView call(std::string_view operation) &
    {
        return call(operation, [](Writer &) {});
    }
    /// Not on a temporary Object: the results would go with it.
    ReplyView call(std::string_view operation) && = delete;
    /// A oneway call: sent at once (after any held back), no reply.
    template <class Fill> void oneway(std::string_view operation, Fill &&fill)
    {
        require_object("oneway");
        invalidate_views();
        flush();
        start_and_send(operation, 0, std::forward<Fill>(fill));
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
        if (state_ && state_->calls)
            state_->calls->write_gathered(); // calls that complete later go first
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
    };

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

    // Returns the request id the Request went out with.
    template <class Fill> uint32_t start_and_send(std::string_view operation, uint8_t response_expected, Fill &&fill)
    {
        nb_talon_buffer *request = start(operation, response_expected, std::forward<Fill>(fill));
        uint32_t request_id = nb_talon_request_id_of(request);
        nb_result rc = nb_talon_object_send(object_, request, nullptr, nullptr, 0);
        if (rc != 0 && rc != NB_TALON_QUEUED)
            throw Error(rc, "sending '" + std::string(operation) + "'");
        return request_id;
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
            nb_result rc = nb_talon_object_recv(object_, &message, &buffer, &order, 1);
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
        : channel_(channel), request_id_(request_id), order_(order), served_(channel->orb != nullptr)
    {
        nb_talon_channel_retain(channel);
    }
    /// Answers UNKNOWN when nothing was answered.
    ~DeferredReply() { fail(NB_TALON_EXCEPTION); }
    /// Takes over the other's request.
    DeferredReply(DeferredReply &&other) noexcept
        : channel_(std::exchange(other.channel_, nullptr)), request_id_(other.request_id_), order_(other.order_),
          served_(other.served_)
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
    void finish(nb_talon_buffer *buffer) noexcept
    {
        nb_talon_channel_send(channel_, buffer, nullptr, nullptr, 0);
        release();
    }
    void release() noexcept { nb_talon_channel_fina(std::exchange(channel_, nullptr)); }

    nb_talon_channel *channel_ = nullptr;
    uint32_t request_id_ = 0;
    uint8_t order_ = NB_TALON_LITTLE_ENDIAN;
    bool served_ = false;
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
    /// one profile per endpoint, or per endpoint named `protocol`.
    Object add_servant(std::string_view key, Handler handler, const char *protocol = nullptr)
    {
        handlers_.push_back(std::move(handler));
        std::string text(key);
        nb_talon_object *object = nullptr;
        nb_result rc =
            nb_talon_orb_register_servant(orb_, &handlers_.back(), &Orb::dispatch, text.c_str(), &object, protocol);
        Object owner(object);
        check(rc, "registering servant '" + text + "'");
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

} // namespace talon

#endif // TALON_HPP
