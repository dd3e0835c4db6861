// TLS sockets on Windows: Schannel (secur32) for the sessions, crypt32 for
// reading PEM files and verifying certificates. The same contract as the
// OpenSSL half (keel_tls.cpp): a stream socket whose octets go through the
// session, with the results a plain stream gives.
//
// A TLS socket's descriptor never blocks in the system: keel waits itself
// (WSAPoll), so that one deadline bounds a connect and its handshake, or a
// send of many records. Records are framed here: what the socket gave that
// is not a whole record yet waits in the session's input, and a record's
// plaintext that did not fit a receive's room waits for the next one.
#if defined(_WIN32) && defined(KEEL_TLS_SCHANNEL)

#define SECURITY_WIN32
#include "keel_internal.h"

// windows before the crypto headers.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Lines a peer's handshakes may cause: ten per ten seconds (per thread),
// then one line saying how many were left out.
constexpr uint64_t log_window_ms = 10000;
constexpr uint32_t log_lines_per_window = 10;

// The zero start of window_start means no window is open yet, so a thread's first call to
// log_limited opens one before it counts anything.
struct log_budget {
    uint64_t window_start;
    uint32_t lines;
    uint32_t suppressed;
};

// Kept per thread, so it needs no lock. The allowance is also per thread: two threads with failing
// peers may write twenty lines between them in one window.
thread_local log_budget budget{};

// The caller hands in its own __LINE__, so the header names the place that failed and not this
// helper. The finished text goes through "%s" because a path or name inside it may hold percent
// signs.
void write_line(int line, int level, const char *function, const char *text)
{
    _nb_log_header("platform/keel_tls_schannel.cpp", line);
    _nb_log(level, function, "%s", text);
}

// With 25 failures in one window, ten lines are written and fifteen are counted. The first call
// after the window ends writes "15 similar lines suppressed", opens a new window and then writes
// its own line. The summary waits for that next call, so a thread that logs nothing more does not
// report its count.
KEEL_PRINTF(4, 5) void log_limited(int line, int level, const char *function, const char *format, ...)
{
    uint64_t now = nb_keel_now_ms();
    if (budget.window_start == 0 || now - budget.window_start >= log_window_ms) {
        if (budget.suppressed > 0) {
            char summary[96];
            std::snprintf(summary, sizeof summary, "%u similar lines suppressed\n", budget.suppressed);
            write_line(line, level, function, summary);
        }
        // The new window starts at this call and not on a fixed grid, and the summary written
        // above is not charged to it.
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

// For mistakes in the local settings (files, keys, a listener without a certificate), which a peer
// cannot repeat at will, so no budget applies. A message longer than 1023 characters is cut by
// vsnprintf.
KEEL_PRINTF(4, 5) void log_always(int line, int level, const char *function, const char *format, ...)
{
    char text[1024];
    va_list values;
    va_start(values, format);
    std::vsnprintf(text, sizeof text, format, values);
    va_end(values);
    write_line(line, level, function, text);
}

} // namespace

namespace keel {

// Counts the terminator, so the longest host name that fits has 255 characters;
// nb_socket_options_set_tls_name refuses longer ones.
constexpr size_t name_room = 256;
constexpr size_t path_room = 512;

// Settings shared by count between socket options and sessions. config_of makes one with {}, so
// the handles start null and config_drop can test each before it frees it.
struct tls_config {
    PCCERT_CONTEXT certificate; // without its key until the key is given
    HCERTSTORE chain;           // the certificate file's other certificates
    // The octets stay here after a match too, so that a certificate set later can be matched
    // against the same key. They are wiped when another key replaces them or when the last holder
    // drops the settings.
    std::vector<uint8_t> key;   // the key's DER (PKCS#8 or PKCS#1), until matched
    HCRYPTPROV provider;
    bool has_certificate;
    // Set by attach_key once the key is known to be the certificate's, and cleared when a new
    // certificate comes in. Credentials carry a certificate only while this and has_certificate
    // both hold.
    bool has_key;
    HCERTSTORE ca; // null: the system's trust store
    // Read on the server side only, where it decides whether a client's certificate is asked for
    // and needed. A client checks its server whatever this holds.
    int verify;
    // The host a client asks for in its handshake and checks in the certificate. When empty, no
    // name is sent and the certificate must hold the peer's IPv4 address.
    char name[name_room];
    char certificate_path[path_room];
    // A plain counter with no atomics, so holding and dropping one tls_config must not happen in
    // two threads at once.
    uint32_t references;
};

// unconnected has to stay first: sessions are made with {}, and zero must mean unconnected. A
// client may pass through connecting, while an accepted socket starts at handshaking. From open a
// session can still move to failed, and nothing leads out of failed.
enum class tls_phase : uint8_t { unconnected, connecting, handshaking, open, failed };

// Received octets go from the socket to input by read_input, and from there either to
// handshake_call or, once open, through decrypt_input to plain. Octets to send are gathered in
// output and leave by flush_output. The two offsets mark how much of output and plain is already
// used up, so a partial send or receive moves no memory.
struct tls_session {
    tls_config *config; // shared, counted; null for a client without settings
    CredHandle credentials;
    CtxtHandle context;
    // Tells tls_release whether there is a context to delete, and handshake_call whether to pass
    // the old one. tls_apply also takes it as the sign that the settings can no longer change.
    bool has_credentials;
    bool has_context;
    tls_phase phase;
    bool server;
    // Schannel is done with its part, but the session is not open yet: step still has to send the
    // last flight and check the peer's certificate.
    bool handshake_done;
    // The input in hand is not enough for another handshake call, so step reads from the socket
    // first. Calling again without new octets would bring the same answer.
    bool need_input;
    // The peer's close_notify was seen. What was decrypted before it is still handed out before a
    // receive reports the end.
    bool peer_finished;
    // Lets fail_for_alert tell a server that wanted a certificate from one that failed for some
    // other reason.
    bool asked_for_certificate;
    // The readiness the handshake waits for, readable or writable, and zero once it has opened or
    // failed. tls_handshake_events passes it on to whoever polls the socket.
    uint32_t wanted;
    // Meaningful only in the failed phase, where finish_handshake returns it for each later send
    // or receive.
    nb_result failure;
    // Filled by step just before the phase becomes open. tls_send lays out its records by it and
    // so must not run earlier.
    SecPkgContext_StreamSizes sizes;
    // Octets read off the socket and not yet taken by the session.
    std::vector<uint8_t> input;
    // Octets the session made and the socket has not taken yet.
    std::vector<uint8_t> output;
    // Octets at the front of output that the socket has taken. Equal to the size of output when
    // nothing is waiting.
    size_t output_sent;
    // Plaintext of the record from which `output` was made: counted as
    // written once it is all out (the caller offers it again meanwhile).
    uint32_t pending_plain;
    // Decrypted octets no receive has taken.
    std::vector<uint8_t> plain;
    // Octets at the front of plain already given to receives. decrypt_input empties plain once
    // this has reached its end, so the buffer does not grow with the whole stream.
    size_t plain_taken;
    // Owned by the session and freed in tls_release. It stays null on a server that asked for no
    // certificate, or that asked and got none under the optional mode.
    PCCERT_CONTEXT peer; // verified
};

} // namespace keel

namespace {

using keel::tls_config;
using keel::tls_phase;
using keel::tls_session;

// Room added to the input for one recv. It puts no limit on a record, since whole_record lets the
// input grow over several reads.
constexpr size_t read_octets = 17408;

// Shares the settings and does not copy them, so a change made later through one holder is seen by
// the others. Null is passed through, for a session without settings.
tls_config *config_hold(tls_config *config)
{
    if (config != nullptr)
        ++config->references;
    return config;
}

// Frees everything once the last holder lets go. Null is accepted, so a session without settings
// needs no test at the call.
void config_drop(tls_config *config)
{
    if (config == nullptr || --config->references > 0)
        return;
    if (config->certificate != nullptr)
        CertFreeCertificateContext(config->certificate);
    if (config->chain != nullptr)
        CertCloseStore(config->chain, 0);
    if (config->ca != nullptr)
        CertCloseStore(config->ca, 0);
    if (config->provider != 0)
        CryptReleaseContext(config->provider, 0);
    // The key's octets are wiped before the memory goes back.
    SecureZeroMemory(config->key.data(), config->key.size());
    delete config;
}

// Zero stands for no deadline, which wait_for turns into an endless wait. The result is a point in
// time, so a caller that waits several times hands the same value on and the waits share one
// timeout.
uint64_t deadline_of(nb_socket socket)
{
    return socket->timeout_ms > 0 ? nb_keel_now_ms() + socket->timeout_ms : 0;
}

// Waits until the descriptor shows one of the events or the deadline passes. With a deadline at
// 5000 and the clock at 4200, WSAPoll gets 800 ms; at 5000 or later the answer is a timeout
// without polling. An error or hang-up on the descriptor counts as ready too, and the next send or
// recv then tells what it was.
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
        WSAPOLLFD watched{socket->descriptor, events, 0};
        int count = WSAPoll(&watched, 1, left);
        if (count > 0)
            return NB_KEEL_OK;
        if (count == 0)
            return NB_KEEL_ERR_TIMEOUT;
        return keel::result_from_system(WSAGetLastError(), true);
    }
}

