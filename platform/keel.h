/** @file
 * keel: the platform layer under talon. Sockets (stream, datagram,
 * multicast), socket options, IPv4 addresses, an event dispatcher (epoll,
 * or WSAPoll on Windows), logging and the pass-through of result codes.
 * Everything keel offers is declared here; nothing outside this header is
 * API.
 *
 * Conventions
 * - Operations return an nb_result: 0 on success, otherwise a code below.
 * - Handles (nb_socket, nb_socket_options, nb_keel) are opaque pointers,
 *   created by an *_init operation through the caller's handle and released
 *   by the matching *_fina. nb_ipv4_address is a 4-octet value passed by
 *   value, octets in network order (octet[0] is the first dotted number).
 * - Single-threaded: a handle is used by one thread at a time.
 *
 * Result codes (never renumbered or reused), the same on every platform
 *   0      success
 *   4      out of memory
 *   5      the peer closed the connection (orderly close, or reset seen
 *          while receiving; a send into a connection the peer has reset)
 *   207    a non-blocking socket takes nothing now (would block)
 *   9001   a host name did not resolve (or the text is not an address)
 *   9002   a blocking send, receive or connect waited longer than the
 *          socket's timeout (nb_socket_options_set_timeout)
 *   9003   a datagram was larger than the room given: the octets that fit
 *          were stored and counted, the rest of that datagram is lost
 *   9004   a bad argument (null handle, unknown value)
 *   9005   the socket is not registered with the dispatcher
 *   9006   a system failure that no code below names
 *   9007 to 9015   TLS: a failed handshake, a peer certificate that is not
 *          trusted, expired or for another name, a peer that refused this
 *          side's certificate or sent none, an unusable certificate or key
 *          file, a build without TLS, and any other TLS failure (the list
 *          NB_KEEL_RESULT_CODES below)
 *   10004 and up   a system failure, numbered as Winsock numbers it
 *          (10061 connection refused, 10048 address in use, ...: the list
 *          NB_KEEL_RESULT_CODES below); on POSIX errno is mapped onto it
 * None of these collides with talon's own codes.
 */
#ifndef KEEL_H
#define KEEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* On Windows keel.dll exports what carries KEEL_API; callers link its
 * import library. Plain cdecl functions. */
#if defined(_WIN32) && defined(KEEL_BUILDING)
#define KEEL_API __declspec(dllexport)
#elif defined(_WIN32)
#define KEEL_API
#elif defined(__GNUC__)
#define KEEL_API __attribute__((visibility("default")))
#endif
#if defined(__MINGW32__)
/* MinGW builds keel with the C99 printf family, not the system's. */
#define KEEL_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#elif defined(__GNUC__)
#define KEEL_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KEEL_PRINTF(fmt, args)
#endif
#ifndef KEEL_API
#define KEEL_API
#endif

/** A result code: 0 for success, otherwise one of the codes listed above. */
typedef int32_t nb_result;

