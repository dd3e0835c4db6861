// TLS sockets: a stream socket whose octets go through a TLS session, with
// the results a plain stream gives. OpenSSL on POSIX (here), Schannel on
// Windows (keel_tls_schannel.cpp); a build without TLS refuses TLS sockets
// and settings with 9014 (here).
//
// The session's own reads and writes never wait in the system (but for a
// blocking socket's receive of data, which waits as a plain one does, by
// the socket's timeout): keel waits itself, so that one deadline bounds a
// connect and its handshake, or a send of many records.
#include "keel_internal.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#ifdef KEEL_TLS_OPENSSL
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <new>
#endif

namespace {

// Lines a peer's handshakes may cause: ten per ten seconds (per thread),
// then one line saying how many were left out.
constexpr uint64_t log_window_ms = 10000;
constexpr uint32_t log_lines_per_window = 10;

struct log_budget {
    uint64_t window_start;
    uint32_t lines;
    uint32_t suppressed;
};

thread_local log_budget budget{};

void write_line(int line, int level, const char *function, const char *text)
{
    _nb_log_header("platform/keel_tls.cpp", line);
    _nb_log(level, function, "%s", text);
}

// A line that a peer can cause, rate-limited; file errors at set-up are not.
[[maybe_unused]] KEEL_PRINTF(4, 5) void log_limited(int line, int level, const char *function, const char *format, ...)
{
    uint64_t now = nb_keel_now_ms();
    if (budget.window_start == 0 || now - budget.window_start >= log_window_ms) {
        if (budget.suppressed > 0) {
            char summary[96];
            std::snprintf(summary, sizeof summary, "%u similar lines suppressed\n", budget.suppressed);
            write_line(line, level, function, summary);
        }
        budget = log_budget{now, 0, 0};
    }
    if (budget.lines >= log_lines_per_window) {
        budget.suppressed++;
        return;
    }
    budget.lines++;
    char text[512];
    va_list values;
    va_start(values, format);
    std::vsnprintf(text, sizeof text, format, values);
    va_end(values);
    write_line(line, level, function, text);
}

[[maybe_unused]] KEEL_PRINTF(4, 5) void log_always(int line, int level, const char *function, const char *format, ...)
{
    char text[1024];
    va_list values;
    va_start(values, format);
    std::vsnprintf(text, sizeof text, format, values);
    va_end(values);
    write_line(line, level, function, text);
}

} // namespace

#ifdef KEEL_TLS_OPENSSL

namespace keel {

// Longest name a client checks its server for.
constexpr size_t name_room = 256;
// Room for a file's path in log lines.
constexpr size_t path_room = 512;

struct tls_config {
    SSL_CTX *context;
    bool has_certificate;
    bool has_key;
    bool has_ca;
    int verify;
    char name[name_room];
    char certificate_path[path_room];
};

enum class tls_phase : uint8_t { unconnected, connecting, handshaking, open, failed };

struct tls_session {
    SSL *ssl;
    // The settings' context, until the session is made from it (a client's
    // connect; a listener keeps it for every socket it accepts).
    SSL_CTX *context;
    tls_phase phase;
    bool server;
    bool has_certificate;
    bool has_ca;
    int verify;
    // What the handshake waits for while it is under way.
    uint32_t wanted;
    // Set while a look ahead must not wait for a record's rest.
    bool dont_wait;
    nb_result failure;
    char name[name_room];
};

} // namespace keel

namespace {

using keel::tls_phase;
using keel::tls_session;

// Largest plaintext of one record: each write hands the session at most
// this, so a write the socket did not take is offered again whole.
constexpr uint32_t record_octets = 16384;

// ---- The descriptor under the session ----------------------------------------
// A BIO of keel's own rather than the library's socket BIO: sends must not
// raise SIGPIPE on a connection the peer reset.

int bio_write(BIO *bio, const char *data, int length)
{
    auto *socket = static_cast<nb_socket>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    for (;;) {
        ssize_t sent = send(socket->descriptor, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
            return static_cast<int>(sent);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_write(bio);
        return -1;
    }
}

int bio_read(BIO *bio, char *room, int length)
{
    auto *socket = static_cast<nb_socket>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    // A blocking socket's receive of data waits in the system, as a plain
    // one's does (the timeout set by its options bounds it); the rest
    // never does.
    tls_session *session = socket->tls;
    bool wait = socket->blocking && session->phase == tls_phase::open && !session->dont_wait;
    for (;;) {
        ssize_t count = recv(socket->descriptor, room, static_cast<size_t>(length), wait ? 0 : MSG_DONTWAIT);
        if (count >= 0)
            return static_cast<int>(count);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_read(bio);
        return -1;
    }
}

long bio_control(BIO * /*bio*/, int command, long /*number*/, void * /*pointer*/)
{
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO *bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD *socket_bio_method()
{
    static BIO_METHOD *method = [] {
        BIO_METHOD *made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "keel socket");
        if (made != nullptr) {
            BIO_meth_set_write(made, &bio_write);
            BIO_meth_set_read(made, &bio_read);
            BIO_meth_set_ctrl(made, &bio_control);
            BIO_meth_set_create(made, &bio_create);
        }
        return made;
    }();
    return method;
}

nb_result attach_bio(nb_socket socket, SSL *ssl)
{
    BIO_METHOD *method = socket_bio_method();
    BIO *bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr)
        return NB_KEEL_NO_MEMORY;
    BIO_set_data(bio, socket);
    SSL_set_bio(ssl, bio, bio);
    return NB_KEEL_OK;
}

nb_result set_descriptor_blocking(nb_socket socket, bool blocking)
{
    int flags = fcntl(socket->descriptor, F_GETFL);
    if (flags < 0)
        return keel::result_from_system(errno, true);
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(socket->descriptor, F_SETFL, flags) != 0)
        return keel::result_from_system(errno, true);
    return NB_KEEL_OK;
}