// Done for sockets that block from the caller's point of view as well: the loops here rely on
// WSAEWOULDBLOCK to know when to wait with their own deadline.
nb_result set_non_blocking(nb_socket socket)
{
    u_long non_blocking = 1;
    if (ioctlsocket(socket->descriptor, FIONBIO, &non_blocking) != 0)
        return keel::result_from_system(WSAGetLastError(), true);
    return NB_KEEL_OK;
}

// Returns null for a status it has no words for; fail_status then prints the number.
const char *status_name(SECURITY_STATUS status)
{
    switch (status) {
    case SEC_E_UNSUPPORTED_FUNCTION:
        return "the system's TLS cannot do this (SEC_E_UNSUPPORTED_FUNCTION)";
    case SEC_E_ILLEGAL_MESSAGE:
        return "an illegal message (SEC_E_ILLEGAL_MESSAGE)";
    case SEC_E_INVALID_TOKEN:
        return "not a TLS message (SEC_E_INVALID_TOKEN)";
    case SEC_E_ALGORITHM_MISMATCH:
        return "no version or cipher in common (SEC_E_ALGORITHM_MISMATCH)";
    case SEC_E_CERT_UNKNOWN:
        return "a certificate refused (SEC_E_CERT_UNKNOWN)";
    case SEC_E_UNTRUSTED_ROOT:
        return "an untrusted authority (SEC_E_UNTRUSTED_ROOT)";
    case SEC_E_CERT_EXPIRED:
        return "a certificate expired (SEC_E_CERT_EXPIRED)";
    case SEC_E_WRONG_PRINCIPAL:
        return "a certificate for another name (SEC_E_WRONG_PRINCIPAL)";
    case SEC_E_NO_CREDENTIALS:
        return "no usable credentials (SEC_E_NO_CREDENTIALS)";
    case SEC_E_DECRYPT_FAILURE:
        return "a record that does not decrypt (SEC_E_DECRYPT_FAILURE)";
    case SEC_E_MESSAGE_ALTERED:
        return "a record altered on the way (SEC_E_MESSAGE_ALTERED)";
    case SEC_E_INTERNAL_ERROR:
        return "an internal failure of the system's TLS (SEC_E_INTERNAL_ERROR)";
    default:
        return nullptr;
    }
}

// Records the failure of the session and logs it (but a closed stream);
// later sends and receives give the same code.
nb_result fail_with(nb_socket socket, nb_result code, bool handshake, const char *reason)
{
    tls_session *session = socket->tls;
    // finish_handshake sees this phase first on each later send or receive and returns the stored
    // code without touching Schannel again.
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

// Statuses about the certificate itself become NB_KEEL_ERR_TLS_REFUSED. Others become the
// handshake or the session error, depending on when they came.
nb_result fail_status(nb_socket socket, SECURITY_STATUS status, bool handshake)
{
    char reason[160];
    const char *name = status_name(status);
    if (name != nullptr)
        std::snprintf(reason, sizeof reason, "%s", name);
    else
        std::snprintf(reason, sizeof reason, "SECURITY_STATUS 0x%08lx", static_cast<unsigned long>(status));
    nb_result code = handshake ? NB_KEEL_ERR_TLS_HANDSHAKE : NB_KEEL_ERR_TLS;
    if (status == SEC_E_CERT_UNKNOWN || status == SEC_E_UNTRUSTED_ROOT || status == SEC_E_CERT_EXPIRED ||
        status == SEC_E_WRONG_PRINCIPAL)
        code = NB_KEEL_ERR_TLS_REFUSED;
    return fail_with(socket, code, handshake, reason);
}

// ---- The descriptor ------------------------------------------------------------

enum class io : uint8_t { done, would_block, closed, failed };

// Sends what is left of the session's output without waiting.
io flush_output(nb_socket socket, nb_result *error)
{
    tls_session *session = socket->tls;
    while (session->output_sent < session->output.size()) {
        int left = static_cast<int>(session->output.size() - session->output_sent);
        int sent = send(socket->descriptor,
                        reinterpret_cast<const char *>(session->output.data() + session->output_sent), left, 0);
        if (sent > 0) {
            session->output_sent += static_cast<size_t>(sent);
            continue;
        }
        int system = WSAGetLastError();
        if (system == WSAEWOULDBLOCK)
            return io::would_block;
        if (system == WSAECONNRESET || system == WSAECONNABORTED || system == WSAESHUTDOWN) {
            *error = NB_KEEL_CLOSED;
            return io::closed;
        }
        *error = keel::result_from_system(system, true);
        return io::failed;
    }
    // Both are reset together, because an offset left over from the old octets would skip the
    // start of the next ones.
    session->output.clear();
    session->output_sent = 0;
    return io::done;
}

// Reads what the socket has, without waiting, onto the session's input.
io read_input(nb_socket socket, nb_result *error)
{
    tls_session *session = socket->tls;
    size_t had = session->input.size();
    session->input.resize(had + read_octets);
    int count = recv(socket->descriptor, reinterpret_cast<char *>(session->input.data() + had),
                     static_cast<int>(read_octets), 0);
    if (count > 0) {
        session->input.resize(had + static_cast<size_t>(count));
        return io::done;
    }
    session->input.resize(had);
    // An orderly end leaves *error untouched, while a reset below sets it to NB_KEEL_CLOSED.
    // tls_recv accepts either form.
    if (count == 0)
        return io::closed;
    int system = WSAGetLastError();
    if (system == WSAEWOULDBLOCK)
        return io::would_block;
    if (system == WSAECONNRESET || system == WSAECONNABORTED) {
        *error = NB_KEEL_CLOSED;
        return io::closed;
    }
    *error = keel::result_from_system(system, true);
    return io::failed;
}

// ---- Certificates --------------------------------------------------------------

std::string wide_to_text(const wchar_t *wide)
{
    int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1)
        return std::string();
    std::string text(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &text[0], length, nullptr, nullptr);
    text.resize(static_cast<size_t>(length - 1));
    return text;
}

// The certificate's subject alternative names, one "TYPE:value" a line.
std::string alternative_names(PCCERT_CONTEXT certificate)
{
    std::string text;
    PCERT_EXTENSION extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, certificate->pCertInfo->cExtension,
                                                  certificate->pCertInfo->rgExtension);
    if (extension == nullptr)
        return text;
    CERT_ALT_NAME_INFO *info = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size))
        return text;
    for (DWORD i = 0; i < info->cAltEntry; ++i) {
        const CERT_ALT_NAME_ENTRY &entry = info->rgAltEntry[i];
        std::string one;
        if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
            one = "DNS:" + wide_to_text(entry.pwszDNSName);
        } else if (entry.dwAltNameChoice == CERT_ALT_NAME_RFC822_NAME) {
            one = "email:" + wide_to_text(entry.pwszRfc822Name);
        } else if (entry.dwAltNameChoice == CERT_ALT_NAME_URL) {
            one = "URI:" + wide_to_text(entry.pwszURL);
        } else if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == 4) {
            const BYTE *o = entry.IPAddress.pbData;
            char dotted[16];
            std::snprintf(dotted, sizeof dotted, "%d.%d.%d.%d", o[0], o[1], o[2], o[3]);
            one = std::string("IP:") + dotted;
        } else {
            // Other kinds are left out, among them IP addresses that are not four octets long, so
            // an IPv6 entry does not appear.
            continue;
        }
        text += (text.empty() ? "" : "\n") + one;
    }
    // CRYPT_DECODE_ALLOC_FLAG made CryptDecodeObjectEx allocate the structure, and LocalFree is
    // its counterpart.
    LocalFree(info);
    return text;
}

// Compares without regard to ASCII case. The pattern "*.b.c" matches "a.b.c", whose rest from the
// first dot is ".b.c". It does not match "x.a.b.c" (rest ".a.b.c") or "b.c" (rest ".c").
bool name_matches(const std::string &pattern, const char *name)
{
    std::string want(name);
    std::string have(pattern);
    for (char &c : want)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char &c : have)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (have == want)
        return true;
    // A wildcard stands for one whole leftmost label.
    if (have.size() > 2 && have[0] == '*' && have[1] == '.') {
        size_t dot = want.find('.');
        return dot != std::string::npos && dot > 0 && want.substr(dot) == have.substr(1);
    }
    return false;
}

// Whether the certificate names the host: a DNS name, or for dotted text
// (and the address connected to) an IP address.
bool certificate_names(PCCERT_CONTEXT certificate, const char *name, const sockaddr_in &remote)
{
    std::string names = alternative_names(certificate);
    char dotted[16];
    bool address = name[0] == '\0';
    if (address) {
        nb_ipv4_address_name(keel::address_of(remote), dotted, sizeof dotted);
        name = dotted;
    } else {
        in_addr octets{};
        address = inet_pton(AF_INET, name, &octets) == 1;
    }
    size_t start = 0;
    while (start < names.size()) {
        size_t end = names.find('\n', start);
        if (end == std::string::npos)
            end = names.size();
        std::string one = names.substr(start, end - start);
        // When the last line has no newline after it, end is the size, so start moves past it and
        // the loop ends.
        start = end + 1;
        if (address && one.compare(0, 3, "IP:") == 0 && one.substr(3) == name)
            return true;
        if (!address && one.compare(0, 4, "DNS:") == 0 && name_matches(one.substr(4), name))
            return true;
    }
    return false;
}