/** X-macro of every result code: X(constant, value, name, meaning). */
#define NB_KEEL_RESULT_CODES(X)                                                                                     \
    X(NB_KEEL_OK, 0, "OK", "success")                                                                               \
    X(NB_KEEL_NO_MEMORY, 4, "NO_MEMORY", "out of memory")                                                           \
    X(NB_KEEL_CLOSED, 5, "CLOSED", "the peer closed the connection")                                                \
    X(NB_KEEL_WOULD_BLOCK, 207, "WOULD_BLOCK", "the socket takes nothing now")                                      \
    X(NB_KEEL_ERR_RESOLVE, 9001, "RESOLVE", "a host name did not resolve (or the text is not an address)")          \
    X(NB_KEEL_ERR_TIMEOUT, 9002, "TIMEOUT", "a blocking call waited longer than the socket's timeout")              \
    X(NB_KEEL_ERR_TRUNCATED, 9003, "TRUNCATED", "a datagram was larger than the room given")                        \
    X(NB_KEEL_ERR_ARGUMENT, 9004, "BAD_ARGUMENT", "a bad argument (null handle, unknown value)")                    \
    X(NB_KEEL_ERR_NOT_REGISTERED, 9005, "NOT_REGISTERED", "the socket is not registered with the dispatcher")       \
    X(NB_KEEL_ERR_SYSTEM, 9006, "SYSTEM", "a system failure that no other code names")                              \
    X(NB_KEEL_ERR_TLS_HANDSHAKE, 9007, "TLS_HANDSHAKE",                                                             \
      "the TLS handshake failed (the peer does not speak TLS, or no version or cipher in common)")                  \
    X(NB_KEEL_ERR_TLS_UNTRUSTED, 9008, "TLS_UNTRUSTED",                                                             \
      "the peer's certificate is not signed by an authority this side trusts")                                      \
    X(NB_KEEL_ERR_TLS_EXPIRED, 9009, "TLS_EXPIRED", "the peer's certificate has expired or is not valid yet")       \
    X(NB_KEEL_ERR_TLS_NAME, 9010, "TLS_NAME", "the peer's certificate is for another name or address")              \
    X(NB_KEEL_ERR_TLS_REFUSED, 9011, "TLS_REFUSED", "the peer refused this side's certificate, or its lack of one") \
    X(NB_KEEL_ERR_TLS_NO_CERTIFICATE, 9012, "TLS_NO_CERTIFICATE",                                                   \
      "the peer sent no certificate where one is required")                                                         \
    X(NB_KEEL_ERR_TLS_FILE, 9013, "TLS_FILE",                                                                       \
      "a certificate, key or CA file cannot be read, or a key does not match its certificate")                      \
    X(NB_KEEL_ERR_TLS_UNAVAILABLE, 9014, "TLS_UNAVAILABLE", "this build of keel has no TLS")                        \
    X(NB_KEEL_ERR_TLS, 9015, "TLS", "a TLS failure no other code names")                                            \
    X(NB_KEEL_ERR_INTERRUPTED, 10004, "EINTR", "a system call was interrupted")                                     \
    X(NB_KEEL_ERR_BAD_DESCRIPTOR, 10009, "EBADF", "not an open descriptor")                                         \
    X(NB_KEEL_ERR_ACCESS, 10013, "EACCES", "permission denied")                                                     \
    X(NB_KEEL_ERR_FAULT, 10014, "EFAULT", "a bad address handed to the system")                                     \
    X(NB_KEEL_ERR_INVALID, 10022, "EINVAL", "an argument the system refuses")                                       \
    X(NB_KEEL_ERR_TOO_MANY_FILES, 10024, "EMFILE", "too many open files")                                           \
    X(NB_KEEL_ERR_ALREADY, 10037, "EALREADY", "an operation is already under way")                                  \
    X(NB_KEEL_ERR_NOT_SOCKET, 10038, "ENOTSOCK", "not a socket")                                                    \
    X(NB_KEEL_ERR_NO_DESTINATION, 10039, "EDESTADDRREQ", "a destination address is needed")                         \
    X(NB_KEEL_ERR_MESSAGE_SIZE, 10040, "EMSGSIZE", "a datagram too long to send")                                   \
    X(NB_KEEL_ERR_PROTOCOL_TYPE, 10041, "EPROTOTYPE", "a protocol of the wrong type for the socket")                \
    X(NB_KEEL_ERR_NO_PROTOCOL_OPTION, 10042, "ENOPROTOOPT", "an option the protocol does not know")                 \
    X(NB_KEEL_ERR_PROTOCOL_UNSUPPORTED, 10043, "EPROTONOSUPPORT", "a protocol the system does not offer")           \
    X(NB_KEEL_ERR_NOT_SUPPORTED, 10045, "EOPNOTSUPP", "an operation the socket does not support")                   \
    X(NB_KEEL_ERR_FAMILY_UNSUPPORTED, 10047, "EAFNOSUPPORT", "an address family the system does not offer")         \
    X(NB_KEEL_ERR_ADDRESS_IN_USE, 10048, "EADDRINUSE", "the address and port are in use")                           \
    X(NB_KEEL_ERR_ADDRESS_NOT_AVAILABLE, 10049, "EADDRNOTAVAIL", "not an address of this host")                     \
    X(NB_KEEL_ERR_NETWORK_DOWN, 10050, "ENETDOWN", "the network is down")                                           \
    X(NB_KEEL_ERR_NETWORK_UNREACHABLE, 10051, "ENETUNREACH", "the network cannot be reached")                       \
    X(NB_KEEL_ERR_NETWORK_RESET, 10052, "ENETRESET", "the network dropped the connection")                          \
    X(NB_KEEL_ERR_CONNECTION_ABORTED, 10053, "ECONNABORTED", "this host aborted the connection")                    \
    X(NB_KEEL_ERR_CONNECTED, 10056, "EISCONN", "the socket is already connected")                                   \
    X(NB_KEEL_ERR_NOT_CONNECTED, 10057, "ENOTCONN", "the socket is not connected")                                  \
    X(NB_KEEL_ERR_SHUT_DOWN, 10058, "ESHUTDOWN", "the socket was shut down")                                        \
    X(NB_KEEL_ERR_TIMED_OUT, 10060, "ETIMEDOUT", "the system gave up on the connection")                            \
    X(NB_KEEL_ERR_REFUSED, 10061, "ECONNREFUSED", "connection refused")                                             \
    X(NB_KEEL_ERR_HOST_DOWN, 10064, "EHOSTDOWN", "the host is down")                                                \
    X(NB_KEEL_ERR_HOST_UNREACHABLE, 10065, "EHOSTUNREACH", "the host cannot be reached")                            \
    X(NB_KEEL_ERR_SYSTEM_NOT_READY, 10091, "SYSNOTREADY", "the network subsystem is not ready")