// Waits for the descriptor until the deadline (0: none); 9002 past it.
nb_result wait_for(nb_socket socket, short events, uint64_t deadline)
{
    for (;;) {
        int left = -1;
        if (deadline != 0) {
            uint64_t now = nb_keel_now_ms();
            if (now >= deadline)
                return NB_KEEL_ERR_TIMEOUT;
            left = static_cast<int>(deadline - now);
        }
        pollfd watched{socket->descriptor, events, 0};
        int count = poll(&watched, 1, left);
        if (count > 0)
            return NB_KEEL_OK;
        if (count == 0)
            return NB_KEEL_ERR_TIMEOUT;
        if (errno != EINTR)
            return keel::result_from_system(errno, true);
    }
}

uint64_t deadline_of(nb_socket socket)
{
    return socket->timeout_ms > 0 ? nb_keel_now_ms() + socket->timeout_ms : 0;
}

// ---- Contexts ------------------------------------------------------------------

int refuse_pass_phrase(char * /*room*/, int /*size*/, int /*writing*/, void * /*user*/)
{
    return 0;
}

SSL_CTX *new_context()
{
    SSL_CTX *context = SSL_CTX_new(TLS_method());
    if (context == nullptr)
        return nullptr;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // A write returns once a record is out, and one the socket did not take
    // is offered again from wherever the caller keeps it by then.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A peer that closes without close_notify is a closed stream, as on iiop.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Records are read off the socket as many as have come, not each in
    // two reads (header, then body).
    SSL_CTX_set_read_ahead(context, 1);
    // No session resumption: keel keeps no sessions to resume, and tickets
    // a server writes after the handshake would hold a first reply back
    // behind them (Nagle's algorithm waits for their acknowledgement).
    SSL_CTX_set_num_tickets(context, 0);
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    // Never a prompt on the terminal for a key's pass phrase.
    SSL_CTX_set_default_passwd_cb(context, &refuse_pass_phrase);
    return context;
}

// The system's trust store, read once for the whole process (it takes tens
// of milliseconds) and shared by every session given no CA file.
X509_STORE *system_store()
{
    static X509_STORE *store = [] {
        X509_STORE *made = X509_STORE_new();
        if (made != nullptr && X509_STORE_set_default_paths(made) != 1) {
            X509_STORE_free(made);
            made = nullptr;
        }
        ERR_clear_error();
        return made;
    }();
    return store;
}

// Clients given no settings verify their servers with the system's store.
SSL_CTX *default_client_context()
{
    static SSL_CTX *context = new_context();
    return context;
}

// A session that verifies its peer without a CA file of its own uses the
// system's store.
nb_result use_system_store(SSL *ssl)
{
    X509_STORE *store = system_store();
    return store != nullptr && SSL_set1_verify_cert_store(ssl, store) == 1 ? NB_KEEL_OK : NB_KEEL_NO_MEMORY;
}

// ---- Failures ------------------------------------------------------------------

bool is_certificate_alert(int reason)
{
    if (reason < SSL_AD_REASON_OFFSET)
        return false;
    switch (reason - SSL_AD_REASON_OFFSET) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
    case SSL_AD_CERTIFICATE_REQUIRED:
        return true;
    default:
        return false;
    }
}

nb_result verify_failure_code(long verify)
{
    switch (verify) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return NB_KEEL_ERR_TLS_EXPIRED;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return NB_KEEL_ERR_TLS_NAME;
    default:
        return NB_KEEL_ERR_TLS_UNTRUSTED;
    }
}

