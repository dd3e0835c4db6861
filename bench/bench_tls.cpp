// iiops figures, each beside a baseline measured in the same run:
//
//   - the p50 of a 16-octet echo over iiops beside the same echo over iiop
//     (target: at most 1.3 times);
//   - the p50 of a 1 MiB echo over iiops beside a bare echo written directly
//     on OpenSSL, with the same library defaults and so the same cipher
//     (target: at most 1.2 times), with plain TCP's figure for the cost of
//     the cipher itself;
//   - handshakes per second (connect, handshake, first call), beside the
//     bare program's connect and handshake.
//
// Rounds alternate the two sides, so that the median of the per-round
// ratios compares them under the same conditions. A target missed is
// printed, not fatal. Certificates are made at start with the tests'
// script (the openssl command line).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "talon.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr int kSmallCalls = 2000;
constexpr uint32_t kSmallPayload = 16;
constexpr int kLargeCalls = 15;
constexpr uint32_t kLargePayload = 1024 * 1024;
constexpr int kHandshakes = 100;

std::string certificates;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double since_us(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// ---- The talon server --------------------------------------------------------

nb_result echo(void *, nb_keel, nb_talon_orb *, nb_talon_channel *channel, nb_talon_message *, nb_talon_buffer *buffer,
               const char *, uint32_t, uint32_t request_id, uint8_t order)
{
    uint8_t *octets = nullptr;
    uint32_t length = 0;
    nb_result rc = nb_talon_buffer_get_zerocopy_seq(buffer, &octets, &length, order);
    nb_talon_buffer *out = nullptr;
    if (rc == 0)
        rc = nb_talon_channel_start_reply(channel, &out, request_id, 0);
    if (rc == 0)
        rc = nb_talon_buffer_put_seq(out, octets, length);
    if (rc == 0)
        rc = nb_talon_channel_send(channel, out, nullptr, nullptr, 0);
    return rc == NB_TALON_QUEUED ? 0 : rc;
}

struct TalonServer {
    std::thread thread;
    std::atomic<bool> ready{false};
    std::atomic<bool> stop{false};
    uint16_t plain_port = 0;
    uint16_t tls_port = 0;

    void start()
    {
        thread = std::thread([this] {
            std::string words = "NODELAY CERT=" + certificates + "/server.pem KEY=" + certificates + "/server.key";
            const nb_talon_protocol table[] = {{"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, "NODELAY"},
                                               {"iiops", TAG_TLS_IOP, "127.0.0.1", 0, words.c_str()},
                                               {nullptr, 0, nullptr, 0, nullptr}};
            nb_keel keel = nullptr;
            nb_talon_orb *orb = nullptr;
            char address[16];
            if (nb_keel_init(&keel) != 0 || nb_talon_orb_init(&orb, keel, table, nullptr, nullptr, nullptr) != 0 ||
                nb_talon_orb_register_servant(orb, nullptr, &echo, "Echo", nullptr, nullptr) != 0) {
                std::fprintf(stderr, "bench_tls: the server did not start\n");
                std::exit(1);
            }
            nb_talon_orb_protocol_to_address(orb, "iiop", address, &plain_port);
            nb_talon_orb_protocol_to_address(orb, "iiops", address, &tls_port);
            ready = true;
            while (!stop)
                nb_keel_run_once(keel, 50);
            nb_talon_orb_fina(orb);
            nb_keel_fina(keel);
        });
        while (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TalonServer()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
};

// A talon client of the echo servant, over iiop or iiops.
// The options of a client: read the CA file once, as the bare client's
// context does.
nb_socket_options client_options(const char *scheme)
{
    nb_socket_options options = nullptr;
    nb_socket_options_init(&options);
    nb_socket_options_set_timeout(options, 10000);
    nb_socket_options_set_nodelay(options, 1);
    if (std::strcmp(scheme, "iiops") == 0)
        nb_socket_options_set_tls_ca(options, (certificates + "/ca.pem").c_str());
    return options;
}

class TalonClient {
public:
    TalonClient(const char *scheme, uint16_t port, nb_socket_options shared = nullptr)
        : options_(shared != nullptr ? nullptr : client_options(scheme))
    {
        std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/Echo";
        if (nb_talon_object_init_from_url(&object_, url.c_str(), shared != nullptr ? shared : options_, 0) != 0)
            std::exit(1);
    }
    ~TalonClient()
    {
        nb_talon_object_fina(object_);
        nb_socket_options_fina(options_);
    }
    TalonClient(const TalonClient &) = delete;
    TalonClient &operator=(const TalonClient &) = delete;

    void call(const std::vector<uint8_t> &payload)
    {
        nb_talon_buffer *buffer = nullptr;
        nb_talon_message *message = nullptr;
        nb_talon_buffer *results = nullptr;
        uint8_t order = 0;
        nb_result rc = nb_talon_object_start_request(object_, "echo", 5, 1, &buffer);
        if (rc == 0)
            rc = nb_talon_buffer_put_seq(buffer, payload.data(), static_cast<uint32_t>(payload.size()));
        if (rc == 0)
            rc = nb_talon_object_send(object_, buffer, nullptr, nullptr, 0);
        if (rc == 0)
            rc = nb_talon_object_recv(object_, &message, &results, &order, 1);
        if (rc != 0 || results == nullptr) {
            std::fprintf(stderr, "bench_tls: a call failed (%d)\n", static_cast<int>(rc));
            std::exit(1);
        }
        nb_talon_channel_ff(object_->channel, results);
    }

private:
    nb_socket_options options_ = nullptr;
    nb_talon_object *object_ = nullptr;
};

// ---- The bare program --------------------------------------------------------
// A length-prefixed echo over a blocking socket, through OpenSSL directly
// (or not at all), one connection at a time.

SSL_CTX *bare_context(bool server)
{
    SSL_CTX *context = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_num_tickets(context, 0);
    if (server) {
        SSL_CTX_use_certificate_chain_file(context, (certificates + "/server.pem").c_str());
        SSL_CTX_use_PrivateKey_file(context, (certificates + "/server.key").c_str(), SSL_FILETYPE_PEM);
    } else {
        SSL_CTX_load_verify_locations(context, (certificates + "/ca.pem").c_str(), nullptr);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    }
    return context;
}

// Whole reads and writes, through TLS when ssl is not null.
bool move_all(int descriptor, SSL *ssl, uint8_t *octets, size_t length, bool writing)
{
    size_t done = 0;
    while (done < length) {
        int chunk = static_cast<int>(std::min<size_t>(length - done, 1 << 30));
        long moved;
        if (ssl != nullptr)
            moved = writing ? SSL_write(ssl, octets + done, chunk) : SSL_read(ssl, octets + done, chunk);
        else
            moved = writing ? ::send(descriptor, octets + done, static_cast<size_t>(chunk), MSG_NOSIGNAL)
                            : ::recv(descriptor, octets + done, static_cast<size_t>(chunk), 0);
        if (moved <= 0)
            return false;
        done += static_cast<size_t>(moved);
    }
    return true;
}

int listen_on_loopback(uint16_t *port)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        std::exit(1);
    *port = ntohs(address.sin_port);
    return listener;
}

int connect_to(uint16_t port)
{
    int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    int on = 1;
    setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        std::exit(1);
    return descriptor;
}

// Serves connections one after another until the listener is shut down:
// each echoes length-prefixed messages until its client closes.
class BareServer {
public:
    explicit BareServer(bool tls) : tls_(tls)
    {
        listener_ = listen_on_loopback(&port_);
        context_ = tls ? bare_context(true) : nullptr;
        thread_ = std::thread([this] { serve(); });
    }
    ~BareServer()
    {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
        SSL_CTX_free(context_);
    }
    BareServer(const BareServer &) = delete;
    BareServer &operator=(const BareServer &) = delete;
    uint16_t port() const { return port_; }

private:
    void serve()
    {
        std::vector<uint8_t> room;
        for (;;) {
            int descriptor = accept(listener_, nullptr, nullptr);
            if (descriptor < 0)
                return;
            int on = 1;
            setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            SSL *ssl = nullptr;
            if (tls_) {
                ssl = SSL_new(context_);
                SSL_set_fd(ssl, descriptor);
                if (SSL_accept(ssl) != 1) {
                    SSL_free(ssl);
                    close(descriptor);
                    continue;
                }
            }
            uint8_t header[4];
            while (move_all(descriptor, ssl, header, 4, false)) {
                uint32_t length = 0;
                std::memcpy(&length, header, 4);
                room.resize(length);
                if (!move_all(descriptor, ssl, room.data(), length, false) ||
                    !move_all(descriptor, ssl, header, 4, true) ||
                    !move_all(descriptor, ssl, room.data(), length, true))
                    break;
            }
            SSL_free(ssl);
            close(descriptor);
        }
    }

    bool tls_;
    int listener_ = -1;
    uint16_t port_ = 0;
    SSL_CTX *context_ = nullptr;
    std::thread thread_;
};

class BareClient {
public:
    BareClient(uint16_t port, SSL_CTX *context)
    {
        descriptor_ = connect_to(port);
        if (context != nullptr) {
            ssl_ = SSL_new(context);
            SSL_set_fd(ssl_, descriptor_);
            if (SSL_connect(ssl_) != 1) {
                std::fprintf(stderr, "bench_tls: the bare handshake failed\n");
                std::exit(1);
            }
        }
    }
    ~BareClient()
    {
        SSL_free(ssl_);
        close(descriptor_);
    }
    BareClient(const BareClient &) = delete;
    BareClient &operator=(const BareClient &) = delete;

    void call(std::vector<uint8_t> &payload)
    {
        uint8_t header[4];
        auto length = static_cast<uint32_t>(payload.size());
        std::memcpy(header, &length, 4);
        if (!move_all(descriptor_, ssl_, header, 4, true) ||
            !move_all(descriptor_, ssl_, payload.data(), payload.size(), true) ||
            !move_all(descriptor_, ssl_, header, 4, false) ||
            !move_all(descriptor_, ssl_, payload.data(), payload.size(), false)) {
            std::fprintf(stderr, "bench_tls: a bare call failed\n");
            std::exit(1);
        }
    }
    const char *cipher() const { return ssl_ != nullptr ? SSL_get_cipher_name(ssl_) : "none"; }

private:
    int descriptor_ = -1;
    SSL *ssl_ = nullptr;
};

// ---- Figures -------------------------------------------------------------------

template <typename Call> double p50_us(Call &&call, int calls)
{
    std::vector<double> times;
    times.reserve(static_cast<size_t>(calls));
    for (int i = 0; i < calls; ++i) {
        Clock::time_point start = Clock::now();
        call();
        times.push_back(since_us(start));
    }
    return median(times);
}

void report(const char *what, double value, double limit, bool at_most)
{
    bool met = at_most ? value <= limit : value >= limit;
    std::printf("  %-34s %8.2f x   (target %s %.1f)%s\n", what, value, at_most ? "<=" : ">=", limit,
                met ? "" : (at_most ? "  over" : "  under"));
}

void small_echo(const TalonServer &server)
{
    std::vector<uint8_t> payload(kSmallPayload, 0x5a);
    TalonClient plain("iiop", server.plain_port);
    TalonClient tls("iiops", server.tls_port);
    plain.call(payload);
    tls.call(payload);
    std::vector<double> plain_p50;
    std::vector<double> tls_p50;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
        plain_p50.push_back(p50_us([&] { plain.call(payload); }, kSmallCalls));
        tls_p50.push_back(p50_us([&] { tls.call(payload); }, kSmallCalls));
        ratios.push_back(tls_p50.back() / plain_p50.back());
    }
    std::printf("echo of %u octets, p50 of %d calls, median of %d rounds\n", kSmallPayload, kSmallCalls, kRounds);
    std::printf("  iiop                               %8.1f us\n", median(plain_p50));
    std::printf("  iiops                              %8.1f us\n", median(tls_p50));
    report("ratio iiops/iiop", median(ratios), 1.3, true);
}

void large_echo(const TalonServer &server)
{
    std::vector<uint8_t> payload(kLargePayload, 0xa5);
    TalonClient tls("iiops", server.tls_port);
    BareServer bare_tls_server(true);
    BareServer bare_tcp_server(false);
    SSL_CTX *context = bare_context(false);
    BareClient bare_tls(bare_tls_server.port(), context);
    BareClient bare_tcp(bare_tcp_server.port(), nullptr);
    tls.call(payload);
    bare_tls.call(payload);
    bare_tcp.call(payload);
    std::vector<double> talon_p50;
    std::vector<double> bare_p50;
    std::vector<double> tcp_p50;
    std::vector<double> ratios;
    std::vector<double> cipher_ratios;
    for (int round = 0; round < kRounds; ++round) {
        talon_p50.push_back(p50_us([&] { tls.call(payload); }, kLargeCalls));
        bare_p50.push_back(p50_us([&] { bare_tls.call(payload); }, kLargeCalls));
        tcp_p50.push_back(p50_us([&] { bare_tcp.call(payload); }, kLargeCalls));
        ratios.push_back(talon_p50.back() / bare_p50.back());
        cipher_ratios.push_back(bare_p50.back() / tcp_p50.back());
    }
    std::printf("\necho of 1 MiB, p50 of %d calls, median of %d rounds (cipher %s)\n", kLargeCalls, kRounds,
                bare_tls.cipher());
    std::printf("  iiops                              %8.1f us\n", median(talon_p50));
    std::printf("  bare OpenSSL echo                  %8.1f us\n", median(bare_p50));
    std::printf("  bare TCP echo                      %8.1f us\n", median(tcp_p50));
    report("ratio iiops/bare OpenSSL", median(ratios), 1.2, true);
    std::printf("  %-34s %8.2f x   (the cipher's own cost)\n", "ratio bare OpenSSL/bare TCP", median(cipher_ratios));
    SSL_CTX_free(context);
}

void handshakes(const TalonServer &server)
{
    std::vector<uint8_t> payload(kSmallPayload, 0x11);
    BareServer bare_server(true);
    SSL_CTX *context = bare_context(false);
    std::vector<double> talon_rate;
    std::vector<double> bare_rate;
    std::vector<double> ratios;
    nb_socket_options options = client_options("iiops");
    for (int round = 0; round < kRounds; ++round) {
        Clock::time_point start = Clock::now();
        for (int i = 0; i < kHandshakes; ++i) {
            TalonClient client("iiops", server.tls_port, options);
            client.call(payload);
        }
        talon_rate.push_back(kHandshakes / (since_us(start) / 1e6));
        start = Clock::now();
        for (int i = 0; i < kHandshakes; ++i) {
            BareClient client(bare_server.port(), context);
            client.call(payload);
        }
        bare_rate.push_back(kHandshakes / (since_us(start) / 1e6));
        ratios.push_back(talon_rate.back() / bare_rate.back());
    }
    std::printf("\nconnections with a handshake and one %u-octet echo, %d per round, median of %d rounds\n",
                kSmallPayload, kHandshakes, kRounds);
    std::printf("  iiops                              %8.0f /s\n", median(talon_rate));
    std::printf("  bare OpenSSL                       %8.0f /s\n", median(bare_rate));
    std::printf("  %-34s %8.2f x\n", "ratio iiops/bare OpenSSL", median(ratios));
    SSL_CTX_free(context);
    nb_socket_options_fina(options);
}

} // namespace

int main()
{
    char room[] = "/tmp/talon-bench-tls-XXXXXX";
    if (mkdtemp(room) == nullptr)
        return 1;
    certificates = room;
    std::string command = std::string("sh '") + TALON_MAKE_CERTS + "' '" + certificates + "'";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "bench_tls: no certificates (is the openssl command installed?)\n");
        return 1;
    }
    {
        TalonServer server;
        server.start();
        small_echo(server);
        large_echo(server);
        handshakes(server);
    }
    std::system(("rm -rf '" + certificates + "'").c_str());
    return 0;
}