// Verifies the peer's chain: up to an authority of the CA file (or the
// system's store), within its dates.
nb_result verify_chain(PCCERT_CONTEXT peer, HCERTSTORE ca, bool server_certificate, char *reason, size_t room)
{
    // A collection lets the chain builder search two stores at once: the certificates that came
    // with the peer's own, such as intermediates, and those of the CA file. Being in it only helps
    // to build the chain and gives no trust.
    HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (extra == nullptr)
        return NB_KEEL_NO_MEMORY;
    if (peer->hCertStore != nullptr)
        CertAddStoreToCollection(extra, peer->hCertStore, 0, 0);
    if (ca != nullptr)
        CertAddStoreToCollection(extra, ca, 0, 0);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    // The chain must allow the role the peer plays: server authentication when a client checks,
    // client authentication when a server checks. Swapping the flag would turn away certificates
    // issued for just one of the two.
    LPSTR usage = const_cast<LPSTR>(server_certificate ? szOID_PKIX_KP_SERVER_AUTH : szOID_PKIX_KP_CLIENT_AUTH);
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = &usage;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    BOOL made = CertGetCertificateChain(nullptr, peer, nullptr, extra, &para, 0, nullptr, &chain);
    // The finished chain holds its own references to its certificates, so the collection can go
    // before the chain is read.
    CertCloseStore(extra, 0);
    if (!made || chain == nullptr || chain->cChain == 0) {
        std::snprintf(reason, room, "certificate verify failed: no chain (error %lu)", GetLastError());
        if (chain != nullptr)
            CertFreeCertificateChain(chain);
        return NB_KEEL_ERR_TLS_UNTRUSTED;
    }
    const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[0];
    DWORD errors = chain->TrustStatus.dwErrorStatus;
    nb_result rc = NB_KEEL_OK;
    if (ca != nullptr) {
        // Only the file's authorities count: the chain must end at one.
        PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
        // The last element is where the chain ends, and it must be the very certificate found in
        // the file. A root that Windows itself trusts but the file does not hold is refused here.
        PCCERT_CONTEXT found = CertFindCertificateInStore(ca, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
        if (found != nullptr)
            CertFreeCertificateContext(found);
        if (found == nullptr || (errors & CERT_TRUST_IS_PARTIAL_CHAIN) != 0) {
            std::snprintf(reason, room, "certificate verify failed: unable to get local issuer certificate");
            rc = NB_KEEL_ERR_TLS_UNTRUSTED;
        }
        // The root was just found in the CA file, which stands in for the system's trust store, so
        // Windows not knowing it is no longer an error. Without this, a private authority would
        // fail the test of the remaining errors below.
        errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
    }
    // Tested before the general case so that a wrong date gets its own code and not the plain
    // untrusted one.
    if (rc == NB_KEEL_OK && (errors & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
        std::snprintf(reason, room, "certificate verify failed: certificate has expired or is not yet valid");
        rc = NB_KEEL_ERR_TLS_EXPIRED;
    }
    // Revocation is not checked (docs/tls.md).
    errors &= ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
    // Whatever flags are still set at this point refuse the chain, including ones this function
    // does not know by name.
    if (rc == NB_KEEL_OK && errors != 0) {
        std::snprintf(reason, room, "certificate verify failed: trust status 0x%08lx",
                      static_cast<unsigned long>(errors));
        rc = NB_KEEL_ERR_TLS_UNTRUSTED;
    }
    if (rc == NB_KEEL_OK) {
        // The system's own rules for the chain on top (signatures, usage).
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        // With a CA file the root may be unknown to Windows, so the policy is told to accept that;
        // the root was matched against the file above. Without a file the system's own judgement
        // of the root stands.
        policy.dwFlags = ca != nullptr ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, &policy, &status) || status.dwError != 0) {
            std::snprintf(reason, room, "certificate verify failed: policy error 0x%08lx",
                          static_cast<unsigned long>(status.dwError));
            rc = static_cast<HRESULT>(status.dwError) == CERT_E_EXPIRED ? NB_KEEL_ERR_TLS_EXPIRED
                                                                        : NB_KEEL_ERR_TLS_UNTRUSTED;
        }
    }
    CertFreeCertificateChain(chain);
    return rc;
}

// ---- Handshakes ----------------------------------------------------------------

constexpr DWORD client_flags = ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_CONFIDENTIALITY | ISC_REQ_STREAM |
                               ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_EXTENDED_ERROR |
                               ISC_REQ_MANUAL_CRED_VALIDATION;
// As in the client's flags, ALLOCATE_MEMORY makes Schannel allocate the tokens, which
// FreeContextBuffer must release, and EXTENDED_ERROR makes it produce an alert token when a call
// fails, which handshake_call sends on.
constexpr DWORD server_flags = ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_CONFIDENTIALITY | ASC_REQ_STREAM |
                               ASC_REQ_REPLAY_DETECT | ASC_REQ_SEQUENCE_DETECT | ASC_REQ_EXTENDED_ERROR;

// Sets the session's credentials from its settings. The protocol is fixed to TLS 1.2, and
// fail_for_alert and asks_for_certificate depend on that: they read handshake records in the
// clear, which a later version would encrypt.
nb_result acquire_credentials(tls_session *session)
{
    SCHANNEL_CRED credentials{};
    credentials.dwVersion = SCHANNEL_CRED_VERSION;
    credentials.grbitEnabledProtocols = session->server ? SP_PROT_TLS1_2_SERVER : SP_PROT_TLS1_2_CLIENT;
    PCCERT_CONTEXT certificate = nullptr;
    tls_config *config = session->config;
    // A certificate whose key has not been matched is left out. A client then goes on without one.
    if (config != nullptr && config->has_certificate && config->has_key) {
        certificate = config->certificate;
        credentials.cCreds = 1;
        credentials.paCred = &certificate;
    }
    // A client checks the server itself in check_peer, so Schannel's own check is switched off,
    // and so is its habit of picking some certificate from the user's store unasked.
    if (!session->server)
        credentials.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    TimeStamp expiry;
    SECURITY_STATUS status = AcquireCredentialsHandleA(
        nullptr, const_cast<char *>(UNISP_NAME_A), session->server ? SECPKG_CRED_INBOUND : SECPKG_CRED_OUTBOUND,
        nullptr, &credentials, nullptr, nullptr, &session->credentials, &expiry);
    if (status != SEC_E_OK)
        return NB_KEEL_ERR_TLS;
    session->has_credentials = true;
    return NB_KEEL_OK;
}

// After the handshake: the peer's certificate, checked.
nb_result check_peer(nb_socket socket, char *reason, size_t room)
{
    tls_session *session = socket->tls;
    PCCERT_CONTEXT peer = nullptr;
    SECURITY_STATUS status = QueryContextAttributesA(&session->context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer);
    tls_config *config = session->config;
    HCERTSTORE ca = config != nullptr ? config->ca : nullptr;
    if (session->server) {
        int verify = config != nullptr ? config->verify : NB_TLS_VERIFY_NONE;
        // A client that gave no certificate is accepted unless the mode is NB_TLS_VERIFY_REQUIRE.
        // With no verifying asked for, a certificate that came anyway is dropped unchecked and
        // nb_socket_tls_peer reports nothing.
        if (verify == NB_TLS_VERIFY_NONE || status != SEC_E_OK || peer == nullptr) {
            if (peer != nullptr)
                CertFreeCertificateContext(peer);
            if (verify == NB_TLS_VERIFY_REQUIRE) {
                std::snprintf(reason, room, "peer did not return a certificate");
                return NB_KEEL_ERR_TLS_NO_CERTIFICATE;
            }
            return NB_KEEL_OK;
        }
        // A server checks the client's chain but no name, since it has no host name to expect.
        nb_result rc = verify_chain(peer, ca, false, reason, room);
        if (rc == NB_KEEL_OK)
            session->peer = peer;
        else
            CertFreeCertificateContext(peer);
        return rc;
    }
    // On the client side a missing certificate is an error whatever the settings say: without one
    // there is nothing to tie the session to the host.
    if (status != SEC_E_OK || peer == nullptr) {
        std::snprintf(reason, room, "the server sent no certificate");
        return NB_KEEL_ERR_TLS_UNTRUSTED;
    }
    nb_result rc = verify_chain(peer, ca, true, reason, room);
    const char *name = config != nullptr ? config->name : "";
    // The name is compared only after the chain held, so a bad chain is reported as such and not
    // as a mismatch.
    if (rc == NB_KEEL_OK && !certificate_names(peer, name, socket->peer)) {
        std::snprintf(reason, room, "certificate verify failed: %s mismatch",
                      name[0] == '\0' ? "IP address" : "hostname");
        rc = NB_KEEL_ERR_TLS_NAME;
    }
    if (rc == NB_KEEL_OK)
        session->peer = peer;
    else
        CertFreeCertificateContext(peer);
    return rc;
}