// The code and the reason, in words, of a session that failed with `error`
// (SSL_get_error's) and the library's first queued error.
nb_result failure_of(SSL *ssl, int error, unsigned long queued, bool handshake, char *reason, size_t room)
{
    if (error == SSL_ERROR_SYSCALL || (error == SSL_ERROR_SSL && queued == 0)) {
        int system = errno;
        bool closed = system == 0 || system == ECONNRESET || system == EPIPE;
        std::snprintf(reason, room, "%s", closed ? "the peer closed the connection" : std::strerror(system));
        if (closed)
            return handshake ? NB_KEEL_ERR_TLS_HANDSHAKE : NB_KEEL_CLOSED;
        return keel::result_from_system(system, true);
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
        std::snprintf(reason, room, "the peer closed the session");
        return handshake ? NB_KEEL_ERR_TLS_HANDSHAKE : NB_KEEL_CLOSED;
    }
    // Reasons are numbered per library; only the TLS library's are told
    // apart here.
    int library_reason = ERR_GET_LIB(queued) == ERR_LIB_SSL ? ERR_GET_REASON(queued) : 0;
    const char *text = ERR_reason_error_string(queued);
    long verify = SSL_get_verify_result(ssl);
    if (library_reason == SSL_R_CERTIFICATE_VERIFY_FAILED && verify != X509_V_OK) {
        std::snprintf(reason, room, "certificate verify failed: %s", X509_verify_cert_error_string(verify));
        return verify_failure_code(verify);
    }
    std::snprintf(reason, room, "%s", text != nullptr ? text : "a TLS failure");
    if (library_reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE)
        return NB_KEEL_ERR_TLS_NO_CERTIFICATE;
    if (is_certificate_alert(library_reason))
        return NB_KEEL_ERR_TLS_REFUSED;
    return handshake ? NB_KEEL_ERR_TLS_HANDSHAKE : NB_KEEL_ERR_TLS;
}

// Records the failure of the session; a closed stream is no failure to
// report. Later sends and receives give the same code.
nb_result fail(nb_socket socket, int error, bool handshake)
{
    tls_session *session = socket->tls;
    unsigned long queued = ERR_peek_error();
    char reason[256];
    nb_result code = failure_of(session->ssl, error, queued, handshake, reason, sizeof reason);
    ERR_clear_error();
    session->phase = tls_phase::failed;
    session->failure = code;
    session->wanted = 0;
    if (code == NB_KEEL_CLOSED)
        return code;
    char address[16];
    nb_ipv4_address_name(keel::address_of(socket->peer), address, sizeof address);
    log_limited(__LINE__, 1, handshake ? "nb_socket_tls_handshake" : "nb_socket_tls",
                "TLS %s with %s:%d failed: %s (%s)\n", handshake ? "handshake" : "session", address,
                static_cast<int>(ntohs(socket->peer.sin_port)), reason, nb_keel_result_name(code));
    return code;
}

// ---- Handshakes ----------------------------------------------------------------

uint32_t step(nb_socket socket)
{
    tls_session *session = socket->tls;
    if (session->phase == tls_phase::connecting) {
        pollfd watched{socket->descriptor, POLLOUT, 0};
        if (poll(&watched, 1, 0) == 0)
            return NB_KEEL_WRITABLE;
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(socket->descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error != 0) {
            session->phase = tls_phase::failed;
            session->failure = keel::result_from_system(error, true);
            session->wanted = 0;
            return 0;
        }
        session->phase = tls_phase::handshaking;
    }
    ERR_clear_error();
    int done = SSL_do_handshake(session->ssl);
    if (done == 1) {
        session->phase = tls_phase::open;
        session->wanted = 0;
        return 0;
    }
    int error = SSL_get_error(session->ssl, done);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        session->wanted = error == SSL_ERROR_WANT_READ ? NB_KEEL_READABLE : NB_KEEL_WRITABLE;
        return session->wanted;
    }
    fail(socket, error, true);
    return 0;
}

// Takes the handshake on until it is over: by the deadline (0: none) on a
// blocking socket, as far as it goes at once on another (207 while it is
// still under way).
nb_result finish_handshake(nb_socket socket, uint64_t deadline)
{
    tls_session *session = socket->tls;
    for (;;) {
        if (session->phase == tls_phase::open)
            return NB_KEEL_OK;
        if (session->phase == tls_phase::failed)
            return session->failure;
        if (session->phase == tls_phase::unconnected)
            return NB_KEEL_ERR_NOT_CONNECTED;
        uint32_t wanted = step(socket);
        if (wanted == 0)
            continue;
        if (!socket->blocking)
            return NB_KEEL_WOULD_BLOCK;
        nb_result rc = wait_for(socket, wanted == NB_KEEL_READABLE ? POLLIN : POLLOUT, deadline);
        if (rc != NB_KEEL_OK)
            return rc;
    }
}

bool is_dotted(const char *text)
{
    unsigned char octets[4];
    return inet_pton(AF_INET, text, octets) == 1;
}

// The client checks the certificate for the name it was given, or for the
// address it connected to.
nb_result set_expected_name(SSL *ssl, const tls_session *session, const sockaddr_in &remote)
{
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    if (session->name[0] == '\0') {
        const auto *octets = reinterpret_cast<const unsigned char *>(&remote.sin_addr.s_addr);
        return X509_VERIFY_PARAM_set1_ip(param, octets, 4) == 1 ? NB_KEEL_OK : NB_KEEL_NO_MEMORY;
    }
    if (is_dotted(session->name))
        return X509_VERIFY_PARAM_set1_ip_asc(param, session->name) == 1 ? NB_KEEL_OK : NB_KEEL_ERR_ARGUMENT;
    if (SSL_set1_host(ssl, session->name) != 1 || SSL_set_tlsext_host_name(ssl, session->name) != 1)
        return NB_KEEL_NO_MEMORY;
    return NB_KEEL_OK;
}