/** keel's result codes, one constant each (NB_KEEL_OK, NB_KEEL_ERR_REFUSED, ...). */
enum nb_keel_result_code {
/* NOLINTNEXTLINE(bugprone-macro-parentheses): an enumerator, not an expression */
#define NB_KEEL_RESULT_ENUM(constant, value, name, meaning) constant = value,
    NB_KEEL_RESULT_CODES(NB_KEEL_RESULT_ENUM)
#undef NB_KEEL_RESULT_ENUM
};

/** A socket (stream, datagram or multicast). */
typedef struct nb_socket_s *nb_socket;
/** A set of socket options. */
typedef struct nb_socket_options_s *nb_socket_options;
/** An event dispatcher. */
typedef struct nb_keel_s *nb_keel;

/** An IPv4 address, octets in network order (octet[0] is the first dotted number). */
typedef struct nb_ipv4_address {
    uint8_t octet[4]; /**< the four octets */
} nb_ipv4_address;

/** Event mask bits, for registration and for the ready events reported. */
#define NB_KEEL_READABLE 1u
/** Ready for writing. */
#define NB_KEEL_WRITABLE 2u

/* ---- Sockets -------------------------------------------------------------
 * Sockets start blocking; nb_keel_register_socket makes a socket
 * non-blocking. A blocking send writes every octet, or stops with 9002 and
 * the count written once the socket's timeout has passed since it started,
 * however the peer reads meanwhile; a blocking receive waits for data (or
 * times out). */

/** A stream (TCP) socket. */
KEEL_API nb_result nb_tcp_socket_init(nb_socket *socket);
/** A datagram (UDP) socket. */
KEEL_API nb_result nb_udp_socket_init(nb_socket *socket);
/** A datagram socket that lets several members on this host bind the same
 * group port (address and port reuse on). */
KEEL_API nb_result nb_multicast_socket_init(nb_socket *socket);
/** A stream socket that speaks TLS (1.2 or 1.3): a client once
 * nb_socket_connect has connected it, a listener whose accepted sockets are
 * servers. Its send, gathered send and receive carry the octets through
 * TLS, with the results a plain stream gives, and it is applied the TLS
 * settings of socket options (nb_socket_options_set_tls_*). A blocking
 * client's connect finishes the handshake within the socket's timeout; an
 * accepted socket's handshake is driven by the dispatcher it is registered
 * with, never blocking the loop, and the handler is first called once it
 * is over (readable), or has failed, when every receive and send gives its
 * code. 9014 in a build without TLS. */
KEEL_API nb_result nb_tls_socket_init(nb_socket *socket);
/** Closes the socket and frees the handle; null does nothing. Returns 0. A
 * socket still registered with a dispatcher is unregistered first. */
KEEL_API nb_result nb_socket_fina(nb_socket socket);