// A handshake the peer ended with an alert: the system's status rarely says
// which, but a TLS 1.2 handshake's alerts travel in the clear, so the
// record the call failed on tells. True when it was one, and handled.
bool fail_for_alert(nb_socket socket)
{
    tls_session *session = socket->tls;
    const std::vector<uint8_t> &input = session->input;
    // The record is read as type, two octets of version, two of length, then the alert's level and
    // description. The octets 21 3 3 0 2 2 48 have length 2 and description 48, so the peer sent
    // "unknown ca". An alert of any other length is taken as encrypted or broken and left to
    // fail_status.
    if (input.size() < 7 || input[0] != 21 || input[3] != 0 || input[4] != 2)
        return false;
    uint8_t description = input[6];
    const char *name = nullptr;
    switch (description) {
    case 42:
        name = "bad certificate";
        break;
    case 43:
        name = "unsupported certificate";
        break;
    case 44:
        name = "certificate revoked";
        break;
    case 45:
        name = "certificate expired";
        break;
    case 46:
        name = "certificate unknown";
        break;
    case 48:
        name = "unknown ca";
        break;
    case 49:
        name = "access denied";
        break;
    case 116:
        name = "certificate required";
        break;
    default:
        break;
    }
    // A server that asked for a certificate and did not get one ends the
    // handshake with a plain handshake failure.
    if (name == nullptr && description == 40 && session->asked_for_certificate)
        name = "handshake failure after the server asked for a certificate";
    char reason[128];
    // Named alerts mean that the peer turned down a certificate and give NB_KEEL_ERR_TLS_REFUSED.
    // Any other one is reported by its number as a plain handshake failure, such as "the peer sent
    // alert 70".
    if (name == nullptr) {
        std::snprintf(reason, sizeof reason, "the peer sent alert %u", static_cast<unsigned>(description));
        fail_with(socket, NB_KEEL_ERR_TLS_HANDSHAKE, true, reason);
        return true;
    }
    std::snprintf(reason, sizeof reason, "the peer sent alert %s", name);
    fail_with(socket, NB_KEEL_ERR_TLS_REFUSED, true, reason);
    return true;
}

// Whether the server's flight asks for a certificate: under TLS 1.2 its
// handshake records travel in the clear, and the system does not always
// say (SEC_I_INCOMPLETE_CREDENTIALS) when it goes on without one.
bool asks_for_certificate(const std::vector<uint8_t> &input)
{
    size_t at = 0;
    while (at + 5 <= input.size()) {
        size_t length = (static_cast<size_t>(input[at + 3]) << 8) | input[at + 4];
        // The last record may have arrived only in part. Cutting its end to the input's size keeps
        // the reads below inside the buffer.
        size_t end = std::min(at + 5 + length, input.size());
        if (input[at] == 22) {
            for (size_t message = at + 5; message + 4 <= end;) {
                if (input[message] == 13)
                    return true;
                size_t body = (static_cast<size_t>(input[message + 1]) << 16) |
                              (static_cast<size_t>(input[message + 2]) << 8) | input[message + 3];
                // A message is four octets of header plus a body of 24-bit length. If the body
                // goes past this record, the loop ends and the walk goes on with the next record.
                message += 4 + body;
            }
        }
        at += 5 + length;
    }
    return false;
}

// One call of the handshake with the input there is; false once it failed.
bool handshake_call(nb_socket socket)
{
    tls_session *session = socket->tls;
    // The second buffer starts empty, and Schannel turns it into SECBUFFER_EXTRA when it did not
    // use all of the input.
    SecBuffer in[2] = {{static_cast<unsigned long>(session->input.size()), SECBUFFER_TOKEN, session->input.data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
    SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
    SecBufferDesc out_desc{SECBUFFER_VERSION, 2, out};
    ULONG attributes = 0;
    TimeStamp expiry;
    SECURITY_STATUS status;
    if (session->server) {
        // The settings are used without a null test: tls_accepted turns a server session without
        // settings away before a handshake can start.
        status = AcceptSecurityContext(
            &session->credentials, session->has_context ? &session->context : nullptr, &in_desc,
            server_flags | (session->config->verify != NB_TLS_VERIFY_NONE ? ASC_REQ_MUTUAL_AUTH : 0), 0,
            &session->context, &out_desc, &attributes, &expiry);
    } else {
        // Looked at before the call, because the input is dropped once Schannel has taken it.
        if (session->has_context && asks_for_certificate(session->input))
            session->asked_for_certificate = true;
        const tls_config *config = session->config;
        char *target = config != nullptr && config->name[0] != '\0' ? const_cast<char *>(config->name) : nullptr;
        // The first call has no context and no input, since the client speaks first; it makes the
        // context and the opening message. Later calls pass both.
        status = InitializeSecurityContextA(&session->credentials, session->has_context ? &session->context : nullptr,
                                            target, client_flags, 0, 0, session->has_context ? &in_desc : nullptr, 0,
                                            &session->context, &out_desc, &attributes, &expiry);
    }
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED || status == SEC_I_INCOMPLETE_CREDENTIALS ||
        (FAILED(status) && status != SEC_E_INCOMPLETE_MESSAGE))
        session->has_context = session->has_context || status != SEC_E_INVALID_HANDLE;
    for (SecBuffer &buffer : out) {
        if (buffer.pvBuffer != nullptr) {
            // A failure's alert goes out too, so the peer learns why.
            if (buffer.cbBuffer > 0 && (buffer.BufferType == SECBUFFER_TOKEN || FAILED(status))) {
                const auto *octets = static_cast<const uint8_t *>(buffer.pvBuffer);
                session->output.insert(session->output.end(), octets, octets + buffer.cbBuffer);
            }
            FreeContextBuffer(buffer.pvBuffer);
        }
    }
    // The server asked for a certificate the client has not: called again
    // with the same input, the client goes on without one, and the server
    // decides.
    if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
        session->asked_for_certificate = true;
        return true;
    }
    // This status is an error code by its value, so it has to be handled before the FAILED test.
    // The input is kept whole, and the next call gets the same octets with more behind them.
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
        session->need_input = true;
        return true;
    }
    if (FAILED(status)) {
        nb_result ignored = NB_KEEL_OK;
        // One attempt to get the alert out, without waiting. Its own outcome does not matter, as
        // the handshake's failure is what gets reported.
        flush_output(socket, &ignored);
        // The alert in the input says more than the status does, so it is tried first. It can
        // still be read because the input has not been cleared at this point.
        if (!fail_for_alert(socket))
            fail_status(socket, status, true);
        return false;
    }
    // What the call did not take is the start of the next message.
    if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0 && in[1].cbBuffer <= session->input.size())
        session->input.erase(session->input.begin(), session->input.end() - in[1].cbBuffer);
    else
        session->input.clear();
    if (status == SEC_E_OK)
        session->handshake_done = true;
    // Octets left over may hold the next message already, so the next call is made at once;
    // waiting for the socket first could wait for something that has already arrived.
    session->need_input = status == SEC_I_CONTINUE_NEEDED && session->input.empty();
    return true;
}

// Takes connect and handshake as far as they go without waiting. It returns the event to wait for,
// or 0 when the phase has become open or failed, so a caller that gets 0 must look at the phase.
uint32_t step(nb_socket socket)
{
    tls_session *session = socket->tls;
    if (session->phase == tls_phase::connecting) {
        WSAPOLLFD watched{socket->descriptor, POLLWRNORM, 0};
        // A connect under way shows as writable when it succeeded and as an error when it failed.
        // Either makes the poll return nonzero, and SO_ERROR tells which it was.
        if (WSAPoll(&watched, 1, 0) == 0)
            return NB_KEEL_WRITABLE;
        int error = 0;
        int length = sizeof error;
        if (getsockopt(socket->descriptor, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &length) != 0)
            error = WSAGetLastError();
        if (error != 0) {
            // Set directly and not through fail_with: no TLS was spoken yet, so a refused connect
            // keeps its own code and writes no line about TLS.
            session->phase = tls_phase::failed;
            session->failure = keel::result_from_system(error, true);
            session->wanted = 0;
            return 0;
        }
        session->phase = tls_phase::handshaking;
    }
    // Bounded: each pass either waits, ends, or takes the handshake a step on.
    for (int pass = 0; pass < 64; ++pass) {
        nb_result error = NB_KEEL_OK;
        // Sending comes first on each pass. The peer answers only after it has our flight, so
        // reading before the output is gone could leave both sides waiting.
        io sent = flush_output(socket, &error);
        if (sent == io::would_block) {
            session->wanted = NB_KEEL_WRITABLE;
            return session->wanted;
        }
        if (sent != io::done) {
            fail_with(socket, NB_KEEL_ERR_TLS_HANDSHAKE, true, "the peer closed the connection");
            return 0;
        }
        // Reached only with the output empty, so the last flight has left before the session
        // counts as open. The peer is checked here, before any data can be sent or handed out.
        if (session->handshake_done) {
            char reason[256] = "";
            nb_result rc = check_peer(socket, reason, sizeof reason);
            if (rc != NB_KEEL_OK) {
                fail_with(socket, rc, true, reason);
                return 0;
            }
            if (QueryContextAttributesA(&session->context, SECPKG_ATTR_STREAM_SIZES, &session->sizes) != SEC_E_OK) {
                fail_with(socket, NB_KEEL_ERR_TLS, true, "no record sizes from the session");
                return 0;
            }
            session->phase = tls_phase::open;
            session->wanted = 0;
            return 0;
        }
        // Not so for a client's first pass, as it has to speak before there is anything to read.
        // An accepted session starts with need_input set and reads first.
        if (session->need_input) {
            io got = read_input(socket, &error);
            if (got == io::would_block) {
                session->wanted = NB_KEEL_READABLE;
                return session->wanted;
            }
            if (got != io::done) {
                fail_with(socket, NB_KEEL_ERR_TLS_HANDSHAKE, true, "the peer closed the connection");
                return 0;
            }
            session->need_input = false;
        }
        if (!handshake_call(socket))
            return 0;
    }
    session->wanted = NB_KEEL_READABLE;
    return session->wanted;
}