nb_result make_session(nb_socket socket, SSL_CTX *context)
{
    tls_session *session = socket->tls;
    if (context == nullptr)
        return NB_KEEL_NO_MEMORY;
    session->ssl = SSL_new(context);
    if (session->ssl == nullptr)
        return NB_KEEL_NO_MEMORY;
    return attach_bio(socket, session->ssl);
}

// ---- Settings ------------------------------------------------------------------

nb_result config_of(nb_socket_options options, keel::tls_config **config)
{
    if (options == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    keel::tls_config **slot = keel::tls_config_slot(options);
    if (*slot == nullptr) {
        auto *made = new (std::nothrow) keel::tls_config{};
        if (made == nullptr)
            return NB_KEEL_NO_MEMORY;
        made->context = new_context();
        if (made->context == nullptr) {
            delete made;
            return NB_KEEL_NO_MEMORY;
        }
        *slot = made;
    }
    *config = *slot;
    return NB_KEEL_OK;
}

// Why a file could not be used: the system's word when it cannot be
// opened at all, else the library's.
void file_reason(const char *path, char *reason, size_t room)
{
    FILE *file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::snprintf(reason, room, "%s", std::strerror(errno));
        return;
    }
    std::fclose(file);
    unsigned long queued = ERR_peek_last_error();
    const char *text = queued != 0 ? ERR_reason_error_string(queued) : nullptr;
    std::snprintf(reason, room, "%s", text != nullptr ? text : "not in PEM form");
}

nb_result refuse_file(const char *function, const char *what, const char *path)
{
    char reason[256];
    file_reason(path, reason, sizeof reason);
    ERR_clear_error();
    log_always(__LINE__, 2, function, "cannot use the TLS %s file '%s': %s\n", what, path, reason);
    return NB_KEEL_ERR_TLS_FILE;
}

// A key and a certificate that do not belong together are refused as soon
// as both are there, whichever came first.
nb_result check_pair(keel::tls_config *config, const char *function, const char *key_path)
{
    if (!config->has_certificate || !config->has_key)
        return NB_KEEL_OK;
    ERR_clear_error();
    if (SSL_CTX_check_private_key(config->context) == 1)
        return NB_KEEL_OK;
    ERR_clear_error();
    config->has_key = false;
    log_always(__LINE__, 2, function, "cannot use the TLS key file '%s': it does not match the certificate in '%s'\n",
               key_path, config->certificate_path);
    return NB_KEEL_ERR_TLS_FILE;
}

} // namespace