/** Binds the socket to the address and port (0 lets the system choose). */
KEEL_API nb_result nb_socket_bind(nb_socket socket, nb_ipv4_address address, uint16_t port);
/** Connects a stream socket, or fixes the peer of a datagram socket. A
 * blocking stream socket with a timeout (nb_socket_set_options) connects
 * within that timeout or fails with 9002, and stays blocking. A datagram
 * socket whose peer is a multicast group (224.0.0.0/4) sends to the group
 * and still receives from any sender, since the members answer from
 * addresses of their own. */
KEEL_API nb_result nb_socket_connect(nb_socket socket, nb_ipv4_address address, uint16_t port);
/** The outcome of a connect under way on a non-blocking stream socket (one
 * nb_socket_connect answered 207): 0 once connected, 207 while it is still
 * under way, or the failure (10061 refused, ...). A caller waits for the
 * socket to be writable between looks. */
KEEL_API nb_result nb_socket_connect_outcome(nb_socket socket);
/** Makes a bound stream socket listen, with up to backlog connections
 * waiting; NB_SOCKET_BACKLOG_MAX (or any negative backlog) asks for the
 * system's maximum. */
KEEL_API nb_result nb_socket_listen(nb_socket socket, int backlog);
/** The backlog that asks for the system's maximum. */
#define NB_SOCKET_BACKLOG_MAX (-1)
/** How many sockets this process may hold open at once (its descriptor
 * limit), UINT32_MAX when the system sets none. */
KEEL_API uint32_t nb_socket_limit(void);
/** Accepts one connection into *accepted (a new blocking socket). 207 when a
 * non-blocking listener has none waiting. */
KEEL_API nb_result nb_socket_accept(nb_socket listener, nb_socket *accepted);
/** The local port bound (host order), 0 when unbound or on failure. */
KEEL_API uint16_t nb_socket_port(nb_socket socket);
/** The peer of a connected or accepted socket: its address and port (host
 * order), either out may be null. 10057 (ENOTCONN) for a socket without
 * one, 9004 for a null socket. */
KEEL_API nb_result nb_socket_peer(nb_socket socket, nb_ipv4_address *address, uint16_t *port);
/** Whether the socket carries datagrams (udp and multicast sockets): truth
 * value in the low octet. */
KEEL_API int nb_socket_is_datagram(nb_socket socket);
/** The send and receive timeout the socket's options gave it
 * (nb_socket_options_set_timeout), in milliseconds; 0 for none, and for a
 * null socket. */
KEEL_API uint32_t nb_socket_timeout(nb_socket socket);
/** Whether the peer of a connected stream has closed it (an orderly close
 * or a reset), as far as can be seen at once: true (low octet) when the end
 * of the stream is the next thing a receive would meet. Waits for nothing
 * and consumes nothing. False for a datagram or unconnected socket, and for
 * a stream with octets still to be read ahead of its end. */
KEEL_API int nb_socket_peer_closed(nb_socket socket);
/** Whether the socket is a TLS socket (nb_tls_socket_init or accepted by
 * one): truth value in the low octet. */
KEEL_API int nb_socket_is_tls(nb_socket socket);
/** Whether a TLS socket's handshake is under way (not yet over, not
 * failed): truth value in the low octet; false for a plain socket. */
KEEL_API int nb_socket_tls_handshaking(nb_socket socket);
/** The subject of the certificate the peer of a TLS socket presented and
 * this side verified, as one line ("CN=client,O=Example"), and its subject
 * alternative names, one per line ("DNS:host", "IP:127.0.0.1",
 * "email:...", "URI:..."). `which` is NB_TLS_PEER_SUBJECT or
 * NB_TLS_PEER_NAMES. Copies what fits of the text into room (always
 * terminated when room_length > 0) and stores the text's whole length,
 * without the terminator, in *length. Empty for a plain socket, before the
 * handshake is over, and for a peer without a certificate. 9004 for a null
 * socket or length. */
KEEL_API nb_result nb_socket_tls_peer(nb_socket socket, int which, char *room, uint32_t room_length, uint32_t *length);
/** The certificate's subject, for nb_socket_tls_peer. */
#define NB_TLS_PEER_SUBJECT 0
/** The certificate's subject alternative names, for nb_socket_tls_peer. */
#define NB_TLS_PEER_NAMES 1
/** Whether this build of keel has TLS: truth value in the low octet. */
KEEL_API int nb_tls_available(void);
/** The operating system's descriptor, for hosts that poll it themselves. */
KEEL_API int nb_socket_descriptor(nb_socket socket);