// Called at the start of each send and receive, so the handshake completes inside whichever comes
// first. On an open session it returns at once. A timeout leaves the phase as it was, and a later
// call takes the handshake up again.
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
        // The phase has changed to open or failed, and the tests at the top of the loop turn it
        // into the result.
        if (wanted == 0)
            continue;
        if (!socket->blocking)
            return NB_KEEL_WOULD_BLOCK;
        nb_result rc = wait_for(socket, wanted == NB_KEEL_READABLE ? POLLRDNORM : POLLWRNORM, deadline);
        if (rc != NB_KEEL_OK)
            return rc;
    }
}

// ---- Records -------------------------------------------------------------------

bool whole_record(const std::vector<uint8_t> &input)
{
    if (input.size() < 5)
        return false;
    size_t length = (static_cast<size_t>(input[3]) << 8) | input[4];
    return input.size() >= 5 + length;
}

// Decrypts the whole records of the input onto the plaintext.
nb_result decrypt_input(nb_socket socket)
{
    tls_session *session = socket->tls;
    while (!session->peer_finished && whole_record(session->input)) {
        SecBuffer buffers[4] = {
            {static_cast<unsigned long>(session->input.size()), SECBUFFER_DATA, session->input.data()},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
        // Schannel decrypts in place: the data buffer it gives back points into the input. The
        // plaintext therefore has to be copied out before the input is erased or grown.
        SECURITY_STATUS status = DecryptMessage(&session->context, &desc, 0, nullptr);
        if (status == SEC_E_INCOMPLETE_MESSAGE)
            return NB_KEEL_OK;
        // This status means the peer sent its close_notify. Anything after it in the input is not
        // part of the stream and is dropped.
        if (status == SEC_I_CONTEXT_EXPIRED) {
            session->peer_finished = true;
            session->input.clear();
            return NB_KEEL_OK;
        }
        // Any other status ends the session, including the one that asks for a renegotiation,
        // which is not carried out here.
        if (status != SEC_E_OK)
            return fail_status(socket, status, false);
        size_t extra = 0;
        if (session->plain_taken == session->plain.size()) {
            session->plain.clear();
            session->plain_taken = 0;
        }
        for (const SecBuffer &buffer : buffers) {
            if (buffer.BufferType == SECBUFFER_DATA && buffer.cbBuffer > 0) {
                const auto *octets = static_cast<const uint8_t *>(buffer.pvBuffer);
                session->plain.insert(session->plain.end(), octets, octets + buffer.cbBuffer);
            } else if (buffer.BufferType == SECBUFFER_EXTRA) {
                extra = buffer.cbBuffer;
            }
        }
        // The extra octets are the records behind the one just decrypted, and they move to the
        // front for the next round. No extra buffer means the input was used up.
        if (extra > 0 && extra <= session->input.size())
            session->input.erase(session->input.begin(), session->input.end() - extra);
        else
            session->input.clear();
    }
    return NB_KEEL_OK;
}

// The settings are made on the first TLS option set, so options without any keep an empty slot.
// The first reference belongs to that slot.
nb_result config_of(nb_socket_options options, tls_config **config)
{
    if (options == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    tls_config **slot = keel::tls_config_slot(options);
    if (*slot == nullptr) {
        auto *made = new (std::nothrow) tls_config{};
        if (made == nullptr)
            return NB_KEEL_NO_MEMORY;
        made->references = 1;
        *slot = made;
    }
    *config = *slot;
    return NB_KEEL_OK;
}

// ---- Files ---------------------------------------------------------------------

nb_result read_file(const char *function, const char *what, const char *path, std::string *text)
{
    FILE *file = std::fopen(path, "rb");
    if (file == nullptr) {
        log_always(__LINE__, 2, function, "cannot use the TLS %s file '%s': %s\n", what, path, std::strerror(errno));
        return NB_KEEL_ERR_TLS_FILE;
    }
    char room[4096];
    size_t count;
    while ((count = std::fread(room, 1, sizeof room, file)) > 0 && text->size() < (1u << 20))
        text->append(room, count);
    std::fclose(file);
    return NB_KEEL_OK;
}

// The DER of each PEM block of the kind (its "BEGIN" line's word).
std::vector<std::vector<uint8_t>> pem_blocks(const std::string &text, const char *kind)
{
    std::vector<std::vector<uint8_t>> blocks;
    std::string begin = std::string("-----BEGIN ") + kind + "-----";
    std::string end = std::string("-----END ") + kind + "-----";
    size_t at = 0;
    while ((at = text.find(begin, at)) != std::string::npos) {
        size_t stop = text.find(end, at);
        if (stop == std::string::npos)
            break;
        size_t length = stop + end.size() - at;
        DWORD size = 0;
        // The first call only asks for the size and the second one fills the buffer.
        if (CryptStringToBinaryA(text.data() + at, static_cast<DWORD>(length), CRYPT_STRING_BASE64HEADER, nullptr,
                                 &size, nullptr, nullptr) &&
            size > 0) {
            std::vector<uint8_t> der(size);
            if (CryptStringToBinaryA(text.data() + at, static_cast<DWORD>(length), CRYPT_STRING_BASE64HEADER,
                                     der.data(), &size, nullptr, nullptr)) {
                der.resize(size);
                blocks.push_back(std::move(der));
            }
        }
        at = stop + end.size();
    }
    return blocks;
}

// Puts the certificates of a PEM text into a memory store and, if asked, gives the first one as a
// context the caller must free. *first has to be null on entry. One certificate that cannot be
// added fails the whole file, and *first may then already be freed, so it must not be used after a
// null return.
HCERTSTORE certificates_of(const std::string &text, PCCERT_CONTEXT *first)
{
    std::vector<std::vector<uint8_t>> blocks = pem_blocks(text, "CERTIFICATE");
    if (blocks.empty())
        return nullptr;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (store == nullptr)
        return nullptr;
    for (size_t i = 0; i < blocks.size(); ++i) {
        PCCERT_CONTEXT added = nullptr;
        if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, blocks[i].data(),
                                              static_cast<DWORD>(blocks[i].size()), CERT_STORE_ADD_ALWAYS,
                                              i == 0 && first != nullptr ? &added : nullptr)) {
            if (first != nullptr && *first != nullptr)
                CertFreeCertificateContext(*first);
            CertCloseStore(store, 0);
            return nullptr;
        }
        if (i == 0 && first != nullptr)
            *first = added;
    }
    return store;
}

// An RSA key (PKCS#1 DER) into an ephemeral CSP container.
bool import_rsa(const uint8_t *der, DWORD size, HCRYPTPROV *provider, HCRYPTKEY *key)
{
    BYTE *blob = nullptr;
    DWORD blob_size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, der, size,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob, &blob_size))
        return false;
    // An ephemeral key set: nothing of the key is kept on disk, and it
    // goes with the handle.
    bool done = CryptAcquireContextW(provider, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                     CRYPT_VERIFYCONTEXT | CRYPT_SILENT) != 0;
    if (done)
        done = CryptImportKey(*provider, blob, blob_size, 0, 0, key) != 0;
    SecureZeroMemory(blob, blob_size);
    LocalFree(blob);
    return done;
}

// One DER element at `at`: its tag, and where its contents start and end.
bool der_element(const uint8_t *der, size_t size, size_t at, uint8_t *tag, size_t *start, size_t *end)
{
    if (at + 2 > size)
        return false;
    *tag = der[at];
    size_t length = der[at + 1];
    size_t header = 2;
    if (length & 0x80) {
        // An indefinite length (count 0) is refused, and so are more than three length octets. The
        // length thus stays below 16 MiB and the sums below cannot wrap.
        size_t count = length & 0x7F;
        if (count == 0 || count > 3 || at + 2 + count > size)
            return false;
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | der[at + 2 + i];
        header += count;
    }
    if (at + header + length > size)
        return false;
    *start = at + header;
    *end = at + header + length;
    return true;
}