namespace keel {

nb_result tls_connect(nb_socket socket, const sockaddr_in &remote)
{
    tls_session *session = socket->tls;
    if (session->phase != tls_phase::unconnected)
        return NB_KEEL_ERR_CONNECTED;
    nb_result rc = make_session(socket, session->context != nullptr ? session->context : default_client_context());
    if (rc == NB_KEEL_OK)
        rc = set_expected_name(session->ssl, session, remote);
    if (rc == NB_KEEL_OK && !session->has_ca)
        rc = use_system_store(session->ssl);
    if (rc != NB_KEEL_OK)
        return rc;
    SSL_set_connect_state(session->ssl);
    SSL_set_verify(session->ssl, SSL_VERIFY_PEER, nullptr);
    socket->peer = remote;
    // The connect and the handshake share one deadline; a blocking socket's
    // connect waits for it here, not in the system.
    uint64_t deadline = socket->blocking ? deadline_of(socket) : 0;
    if (socket->blocking) {
        rc = set_descriptor_blocking(socket, false);
        if (rc != NB_KEEL_OK)
            return rc;
    }
    if (connect(socket->descriptor, reinterpret_cast<const sockaddr *>(&remote), sizeof remote) == 0) {
        session->phase = tls_phase::handshaking;
    } else if (errno == EINPROGRESS || errno == EINTR) {
        session->phase = tls_phase::connecting;
        session->wanted = NB_KEEL_WRITABLE;
    } else {
        rc = result_from_system(errno, true);
        if (socket->blocking)
            set_descriptor_blocking(socket, true);
        return rc;
    }
    if (!socket->blocking) {
        if (session->phase == tls_phase::handshaking)
            step(socket);
        return session->phase == tls_phase::failed ? session->failure : NB_KEEL_WOULD_BLOCK;
    }
    rc = finish_handshake(socket, deadline);
    nb_result restored = set_descriptor_blocking(socket, true);
    return rc != NB_KEEL_OK ? rc : restored;
}

nb_result tls_accepted(nb_socket listener, nb_socket accepted)
{
    tls_session *model = listener->tls;
    auto *session = new (std::nothrow) tls_session{};
    if (session == nullptr)
        return NB_KEEL_NO_MEMORY;
    session->server = true;
    accepted->tls = session;
    nb_result rc = model->context != nullptr ? make_session(accepted, model->context) : NB_KEEL_ERR_TLS_FILE;
    if (rc == NB_KEEL_OK && model->verify != NB_TLS_VERIFY_NONE && !model->has_ca)
        rc = use_system_store(session->ssl);
    if (rc != NB_KEEL_OK)
        return rc;
    int mode = SSL_VERIFY_NONE;
    if (model->verify == NB_TLS_VERIFY_OPTIONAL)
        mode = SSL_VERIFY_PEER;
    else if (model->verify == NB_TLS_VERIFY_REQUIRE)
        mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_set_verify(session->ssl, mode, nullptr);
    SSL_set_accept_state(session->ssl);
    session->phase = tls_phase::handshaking;
    session->wanted = NB_KEEL_READABLE;
    return NB_KEEL_OK;
}

nb_result tls_check_listener(nb_socket socket)
{
    tls_session *session = socket->tls;
    if (session->context != nullptr && session->has_certificate)
        return NB_KEEL_OK;
    log_always(__LINE__, 2, "nb_socket_listen",
               "a TLS listener needs a certificate and its key (nb_socket_options_set_tls_certificate and _key)\n");
    return NB_KEEL_ERR_TLS_FILE;
}

void tls_release(nb_socket socket)
{
    tls_session *session = socket->tls;
    if (session == nullptr)
        return;
    if (session->ssl != nullptr) {
        // One close_notify, if the socket takes it now; nothing waits for
        // the peer's.
        if (session->phase == tls_phase::open) {
            ERR_clear_error();
            SSL_shutdown(session->ssl);
        }
        SSL_free(session->ssl);
    }
    // Closed with octets of the peer's unread, the socket would be reset,
    // and a reset can take the alert that says why along with it.
    if (session->phase == tls_phase::failed) {
        char room[4096];
        for (int i = 0; i < 16 && recv(socket->descriptor, room, sizeof room, 0) > 0; ++i) {
        }
    }
    ERR_clear_error();
    SSL_CTX_free(session->context);
    delete session;
    socket->tls = nullptr;
}

nb_result tls_send(nb_socket socket, const nb_socket_piece *pieces, uint32_t count, uint32_t *written)
{
    tls_session *session = socket->tls;
    uint64_t deadline = socket->blocking ? deadline_of(socket) : 0;
    nb_result rc = finish_handshake(socket, deadline);
    if (rc != NB_KEEL_OK)
        return rc;
    uint8_t staging[record_octets];
    uint32_t piece = 0;
    uint32_t offset = 0;
    for (;;) {
        while (piece < count && offset >= pieces[piece].length) {
            ++piece;
            offset = 0;
        }
        if (piece == count)
            return NB_KEEL_OK;
        // A long piece goes out from where it is; short ones are gathered
        // into one record, so that a message's header and body do not make
        // a record each.
        const uint8_t *octets = static_cast<const uint8_t *>(pieces[piece].octets) + offset;
        uint32_t length = pieces[piece].length - offset;
        if (length >= record_octets) {
            length = record_octets;
        } else {
            uint32_t used = 0;
            for (uint32_t p = piece, o = offset; p < count && used < record_octets; ++p, o = 0) {
                uint32_t take = std::min(pieces[p].length - o, record_octets - used);
                std::memcpy(staging + used, static_cast<const uint8_t *>(pieces[p].octets) + o, take);
                used += take;
            }
            octets = staging;
            length = used;
        }
        ERR_clear_error();
        int sent = SSL_write(session->ssl, octets, static_cast<int>(length));
        if (sent > 0) {
            *written += static_cast<uint32_t>(sent);
            // Moves the cursor past what went.
            uint32_t passed = static_cast<uint32_t>(sent);
            while (passed > 0 && piece < count) {
                uint32_t take = std::min(pieces[piece].length - offset, passed);
                offset += take;
                passed -= take;
                if (offset >= pieces[piece].length) {
                    ++piece;
                    offset = 0;
                }
            }
            continue;
        }
        int error = SSL_get_error(session->ssl, sent);
        if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ)
            return fail(socket, error, false);
        if (!socket->blocking)
            return *written > 0 ? NB_KEEL_OK : NB_KEEL_WOULD_BLOCK;
        rc = wait_for(socket, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (rc != NB_KEEL_OK)
            return rc;
    }
}

nb_result tls_recv(nb_socket socket, void *room, uint32_t room_length, uint32_t *received)
{
    tls_session *session = socket->tls;
    uint64_t deadline = socket->blocking ? deadline_of(socket) : 0;
    nb_result rc = finish_handshake(socket, deadline);
    // A handshake still under way has nothing to read yet.
    if (rc == NB_KEEL_WOULD_BLOCK)
        return NB_KEEL_OK;
    if (rc != NB_KEEL_OK || room_length == 0)
        return rc;
    auto *into = static_cast<uint8_t *>(room);
    uint32_t got = 0;
    // Record after record, up to the room, while the session holds octets
    // read off the socket: one receive makes at most the system calls of
    // one read of a plain stream, and one more for a record that came in
    // parts.
    while (got < room_length) {
        if (got > 0 && SSL_has_pending(session->ssl) != 1)
            break;
        ERR_clear_error();
        int count = SSL_read(session->ssl, into + got, static_cast<int>(room_length - got));
        if (count > 0) {
            got += static_cast<uint32_t>(count);
            continue;
        }
        int error = SSL_get_error(session->ssl, count);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (got > 0 || !socket->blocking)
                break;
            rc = wait_for(socket, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
            if (rc != NB_KEEL_OK)
                return rc;
            continue;
        }
        // What was read before the end or the failure is handed out first;
        // the next receive reports it.
        rc = fail(socket, error, false);
        if (got == 0)
            return rc;
        break;
    }
    *received = got;
    // Stopped by the room, with more read off the socket already: the
    // system reports nothing for that. (Stopped otherwise, what is left is
    // part of a record, whose rest the system will report.)
    if (got == room_length && tls_buffered(socket))
        note_buffered(socket);
    return NB_KEEL_OK;
}

bool tls_buffered(nb_socket socket)
{
    tls_session *session = socket->tls;
    return session != nullptr && session->phase == tls_phase::open && SSL_has_pending(session->ssl) == 1;
}

uint32_t tls_handshake_events(nb_socket socket)
{
    tls_session *session = socket->tls;
    if (session == nullptr || (session->phase != tls_phase::connecting && session->phase != tls_phase::handshaking))
        return 0;
    return session->wanted != 0 ? session->wanted : NB_KEEL_READABLE;
}

uint32_t tls_step_handshake(nb_socket socket)
{
    return tls_handshake_events(socket) != 0 ? step(socket) : 0;
}

bool tls_peer_closed(nb_socket socket)
{
    tls_session *session = socket->tls;
    if (session->phase == tls_phase::failed)
        return session->failure == NB_KEEL_CLOSED;
    if (session->phase != tls_phase::open || SSL_has_pending(session->ssl) == 1)
        return false;
    pollfd watched{socket->descriptor, POLLIN, 0};
    if (poll(&watched, 1, 0) <= 0)
        return false;
    // Readable: a record (data, or the peer's close_notify) or the end.
    // A peek takes records in without handing anything out.
    char octet = 0;
    ERR_clear_error();
    session->dont_wait = true;
    int count = SSL_peek(session->ssl, &octet, 1);
    session->dont_wait = false;
    if (count > 0)
        return false;
    int error = SSL_get_error(session->ssl, count);
    ERR_clear_error();
    return error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL;
}

nb_result tls_apply(nb_socket socket, const tls_config *config)
{
    tls_session *session = socket->tls;
    // Accepted and connected sockets keep the session they have.
    if (session == nullptr || session->ssl != nullptr || config == nullptr)
        return NB_KEEL_OK;
    SSL_CTX_up_ref(config->context);
    SSL_CTX_free(session->context);
    session->context = config->context;
    session->has_certificate = config->has_certificate && config->has_key;
    session->has_ca = config->has_ca;
    session->verify = config->verify;
    std::memcpy(session->name, config->name, sizeof session->name);
    return NB_KEEL_OK;
}

void tls_config_release(tls_config *config)
{
    if (config == nullptr)
        return;
    SSL_CTX_free(config->context);
    delete config;
}

} // namespace keel