/** Joins the multicast group on the given interface (the any address picks
 * the default one); ttl becomes the TTL of datagrams sent. Loopback of
 * multicast is on. */
KEEL_API nb_result nb_socket_join_multicast_group(nb_socket socket, nb_ipv4_address interface_address,
                                                  nb_ipv4_address group, uint32_t ttl);

/** Sends up to length octets; *written receives the number taken (0 <=
 * *written <= length). On a non-blocking socket that takes nothing now the
 * result is 207, never 0 with nothing written. A datagram socket that is not
 * connected sends to the sender of the latest datagram it received. */
KEEL_API nb_result nb_socket_send(nb_socket socket, const void *octets, uint32_t length, uint32_t *written);

/** Makes address:port the destination of the sends of a datagram socket
 * that is not connected, until the next datagram it receives: a reply given
 * later goes to its own requester, not to whoever sent last. 3 for a stream,
 * connected or multicast socket. */
KEEL_API nb_result nb_socket_reply_to(nb_socket socket, nb_ipv4_address address, uint16_t port);

/** One piece of a gathered send. */
typedef struct nb_socket_piece {
    const void *octets; /**< first octet of the piece */
    uint32_t length;    /**< octets in the piece */
} nb_socket_piece;

/** The most pieces nb_socket_sendv takes in one call. */
#define NB_SOCKET_MAX_PIECES 64
/** Sends the pieces, in order, as one stream of octets with one system call
 * where the socket allows (a stream socket only); *written receives the
 * number of octets taken across all pieces, with the same results as
 * nb_socket_send. At most NB_SOCKET_MAX_PIECES pieces per call. */
KEEL_API nb_result nb_socket_sendv(nb_socket socket, const nb_socket_piece *pieces, uint32_t count, uint32_t *written);

/** Receives into room. *received gets the count; address and port, when not
 * null, get the sender. On a non-blocking socket with nothing to read the
 * result is 0 with a count of 0. 5 when the peer has closed a stream. A
 * datagram larger than room_length gives 9003 with the octets that fit
 * stored and counted. reserved_a and reserved_b must be null. */
KEEL_API nb_result nb_socket_recvfrom(nb_socket socket, void *room, uint32_t room_length, uint32_t *received,
                                      nb_ipv4_address *address, uint16_t *port, void *reserved_a, void *reserved_b);

/** Waits until the socket is ready for the events (1 readable, 2 writable)
 * or timeout_ms passes (-1 waits forever; NB_KEEL_WAIT_SOCKET_TIMEOUT waits
 * as long as the socket's own send/receive timeout, forever when it has
 * none): 0 when ready, 9002 on timeout.
 * Lets a caller that has no dispatcher finish a write on a non-blocking
 * socket without spinning. */
#define NB_KEEL_WAIT_SOCKET_TIMEOUT (-2)
/** Waits for the events on the socket, as NB_KEEL_WAIT_SOCKET_TIMEOUT above says. */
KEEL_API nb_result nb_socket_wait(nb_socket socket, uint32_t events, int timeout_ms);

/* ---- Socket options ------------------------------------------------------
 * A set of flags and a timeout, applied to a socket by nb_socket_set_options.
 * The setters take 1 to enable and 0 to disable; they return 0. */
/** An empty set of options (no flag, no timeout). Results: 0 or 4. */
KEEL_API nb_result nb_socket_options_init(nb_socket_options *options);
/** Frees the set; null does nothing. Returns 0. */
KEEL_API nb_result nb_socket_options_fina(nb_socket_options options);
/** SO_DEBUG. */
KEEL_API nb_result nb_socket_options_set_debug(nb_socket_options options, int value);
/** SO_DONTROUTE. */
KEEL_API nb_result nb_socket_options_set_dontroute(nb_socket_options options, int value);
/** SO_KEEPALIVE. */
KEEL_API nb_result nb_socket_options_set_keepalive(nb_socket_options options, int value);
/** SO_REUSEADDR. Applied by nb_socket_set_bind_options, it lets a listener
 * bind a port while connections of an earlier one there wait out
 * TIME_WAIT; nb_socket_set_options applies it as well. On Windows, which
 * binds such a port unasked and where SO_REUSEADDR would let the socket
 * bind over a port in use, nb_socket_set_bind_options sets nothing for it. */