// PKCS#8's PrivateKeyInfo: SEQUENCE { version, SEQUENCE { algorithm, ... },
// OCTET STRING key }. The algorithm's OID (its DER) and the inner key.
bool pkcs8_parts(const std::vector<uint8_t> &der, std::vector<uint8_t> *algorithm, std::vector<uint8_t> *inner)
{
    uint8_t tag = 0;
    size_t start = 0;
    size_t end = 0;
    if (!der_element(der.data(), der.size(), 0, &tag, &start, &end) || tag != 0x30)
        return false;
    size_t at = start;
    size_t part_start = 0;
    size_t part_end = 0;
    if (!der_element(der.data(), end, at, &tag, &part_start, &part_end) || tag != 0x02)
        return false;
    at = part_end;
    if (!der_element(der.data(), end, at, &tag, &part_start, &part_end) || tag != 0x30)
        return false;
    size_t oid_start = 0;
    size_t oid_end = 0;
    if (!der_element(der.data(), part_end, part_start, &tag, &oid_start, &oid_end) || tag != 0x06)
        return false;
    algorithm->assign(der.begin() + static_cast<std::ptrdiff_t>(oid_start),
                      der.begin() + static_cast<std::ptrdiff_t>(oid_end));
    at = part_end;
    if (!der_element(der.data(), end, at, &tag, &part_start, &part_end) || tag != 0x04)
        return false;
    inner->assign(der.begin() + static_cast<std::ptrdiff_t>(part_start),
                  der.begin() + static_cast<std::ptrdiff_t>(part_end));
    return true;
}

// Decodes the key's DER: PKCS#8 (RSA or EC inside), or PKCS#1 RSA. The
// key is attached to the certificate, whose public key it must match.
nb_result attach_key(tls_config *config, const char *function, const char *path)
{
    static const uint8_t rsa_oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    static const uint8_t ec_oid[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
    const uint8_t *der = config->key.data();
    DWORD size = static_cast<DWORD>(config->key.size());
    std::vector<uint8_t> algorithm;
    std::vector<uint8_t> inner;
    bool rsa = true;
    // When this is not PKCS#8, der and size keep pointing at the whole key, which is then tried as
    // PKCS#1.
    if (pkcs8_parts(config->key, &algorithm, &inner)) {
        rsa = algorithm.size() == sizeof rsa_oid && std::memcmp(algorithm.data(), rsa_oid, sizeof rsa_oid) == 0;
        bool ec = algorithm.size() == sizeof ec_oid && std::memcmp(algorithm.data(), ec_oid, sizeof ec_oid) == 0;
        if (!rsa) {
            SecureZeroMemory(inner.data(), inner.size());
            log_always(__LINE__, 2, function, "cannot use the TLS key file '%s': %s\n", path,
                       ec ? "an EC key, which keel on Windows cannot use (RSA keys only)"
                          : "a key of an algorithm keel on Windows cannot use (RSA keys only)");
            return NB_KEEL_ERR_TLS_FILE;
        }
        der = inner.data();
        size = static_cast<DWORD>(inner.size());
    }
    bool imported = false;
    HCRYPTPROV provider = 0;
    HCRYPTKEY key = 0;
    if (rsa)
        imported = import_rsa(der, size, &provider, &key);
    // The inner key is a second copy of the secret and is not needed after the import. For PKCS#1
    // the vector is empty and this does nothing.
    SecureZeroMemory(inner.data(), inner.size());
    if (!imported) {
        log_always(__LINE__, 2, function, "cannot use the TLS key file '%s': %s\n", path,
                   "no private key the system can import in it");
        return NB_KEEL_ERR_TLS_FILE;
    }
    // The key must be the certificate's: compare the public halves.
    DWORD public_size = 0;
    // The first call gives only the size. If it fails, the size stays 0 and the comparison below
    // counts as no match.
    CryptExportPublicKeyInfo(provider, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &public_size);
    std::vector<uint8_t> room(public_size);
    auto *public_info = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(room.data());
    bool matches =
        public_size > 0 &&
        CryptExportPublicKeyInfo(provider, AT_KEYEXCHANGE, X509_ASN_ENCODING, public_info, &public_size) &&
        CertComparePublicKeyInfo(X509_ASN_ENCODING, public_info, &config->certificate->pCertInfo->SubjectPublicKeyInfo);
    // This closes the handle only. The key pair itself stays with the provider, which is what the
    // certificate is given below.
    CryptDestroyKey(key);
    if (!matches) {
        CryptReleaseContext(provider, 0);
        log_always(__LINE__, 2, function,
                   "cannot use the TLS key file '%s': it does not match the certificate in '%s'\n", path,
                   config->certificate_path);
        return NB_KEEL_ERR_TLS_FILE;
    }
    CERT_KEY_CONTEXT context{};
    context.cbSize = sizeof context;
    context.hCryptProv = provider;
    context.dwKeySpec = AT_KEYEXCHANGE;
    // Ties the provider to the certificate context, so that acquire_credentials can hand over the
    // certificate alone and Schannel finds the private key through it.
    if (!CertSetCertificateContextProperty(config->certificate, CERT_KEY_CONTEXT_PROP_ID, 0, &context)) {
        CryptReleaseContext(provider, 0);
        return NB_KEEL_NO_MEMORY;
    }
    if (config->provider != 0)
        CryptReleaseContext(config->provider, 0);
    config->provider = provider;
    config->has_key = true;
    return NB_KEEL_OK;
}

} // namespace