extern "C" {

KEEL_API nb_result nb_tls_socket_init(nb_socket *socket)
{
    nb_result rc = nb_tcp_socket_init(socket);
    if (rc != NB_KEEL_OK)
        return rc;
    auto *session = new (std::nothrow) keel::tls_session{};
    if (session == nullptr) {
        rc = NB_KEEL_NO_MEMORY;
        nb_socket_fina(*socket);
        *socket = nullptr;
        return rc;
    }
    (*socket)->tls = session;
    return NB_KEEL_OK;
}

KEEL_API int nb_tls_available(void)
{
    return 1;
}

KEEL_API nb_result nb_socket_options_set_tls_ca(nb_socket_options options, const char *path)
{
    keel::tls_config *config = nullptr;
    nb_result rc = path == nullptr ? NB_KEEL_ERR_ARGUMENT : config_of(options, &config);
    if (rc != NB_KEEL_OK)
        return rc;
    ERR_clear_error();
    // The file's authorities replace the system's store.
    X509_STORE *store = X509_STORE_new();
    if (store == nullptr)
        return NB_KEEL_NO_MEMORY;
    if (X509_STORE_load_file(store, path) != 1) {
        X509_STORE_free(store);
        return refuse_file("nb_socket_options_set_tls_ca", "CA", path);
    }
    SSL_CTX_set_cert_store(config->context, store);
    config->has_ca = true;
    // A server names them to its clients when it asks for a certificate.
    STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(path);
    if (names != nullptr)
        SSL_CTX_set_client_CA_list(config->context, names);
    ERR_clear_error();
    return NB_KEEL_OK;
}

KEEL_API nb_result nb_socket_options_set_tls_certificate(nb_socket_options options, const char *path)
{
    keel::tls_config *config = nullptr;
    nb_result rc = path == nullptr ? NB_KEEL_ERR_ARGUMENT : config_of(options, &config);
    if (rc != NB_KEEL_OK)
        return rc;
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(config->context, path) != 1)
        return refuse_file("nb_socket_options_set_tls_certificate", "certificate", path);
    config->has_certificate = true;
    std::snprintf(config->certificate_path, sizeof config->certificate_path, "%s", path);
    return check_pair(config, "nb_socket_options_set_tls_certificate", "(given before)");
}