KEEL_API nb_result nb_socket_options_set_reuseaddr(nb_socket_options options, int value);
/** SO_REUSEPORT: sockets that all set it before binding may bind one
 * address and port, and the system spreads connections among them. Applied
 * by nb_socket_set_bind_options only. */
KEEL_API nb_result nb_socket_options_set_reuseport(nb_socket_options options, int value);
/** TCP_NODELAY. */
KEEL_API nb_result nb_socket_options_set_nodelay(nb_socket_options options, int value);
/** Send and receive timeout of blocking sockets, in milliseconds; 0 waits
 * forever. An expired wait gives 9002. */
KEEL_API nb_result nb_socket_options_set_timeout(nb_socket_options options, uint32_t milliseconds);
/* TLS settings, for TLS sockets (nb_tls_socket_init); a plain socket passes
 * them over. Each file is read once, when its setter is called: an
 * unreadable file, a key that does not match the certificate, or a key
 * protected by a pass phrase gives 9013 and one log line (level 2) that
 * names the file and the reason, never the key's contents. The set is
 * applied to a socket by nb_socket_set_options; sockets already given the
 * set keep what they had. */
/** The authorities (PEM, one or more certificates) a peer's certificate is
 * checked against: a client checks its server with it (default: the
 * system's trust store), a server its clients (when VERIFY asks for it;
 * default the system's store too). */
KEEL_API nb_result nb_socket_options_set_tls_ca(nb_socket_options options, const char *path);
/** This side's certificate (PEM, the chain after it): a server's, which
 * a TLS listener must have, or a client's, sent when the server asks. */
KEEL_API nb_result nb_socket_options_set_tls_certificate(nb_socket_options options, const char *path);
/** The private key (PEM, without a pass phrase) of that certificate. */
KEEL_API nb_result nb_socket_options_set_tls_key(nb_socket_options options, const char *path);
/** What a server asks of its clients' certificates: NB_TLS_VERIFY_NONE (the
 * default: none asked for), NB_TLS_VERIFY_OPTIONAL (one is asked for and,
 * when sent, must verify) or NB_TLS_VERIFY_REQUIRE (one must be sent and
 * verify). A client always verifies its server. 9004 for another value. */
KEEL_API nb_result nb_socket_options_set_tls_verify(nb_socket_options options, int mode);
/** No client certificate is asked for. */
#define NB_TLS_VERIFY_NONE 0
/** A client certificate is asked for and checked when sent. */
#define NB_TLS_VERIFY_OPTIONAL 1
/** A client certificate must be sent and verify. */
#define NB_TLS_VERIFY_REQUIRE 2
/** The name a client checks its server's certificate for: a host name (also
 * sent as the server name indication), or dotted text, checked against the
 * certificate's IP addresses. Default (null or empty): the address
 * connected to, as dotted text. At most 255 characters (else 9004). */
KEEL_API nb_result nb_socket_options_set_tls_name(nb_socket_options options, const char *name);
/** Applies every flag that was set (and the timeout, when set). DEBUG needs
 * privileges on some systems; a flag the system refuses gives its code.
 * NODELAY concerns streams only and is passed over on datagram sockets. */
KEEL_API nb_result nb_socket_set_options(nb_socket socket, nb_socket_options options);
/** Applies the flags that count only on a socket not yet bound (REUSEADDR,
 * REUSEPORT); call it between creating the socket and binding it.
 * nb_socket_set_options passes REUSEPORT over. Results as there. */
KEEL_API nb_result nb_socket_set_bind_options(nb_socket socket, nb_socket_options options);

/* ---- IPv4 addresses ------------------------------------------------------ */
/** The wildcard (any) address, 0.0.0.0. */
KEEL_API nb_result nb_ipv4_address_init(nb_ipv4_address *address);
/** The wildcard address as a value. */
KEEL_API nb_ipv4_address nb_ipv4_address_any(void);
/** Dotted text or a host name ("localhost" works); 9001 when it does not
 * resolve. Text that is neither a dotted address nor shaped like a host
 * name (letters, digits, inner hyphens, dot-separated) fails with 9001
 * without asking a name server. */