namespace keel {

// Starts the connect and, on a blocking socket, sees the handshake through. A non-blocking one
// gets NB_KEEL_WOULD_BLOCK unless it failed at once, and goes on through tls_step_handshake or the
// next send or receive.
nb_result tls_connect(nb_socket socket, const sockaddr_in &remote)
{
    tls_session *session = socket->tls;
    if (session->phase != tls_phase::unconnected)
        return NB_KEEL_ERR_CONNECTED;
    // Stored before anything can fail: fail_with names this address in its line, and the
    // certificate is checked against it when no host name was set.
    socket->peer = remote;
    nb_result rc = acquire_credentials(session);
    if (rc == NB_KEEL_OK)
        rc = set_non_blocking(socket);
    if (rc != NB_KEEL_OK)
        return rc;
    uint64_t deadline = socket->blocking ? deadline_of(socket) : 0;
    if (connect(socket->descriptor, reinterpret_cast<const sockaddr *>(&remote), sizeof remote) == 0) {
        // The connect can finish at once, for instance to the same machine. The handshake then
        // begins without waiting for the socket to become writable.
        session->phase = tls_phase::handshaking;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
        session->phase = tls_phase::connecting;
        session->wanted = NB_KEEL_WRITABLE;
    } else {
        return result_from_system(WSAGetLastError(), true);
    }
    if (!socket->blocking) {
        if (session->phase == tls_phase::handshaking)
            step(socket);
        return session->phase == tls_phase::failed ? session->failure : NB_KEEL_WOULD_BLOCK;
    }
    return finish_handshake(socket, deadline);
}

// Gives an accepted socket its own server session, which shares the listener's settings. No
// handshake octets move here; the first step does that, so a slow client does not hold up the
// accepting side.
nb_result tls_accepted(nb_socket listener, nb_socket accepted)
{
    tls_session *model = listener->tls;
    auto *session = new (std::nothrow) tls_session{};
    if (session == nullptr)
        return NB_KEEL_NO_MEMORY;
    session->server = true;
    session->config = config_hold(model->config);
    // Attached before the steps that can fail, so that tls_release finds the session and frees it
    // after an error as well.
    accepted->tls = session;
    if (session->config == nullptr)
        return NB_KEEL_ERR_TLS_FILE;
    nb_result rc = acquire_credentials(session);
    if (rc == NB_KEEL_OK)
        rc = set_non_blocking(accepted);
    if (rc != NB_KEEL_OK)
        return rc;
    session->phase = tls_phase::handshaking;
    // The client speaks first, so there is nothing to give to Schannel before a read.
    session->need_input = true;
    session->wanted = NB_KEEL_READABLE;
    return NB_KEEL_OK;
}

// Catches missing settings when listening starts, where the program can see the error, and not
// later with each client that connects.
nb_result tls_check_listener(nb_socket socket)
{
    tls_session *session = socket->tls;
    if (session->config != nullptr && session->config->has_certificate && session->config->has_key)
        return NB_KEEL_OK;
    log_always(__LINE__, 2, "nb_socket_listen",
               "a TLS listener needs a certificate and its key (nb_socket_options_set_tls_certificate and _key)\n");
    return NB_KEEL_ERR_TLS_FILE;
}

// Ends the session and clears socket->tls, so a second call does nothing. It needs the descriptor
// still open, for the close_notify and for the reads below.
void tls_release(nb_socket socket)
{
    tls_session *session = socket->tls;
    if (session == nullptr)
        return;
    if (session->has_context) {
        // One close_notify, if the socket takes it now; nothing waits for
        // the peer's.
        if (session->phase == tls_phase::open) {
            DWORD type = SCHANNEL_SHUTDOWN;
            SecBuffer token{sizeof type, SECBUFFER_TOKEN, &type};
            SecBufferDesc desc{SECBUFFER_VERSION, 1, &token};
            // The token only tells Schannel that a shutdown is wanted. The call after it, with no
            // input, makes the close_notify record itself.
            if (ApplyControlToken(&session->context, &desc) == SEC_E_OK) {
                SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
                SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
                ULONG attributes = 0;
                TimeStamp expiry;
                SECURITY_STATUS status =
                    session->server
                        ? AcceptSecurityContext(&session->credentials, &session->context, nullptr, server_flags, 0,
                                                &session->context, &out_desc, &attributes, &expiry)
                        : InitializeSecurityContextA(&session->credentials, &session->context, nullptr, client_flags, 0,
                                                     0, nullptr, 0, &session->context, &out_desc, &attributes, &expiry);
                if (!FAILED(status) && out.pvBuffer != nullptr && out.cbBuffer > 0)
                    send(socket->descriptor, static_cast<const char *>(out.pvBuffer), static_cast<int>(out.cbBuffer),
                         0);
                if (out.pvBuffer != nullptr)
                    FreeContextBuffer(out.pvBuffer);
            }
        }
        DeleteSecurityContext(&session->context);
    }
    if (session->has_credentials)
        FreeCredentialsHandle(&session->credentials);
    // Closed with octets of the peer's unread, the socket would be reset,
    // and a reset can take the alert that says why along with it.
    if (session->phase == tls_phase::failed) {
        char room[4096];
        // The descriptor does not block, so this ends as soon as nothing is waiting. It takes at
        // most 16 times 4096 octets, 64 KiB, so a peer that keeps sending cannot hold the close
        // up.
        for (int i = 0; i < 16 && recv(socket->descriptor, room, sizeof room, 0) > 0; ++i) {
        }
    }
    if (session->peer != nullptr)
        CertFreeCertificateContext(session->peer);
    config_drop(session->config);
    delete session;
    socket->tls = nullptr;
}

// Counts into *written, which the caller must set to zero first. After NB_KEEL_WOULD_BLOCK, or
// after a count below the total, a record may still wait in output. The caller then has to offer
// the uncounted octets again unchanged, because they are already encrypted and will be counted
// without being looked at.
nb_result tls_send(nb_socket socket, const nb_socket_piece *pieces, uint32_t count, uint32_t *written)
{
    tls_session *session = socket->tls;
    uint64_t deadline = socket->blocking ? deadline_of(socket) : 0;
    nb_result rc = finish_handshake(socket, deadline);
    if (rc != NB_KEEL_OK)
        return rc;
    // The largest plaintext put into one record: Schannel's own limit, or 16384 if that is
    // smaller.
    const uint32_t most = std::min<uint32_t>(session->sizes.cbMaximumMessage, 16384);
    std::vector<uint8_t> record(session->sizes.cbHeader + most + session->sizes.cbTrailer);
    uint32_t piece = 0;
    uint32_t offset = 0;
    for (;;) {
        // A record made earlier goes out first; its octets count once out.
        if (session->output_sent < session->output.size()) {
            nb_result error = NB_KEEL_OK;
            io sent = flush_output(socket, &error);
            if (sent == io::would_block) {
                // What earlier records carried is reported as success. The octets of the waiting
                // record are not in the count yet, so the caller keeps them.
                if (!socket->blocking)
                    return *written > 0 ? NB_KEEL_OK : NB_KEEL_WOULD_BLOCK;
                rc = wait_for(socket, POLLWRNORM, deadline);
                if (rc != NB_KEEL_OK)
                    return rc;
                continue;
            }
            if (sent != io::done) {
                session->phase = tls_phase::failed;
                session->failure = error;
                return error;
            }
        }
        // The record is out, so its plaintext counts as written now. For pieces of 10 and 20000
        // octets, the first record takes 10 and 16374; when it has left, 16384 is credited, which
        // passes the first piece and sets offset to 16374. The second record then carries the last
        // 3626.
        uint32_t passed = session->pending_plain;
        session->pending_plain = 0;
        *written += passed;
        while (passed > 0 && piece < count) {
            uint32_t take = std::min(pieces[piece].length - offset, passed);
            offset += take;
            passed -= take;
            if (offset >= pieces[piece].length) {
                ++piece;
                offset = 0;
            }
        }
        // Steps over pieces of length zero, which the loop above does not reach when nothing is
        // left to credit.
        while (piece < count && offset >= pieces[piece].length) {
            ++piece;
            offset = 0;
        }
        if (piece == count)
            return NB_KEEL_OK;
        // Short pieces are gathered into one record, so that a message's
        // header and body do not make a record each.
        uint32_t used = 0;
        for (uint32_t p = piece, o = offset; p < count && used < most; ++p, o = 0) {
            uint32_t take = std::min(pieces[p].length - o, most - used);
            // The pieces are copied because EncryptMessage works in place and the caller's octets
            // must stay as they are. A record that has to wait also needs memory that outlives
            // this call, which output gives it below.
            std::memcpy(record.data() + session->sizes.cbHeader + used,
                        static_cast<const uint8_t *>(pieces[p].octets) + o, take);
            used += take;
        }
        SecBuffer buffers[4] = {
            {session->sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
            {used, SECBUFFER_DATA, record.data() + session->sizes.cbHeader},
            {session->sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + session->sizes.cbHeader + used},
            {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
        SECURITY_STATUS status = EncryptMessage(&session->context, 0, &desc, 0);
        if (status != SEC_E_OK)
            return fail_status(socket, status, false);
        // The trailer may come out shorter than the room set aside for it, so the total is taken
        // from what Schannel reports. Header, data and trailer lie back to back, so they can be
        // sent as one run.
        size_t total = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
        session->output.assign(record.data(), record.data() + total);
        session->output_sent = 0;
        // Not added to *written yet: the next pass sends the record and credits these octets once
        // it is all out.
        session->pending_plain = used;
    }
}

// Sets *received only when octets are handed out. OK with it untouched means that a non-blocking
// socket has nothing yet, also while the handshake is still going on. The end of the stream is
// NB_KEEL_CLOSED.
nb_result tls_recv(nb_socket socket, void *room, uint32_t room_length, uint32_t *received)
{
    tls_session *session = socket->tls;
    uint64_t deadline = socket->blocking ? deadline_of(socket) : 0;
    nb_result rc = finish_handshake(socket, deadline);
    if (rc == NB_KEEL_WOULD_BLOCK)
        return NB_KEEL_OK;
    if (rc != NB_KEEL_OK || room_length == 0)
        return rc;
    for (;;) {
        // Decrypting comes before reading, since whole records may be waiting in the input from an
        // earlier read or from the end of the handshake, with nothing more to come from the
        // socket.
        rc = decrypt_input(socket);
        if (rc != NB_KEEL_OK)
            return rc;
        size_t ready = session->plain.size() - session->plain_taken;
        if (ready > 0) {
            uint32_t got = static_cast<uint32_t>(std::min<size_t>(ready, room_length));
            std::memcpy(room, session->plain.data() + session->plain_taken, got);
            session->plain_taken += got;
            *received = got;
            // What is left over no longer shows on the descriptor, so a poll of the socket alone
            // would miss it. It is noted here so that the remaining octets are not forgotten.
            if (tls_buffered(socket))
                note_buffered(socket);
            return NB_KEEL_OK;
        }
        // Tested after the plaintext has been handed out, so data sent before the peer's
        // close_notify still reaches the caller.
        if (session->peer_finished)
            return NB_KEEL_CLOSED;
        nb_result error = NB_KEEL_OK;
        io got = read_input(socket, &error);
        if (got == io::done)
            continue;
        // The connection ended without a close_notify. A reset has set error, while an orderly end
        // has not and is given its code here.
        if (got == io::closed)
            return error != NB_KEEL_OK ? error : NB_KEEL_CLOSED;
        if (got == io::failed)
            return error;
        if (!socket->blocking)
            return NB_KEEL_OK;
        rc = wait_for(socket, POLLRDNORM, deadline);
        if (rc != NB_KEEL_OK)
            return rc;
    }
}

// True when a receive can go on without the socket: there is decrypted text, or a whole record
// still to be decrypted. Part of a record does not count, as that needs more from the peer.
bool tls_buffered(nb_socket socket)
{
    tls_session *session = socket->tls;
    return session != nullptr && session->phase == tls_phase::open &&
           (session->plain_taken < session->plain.size() || whole_record(session->input));
}

// Zero for a socket with no handshake under way. While one is, the answer is nonzero even before
// step has set wanted, which lets tls_step_handshake use this as its test.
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

// Answers without waiting, but it may read and decrypt to find out. Data that turns up on the way
// stays in plain for the next receive, and a broken record marks the session as failed.
bool tls_peer_closed(nb_socket socket)
{
    tls_session *session = socket->tls;
    if (session->phase == tls_phase::failed)
        return session->failure == NB_KEEL_CLOSED;
    // Octets that can still be received mean the stream is not over for the caller, even if the
    // peer has already closed its side.
    if (session->phase != tls_phase::open || tls_buffered(socket))
        return false;
    if (session->peer_finished)
        return true;
    WSAPOLLFD watched{socket->descriptor, POLLRDNORM, 0};
    if (WSAPoll(&watched, 1, 0) <= 0)
        return false;
    // Readable: a record (data, or the peer's close_notify) or the end.
    nb_result error = NB_KEEL_OK;
    io got = read_input(socket, &error);
    if (got == io::closed || got == io::failed)
        return true;
    if (decrypt_input(socket) != NB_KEEL_OK)
        return true;
    return session->peer_finished && session->plain_taken == session->plain.size();
}

// Takes effect only before the session has a context: a handshake that has begun was set up with
// the old settings. Null leaves what is there.
nb_result tls_apply(nb_socket socket, const tls_config *config)
{
    tls_session *session = socket->tls;
    if (session == nullptr || session->has_context || config == nullptr)
        return NB_KEEL_OK;
    config_drop(session->config);
    session->config = config_hold(const_cast<tls_config *>(config));
    return NB_KEEL_OK;
}

void tls_config_release(tls_config *config)
{
    config_drop(config);
}

} // namespace keel

extern "C" {

// Builds on a plain TCP socket and gives it an empty session; having one is what makes it a TLS
// socket. If memory runs out, the socket is taken down again and *socket is null.
KEEL_API nb_result nb_tls_socket_init(nb_socket *socket)
{
    nb_result rc = nb_tcp_socket_init(socket);
    if (rc != NB_KEEL_OK)
        return rc;
    auto *session = new (std::nothrow) keel::tls_session{};
    if (session == nullptr) {
        nb_socket_fina(*socket);
        *socket = nullptr;
        return NB_KEEL_NO_MEMORY;
    }
    (*socket)->tls = session;
    return NB_KEEL_OK;
}

// Constant, because this definition is compiled only on Windows with KEEL_TLS_SCHANNEL set.
KEEL_API int nb_tls_available(void)
{
    return 1;
}

// The old store is replaced only after the new file has been read in full, so a failed call leaves
// the earlier authorities in force. Once set, the file's authorities count in place of the
// system's store.
KEEL_API nb_result nb_socket_options_set_tls_ca(nb_socket_options options, const char *path)
{
    tls_config *config = nullptr;
    nb_result rc = path == nullptr ? NB_KEEL_ERR_ARGUMENT : config_of(options, &config);
    if (rc != NB_KEEL_OK)
        return rc;
    std::string text;
    rc = read_file("nb_socket_options_set_tls_ca", "CA", path, &text);
    if (rc != NB_KEEL_OK)
        return rc;
    HCERTSTORE store = certificates_of(text, nullptr);
    if (store == nullptr) {
        log_always(__LINE__, 2, "nb_socket_options_set_tls_ca", "cannot use the TLS CA file '%s': %s\n", path,
                   "no certificate in PEM form in it");
        return NB_KEEL_ERR_TLS_FILE;
    }
    if (config->ca != nullptr)
        CertCloseStore(config->ca, 0);
    config->ca = store;
    return NB_KEEL_OK;
}

// The first certificate in the file is the one presented, so it has to come before any
// intermediates. The earlier one is replaced only after the new file has parsed.
KEEL_API nb_result nb_socket_options_set_tls_certificate(nb_socket_options options, const char *path)
{
    tls_config *config = nullptr;
    nb_result rc = path == nullptr ? NB_KEEL_ERR_ARGUMENT : config_of(options, &config);
    if (rc != NB_KEEL_OK)
        return rc;
    std::string text;
    rc = read_file("nb_socket_options_set_tls_certificate", "certificate", path, &text);
    if (rc != NB_KEEL_OK)
        return rc;
    PCCERT_CONTEXT first = nullptr;
    HCERTSTORE store = certificates_of(text, &first);
    // A PEM file can hold a private key beside its certificates, so its text is wiped like that of
    // a key file.
    SecureZeroMemory(&text[0], text.size());
    if (store == nullptr || first == nullptr) {
        if (store != nullptr)
            CertCloseStore(store, 0);
        log_always(__LINE__, 2, "nb_socket_options_set_tls_certificate",
                   "cannot use the TLS certificate file '%s': %s\n", path, "no certificate in PEM form in it");
        return NB_KEEL_ERR_TLS_FILE;
    }
    if (config->certificate != nullptr)
        CertFreeCertificateContext(config->certificate);
    if (config->chain != nullptr)
        CertCloseStore(config->chain, 0);
    config->certificate = first;
    config->chain = store;
    config->has_certificate = true;
    // The key was matched to the certificate just replaced. Until attach_key accepts it for the
    // new one, credentials are made without a certificate and tls_check_listener refuses to
    // listen.
    config->has_key = false;
    std::snprintf(config->certificate_path, sizeof config->certificate_path, "%s", path);
    // A key given before is matched now.
    return config->key.empty() ? NB_KEEL_OK
                               : attach_key(config, "nb_socket_options_set_tls_certificate", "(given before)");
}

// Key and certificate may be set in either order. Without a certificate the key is only stored, so
// one that does not fit is reported by the later nb_socket_options_set_tls_certificate.
KEEL_API nb_result nb_socket_options_set_tls_key(nb_socket_options options, const char *path)
{
    tls_config *config = nullptr;
    nb_result rc = path == nullptr ? NB_KEEL_ERR_ARGUMENT : config_of(options, &config);
    if (rc != NB_KEEL_OK)
        return rc;
    std::string text;
    rc = read_file("nb_socket_options_set_tls_key", "key", path, &text);
    if (rc != NB_KEEL_OK)
        return rc;
    std::vector<std::vector<uint8_t>> blocks = pem_blocks(text, "PRIVATE KEY");
    if (blocks.empty())
        blocks = pem_blocks(text, "RSA PRIVATE KEY");
    SecureZeroMemory(&text[0], text.size());
    if (blocks.empty()) {
        log_always(__LINE__, 2, "nb_socket_options_set_tls_key",
                   "cannot use the TLS key file '%s': no private key in it, or one protected by a pass phrase\n", path);
        return NB_KEEL_ERR_TLS_FILE;
    }
    // Wiped before the assignment, which gives the old key's memory back as it is.
    SecureZeroMemory(config->key.data(), config->key.size());
    config->key = std::move(blocks[0]);
    // Only the first key of the file is used; the copies of any others are wiped here.
    for (std::vector<uint8_t> &block : blocks)
        SecureZeroMemory(block.data(), block.size());
    if (!config->has_certificate)
        return NB_KEEL_OK;
    return attach_key(config, "nb_socket_options_set_tls_key", path);
}

// For a server's sessions. OPTIONAL asks the client for a certificate and checks one that comes,
// while REQUIRE also fails the handshake when none does.
KEEL_API nb_result nb_socket_options_set_tls_verify(nb_socket_options options, int mode)
{
    if (mode != NB_TLS_VERIFY_NONE && mode != NB_TLS_VERIFY_OPTIONAL && mode != NB_TLS_VERIFY_REQUIRE)
        return NB_KEEL_ERR_ARGUMENT;
    tls_config *config = nullptr;
    nb_result rc = config_of(options, &config);
    if (rc != NB_KEEL_OK)
        return rc;
    config->verify = mode;
    return NB_KEEL_OK;
}

// Null or an empty name goes back to checking the peer's address. A name that is too long is
// refused, since the copy below would cut it and another host would be checked.
KEEL_API nb_result nb_socket_options_set_tls_name(nb_socket_options options, const char *name)
{
    if (name != nullptr && std::strlen(name) >= keel::name_room)
        return NB_KEEL_ERR_ARGUMENT;
    tls_config *config = nullptr;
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

// Lets a caller tell a receive that found no data from one whose session is not open yet, as both
// return OK.
KEEL_API int nb_socket_tls_handshaking(nb_socket socket)
{
    return socket != nullptr && keel::tls_handshake_events(socket) != 0;
}

// *length is the full length of the text even when room is smaller: 30 octets of names in a room
// of 16 give 15 octets, a terminator and a length of 30. A room of zero only asks for the length.
// Without an open session and a verified certificate the text is empty.
KEEL_API nb_result nb_socket_tls_peer(nb_socket socket, int which, char *room, uint32_t room_length, uint32_t *length)
{
    if (socket == nullptr || length == nullptr || (room == nullptr && room_length > 0) ||
        (which != NB_TLS_PEER_SUBJECT && which != NB_TLS_PEER_NAMES))
        return NB_KEEL_ERR_ARGUMENT;
    *length = 0;
    if (room_length > 0)
        room[0] = '\0';
    keel::tls_session *session = socket->tls;
    if (session == nullptr || session->phase != keel::tls_phase::open || session->peer == nullptr)
        return NB_KEEL_OK;
    std::string text;
    if (which == NB_TLS_PEER_SUBJECT) {
        DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG;
        CERT_NAME_BLOB *subject = &session->peer->pCertInfo->Subject;
        // Asks for the size first, which counts the terminator, so 1 means an empty subject. The
        // reverse flag lists the parts in the opposite order to the one they are stored in.
        DWORD size = CertNameToStrA(X509_ASN_ENCODING, subject, type, nullptr, 0);
        std::string raw(size, '\0');
        if (size > 1)
            CertNameToStrA(X509_ASN_ENCODING, subject, type, &raw[0], size);
        raw.resize(size > 0 ? size - 1 : 0);
        // "CN=a, O=b" as "CN=a,O=b".
        for (size_t i = 0; i < raw.size(); ++i) {
            text += raw[i];
            if (raw[i] == ',' && i + 1 < raw.size() && raw[i + 1] == ' ')
                ++i;
        }
    } else {
        text = alternative_names(session->peer);
    }
    *length = static_cast<uint32_t>(text.size());
    if (room_length > 0) {
        uint32_t copied = std::min(*length, room_length - 1);
        if (copied > 0)
            std::memcpy(room, text.data(), copied);
        room[copied] = '\0';
    }
    return NB_KEEL_OK;
}

} // extern "C"

#endif
