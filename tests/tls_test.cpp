// iiops end to end over loopback: a server ORB with TLS endpoints (and a
// plain one) in a thread of its own, certificates made when the program
// starts (support/make_certs.sh, the openssl command line), clients with
// each kind of setting and peers that misbehave. Each case checks the
// client's result code and the line the server logs. On Windows the
// certificates (RSA) are made before the program runs, into the directory
// TALON_TLS_CERTS names; where the system's TLS has no server side
// (Schannel under wine), the cases that need talon's TLS server skip,
// saying what an in-memory handshake got (SchannelServerSide below). The
// client's cases run there against a TLS front by tool_tls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#define SECURITY_WIN32
// In this order: winsock2 before windows, both before the crypto headers.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
// clang-format on
#include <schannel.h>
#include <security.h>
#include <sspi.h>
#else
#include <unistd.h>
#endif

#include "talon.h"
#include "talon.hpp"

namespace {

using namespace std::chrono_literals;

#if TALON_TEST_TLS

constexpr uint32_t kClientTimeoutMs = 5000;

// ---- Log lines, by the thread that wrote them ------------------------------------

struct Line {
    std::thread::id thread;
    int level;
    std::string text;
};

class Lines {
public:
    Lines() { nb_log_set_sink(&Lines::sink, this); }
    ~Lines() { nb_log_set_sink(nullptr, nullptr); }
    Lines(const Lines &) = delete;
    Lines &operator=(const Lines &) = delete;