KEEL_API nb_result nb_ipv4_address_init_from_name(nb_ipv4_address *address, const char *name);
/** Every IPv4 address that dotted text or a host name resolves to, in the
 * resolver's order and without repeats: up to `room` of them into
 * `addresses`, their number into *count (at least 1 on success). Results as
 * nb_ipv4_address_init_from_name: 9001 when it does not resolve, 9004 for a
 * null argument or a room of 0. */
KEEL_API nb_result nb_ipv4_address_init_all_from_name(nb_ipv4_address *addresses, uint32_t room, uint32_t *count,
                                                      const char *name);
/** This host's own IPv4 address (the first non-loopback interface that is
 * up), 127.0.0.1 when there is none. */
KEEL_API nb_result nb_ipv4_address_init_from_this_host(nb_ipv4_address *address);
/** Copies value into *address. Returns 0. */
KEEL_API nb_result nb_ipv4_address_init_from_address(nb_ipv4_address *address, nb_ipv4_address value);
/** Truth values in the low octet. */
KEEL_API int nb_ipv4_address_is_any(nb_ipv4_address address);
/** Whether a and b are the same address. */
KEEL_API int nb_ipv4_address_equals(nb_ipv4_address a, nb_ipv4_address b);
/** Writes dotted text (at most 15 characters and a NUL, cut to fit a smaller
 * room) and returns buffer. */
KEEL_API char *nb_ipv4_address_name(nb_ipv4_address address, char *buffer, uint32_t length);

/* ---- Event dispatcher ----------------------------------------------------
 * epoll (WSAPoll on Windows), level-triggered. A handler may register,
 * unregister or close any socket while a batch of events is delivered: no
 * event is delivered for a socket unregistered earlier in the batch, and no
 * freed memory is touched.
 * nb_socket_fina on a registered socket unregisters it (callers usually
 * unregister first). The dispatcher ignores the handler's result. */
/** Called with the registration's data, the dispatcher, the socket, the ready events and the extra value. */
typedef nb_result (*nb_keel_handler)(void *data, nb_keel keel, nb_socket socket, uint32_t ready, void *extra);

/** A dispatcher with nothing registered. Results: 0, 4 or the system's code. */
KEEL_API nb_result nb_keel_init(nb_keel *keel);
/** Releases the dispatcher; the sockets still registered are not closed
 * (they only stop being registered). Not to be called from a handler. */
KEEL_API nb_result nb_keel_fina(nb_keel keel);
/** Watches socket for the events (1 readable, 2 writable, 3 both) and makes
 * it non-blocking. Registering a registered socket replaces its
 * registration (events, data, handler, extra). A socket belongs to one
 * dispatcher at a time: registering it with another gives 9004. */
KEEL_API nb_result nb_keel_register_socket(nb_keel keel, nb_socket socket, uint32_t events, void *data,
                                           nb_keel_handler handler, void *extra);
/** Stops the calls for socket; 9005 when it was not registered. */
KEEL_API nb_result nb_keel_unregister_socket(nb_keel keel, nb_socket socket);
/** Runs until nb_keel_stop is called (from a handler), or until nothing is
 * registered, since then no handler is left to stop it. A stop request is
 * used up by the run it ends. */
KEEL_API nb_result nb_keel_run(nb_keel keel);
/** Waits once, up to timeout_ms (-1 forever, 0 not at all), and dispatches
 * what is ready. */
KEEL_API nb_result nb_keel_run_once(nb_keel keel, int timeout_ms);
/** Asks nb_keel_run to return after the current batch. Returns 0. */
KEEL_API nb_result nb_keel_stop(nb_keel keel);

/* ---- Time and timers ----------------------------------------------------- */
/** A monotonic clock in milliseconds from an arbitrary start (never 0). */
KEEL_API uint64_t nb_keel_now_ms(void);

/** Called from the dispatcher's loop once the clock has reached the timer's
 * deadline; the timer is removed before the call, so the handler may set it
 * again. */
typedef void (*nb_keel_timer_handler)(void *data, nb_keel keel);
/** One timer per data pointer: setting it again moves its deadline (clock
 * milliseconds, as nb_keel_now_ms gives), a deadline of 0 removes it. The
 * dispatcher never waits past the earliest deadline. 4 when out of memory. */