KEEL_API nb_result nb_socket_options_set_tls_key(nb_socket_options options, const char *path)
{
    keel::tls_config *config = nullptr;
    nb_result rc = path == nullptr ? NB_KEEL_ERR_ARGUMENT : config_of(options, &config);
    if (rc != NB_KEEL_OK)
        return rc;
    ERR_clear_error();
    EVP_PKEY *key = nullptr;
    FILE *file = std::fopen(path, "rb");
    bool opened = file != nullptr;
    if (opened) {
        key = PEM_read_PrivateKey(file, nullptr, &refuse_pass_phrase, nullptr);
        std::fclose(file);
    }
    if (key == nullptr && opened) {
        ERR_clear_error();
        log_always(__LINE__, 2, "nb_socket_options_set_tls_key",
                   "cannot use the TLS key file '%s': no private key in it, or one protected by a pass phrase\n", path);
        return NB_KEEL_ERR_TLS_FILE;
    }
    if (key == nullptr)
        return refuse_file("nb_socket_options_set_tls_key", "key", path);
    // Checked here rather than by the library, which would drop a
    // mismatched certificate without a word.
    if (config->has_certificate) {
        X509 *certificate = SSL_CTX_get0_certificate(config->context);
        if (certificate != nullptr && X509_check_private_key(certificate, key) != 1) {
            EVP_PKEY_free(key);
            ERR_clear_error();
            log_always(__LINE__, 2, "nb_socket_options_set_tls_key",
                       "cannot use the TLS key file '%s': it does not match the certificate in '%s'\n", path,
                       config->certificate_path);
            return NB_KEEL_ERR_TLS_FILE;
        }
    }
    int used = SSL_CTX_use_PrivateKey(config->context, key);
    EVP_PKEY_free(key);
    if (used != 1)
        return refuse_file("nb_socket_options_set_tls_key", "key", path);
    config->has_key = true;
    return check_pair(config, "nb_socket_options_set_tls_key", path);
}

KEEL_API nb_result nb_socket_options_set_tls_verify(nb_socket_options options, int mode)
{
    if (mode != NB_TLS_VERIFY_NONE && mode != NB_TLS_VERIFY_OPTIONAL && mode != NB_TLS_VERIFY_REQUIRE)
        return NB_KEEL_ERR_ARGUMENT;
    keel::tls_config *config = nullptr;
    nb_result rc = config_of(options, &config);
    if (rc != NB_KEEL_OK)
        return rc;
    config->verify = mode;
    return NB_KEEL_OK;
}

KEEL_API nb_result nb_socket_options_set_tls_name(nb_socket_options options, const char *name)
{
    if (name != nullptr && std::strlen(name) >= keel::name_room)
        return NB_KEEL_ERR_ARGUMENT;
    keel::tls_config *config = nullptr;
    nb_result rc = config_of(options, &config);
    if (rc != NB_KEEL_OK)
        return rc;
    std::snprintf(config->name, sizeof config->name, "%s", name != nullptr ? name : "");
    return NB_KEEL_OK;
}

KEEL_API int nb_socket_is_tls(nb_socket socket)
{
    return socket != nullptr && socket->tls != nullptr;
}

KEEL_API int nb_socket_tls_handshaking(nb_socket socket)
{
    return socket != nullptr && keel::tls_handshake_events(socket) != 0;
}