    // Whether the thread wrote a line holding `text`, waiting up to five
    // seconds for it.
    bool has(std::thread::id thread, const std::string &text)
    {
        for (int i = 0; i < 500; ++i) {
            if (holds(thread, text))
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Whether it has written one by now.
    bool holds(std::thread::id thread, const std::string &text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Line &line : lines_) {
            if (line.thread == thread && line.text.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
    std::string all()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string joined;
        for (const Line &line : lines_)
            joined += line.text;
        return joined;
    }

private:
    static void sink(void *user, int level, const char *, int, const char *, const char *message)
    {
        auto *self = static_cast<Lines *>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back({std::this_thread::get_id(), level, message});
    }
    std::mutex mutex_;
    std::vector<Line> lines_;
};

// ---- Certificates ----------------------------------------------------------------

std::string certificates;

std::string file(const std::string &name)
{
    return certificates + "/" + name;
}

// ---- What the system's TLS offers a server --------------------------------------

// Empty where talon's TLS server can work, else why not.
std::string server_gap;

#ifdef _WIN32

struct ServerSideProbe {
    bool unsupported = false; // the server's side answered SEC_E_UNSUPPORTED_FUNCTION
    bool complete = false;    // both sides answered SEC_E_OK
    std::string text;         // each call's status, in order
};

std::string status_text(const char *call, SECURITY_STATUS status)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s 0x%08lx", call, static_cast<unsigned long>(status));
    return text;
}

// A handshake between both of Schannel's sides in memory, with a
// self-signed RSA certificate in a key container of the test's own: shows
// what the system does, with no socket and no talon code in between.
ServerSideProbe probe_server_side()
{
    ServerSideProbe probe;
    const wchar_t *container = L"talon-tls-test-probe";
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, container, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                              CRYPT_NEWKEYSET | CRYPT_SILENT) &&
        !CryptAcquireContextW(&provider, container, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_SILENT)) {
        probe.text = "no key container";
        return probe;
    }
    HCRYPTKEY key = 0;
    CryptGenKey(provider, AT_KEYEXCHANGE, (2048u << 16) | CRYPT_EXPORTABLE, &key);
    BYTE name[128];
    DWORD name_length = sizeof name;
    CertStrToNameA(X509_ASN_ENCODING, "CN=talon probe", CERT_X500_NAME_STR, nullptr, name, &name_length, nullptr);
    CERT_NAME_BLOB subject{name_length, name};
    CRYPT_KEY_PROV_INFO key_info{};
    key_info.pwszContainerName = const_cast<wchar_t *>(container);
    key_info.pwszProvName = const_cast<wchar_t *>(MS_ENH_RSA_AES_PROV_W);
    key_info.dwProvType = PROV_RSA_AES;
    key_info.dwKeySpec = AT_KEYEXCHANGE;
    PCCERT_CONTEXT certificate =
        CertCreateSelfSignCertificate(0, &subject, 0, &key_info, nullptr, nullptr, nullptr, nullptr);
    CredHandle server_credentials{};
    CredHandle client_credentials{};
    TimeStamp expiry;
    SCHANNEL_CRED server_settings{};
    server_settings.dwVersion = SCHANNEL_CRED_VERSION;
    server_settings.cCreds = 1;
    server_settings.paCred = &certificate;
    SCHANNEL_CRED client_settings{};
    client_settings.dwVersion = SCHANNEL_CRED_VERSION;
    client_settings.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    SECURITY_STATUS server_status =
        certificate == nullptr
            ? SEC_E_NO_CREDENTIALS
            : AcquireCredentialsHandleA(nullptr, const_cast<char *>(UNISP_NAME_A), SECPKG_CRED_INBOUND, nullptr,
                                        &server_settings, nullptr, nullptr, &server_credentials, &expiry);
    SECURITY_STATUS client_status =
        AcquireCredentialsHandleA(nullptr, const_cast<char *>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr,
                                  &client_settings, nullptr, nullptr, &client_credentials, &expiry);
    probe.text = status_text("AcquireCredentialsHandle(server)", server_status) + ", " +
                 status_text("AcquireCredentialsHandle(client)", client_status);
    CtxtHandle client_context{};
    CtxtHandle server_context{};
    bool client_started = false;
    bool server_started = false;
    SECURITY_STATUS client_last = SEC_E_INTERNAL_ERROR;
    SECURITY_STATUS server_last = SEC_E_INTERNAL_ERROR;
    std::vector<char> to_server;
    std::vector<char> to_client;
    // A TLS 1.2 handshake takes four flights; eight rounds bound it.
    for (int round = 0; round < 8 && server_status == SEC_E_OK && client_status == SEC_E_OK; ++round) {
        if (!client_started || !to_client.empty()) {
            SecBuffer in[2] = {{static_cast<unsigned long>(to_client.size()), SECBUFFER_TOKEN, to_client.data()},
                               {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
            SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
            SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
            ULONG attributes = 0;
            client_last = InitializeSecurityContextA(
                &client_credentials, client_started ? &client_context : nullptr, const_cast<char *>("talon probe"),
                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_CONFIDENTIALITY | ISC_REQ_STREAM, 0, 0,
                client_started ? &in_desc : nullptr, 0, &client_context, &out_desc, &attributes, &expiry);
            client_started = true;
            probe.text += ", " + status_text("InitializeSecurityContext", client_last);
            to_client.clear();
            if (out.pvBuffer != nullptr) {
                to_server.insert(to_server.end(), static_cast<char *>(out.pvBuffer),
                                 static_cast<char *>(out.pvBuffer) + out.cbBuffer);
                FreeContextBuffer(out.pvBuffer);
            }
            if (FAILED(client_last))
                break;
        }
        if (to_server.empty())
            break;
        SecBuffer in[2] = {{static_cast<unsigned long>(to_server.size()), SECBUFFER_TOKEN, to_server.data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
        SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
        ULONG attributes = 0;
        server_last = AcceptSecurityContext(&server_credentials, server_started ? &server_context : nullptr, &in_desc,
                                            ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_CONFIDENTIALITY | ASC_REQ_STREAM, 0,
                                            &server_context, &out_desc, &attributes, &expiry);
        server_started = true;
        probe.text += ", " + status_text("AcceptSecurityContext", server_last);
        to_server.clear();
        if (out.pvBuffer != nullptr) {
            to_client.insert(to_client.end(), static_cast<char *>(out.pvBuffer),
                             static_cast<char *>(out.pvBuffer) + out.cbBuffer);
            FreeContextBuffer(out.pvBuffer);
        }
        if (server_last == SEC_E_UNSUPPORTED_FUNCTION)
            probe.unsupported = true;
        if (FAILED(server_last))
            break;
    }
    probe.complete = client_last == SEC_E_OK && server_last == SEC_E_OK;
    if (client_started)
        DeleteSecurityContext(&client_context);
    if (server_started)
        DeleteSecurityContext(&server_context);
    if (client_status == SEC_E_OK)
        FreeCredentialsHandle(&client_credentials);
    if (server_status == SEC_E_OK)
        FreeCredentialsHandle(&server_credentials);
    if (certificate != nullptr)
        CertFreeCertificateContext(certificate);
    if (key != 0)
        CryptDestroyKey(key);
    CryptReleaseContext(provider, 0);
    CryptAcquireContextW(&provider, container, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_DELETEKEYSET);
    return probe;
}

#endif

// A case that needs talon's own TLS server to finish handshakes skips where
// the system's TLS has none, saying why.
#define SKIP_WITHOUT_TLS_SERVER()       \
    do {                                \
        if (!server_gap.empty())        \
            GTEST_SKIP() << server_gap; \
    } while (0)

// ---- The server ------------------------------------------------------------------

// Echoes a sequence; "whoami" answers the verified client's subject and
// names, as two strings.
nb_result servant(void *, nb_keel, nb_talon_orb *, nb_talon_channel *channel, nb_talon_message *,
                  nb_talon_buffer *buffer, const char *operation, uint32_t, uint32_t request_id, uint8_t order)
{
    nb_talon_buffer *out = nullptr;
    nb_result rc = 0;
    if (std::strcmp(operation, "whoami") == 0) {
        char subject[256];
        char names[256];
        uint32_t length = 0;
        nb_socket socket = nb_talon_channel_socket(channel);
        rc = nb_socket_tls_peer(socket, NB_TLS_PEER_SUBJECT, subject, sizeof subject, &length);
        if (rc == 0)
            rc = nb_socket_tls_peer(socket, NB_TLS_PEER_NAMES, names, sizeof names, &length);
        if (rc == 0)
            rc = nb_talon_channel_start_reply(channel, &out, request_id, 0);
        if (rc == 0)
            rc = nb_talon_buffer_put_cstring(out, subject);
        if (rc == 0)
            rc = nb_talon_buffer_put_cstring(out, names);
    } else {
        uint8_t *octets = nullptr;
        uint32_t length = 0;
        rc = nb_talon_buffer_allocate_and_get_seq(buffer, &octets, &length, order);
        if (rc == 0)
            rc = nb_talon_channel_start_reply(channel, &out, request_id, 0);
        if (rc == 0)
            rc = nb_talon_buffer_put_seq(out, octets, length);
        std::free(octets);
    }
    if (rc == 0)
        rc = nb_talon_channel_send(channel, out, nullptr, nullptr, 0);
    return rc == NB_TALON_QUEUED ? 0 : rc;
}

struct Endpoint {
    std::string name;
    uint32_t tag;
    std::string options;
};

// The endpoints every case may use.
std::vector<Endpoint> standard_endpoints()
{
    std::string server = "CERT=" + file("server.pem") + " KEY=" + file("server.key");
    return {
        {"plain", TAG_INTERNET_IOP, "NODELAY"},
        {"tls", TAG_TLS_IOP, server + " NODELAY"},
        {"mutual", TAG_TLS_IOP, server + " CA=" + file("ca.pem") + " VERIFY=require"},
        {"optional", TAG_TLS_IOP, server + " CA=" + file("ca.pem") + " VERIFY=optional"},
        {"expired", TAG_TLS_IOP, "CERT=" + file("expired.pem") + " KEY=" + file("expired.key")},
        {"elsewhere", TAG_TLS_IOP, "CERT=" + file("elsewhere.pem") + " KEY=" + file("elsewhere.key")},
        {"rogue", TAG_TLS_IOP, "CERT=" + file("rogue-server.pem") + " KEY=" + file("rogue-server.key")},
        {"stall", TAG_TLS_IOP, server + " STALL=1"},
        {"one", TAG_TLS_IOP, server + " MAXCONN=1"},
    };
}

// The dispatcher, ORB and servant live and die in the server's thread; a
// thread of its own per test, so its rate-limited lines start afresh.
class Server {
public:
    explicit Server(std::vector<Endpoint> endpoints) : endpoints_(std::move(endpoints))
    {
        std::promise<void> ready;
        std::future<void> started = ready.get_future();
        thread_ = std::thread([this, &ready] { run(ready); });
        started.wait();
    }
    ~Server()
    {
        stop_ = true;
        thread_.join();
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    nb_result setup_result() const { return setup_result_; }
    uint16_t port(const std::string &name) const
    {
        for (size_t i = 0; i < endpoints_.size(); ++i) {
            if (endpoints_[i].name == name)
                return ports_[i];
        }
        return 0;
    }
    std::thread::id thread() const { return thread_.get_id(); }

private:
    void run(std::promise<void> &ready)
    {
        std::vector<nb_talon_protocol> table;
        for (const Endpoint &endpoint : endpoints_)
            table.push_back({endpoint.name.c_str(), endpoint.tag, "127.0.0.1", 0, endpoint.options.c_str()});
        table.push_back({nullptr, 0, nullptr, 0, nullptr});
        nb_keel keel = nullptr;
        nb_talon_orb *orb = nullptr;
        setup_result_ = nb_keel_init(&keel);
        if (setup_result_ == 0)
            setup_result_ = nb_talon_orb_init(&orb, keel, table.data(), nullptr, nullptr, nullptr);
        if (setup_result_ == 0)
            setup_result_ = nb_talon_orb_register_servant(orb, nullptr, &servant, "Echo", nullptr, nullptr);
        for (const Endpoint &endpoint : endpoints_) {
            char address[16];
            uint16_t port = 0;
            if (setup_result_ == 0)
                nb_talon_orb_protocol_to_address(orb, endpoint.name.c_str(), address, &port);
            ports_.push_back(port);
        }
        ready.set_value();
        // At most a minute, whatever the test does.
        for (int i = 0; i < 3000 && !stop_ && setup_result_ == 0; ++i)
            nb_keel_run_once(keel, 20);
        nb_talon_orb_fina(orb);
        if (keel != nullptr)
            nb_keel_fina(keel);
    }

    std::vector<Endpoint> endpoints_;
    std::vector<uint16_t> ports_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    nb_result setup_result_ = -1;
};

// ---- The client ------------------------------------------------------------------

struct ClientSettings {
    std::string ca;   // file name in the certificates, or empty
    std::string cert; // with its key beside it
    std::string name; // the name checked, or empty for the address
};

class Client {
public:
    Client(const std::string &url, const ClientSettings &settings)
    {
        EXPECT_EQ(nb_socket_options_init(&options_), 0);
        nb_socket_options_set_timeout(options_, kClientTimeoutMs);
        if (!settings.ca.empty()) {
            EXPECT_EQ(nb_socket_options_set_tls_ca(options_, file(settings.ca).c_str()), 0);
        }
        if (!settings.cert.empty()) {
            EXPECT_EQ(nb_socket_options_set_tls_certificate(options_, file(settings.cert + ".pem").c_str()), 0);
            EXPECT_EQ(nb_socket_options_set_tls_key(options_, file(settings.cert + ".key").c_str()), 0);
        }
        if (!settings.name.empty()) {
            EXPECT_EQ(nb_socket_options_set_tls_name(options_, settings.name.c_str()), 0);
        }
        EXPECT_EQ(nb_talon_object_init_from_url(&object_, url.c_str(), options_, 0), 0);
    }
    ~Client()
    {
        nb_talon_object_fina(object_);
        nb_socket_options_fina(options_);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Sends a Request; the code of the first step that failed.
    nb_result send(const char *operation, const std::vector<uint8_t> &octets)
    {
        nb_talon_buffer *buffer = nullptr;
        nb_result rc = nb_talon_object_start_request(object_, operation,
                                                     static_cast<uint32_t>(std::strlen(operation) + 1), 1, &buffer);
        if (rc == 0)
            rc = nb_talon_buffer_put_seq(buffer, octets.data(), static_cast<uint32_t>(octets.size()));
        if (rc == 0)
            rc = nb_talon_object_send(object_, buffer, nullptr, nullptr, 0);
        return rc;
    }
    // Waits for a Reply; on success *results stands at the results.
    nb_result receive(nb_talon_buffer **results, uint8_t *order)
    {
        nb_talon_message *message = nullptr;
        *results = nullptr;
        nb_result rc = nb_talon_object_recv(object_, &message, results, order, 1);
        return rc == 0 && *results == nullptr ? NB_KEEL_ERR_TIMEOUT : rc;
    }
    // One echo: its code, and the octets back in *back.
    nb_result echo(const std::vector<uint8_t> &octets, std::vector<uint8_t> *back)
    {
        nb_result rc = send("echo", octets);
        nb_talon_buffer *results = nullptr;
        uint8_t order = 0;
        if (rc == 0)
            rc = receive(&results, &order);
        if (rc != 0)
            return rc;
        back->assign(octets.size() + 1, 0);
        uint32_t length = static_cast<uint32_t>(back->size());
        rc = nb_talon_buffer_get_seq(results, back->data(), &length, order);
        back->resize(length);
        nb_talon_channel_ff(object_->channel, results);
        return rc;
    }
    // Opens the channel (connect and handshake) without a call.
    nb_result open()
    {
        nb_talon_channel *channel = nullptr;
        return nb_talon_object_channel(object_, &channel);
    }
    // Moves past the Reply the results stand in.
    void done_with(nb_talon_buffer *results) { nb_talon_channel_ff(object_->channel, results); }
    // The subject and names the server saw.
    nb_result whoami(std::string *subject, std::string *names)
    {
        nb_result rc = send("whoami", {});
        nb_talon_buffer *results = nullptr;
        uint8_t order = 0;
        if (rc == 0)
            rc = receive(&results, &order);
        char text[2][256];
        for (int i = 0; i < 2 && rc == 0; ++i) {
            uint32_t length = sizeof text[i];
            rc = nb_talon_buffer_get_cstring(results, text[i], &length, order);
        }
        if (rc != 0)
            return rc;
        *subject = text[0];
        *names = text[1];
        nb_talon_channel_ff(object_->channel, results);
        return 0;
    }

private:
    nb_socket_options options_ = nullptr;
    nb_talon_object *object_ = nullptr;
};

std::string url_of(const char *scheme, uint16_t port)
{
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/Echo";
}

std::vector<uint8_t> pattern(size_t size)
{
    std::vector<uint8_t> octets(size);
    for (size_t i = 0; i < size; ++i)
        octets[i] = static_cast<uint8_t>(i * 31 + 7);
    return octets;
}

class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
#ifdef _WIN32
        const char *made = std::getenv("TALON_TLS_CERTS");
        if (made != nullptr)
            certificates = made;
        ServerSideProbe probe = probe_server_side();
        if (probe.unsupported)
            server_gap = "this system's Schannel has no TLS server side (" + probe.text + ")";
#else
        char room[] = "/tmp/talon-tls-XXXXXX";
        if (mkdtemp(room) == nullptr)
            return;
        std::string command = std::string("sh '") + TALON_MAKE_CERTS + "' '" + room + "'";
        if (std::system(command.c_str()) == 0)
            certificates = room;
#endif
    }
    static void TearDownTestSuite()
    {
#ifndef _WIN32
        if (!certificates.empty())
            std::system(("rm -rf '" + certificates + "'").c_str());
#endif
        certificates.clear();
    }
    void SetUp() override
    {
        if (certificates.empty())
            GTEST_SKIP() << "no certificates: no openssl command to make them with, or no TALON_TLS_CERTS";
    }
    Lines lines_;
};

// ---- Cases ---------------------------------------------------------------------

TEST_F(Tls, EachClientSettingMeetsItsOutcome)
{
    SKIP_WITHOUT_TLS_SERVER();
    struct Case {
        const char *what;
        const char *scheme;
        const char *endpoint;
        ClientSettings client;
        nb_result code;          // the client's
        const char *server_line; // part of the server's line, or null for none
    } cases[] = {
        {"a good call", "iiops", "tls", {"ca.pem", "", ""}, 0, nullptr},
        {"a good call checked by name", "iiops", "elsewhere", {"ca.pem", "", "elsewhere.test"}, 0, nullptr},
        {"a client certificate sent and verified", "iiops", "mutual", {"ca.pem", "client", ""}, 0, nullptr},
        {"the server's authority not trusted",
         "iiops",
         "tls",
         {"other-ca.pem", "", ""},
         NB_KEEL_ERR_TLS_UNTRUSTED,
         "alert unknown ca"},
        {"a server of another authority",
         "iiops",
         "rogue",
         {"ca.pem", "", ""},
         NB_KEEL_ERR_TLS_UNTRUSTED,
         "alert unknown ca"},
        {"an expired server certificate",
         "iiops",
         "expired",
         {"ca.pem", "", ""},
         NB_KEEL_ERR_TLS_EXPIRED,
         "alert certificate expired"},
        {"a server certificate for another name",
         "iiops",
         "elsewhere",
         {"ca.pem", "", ""},
         NB_KEEL_ERR_TLS_NAME,
         "TLS handshake with 127.0.0.1:"},
        {"another name asked for",
         "iiops",
         "tls",
         {"ca.pem", "", "elsewhere.test"},
         NB_KEEL_ERR_TLS_NAME,
         "TLS handshake with 127.0.0.1:"},
        {"a required client certificate missing",
         "iiops",
         "mutual",
         {"ca.pem", "", ""},
         NB_KEEL_ERR_TLS_REFUSED,
         "peer did not return a certificate (TLS_NO_CERTIFICATE)"},
        {"a client certificate of another authority",
         "iiops",
         "mutual",
         {"ca.pem", "rogue-client", ""},
         NB_KEEL_ERR_TLS_REFUSED,
         "unable to get local issuer certificate (TLS_UNTRUSTED)"},
        {"an optional client certificate of another authority",
         "iiops",
         "optional",
         {"ca.pem", "rogue-client", ""},
         NB_KEEL_ERR_TLS_REFUSED,
         "(TLS_UNTRUSTED)"},
        {"a plain client on a TLS port", "iiop", "tls", {}, NB_TALON_CLOSED, "(TLS_HANDSHAKE)"},
        {"a TLS client on a plain port",
         "iiops",
         "plain",
         {"ca.pem", "", ""},
         NB_KEEL_ERR_TLS_HANDSHAKE,
         "without the NBOP magic"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Server server(standard_endpoints());
        ASSERT_EQ(server.setup_result(), 0) << lines_.all();
        std::vector<uint8_t> sent = pattern(100);
        std::vector<uint8_t> back;
        {
            Client client(url_of(c.scheme, server.port(c.endpoint)), c.client);
            nb_result rc = client.echo(sent, &back);
            EXPECT_EQ(rc, c.code) << nb_keel_result_name(rc) << "\n" << lines_.all();
            if (c.code == 0) {
                EXPECT_EQ(back, sent);
            }
        }
        if (c.server_line != nullptr) {
            EXPECT_TRUE(lines_.has(server.thread(), c.server_line)) << lines_.all();
        }
        // The server serves others throughout.
        Client good(url_of("iiops", server.port("tls")), {"ca.pem", "", ""});
        EXPECT_EQ(good.echo(sent, &back), 0);
        EXPECT_EQ(back, sent);
    }
}

TEST_F(Tls, EchoesOfEverySizeAndPipelinedRequestsArriveWhole)
{
    SKIP_WITHOUT_TLS_SERVER();
    Server server(standard_endpoints());
    ASSERT_EQ(server.setup_result(), 0) << lines_.all();
    Client client(url_of("iiops", server.port("tls")), {"ca.pem", "", ""});
    // Past one record, past the 64 KiB read, and a MiB that neither side
    // takes in one write.
    for (size_t size : {size_t{0}, size_t{1}, size_t{16383}, size_t{16384}, size_t{70000}, size_t{1} << 20}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> back;
        std::vector<uint8_t> sent = pattern(size);
        ASSERT_EQ(client.echo(sent, &back), 0);
        EXPECT_EQ(back, sent);
    }
    // Requests sent before any Reply is read: the Replies arrive together
    // and are taken out of the session one after another.
    constexpr int count = 32;
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(client.send("echo", pattern(static_cast<size_t>(i) * 100)), 0);
    for (int i = 0; i < count; ++i) {
        nb_talon_buffer *results = nullptr;
        uint8_t order = 0;
        ASSERT_EQ(client.receive(&results, &order), 0) << i;
        std::vector<uint8_t> back(static_cast<size_t>(i) * 100 + 1);
        uint32_t length = static_cast<uint32_t>(back.size());
        ASSERT_EQ(nb_talon_buffer_get_seq(results, back.data(), &length, order), 0);
        back.resize(length);
        EXPECT_EQ(back, pattern(static_cast<size_t>(i) * 100));
        client.done_with(results);
    }
}

TEST_F(Tls, ServantSeesTheVerifiedClientCertificateOnly)
{
    SKIP_WITHOUT_TLS_SERVER();
    Server server(standard_endpoints());
    ASSERT_EQ(server.setup_result(), 0) << lines_.all();
    struct {
        const char *what;
        const char *scheme;
        const char *endpoint;
        ClientSettings client;
        const char *subject;
        const char *names;
    } cases[] = {
        {"a verified client",
         "iiops",
         "mutual",
         {"ca.pem", "client", ""},
         "CN=talon test client,O=talon tests",
         "DNS:client.test\nemail:client@client.test"},
        {"a server that asks for none", "iiops", "tls", {"ca.pem", "client", ""}, "", ""},
        {"no certificate where one is optional", "iiops", "optional", {"ca.pem", "", ""}, "", ""},
        {"a plain connection", "iiop", "plain", {}, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Client client(url_of(c.scheme, server.port(c.endpoint)), c.client);
        std::string subject = "unset";
        std::string names = "unset";
        ASSERT_EQ(client.whoami(&subject, &names), 0) << lines_.all();
        EXPECT_EQ(subject, c.subject);
        EXPECT_EQ(names, c.names);
    }
}

// A raw TCP peer of a TLS endpoint, which sends what a test says.
class RawPeer {
public:
    explicit RawPeer(uint16_t port)
    {
        EXPECT_EQ(nb_tcp_socket_init(&socket_), 0);
        nb_socket_options options = nullptr;
        EXPECT_EQ(nb_socket_options_init(&options), 0);
        nb_socket_options_set_timeout(options, kClientTimeoutMs);
        EXPECT_EQ(nb_socket_set_options(socket_, options), 0);
        nb_socket_options_fina(options);
        nb_ipv4_address loopback{};
        EXPECT_EQ(nb_ipv4_address_init_from_name(&loopback, "127.0.0.1"), 0);
        EXPECT_EQ(nb_socket_connect(socket_, loopback, port), 0);
    }
    ~RawPeer() { nb_socket_fina(socket_); }
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

    void send(const std::string &octets)
    {
        uint32_t written = 0;
        EXPECT_EQ(nb_socket_send(socket_, octets.data(), static_cast<uint32_t>(octets.size()), &written), 0);
    }
    // What the first receive gives: 5 once the server has closed, after
    // any octets it sent first (an alert); 9002 if it waits past the
    // timeout.
    nb_result until_closed()
    {
        char room[4096];
        for (int i = 0; i < 100; ++i) {
            uint32_t got = 0;
            nb_result rc = nb_socket_recvfrom(socket_, room, sizeof room, &got, nullptr, nullptr, nullptr, nullptr);
            if (rc != 0)
                return rc;
        }
        return -1;
    }

private:
    nb_socket socket_ = nullptr;
};

TEST_F(Tls, MisbehavingPeersAreClosedWhileOthersAreServed)
{
    SKIP_WITHOUT_TLS_SERVER();
    // The first octets of a ClientHello record, and nothing after them.
    const std::string partial_hello("\x16\x03\x01\x02\x00\x01", 6);
    struct {
        const char *what;
        const char *endpoint;
        std::string octets;
        const char *server_line;
    } cases[] = {
        {"a peer that stops in mid-handshake", "stall", partial_hello, "no progress for 1 s"},
        {"a peer that sends nothing at all", "stall", "", "no progress for 1 s"},
        {"garbage instead of a ClientHello", "tls", "GET / HTTP/1.0\r\n\r\n", "(TLS_HANDSHAKE)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Server server(standard_endpoints());
        ASSERT_EQ(server.setup_result(), 0) << lines_.all();
        RawPeer peer(server.port(c.endpoint));
        if (!c.octets.empty())
            peer.send(c.octets);
        // Served meanwhile, on the same endpoint.
        Client good(url_of("iiops", server.port(c.endpoint)), {"ca.pem", "", ""});
        std::vector<uint8_t> back;
        EXPECT_EQ(good.echo(pattern(10), &back), 0);
        EXPECT_EQ(peer.until_closed(), NB_KEEL_CLOSED);
        EXPECT_TRUE(lines_.has(server.thread(), c.server_line)) << lines_.all();
    }
}

// A handshake that is over is progress: the connection, idle since, is
// not taken for one stalled in mid-handshake.
TEST_F(Tls, AFinishedHandshakeIsNoStall)
{
    SKIP_WITHOUT_TLS_SERVER();
    Server server(standard_endpoints());
    ASSERT_EQ(server.setup_result(), 0) << lines_.all();
    Client client(url_of("iiops", server.port("stall")), {"ca.pem", "", ""});
    ASSERT_EQ(client.open(), 0);
    // Past the endpoint's STALL of a second.
    std::this_thread::sleep_for(1500ms);
    std::vector<uint8_t> back;
    EXPECT_EQ(client.echo(pattern(10), &back), 0) << lines_.all();
    EXPECT_EQ(back, pattern(10));
    // On the connection it opened: a client connects afresh, unseen, to a
    // server that closed the first.
    EXPECT_FALSE(lines_.holds(server.thread(), "no progress")) << lines_.all();
}

TEST_F(Tls, AHandshakeCountsAgainstMaxconn)
{
    SKIP_WITHOUT_TLS_SERVER();
    Server server(standard_endpoints());
    ASSERT_EQ(server.setup_result(), 0) << lines_.all();
    RawPeer holder(server.port("one"));
    // The holder's handshake is under way; nobody else gets in.
    std::vector<uint8_t> back;
    {
        Client refused(url_of("iiops", server.port("one")), {"ca.pem", "", ""});
        EXPECT_EQ(refused.echo(pattern(10), &back), NB_KEEL_ERR_TLS_HANDSHAKE);
    }
    EXPECT_TRUE(lines_.has(server.thread(), "1 connections held already")) << lines_.all();
}

TEST_F(Tls, UnusableFilesFailSetUpNamingTheFile)
{
    std::string server = "CERT=" + file("server.pem") + " KEY=" + file("server.key");
    std::string garbage = file("garbage.pem");
    FILE *out = std::fopen(garbage.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs("not a certificate\n", out);
    std::fclose(out);
    struct {
        const char *what;
        std::string options;
        nb_result code;
        std::string line;
    } cases[] = {
        {"a missing certificate", "CERT=" + file("none.pem") + " KEY=" + file("server.key"), NB_KEEL_ERR_TLS_FILE,
         "certificate file '" + file("none.pem") + "': No such file or directory"},
        {"a missing key", "CERT=" + file("server.pem") + " KEY=" + file("none.key"), NB_KEEL_ERR_TLS_FILE,
         "key file '" + file("none.key") + "': No such file or directory"},
        {"a key of another certificate", "CERT=" + file("server.pem") + " KEY=" + file("client.key"),
         NB_KEEL_ERR_TLS_FILE,
         "key file '" + file("client.key") + "': it does not match the certificate in '" + file("server.pem")},
        {"a key given before another certificate", "KEY=" + file("client.key") + " CERT=" + file("server.pem"),
         NB_KEEL_ERR_TLS_FILE, "does not match the certificate in '" + file("server.pem")},
        {"a CA file that holds no certificate", server + " CA=" + garbage, NB_KEEL_ERR_TLS_FILE,
         "CA file '" + garbage + "'"},
        {"no certificate at all", "NODELAY", NB_KEEL_ERR_TLS_FILE, "needs a certificate and its key"},
        {"no key", "CERT=" + file("server.pem"), NB_KEEL_ERR_TLS_FILE, "needs a certificate and its key"},
        {"an unknown VERIFY", server + " VERIFY=sometimes", NB_TALON_BAD_VALUE, "VERIFY= takes none"},
        {"an empty path", "CERT= KEY=" + file("server.key"), NB_TALON_BAD_VALUE, "CERT= takes a path"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Server server_of_case({{"tls", TAG_TLS_IOP, c.options}});
        EXPECT_EQ(server_of_case.setup_result(), c.code) << lines_.all();
        EXPECT_TRUE(lines_.has(server_of_case.thread(), c.line)) << lines_.all();
    }
    // No line ever shows what a key file holds.
    EXPECT_EQ(lines_.all().find("-----BEGIN"), std::string::npos);
    EXPECT_EQ(lines_.all().find("PRIVATE"), std::string::npos);
}

// A bound object's calls complete from its own dispatcher's loop, which
// reads the session without blocking: Replies of every size, several
// arriving together, each completes once with its own results.
TEST_F(Tls, BoundObjectCallsCompleteFromTheLoop)
{
    SKIP_WITHOUT_TLS_SERVER();
    Server server(standard_endpoints());
    ASSERT_EQ(server.setup_result(), 0) << lines_.all();
    talon::Dispatcher dispatcher;
    talon::Object object = talon::Object::from_url(dispatcher, url_of("iiops", server.port("tls")), kClientTimeoutMs);
    object.set_tls({file("ca.pem"), "", "", ""});
    const std::vector<size_t> sizes = {0, 16, 20000, 300000, 16, 70000, 1};
    std::vector<std::vector<uint8_t>> replies(sizes.size());
    std::vector<nb_result> codes(sizes.size(), -1);
    int completed = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::vector<uint8_t> sent = pattern(sizes[i]);
        object.call_async(
            "echo", [sent](talon::Writer &w) { w.put_seq(sent); },
            [&, i](talon::CallOutcome &outcome) {
                ++completed;
                codes[i] = outcome.code();
                if (outcome.ok())
                    replies[i] = outcome.reply().results().get_seq();
            });
    }
    for (int turn = 0; turn < 500 && completed < static_cast<int>(sizes.size()); ++turn)
        dispatcher.run_once(10);
    ASSERT_EQ(completed, static_cast<int>(sizes.size())) << lines_.all();
    for (size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        EXPECT_EQ(codes[i], 0);
        EXPECT_EQ(replies[i], pattern(sizes[i]));
    }
}

// The wrapper: a servant reads who called from its Request; an Object's
// TLS settings, and the URL's host name as the name checked.
TEST_F(Tls, WrapperServantSeesItsCallerAndObjectsCheckTheUrlsHost)
{
    SKIP_WITHOUT_TLS_SERVER();
    std::promise<std::vector<uint16_t>> ports_promise;
    std::future<std::vector<uint16_t>> ports_future = ports_promise.get_future();
    std::atomic<bool> stop{false};
    std::thread server([&] {
        talon::Dispatcher dispatcher;
        std::string server_files = "CERT=" + file("server.pem") + " KEY=" + file("server.key");
        talon::Orb orb(dispatcher, {{"mutual", TAG_TLS_IOP, "127.0.0.1", 0,
                                     server_files + " CA=" + file("ca.pem") + " VERIFY=optional"},
                                    {"elsewhere", TAG_TLS_IOP, "127.0.0.1", 0,
                                     "CERT=" + file("elsewhere.pem") + " KEY=" + file("elsewhere.key")}});
        orb.add_servant("Who", [](talon::Request &request) {
            std::string names;
            for (const std::string &name : request.peer_names())
                names += "[" + name + "]";
            request.reply([&](talon::Writer &w) {
                w.put_string(request.peer_subject());
                w.put_string(names);
            });
        });
        std::vector<uint16_t> ports;
        for (const char *name : {"mutual", "elsewhere"}) {
            std::string url = orb.url(name, "Who");
            ports.push_back(static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
        }
        ports_promise.set_value(ports);
        for (int i = 0; i < 3000 && !stop; ++i)
            dispatcher.run_once(20);
    });
    std::vector<uint16_t> ports = ports_future.get();
    auto who = [](talon::Object &object) {
        talon::Reply reply = object.call("whoami", [](talon::Writer &) {});
        std::string subject = reply.results().get_string();
        return subject + " " + reply.results().get_string();
    };
    struct {
        const char *what;
        std::string url;
        talon::TlsSettings settings;
        nb_result code;
        std::string answer;
    } cases[] = {
        {"a client certificate, the URL's host checked",
         "iiops://localhost:" + std::to_string(ports[0]) + "/Who",
         {file("ca.pem"), file("client.pem"), file("client.key"), ""},
         0,
         "CN=talon test client,O=talon tests [DNS:client.test][email:client@client.test]"},
        {"no client certificate",
         "iiops://127.0.0.1:" + std::to_string(ports[0]) + "/Who",
         {file("ca.pem"), "", "", ""},
         0,
         " "},
        {"the URL's host not in the certificate",
         "iiops://localhost:" + std::to_string(ports[1]) + "/Who",
         {file("ca.pem"), "", "", ""},
         NB_KEEL_ERR_TLS_NAME,
         ""},
        {"the name set instead",
         "iiops://localhost:" + std::to_string(ports[1]) + "/Who",
         {file("ca.pem"), "", "", "elsewhere.test"},
         0,
         " "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        talon::Object object = talon::Object::from_url(c.url, kClientTimeoutMs);
        object.set_tls(c.settings);
        try {
            EXPECT_EQ(who(object), c.answer);
            EXPECT_EQ(c.code, 0);
        } catch (const talon::Error &error) {
            EXPECT_EQ(error.code(), c.code) << error.what();
        }
    }
    // A file that cannot be used is refused when it is set.
    talon::Object object = talon::Object::from_url("iiops://127.0.0.1:1/Who", kClientTimeoutMs);
    try {
        object.set_tls({file("none.pem"), "", "", ""});
        ADD_FAILURE() << "a missing CA file was taken";
    } catch (const talon::Error &error) {
        EXPECT_EQ(error.code(), NB_KEEL_ERR_TLS_FILE);
    }
    stop = true;
    server.join();
}

#ifdef _WIN32
// What Schannel does as a server, in memory: where the system has no
// server side, the cases of talon's own TLS server skip (see SetUpTestSuite).
TEST(SchannelServerSide, AnInMemoryHandshakeBetweenBothSidesCompletes)
{
    ServerSideProbe probe = probe_server_side();
    if (probe.unsupported)
        GTEST_SKIP() << "AcceptSecurityContext answers SEC_E_UNSUPPORTED_FUNCTION (0x80090302): " << probe.text;
    EXPECT_TRUE(probe.complete) << probe.text;
}
#endif

#else

// A build without TLS refuses iiops at once, with its own code.
TEST(TlsUnavailable, IiopsIsRefusedWithItsOwnCode)
{
    EXPECT_EQ(nb_tls_available() & 0xff, 0);
    nb_keel keel = nullptr;
    ASSERT_EQ(nb_keel_init(&keel), 0);
    const nb_talon_protocol table[] = {{"tls", TAG_TLS_IOP, "127.0.0.1", 0, nullptr},
                                       {nullptr, 0, nullptr, 0, nullptr}};
    nb_talon_orb *orb = nullptr;
    EXPECT_EQ(nb_talon_orb_init(&orb, keel, table, nullptr, nullptr, nullptr), NB_KEEL_ERR_TLS_UNAVAILABLE);
    nb_talon_orb_fina(orb);
    nb_talon_object *object = nullptr;
    ASSERT_EQ(nb_talon_object_init_from_url(&object, "iiops://127.0.0.1:1/Echo", nullptr, 0), 0);
    nb_talon_buffer *buffer = nullptr;
    EXPECT_EQ(nb_talon_object_start_request(object, "echo", 5, 1, &buffer), NB_KEEL_ERR_TLS_UNAVAILABLE);
    nb_talon_object_fina(object);
    nb_keel_fina(keel);
}

#endif

} // namespace