KEEL_API nb_result nb_keel_set_timer(nb_keel keel, void *data, uint64_t deadline_ms, nb_keel_timer_handler handler);

/* ---- Back-off of unreachable peers ---------------------------------------
 * A client that could not connect to a peer (address and port) records the
 * failure here, and skips the peer until its back-off has passed: the first
 * back-off (1000 ms by default), doubled with each further failure in a row
 * up to the longest (30000 ms by default), each spread by up to a fifth
 * either way so that many clients do not retry in step. A connect that
 * succeeds forgets the peer. Per thread, like a thread's connections: up to
 * 64 peers, a failure past them taking the place of the peer due first. The
 * caller passes the time (nb_keel_now_ms), keel's clock being the one
 * tests may stand in for. */
/** What is recorded of a peer that backs off. */
typedef struct nb_keel_backoff {
    uint64_t due_ms;    /**< clock time from which the peer may be tried again */
    uint64_t failed_ms; /**< clock time of the latest failure */
    uint32_t failures;  /**< failures in a row */
    nb_result failure;  /**< the code of the latest failure */
} nb_keel_backoff;
/** Records that connecting to the peer failed with `failure` at `now_ms`;
 * returns the back-off chosen, in milliseconds. */
KEEL_API uint32_t nb_keel_backoff_failed(nb_ipv4_address address, uint16_t port, nb_result failure, uint64_t now_ms);
/** Forgets the peer's failures: a connect to it succeeded. */
KEEL_API void nb_keel_backoff_succeeded(nb_ipv4_address address, uint16_t port);
/** Whether failures of the peer are recorded (true in the low octet), and
 * then, when state is not null, what is recorded. A peer stays recorded
 * after its back-off has passed, so that its next failure doubles it. */
KEEL_API int nb_keel_backoff_get(nb_ipv4_address address, uint16_t port, nb_keel_backoff *state);
/** The first and the longest back-off, in milliseconds, for every thread
 * from the next failure on: 0 <= first_ms <= most_ms, 1 <= most_ms <=
 * 3600000; anything else is 9004 and changes nothing. A first back-off of 0
 * never skips a peer. Set it before threads start. */
KEEL_API nb_result nb_keel_set_backoff(uint32_t first_ms, uint32_t most_ms);
/** Forgets every peer the calling thread recorded. */
KEEL_API void nb_keel_backoff_clear(void);

/* ---- Log and errors ------------------------------------------------------
 * An entry is _nb_log_header (source file, line) directly followed by
 * _nb_log (level, function name, printf format and values). Levels 0
 * (detail) to 2 (error). The default sink writes one line per entry to
 * standard error, "LEVEL file:line function: message", showing level 1 and
 * above; a message that ends in a newline gets no second one. Messages are
 * cut at 1023 characters. */
/** Starts a log entry: the source file and line of the call. */
KEEL_API void _nb_log_header(const char *source_file, int line);
/** Finishes the entry: level, logging function's name, printf format and values. */
KEEL_API void _nb_log(int level, const char *function_name, const char *format, ...) KEEL_PRINTF(3, 4);

/** A sink receives every entry at or above the minimum level, with the
 * formatted message. */
typedef void (*nb_log_sink)(void *user, int level, const char *source_file, int line, const char *function_name,
                            const char *message);
/** Installs a sink (null restores the default one). */
KEEL_API void nb_log_set_sink(nb_log_sink sink, void *user);
/** Entries below minimum_level (0 detail, 1 warning, 2 error) are dropped; the default is 1. */
KEEL_API void nb_log_set_level(int minimum_level);

/** Returns code unchanged: the one place a failing result passes through. */
KEEL_API nb_result nb_error(nb_result code);

/** The name of a code of the list above ("ECONNREFUSED", "TIMEOUT"); null
 * for a code keel does not define. */
KEEL_API const char *nb_keel_result_name(nb_result code);
/** What a code of the list above means, in a few words; null for a code keel
 * does not define. */
KEEL_API const char *nb_keel_result_meaning(nb_result code);

#ifdef __cplusplus
}
#endif

#endif /**< KEEL_H */