KEEL_API nb_result nb_socket_tls_peer(nb_socket socket, int which, char *room, uint32_t room_length, uint32_t *length)
{
    if (socket == nullptr || length == nullptr || (room == nullptr && room_length > 0) ||
        (which != NB_TLS_PEER_SUBJECT && which != NB_TLS_PEER_NAMES))
        return NB_KEEL_ERR_ARGUMENT;
    *length = 0;
    if (room_length > 0)
        room[0] = '\0';
    keel::tls_session *session = socket->tls;
    if (session == nullptr || session->phase != keel::tls_phase::open)
        return NB_KEEL_OK;
    X509 *certificate = SSL_get0_peer_certificate(session->ssl);
    if (certificate == nullptr || SSL_get_verify_result(session->ssl) != X509_V_OK)
        return NB_KEEL_OK;
    BIO *text = BIO_new(BIO_s_mem());
    if (text == nullptr)
        return NB_KEEL_NO_MEMORY;
    if (which == NB_TLS_PEER_SUBJECT) {
        X509_NAME_print_ex(text, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
    } else {
        auto *names =
            static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
        int count = names != nullptr ? sk_GENERAL_NAME_num(names) : 0;
        for (int i = 0; i < count; ++i) {
            const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
            int type = 0;
            const ASN1_STRING *value = static_cast<const ASN1_STRING *>(GENERAL_NAME_get0_value(name, &type));
            const char *prefix = type == GEN_DNS     ? "DNS:"
                                 : type == GEN_EMAIL ? "email:"
                                 : type == GEN_URI   ? "URI:"
                                 : type == GEN_IPADD ? "IP:"
                                                     : nullptr;
            if (prefix == nullptr || value == nullptr)
                continue;
            BIO_printf(text, "%s%s", BIO_number_written(text) > 0 ? "\n" : "", prefix);
            const unsigned char *octets = ASN1_STRING_get0_data(value);
            int octet_count = ASN1_STRING_length(value);
            if (type == GEN_IPADD && octet_count == 4) {
                BIO_printf(text, "%d.%d.%d.%d", octets[0], octets[1], octets[2], octets[3]);
            } else if (type == GEN_IPADD) {
                for (int k = 0; k + 1 < octet_count; k += 2)
                    BIO_printf(text, "%s%x", k > 0 ? ":" : "", (octets[k] << 8) | octets[k + 1]);
            } else {
                BIO_write(text, octets, octet_count);
            }
        }
        GENERAL_NAMES_free(names);
    }
    char *data = nullptr;
    long size = BIO_get_mem_data(text, &data);
    *length = size > 0 ? static_cast<uint32_t>(size) : 0;
    if (room_length > 0) {
        uint32_t copied = std::min(*length, room_length - 1);
        if (copied > 0)
            std::memcpy(room, data, copied);
        room[copied] = '\0';
    }
    BIO_free(text);
    ERR_clear_error();
    return NB_KEEL_OK;
}

} // extern "C"

#elif !defined(KEEL_TLS_SCHANNEL) // no TLS library: TLS sockets and settings are refused

namespace keel {

nb_result tls_connect(nb_socket, const sockaddr_in &)
{
    return NB_KEEL_ERR_TLS_UNAVAILABLE;
}

nb_result tls_accepted(nb_socket, nb_socket)
{
    return NB_KEEL_ERR_TLS_UNAVAILABLE;
}

nb_result tls_check_listener(nb_socket)
{
    return NB_KEEL_ERR_TLS_UNAVAILABLE;
}

void tls_release(nb_socket) {}

nb_result tls_send(nb_socket, const nb_socket_piece *, uint32_t, uint32_t *)
{
    return NB_KEEL_ERR_TLS_UNAVAILABLE;
}

nb_result tls_recv(nb_socket, void *, uint32_t, uint32_t *)
{
    return NB_KEEL_ERR_TLS_UNAVAILABLE;
}

bool tls_buffered(nb_socket)
{
    return false;
}

uint32_t tls_handshake_events(nb_socket)
{
    return 0;
}

uint32_t tls_step_handshake(nb_socket)
{
    return 0;
}

bool tls_peer_closed(nb_socket)
{
    return false;
}

nb_result tls_apply(nb_socket, const tls_config *)
{
    return NB_KEEL_OK;
}

void tls_config_release(tls_config *) {}

} // namespace keel

namespace {

nb_result refuse_setting(const char *function)
{
    log_limited(__LINE__, 2, function, "this build of keel has no TLS\n");
    return NB_KEEL_ERR_TLS_UNAVAILABLE;
}

} // namespace

extern "C" {

KEEL_API nb_result nb_tls_socket_init(nb_socket *socket)
{
    if (socket != nullptr)
        *socket = nullptr;
    return refuse_setting("nb_tls_socket_init");
}

KEEL_API int nb_tls_available(void)
{
    return 0;
}

KEEL_API nb_result nb_socket_options_set_tls_ca(nb_socket_options, const char *)
{
    return refuse_setting("nb_socket_options_set_tls_ca");
}

KEEL_API nb_result nb_socket_options_set_tls_certificate(nb_socket_options, const char *)
{
    return refuse_setting("nb_socket_options_set_tls_certificate");
}

KEEL_API nb_result nb_socket_options_set_tls_key(nb_socket_options, const char *)
{
    return refuse_setting("nb_socket_options_set_tls_key");
}

KEEL_API nb_result nb_socket_options_set_tls_verify(nb_socket_options, int)
{
    return refuse_setting("nb_socket_options_set_tls_verify");
}

KEEL_API nb_result nb_socket_options_set_tls_name(nb_socket_options, const char *)
{
    return refuse_setting("nb_socket_options_set_tls_name");
}

KEEL_API int nb_socket_is_tls(nb_socket)
{
    return 0;
}

KEEL_API int nb_socket_tls_handshaking(nb_socket)
{
    return 0;
}

KEEL_API nb_result nb_socket_tls_peer(nb_socket socket, int which, char *room, uint32_t room_length, uint32_t *length)
{
    if (socket == nullptr || length == nullptr || (room == nullptr && room_length > 0) ||
        (which != NB_TLS_PEER_SUBJECT && which != NB_TLS_PEER_NAMES))
        return NB_KEEL_ERR_ARGUMENT;
    *length = 0;
    if (room_length > 0)
        room[0] = '\0';
    return NB_KEEL_OK;
}

} // extern "C"

#endif
