/** @file
 * talon: a small object request broker with a flat C API.
 *
 * This header is the whole contract of libtalon: result codes, protocol
 * tags, the records the library and its callers share, the hook types and
 * every exported function. Nothing outside it is API.
 *
 * Servers publish servants under object keys and answer Requests from the
 * host's keel event loop; clients build objects from URLs
 * ("iiop://host:port/key", "iiops://...", "uiop://...", "miop://...") or from marshalled
 * references and call operations on them. Values travel packed (no
 * alignment), written little endian, read in the byte order the message
 * header announces.
 *
 * Memory: records created by talon come from malloc and are released by the
 * matching *_fina; blocks handed to the caller (allocate_and_get reads) are
 * the caller's to free().
 *
 * Threads: one event loop per thread. A keel dispatcher, an ORB, a channel,
 * an object and a buffer belong to the thread that made them and are used
 * by it alone, and callbacks run inside the call that needs them, on that
 * thread. Different threads may each run their own keel and ORB with their
 * own objects at the same time, with no lock: the state the library keeps
 * beyond its records (the list of shared outgoing connections, the request
 * id counter) is per thread, so objects join only connections their own
 * thread opened, and each thread numbers its Requests from 1. Records are
 * never handed between threads while in use, and a channel is released on
 * the thread that opened it. The log sink and level are process-wide: set
 * them before starting threads.
 */
#ifndef TALON_H
#define TALON_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "keel.h"
#include "talon_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* On Windows talon.dll exports what carries the macro; callers import
 * through talon.dll's import library and need no declaration of their own.
 * Plain cdecl functions. */
#if defined(_WIN32) && defined(NB_TALON_BUILDING)
#define NB_TALON_API __declspec(dllexport)
#elif defined(_WIN32)
#define NB_TALON_API
#elif defined(__GNUC__)
#define NB_TALON_API __attribute__((visibility("default")))
#else
#define NB_TALON_API
#endif

/* ==== Result codes ========================================================
 * Explicit values, never renumbered or reused. A code from keel, or any
 * non-zero code a servant handler returns, is passed up unchanged.
 * X(constant, value, name, meaning) */
/** X-macro of every result code: X(constant, value, name, meaning). */
#define NB_TALON_RESULT_CODES(X)                                                                                  \
    X(NB_TALON_OK, 0, "OK", "success")                                                                            \
    X(NB_TALON_TOO_LONG, 2, "TOO_LONG",                                                                           \
      "a length read from the wire exceeds the room given, or a reply or connection set-up failed")               \
    X(NB_TALON_BAD_VALUE, 3, "BAD_VALUE", "bad value (unknown tag, reply to a oneway request)")                   \
    X(NB_TALON_NO_MEMORY, 4, "NO_MEMORY", "out of memory, or a message larger than allowed")                      \
    X(NB_TALON_CLOSED, 5, "CLOSED", "the peer closed the connection")                                             \
    X(NB_TALON_CANCELLED, 6, "CANCELLED", "the call was cancelled, or its object destroyed, before it completed") \
    X(NB_TALON_WOULD_BLOCK, 207, "WOULD_BLOCK", "the socket takes nothing now")                                   \
    X(NB_TALON_QUEUED, 208, "QUEUED", "the message was queued; not a failure")                                    \
    X(NB_TALON_EXCEPTION, 500, "EXCEPTION", "an exception reply carrying no code, or status 2")                   \
    X(NB_TALON_BAD_URL, 503, "BAD_URL", "malformed object URL or unknown scheme")                                 \
    X(NB_TALON_BAD_MAGIC, 505, "BAD_MAGIC", "a message that does not start with NBOP")                            \
    X(NB_TALON_BAD_VERSION, 506, "BAD_VERSION", "a message version other than 0.0 or 1.0")                        \
    X(NB_TALON_BAD_OPERATION, 508, "BAD_OPERATION", "the servant does not know the operation")                    \
    X(NB_TALON_MARSHAL, 510, "MARSHAL", "a read ran out of octets")                                               \
    X(NB_TALON_OBJECT_NOT_EXIST, 511, "OBJECT_NOT_EXIST", "no servant carries the object key")                    \
    X(NB_TALON_UNKNOWN_PROTOCOL, 800, "UNKNOWN_PROTOCOL", "no endpoint carries the protocol name")

/** talon's result codes, one constant each (NB_TALON_OK, NB_TALON_TOO_LONG, ...). */
enum nb_talon_result_code {
#define NB_TALON_RESULT_ENUM(constant, value, name, meaning) constant = value,
    NB_TALON_RESULT_CODES(NB_TALON_RESULT_ENUM)
#undef NB_TALON_RESULT_ENUM
};

/** The name of a code ("OBJECT_NOT_EXIST"), or null for a code talon does not
 * define (keel's codes, a handler's own). Header-only: not an export. */
static inline const char *nb_talon_result_name(nb_result code)
{
    switch (code) {
#define NB_TALON_RESULT_CASE(constant, value, name, meaning) \
    case value:                                              \
        return name;
        NB_TALON_RESULT_CODES(NB_TALON_RESULT_CASE)
#undef NB_TALON_RESULT_CASE
    default:
        return (const char *)0;
    }
}

/** What a code means, or null for a code talon does not define. */
static inline const char *nb_talon_result_meaning(nb_result code)
{
    switch (code) {
#define NB_TALON_RESULT_CASE(constant, value, name, meaning) \
    case value:                                              \
        return meaning;
        NB_TALON_RESULT_CODES(NB_TALON_RESULT_CASE)
#undef NB_TALON_RESULT_CASE
    default:
        return (const char *)0;
    }
}

/* ==== Protocol tags ======================================================= */
#define TAG_INTERNET_IOP 0u    /**< "iiop": stream sockets */
#define TAG_UDP_IOP 250u       /**< "uiop": datagram sockets */
#define TAG_MULTICAST_IOP 251u /**< "miop": datagram sockets on 231.255.255.250 */
#define TAG_TLS_IOP 252u       /**< "iiops": stream sockets under TLS (keel's nb_tls_socket_init) */

/** Byte-order octet: 1 little endian, any other value big endian. */
#define NB_TALON_LITTLE_ENDIAN 1u
/** Event mask: 1 readable, 2 writable, 3 both. */
#define NB_TALON_EVENT_READ 1u
/** Writable. */
#define NB_TALON_EVENT_WRITE 2u
/** Buffer size used when 0 is given. */
#define NB_TALON_DEFAULT_BUFFER_SIZE 4192u

/* ==== Wire facts ==========================================================
 * The parts of the message layout that callers and protocol tools read.
 * Protocol values: never changed. Offsets count from a message's first
 * octet; the header is magic, major and minor version, byte-order flag,
 * message type, and the body size as a ulong. */
#define NB_TALON_MAGIC "NBOP" /**< the first four octets, no NUL */
/** Major version written; receivers take major 0 or 1, and minor 0 only. */
#define NB_TALON_PROTOCOL_MAJOR 1u
/** Minor version written. */
#define NB_TALON_PROTOCOL_MINOR 0u
/** Size of the message header. */
#define NB_TALON_HEADER_SIZE 12u
/** Where the size lies: octets after the header, in host order once the
 * message is received. */
#define NB_TALON_SIZE_OFFSET 8u
/** Message type Request (the octet at offset 7); receivers pass over types
 * other than Request and Reply. */
#define NB_TALON_MESSAGE_REQUEST 0u
/** Message type Reply. */
#define NB_TALON_MESSAGE_REPLY 1u
/** Where the request id lies in a Request that talon started: after the
 * header and a service context count of 0. */
#define NB_TALON_REQUEST_ID_OFFSET 16u
/** Reply status: results follow. Receivers read any status above 3 like 0. */
#define NB_TALON_REPLY_NO_EXCEPTION 0u
/** Reply status: an exception body follows (repository ID, a ulong, the
 * result code). */
#define NB_TALON_REPLY_EXCEPTION 1u
/** Reply status: failed. */
#define NB_TALON_REPLY_FAILED 2u
/** Reply status: ignored (the caller receives nothing). */
#define NB_TALON_REPLY_IGNORED 3u
/** The most octets receivers keep of a Request's object key; longer gives 2. */
#define NB_TALON_KEY_ROOM 64u
/** The most octets receivers keep of a Request's operation, NUL included. */
#define NB_TALON_OPERATION_ROOM 64u
/** The most octets receivers keep of an exception Reply's repository ID. */
#define NB_TALON_REPOSITORY_ID_ROOM 256u
/** The most octets of a profile's host text (dotted text and its NUL). */
#define NB_TALON_HOST_ROOM 16u
/** The type id of the references an ORB builds. */
#define NB_TALON_OBJECT_TYPE_ID "IDL:omg.org/CORBA/OBJECT:1.0"

typedef struct nb_talon_buffer nb_talon_buffer;                     /**< struct nb_talon_buffer */
typedef struct nb_talon_profile nb_talon_profile;                   /**< struct nb_talon_profile */
typedef struct nb_talon_ior nb_talon_ior;                           /**< struct nb_talon_ior */
typedef struct nb_talon_object nb_talon_object;                     /**< struct nb_talon_object */
typedef struct nb_talon_message nb_talon_message;                   /**< struct nb_talon_message */
typedef struct nb_talon_channel nb_talon_channel;                   /**< struct nb_talon_channel */
typedef struct nb_talon_channel_delegate nb_talon_channel_delegate; /**< struct nb_talon_channel_delegate */
typedef struct nb_talon_orb nb_talon_orb;                           /**< struct nb_talon_orb */
typedef struct nb_talon_orb_delegate nb_talon_orb_delegate;         /**< struct nb_talon_orb_delegate */
typedef struct nb_talon_protocol nb_talon_protocol;                 /**< struct nb_talon_protocol */
typedef struct nb_talon_endpoint nb_talon_endpoint;                 /**< struct nb_talon_endpoint */
typedef struct nb_talon_listener nb_talon_listener;                 /**< struct nb_talon_listener */
typedef struct nb_talon_servant nb_talon_servant;                   /**< struct nb_talon_servant */

/* ==== Hook types ========================================================== */

/** Called by a write that finds no room: the hook puts the octet (low 8 bits
 * of `octet`) into the buffer itself and may replace storage and cursors
 * through the four addresses. Non-zero fails the write. */
typedef nb_result (*nb_talon_buffer_overflow_hook)(void *delegate_data, nb_talon_buffer *buffer, uint32_t octet,
                                                   uint8_t **base, uint8_t **read_ptr, uint8_t **write_ptr,
                                                   uint8_t **end, uintptr_t delegate_extra);
/** Called by a read that finds nothing to read: the hook stores one octet at
 * `octet` (the buffer does not move read_ptr afterwards). Non-zero fails. */
typedef nb_result (*nb_talon_buffer_underflow_hook)(void *delegate_data, nb_talon_buffer *buffer, uint8_t *octet,
                                                    uint8_t **base, uint8_t **read_ptr, uint8_t **write_ptr,
                                                    uint8_t **end, uintptr_t delegate_extra);
/** Called once a queued message has been written out, just before its buffer
 * is released: (sent_data, buffer, 0, octets of the last write, sent_extra).
 * The result is ignored. */
typedef nb_result (*nb_talon_buffer_sent_hook)(void *sent_data, nb_talon_buffer *buffer, uint32_t zero,
                                               uint32_t written, uintptr_t sent_extra);

/** Channel delegate hooks: a whole outgoing message before it is written
 * (size field still 0) or a whole incoming message before it is parsed. */
typedef nb_result (*nb_talon_channel_message_hook)(nb_talon_channel *channel, uint8_t *message, uint32_t length,
                                                   uintptr_t user_data);
/** Called once, when the last reference on the channel goes. */
typedef nb_result (*nb_talon_channel_closing_hook)(nb_talon_channel *channel);

/** Connection-closed observer: (observer, dispatcher, orb, channel,
 * observer_extra). Called only while the ORB's observer word is non-null. */
typedef nb_result (*nb_talon_orb_observer_func)(void *observer, nb_keel dispatcher, nb_talon_orb *orb,
                                                nb_talon_channel *channel, void *observer_extra);
/** Accept hook: 0 takes the fresh channel over (register it with
 * nb_talon_orb_register_channel to have the ORB serve it); any other value
 * makes the ORB release it, closing the connection. */
typedef nb_result (*nb_talon_orb_accept_func)(nb_talon_orb *orb, nb_talon_channel *channel);

/** A servant's request handler. The buffer's read cursor stands at the first
 * argument; read them in `byte_order`. Reply before returning (start_reply,
 * marshal, send); return 0, or a code the ORB sends back as a system
 * exception (508 BAD_OPERATION, 510 MARSHAL, 511 OBJECT_NOT_EXIST, anything
 * else UNKNOWN). `operation` has `operation_length` octets, its NUL
 * included when the caller sent one. */
typedef nb_result (*nb_talon_servant_handler)(void *servant, nb_keel dispatcher, nb_talon_orb *orb,
                                              nb_talon_channel *channel, nb_talon_message *message,
                                              nb_talon_buffer *buffer, const char *operation, uint32_t operation_length,
                                              uint32_t request_id, uint8_t byte_order);

/* ==== Records ============================================================= */

/** Marshalling buffer. Invariant: base <= read_ptr <= write_ptr <= end. */
struct nb_talon_buffer {
    uint8_t *base;                                 /**< first octet of the storage; null without storage */
    uint8_t *read_ptr;                             /**< next octet to read (or to send, when queued) */
    uint8_t *write_ptr;                            /**< next octet to write; end of the readable octets */
    uint8_t *end;                                  /**< one past the storage */
    void *delegate_data;                           /**< passed to the overflow and underflow hooks */
    nb_talon_buffer_overflow_hook overflow_hook;   /**< called by a write that finds no room, or null */
    nb_talon_buffer_underflow_hook underflow_hook; /**< called by a read that finds nothing to read, or null */
    uintptr_t delegate_extra;                      /**< passed to the hooks */
    void *sent_data;                               /**< passed to the sent hook */
    nb_talon_buffer_sent_hook sent_hook;           /**< called once a queued message is written out, or null */
    uintptr_t sent_extra;                          /**< passed to the sent hook */
    nb_talon_buffer *next;                         /**< link in a channel's send queue */
};

/** One tagged profile of a reference. */
struct nb_talon_profile {
    uint32_t tag;               /**< TAG_INTERNET_IOP, TAG_UDP_IOP, TAG_MULTICAST_IOP or TAG_TLS_IOP */
    uint8_t major;              /**< protocol version */
    uint8_t minor;              /**< protocol version, minor */
    nb_ipv4_address address;    /**< endpoint address */
    uint16_t port;              /**< endpoint port, host order */
    uint8_t *object_key;        /**< owned, no terminator */
    uint32_t object_key_length; /**< octets of object_key */
    nb_talon_profile *next;     /**< owned */
};

/** An object reference: repository type id and profiles. */
struct nb_talon_ior {
    char *type_id;              /**< owned, NUL-terminated, or null */
    uint32_t profile_count;     /**< equals the length of the list */
    nb_talon_profile *profiles; /**< owned */
    nb_talon_ior *next;         /**< owned; null in references talon builds */
};

/** An object holder: a reference used as a callable proxy. */
struct nb_talon_object {
    nb_talon_ior *ior;                /**< owned */
    nb_talon_profile *profile;        /**< selected profile: the one the channel went to, not owned */
    nb_talon_channel *channel;        /**< one counted reference, or null */
    nb_socket_options socket_options; /**< the caller's, for new channels; null for none */
    uint32_t buffer_size;             /**< channel buffer size; 0 means 4192 */
};

/** Header fields of the Request most recently received on a channel. */
struct nb_talon_message {
    uint8_t *header;                            /**< first octet of the current message, or null */
    uint32_t request_id;                        /**< request id of the Request, or of the Reply last received */
    uint8_t response_expected;                  /**< 0: oneway */
    uint8_t object_key[NB_TALON_KEY_ROOM];      /**< object key as received */
    uint32_t object_key_length;                 /**< octets of object_key */
    uint8_t operation[NB_TALON_OPERATION_ROOM]; /**< as received, normally with its NUL */
    uint32_t operation_length;                  /**< the NUL included */
};

/** A channel's hooks; owned by the caller, kept alive while set. */
struct nb_talon_channel_delegate {
    uintptr_t reserved;                        /**< unused, 0 */
    nb_talon_channel_message_hook message_out; /**< sees each whole outgoing message, or null */
    nb_talon_channel_message_hook message_in;  /**< sees each whole incoming message, or null */
    nb_talon_channel_closing_hook closing;     /**< called when the last reference goes, or null */
    uintptr_t user_data;                       /**< passed to the message hooks */
};

/** One connection or datagram socket. Reference-counted. */
struct nb_talon_channel {
    nb_talon_orb *orb;                   /**< the ORB it is registered with, or null */
    nb_talon_buffer *send_queue_head;    /**< buffers waiting to be written */
    nb_talon_buffer *send_queue_tail;    /**< last buffer of the send queue */
    nb_talon_message *message;           /**< owned */
    nb_talon_buffer *send_buffer;        /**< owned; the next outgoing message */
    nb_talon_buffer *recv_buffer;        /**< owned; incoming octets */
    nb_socket socket;                    /**< owned */
    uint32_t tag;                        /**< set for channels made by profile */
    nb_ipv4_address peer_address;        /**< set for channels made by profile */
    uint16_t peer_port;                  /**< set for channels made by profile */
    nb_ipv4_address last_recv_address;   /**< sender of the latest read */
    uint16_t last_recv_port;             /**< port of last_recv_address */
    nb_talon_channel_delegate *delegate; /**< not owned */
    uintptr_t app_data;                  /**< the host's word, unused by talon */
    uint32_t share_count;                /**< holders through the shared list */
    uint32_t ref_count;                  /**< holders; released at 0 */
    nb_talon_channel *shared_next;       /**< link in the shared list */
    nb_talon_channel *shared_prev;       /**< link in the shared list */
    nb_talon_channel *orb_next;          /**< link in the ORB's channel list */
    nb_talon_channel *orb_prev;          /**< link in the ORB's channel list */
    uint32_t mid_message;                /**< a message is being reassembled */
};

/** The host's accept hook record; owned by the host. */
struct nb_talon_orb_delegate {
    uintptr_t reserved;                   /**< unused, 0 */
    nb_talon_orb_accept_func accept_func; /**< or null */
};

/** One entry of the protocol table given to nb_talon_orb_init; a null name
 * ends the table. */
struct nb_talon_protocol {
    const char *name;    /**< at most 31 characters */
    uint32_t tag;        /**< TAG_INTERNET_IOP, TAG_UDP_IOP, TAG_MULTICAST_IOP or TAG_TLS_IOP */
    const char *address; /**< "*" for the any address, a host name or dotted text */
    uint16_t port;       /**< 0 lets the system choose */
    const char *options; /**< space-separated words, or null; never written
                            to. Socket options DEBUG DONTROUTE KEEPALIVE
                            REUSEADDR NODELAY; REUSEPORT on a stream entry
                            lets several listeners bind its port (each must
                            ask); REUSEADDR lets its listener bind the port
                            while connections closed there wait out
                            TIME_WAIT; limits BACKLOG=n MAXCONN=n MAXQUEUE=n
                            MAXMSG=n STALL=s IDLE=s TRIM=ms; TLS CERT=path
                            KEY=path CA=path VERIFY=none|optional|require
                            (nb_talon_orb_init) */
};

/** One opened protocol table entry. */
struct nb_talon_endpoint {
    char name[32];           /**< the protocol table entry's name */
    uint32_t tag;            /**< TAG_INTERNET_IOP, TAG_UDP_IOP, TAG_MULTICAST_IOP or TAG_TLS_IOP */
    nb_ipv4_address address; /**< advertised address */
    uint16_t port;           /**< port the socket reports after binding */
    nb_talon_endpoint *next; /**< next endpoint, older */
};

/** A listening stream socket and the options for its connections. */
struct nb_talon_listener {
    nb_socket socket;          /**< the listening socket */
    nb_socket_options options; /**< options applied to accepted connections */
    nb_talon_listener *next;   /**< next listener, older */
};

/** One servant registration. */
struct nb_talon_servant {
    void *servant;                    /**< the host's servant, passed to the handler */
    nb_talon_servant_handler handler; /**< called for each Request to the key */
    uint8_t object_key[32];           /**< the key, not terminated */
    uint32_t object_key_length;       /**< octets of object_key */
    nb_talon_servant *next;           /**< next registration, older */
};

/** The broker. */
struct nb_talon_orb {
    nb_keel dispatcher;                       /**< the dispatcher its sockets are registered with */
    nb_talon_endpoint *endpoints;             /**< newest first */
    nb_talon_servant *servants;               /**< newest first */
    nb_talon_channel *channels;               /**< through orb_next / orb_prev, newest first */
    nb_talon_listener *listeners;             /**< newest first */
    nb_talon_orb_delegate *delegate;          /**< the host's accept hook record, or null */
    void *observer;                           /**< passed to observer_func; null switches the observer off */
    nb_talon_orb_observer_func observer_func; /**< called when a served connection closes */
    void *observer_extra;                     /**< passed to observer_func */
};

/* ==== Buffer ==============================================================
 * Create, inspect and release marshalling buffers. Results: 0, or 4 when out
 * of memory. A buffer grows by doubling (from a first capacity when it has
 * none) unless it has an overflow hook. */

/** A buffer without storage; every field null. */
NB_TALON_API nb_result nb_talon_buffer_init(nb_talon_buffer **buffer);
/** A buffer with `size` octets of storage. After a failure the handle must
 * not be used. */
NB_TALON_API nb_result nb_talon_buffer_init_with_size(nb_talon_buffer **buffer, uint32_t size);
/** As nb_talon_buffer_init, with the four delegate fields set. */
NB_TALON_API nb_result nb_talon_buffer_init_with_delegate(nb_talon_buffer **buffer, void *delegate_data,
                                                          nb_talon_buffer_overflow_hook overflow_hook,
                                                          nb_talon_buffer_underflow_hook underflow_hook,
                                                          uintptr_t delegate_extra);
/** As nb_talon_buffer_init_with_size, with the four delegate fields set. */
NB_TALON_API nb_result nb_talon_buffer_init_with_size_and_delegate(nb_talon_buffer **buffer, uint32_t size,
                                                                   void *delegate_data,
                                                                   nb_talon_buffer_overflow_hook overflow_hook,
                                                                   nb_talon_buffer_underflow_hook underflow_hook,
                                                                   uintptr_t delegate_extra);
/** Frees the storage (free()) and the record. The buffer must not be null.
 * Returns 0. */
NB_TALON_API nb_result nb_talon_buffer_fina(nb_talon_buffer *buffer);
/** Rewinds both cursors to base; storage and hooks stay. */
NB_TALON_API void nb_talon_buffer_reset(nb_talon_buffer *buffer);
/** Makes `octets` (from malloc, or taken back before fina) the storage:
 * `length` readable octets and no free room. The old storage is the
 * caller's again. Returns 0. */
NB_TALON_API nb_result nb_talon_buffer_set_octets(nb_talon_buffer *buffer, uint8_t *octets, uint32_t length);
/** Returns base. */
NB_TALON_API uint8_t *nb_talon_buffer_octets(nb_talon_buffer *buffer);
/** Octets written and not yet read (write_ptr - read_ptr). */
NB_TALON_API uint32_t nb_talon_buffer_bytes_used(nb_talon_buffer *buffer);
/** Capacity (end - base). */
NB_TALON_API uint32_t nb_talon_buffer_size(nb_talon_buffer *buffer);
/** Advances write_ptr to the next multiple of 2^n (1 <= n <= 5) octets,
 * reckoned from read_ptr; skipped octets are zero. Other n do nothing.
 * Returns 0 (4 when growing for the padding fails). */
NB_TALON_API nb_result nb_talon_buffer_put_pad(nb_talon_buffer *buffer, uint32_t n);

/* ==== Codec ===============================================================
 * Values are packed back to back and written little endian. Reads take the
 * sender's byte order (1 little endian, anything else big endian).
 * Results: 0; 4 when growth fails; 510 (MARSHAL) when a read runs out of
 * octets in a buffer without underflow hook; 2 when a length from the wire
 * exceeds the room given (or, for zero-copy reads, the octets present); a
 * hook's own code. After a failure nothing is rolled back. */

/** Writes one octet. */
NB_TALON_API nb_result nb_talon_buffer_put_octet(nb_talon_buffer *buffer, uint8_t value);
/** Writes one character. */
NB_TALON_API nb_result nb_talon_buffer_put_char(nb_talon_buffer *buffer, char value);
/** Writes an unsigned short. */
NB_TALON_API nb_result nb_talon_buffer_put_ushort(nb_talon_buffer *buffer, uint16_t value);
/** Writes a short. */
NB_TALON_API nb_result nb_talon_buffer_put_short(nb_talon_buffer *buffer, int16_t value);
/** Writes an unsigned long. */
NB_TALON_API nb_result nb_talon_buffer_put_ulong(nb_talon_buffer *buffer, uint32_t value);
/** Writes a long. */
NB_TALON_API nb_result nb_talon_buffer_put_long(nb_talon_buffer *buffer, int32_t value);
/** The octets as they are, without a length. */
NB_TALON_API nb_result nb_talon_buffer_put_buf(nb_talon_buffer *buffer, const void *octets, uint32_t length);
/** A ulong length, then the octets. */
NB_TALON_API nb_result nb_talon_buffer_put_seq(nb_talon_buffer *buffer, const void *octets, uint32_t length);
/** A string: length = characters + 1, the characters and the NUL; null text
 * gives the ulong 0 alone. */
NB_TALON_API nb_result nb_talon_buffer_put_cstring(nb_talon_buffer *buffer, const char *text);

/** Reads one octet. */
NB_TALON_API nb_result nb_talon_buffer_get_octet(nb_talon_buffer *buffer, uint8_t *value);
/** Reads one character. */
NB_TALON_API nb_result nb_talon_buffer_get_char(nb_talon_buffer *buffer, char *value);
/** Reads an unsigned short in byte order `order`. */
NB_TALON_API nb_result nb_talon_buffer_get_ushort(nb_talon_buffer *buffer, uint16_t *value, uint8_t order);
/** Reads a short in byte order `order`. */
NB_TALON_API nb_result nb_talon_buffer_get_short(nb_talon_buffer *buffer, int16_t *value, uint8_t order);
/** Reads an unsigned long in byte order `order`. */
NB_TALON_API nb_result nb_talon_buffer_get_ulong(nb_talon_buffer *buffer, uint32_t *value, uint8_t order);
/** Reads a long in byte order `order`. */
NB_TALON_API nb_result nb_talon_buffer_get_long(nb_talon_buffer *buffer, int32_t *value, uint8_t order);
/** Exactly `length` octets. */
NB_TALON_API nb_result nb_talon_buffer_get_buf(nb_talon_buffer *buffer, void *destination, uint32_t length);
/** A sequence into the caller's room: *length is the room on entry and the
 * length from the wire on return; above the room gives 2 with only the
 * length consumed. */
NB_TALON_API nb_result nb_talon_buffer_get_seq(nb_talon_buffer *buffer, void *destination, uint32_t *length,
                                               uint8_t order);
/** As get_seq, for a string: the length counts the NUL; no terminator is
 * added or checked. */
NB_TALON_API nb_result nb_talon_buffer_get_cstring(nb_talon_buffer *buffer, char *destination, uint32_t *length,
                                                   uint8_t order);
/** A sequence into a new malloc block of exactly its length, stored in
 * *result (also after a failed read of the octets); the caller frees it. */
NB_TALON_API nb_result nb_talon_buffer_allocate_and_get_seq(nb_talon_buffer *buffer, uint8_t **result, uint32_t *length,
                                                            uint8_t order);
/** As allocate_and_get_seq, for a string (the length counts the NUL). */
NB_TALON_API nb_result nb_talon_buffer_allocate_and_get_cstring(nb_talon_buffer *buffer, char **result,
                                                                uint32_t *length, uint8_t order);
/** Points *result into the buffer's storage (null for length 0); 2 when the
 * whole value is not in the buffer. Valid until the storage moves. */
NB_TALON_API nb_result nb_talon_buffer_get_zerocopy_seq(nb_talon_buffer *buffer, uint8_t **result, uint32_t *length,
                                                        uint8_t order);
/** As get_zerocopy_seq, for a string (the length counts the NUL). */
NB_TALON_API nb_result nb_talon_buffer_get_zerocopy_cstring(nb_talon_buffer *buffer, char **result, uint32_t *length,
                                                            uint8_t order);

/* ==== References ==========================================================
 * An object reference on the wire: type id string, profile count, profiles
 * (tag, encapsulation length, then byte order, version, host text, port,
 * key). */

/** Writes the object's whole reference (object->ior not null). */
NB_TALON_API nb_result nb_talon_buffer_put_object(nb_talon_buffer *buffer, const nb_talon_object *object);
/** Creates an object (release it with nb_talon_object_fina, also after a
 * failure) and reads a reference into it. A type id of length 0 reads as
 * null; a type id or host text without its NUL, or a host text of length 0,
 * gives 510; a host text above 16 octets gives 2. */
NB_TALON_API nb_result nb_talon_buffer_get_object(nb_talon_buffer *buffer, nb_talon_object **result, uint8_t order);

/* ==== Channel =============================================================
 * A connection or datagram socket with its buffers, send queue and the
 * header of the Request being received. Reference-counted: each holder
 * releases its hold with nb_talon_channel_fina. */

/** A channel over `socket` (which it then owns). Options, when given, are
 * applied to the socket; a size of 0 gives 4192-octet buffers, sizes 1 to
 * 11 are raised to 12. Results: 0, 4, or the platform's code (the socket is
 * then still the caller's). */
NB_TALON_API nb_result nb_talon_channel_init(nb_talon_channel **channel, nb_socket socket, nb_socket_options options,
                                             uint32_t buffer_size);
/** Shares an open channel to the profile's protocol, address and port, or
 * connects a new one. Results: 0, 3 for an unknown tag, 4, or the
 * platform's code. */
NB_TALON_API nb_result nb_talon_channel_init_with_profile(nb_talon_channel **channel, const nb_talon_profile *profile,
                                                          nb_socket_options options, uint32_t buffer_size);
/** Gives up one hold (and one share); the last closes the socket and frees
 * everything. Null does nothing. Returns 0. */
NB_TALON_API nb_result nb_talon_channel_fina(nb_talon_channel *channel);
/** Adds one reference. Returns 0. */
NB_TALON_API nb_result nb_talon_channel_retain(nb_talon_channel *channel);
/** The channel's socket, still the channel's. */
NB_TALON_API nb_socket nb_talon_channel_socket(nb_talon_channel *channel);
/** Stores the delegate (not copied). Returns 0. */
NB_TALON_API nb_result nb_talon_channel_set_delegate(nb_talon_channel *channel, nb_talon_channel_delegate *delegate);
/** The delegate stored, or null. */
NB_TALON_API nb_talon_channel_delegate *nb_talon_channel_get_delegate(nb_talon_channel *channel);
/** Stores the word and returns it. */
NB_TALON_API uintptr_t nb_talon_channel_set_app_data(nb_talon_channel *channel, uintptr_t app_data);
/** The word stored, 0 before any. */
NB_TALON_API uintptr_t nb_talon_channel_get_app_data(nb_talon_channel *channel);
/** The sender of the data most recently read (the any address and port 0
 * before any read). Returns 0. */
NB_TALON_API nb_result nb_talon_channel_last_recv_from(nb_talon_channel *channel, nb_ipv4_address *address,
                                                       uint16_t *port);

/* ==== Message ============================================================= */

/** A message record with header null. Results: 0 or 4. */
NB_TALON_API nb_result nb_talon_message_init(nb_talon_message **message);
/** Frees it; null does nothing. Returns 0. */
NB_TALON_API nb_result nb_talon_message_fina(nb_talon_message *message);

/* Header-only readers of the wire (not exports). */

/** Octets of the received message whose header the record holds (header not
 * null), the header included. */
static inline uint32_t nb_talon_message_length(const nb_talon_message *message)
{
    uint32_t size;
    memcpy(&size, message->header + NB_TALON_SIZE_OFFSET, sizeof size);
    return NB_TALON_HEADER_SIZE + size;
}

/** The request id of the Request in `request`, the buffer that a start of a
 * request handed out, until it is sent. */
static inline uint32_t nb_talon_request_id_of(const nb_talon_buffer *request)
{
    const uint8_t *at = request->read_ptr + NB_TALON_REQUEST_ID_OFFSET;
    return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

/** The request id of the Reply that a receive has just handed back in
 * `results` (read in `order`), before any result is read: a Reply header
 * ends with the request id and the status. */
static inline uint32_t nb_talon_reply_request_id(const nb_talon_buffer *results, uint8_t order)
{
    const uint8_t *at = results->read_ptr - 8;
    if (order == NB_TALON_LITTLE_ENDIAN)
        return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
    return (uint32_t)at[0] << 24 | (uint32_t)at[1] << 16 | (uint32_t)at[2] << 8 | (uint32_t)at[3];
}

/** Writes a message header and a Request header (fresh request id) into the
 * channel's send buffer and hands it out for the arguments. The operation
 * goes out exactly as given: pass the name with its NUL and count it. */
NB_TALON_API nb_result nb_talon_channel_start_request(nb_talon_channel *channel, const nb_talon_profile *profile,
                                                      nb_talon_buffer **buffer, const char *operation,
                                                      uint32_t operation_length, uint8_t response_expected);
/** Writes a message header and a Reply header for the Request `request_id`
 * and hands out the send buffer for the results. 3 when the channel's
 * current Request carries that id and expects no reply. A reply given later
 * (the servant kept the request) may answer a Request received before the
 * current one. */
NB_TALON_API nb_result nb_talon_channel_start_reply(nb_talon_channel *channel, nb_talon_buffer **buffer,
                                                    uint32_t request_id, uint32_t status);
/** Fills in the size and writes the message: 0 when written whole, 208 when
 * (the rest) was queued for the ORB to flush, or the platform's code. A
 * channel without an ORB finishes the write itself instead of queueing. The
 * buffer belongs to the queue after 208. */
NB_TALON_API nb_result nb_talon_channel_send(nb_talon_channel *channel, nb_talon_buffer *buffer, void *sent_data,
                                             nb_talon_buffer_sent_hook sent_hook, uintptr_t sent_extra);
/** Receives the next message. Outs are optional except `buffer`; `unused`
 * is ignored. Returns 0 with a message exactly when *buffer is set (a
 * Request, or a Reply with status 0), 0 without one when no whole message
 * is there yet, or a code: the platform's (5 when the peer closed), 4 for a
 * message larger than allowed, 505/506 for bad framing, 2/510 for a header
 * that cannot be read, an exception Reply's code (500 for 0). Only the low
 * octet of `read` counts: non-zero reads the socket until a whole message
 * is in. A message handed out reads only within itself. */
NB_TALON_API nb_result nb_talon_channel_recv(nb_talon_channel *channel, nb_keel *dispatcher, nb_talon_message **message,
                                             void *unused, uint8_t **operation, uint32_t *operation_length,
                                             nb_talon_buffer **buffer, uint8_t *byte_order, uint32_t read);
/** Moves past the message handed out (read_ptr to its end). Returns 0. */
NB_TALON_API nb_result nb_talon_channel_ff(nb_talon_channel *channel, nb_talon_buffer *buffer);

/* ==== Object ==============================================================
 * Client objects: a reference plus a lazily opened, shared channel. A step
 * that fails gives the channel back, so the next request connects afresh. */

/** An object from an object URL "scheme://host[:port]/key", or
 * "scheme://host[:port],host[:port].../key" listing several servers: a
 * profile (version 1.0) per item and per address its host resolves to, in
 * order; an item without ":port" gets port 2809. Results:
 * 0, 503 for a malformed URL (also 256 characters or more, and a port that
 * is not one to five decimal digits worth at most 65535), 4, or the
 * address resolution's code; after a failure *object is null and nothing is
 * left to release. */
NB_TALON_API nb_result nb_talon_object_init_from_url(nb_talon_object **object, const char *url,
                                                     nb_socket_options options, uint32_t buffer_size);
/** Gives back the channel and frees the reference and record; null does
 * nothing. Returns 0. */
NB_TALON_API nb_result nb_talon_object_fina(nb_talon_object *object);
/** Stores the object's channel in *channel, opening or joining one first if
 * needed (choosing the profile as nb_talon_object_start_request does):
 * also when the one it holds can carry nothing more (its peer has
 * closed it, as a look at the socket shows at once without reading, or its
 * output failed part-way through a message), which is given back and which
 * no object joins any more. The caller gets no reference of its own. */
NB_TALON_API nb_result nb_talon_object_channel(nb_talon_object *object, nb_talon_channel **channel);
/** Takes a reference on `channel` and makes it the object's channel. */
NB_TALON_API nb_result nb_talon_object_set_channel(nb_talon_object *object, nb_talon_channel *channel);
/** Opens or joins a channel when needed, as nb_talon_object_channel does (so
 * a Request is never started on a connection seen to be gone, and goes out
 * on a fresh one instead), writes the headers and hands out the send buffer
 * for the arguments. A channel is sought through the profiles in order,
 * from the selected one when the object has one without a channel, else
 * from the first, until one connects; the one that does becomes the
 * selected profile and stays while its channel works. A stream peer whose
 * connect failed is passed over for a back-off (keel's
 * nb_keel_backoff_get) unless every profile backs off, when the one due
 * first is tried. The last profile's failure is returned. */
NB_TALON_API nb_result nb_talon_object_start_request(nb_talon_object *object, const char *operation,
                                                     uint32_t operation_length, uint8_t response_expected,
                                                     nb_talon_buffer **buffer);
/** Sends on the object's channel: 0 written, 208 queued, else the failure. */
NB_TALON_API nb_result nb_talon_object_send(nb_talon_object *object, nb_talon_buffer *buffer, void *sent_data,
                                            nb_talon_buffer_sent_hook sent_hook, uintptr_t sent_extra);
/** Receives the Reply: 0 with *buffer at the results (null while none has
 * arrived), or the failure or the exception's code. With `read` non-zero
 * on a channel no ORB serves, it reads and waits until a Reply is in, all
 * within the socket's timeout as a whole (then 9002), passing over
 * messages of other types and Requests (a warning each, rate-limited); on
 * a channel an ORB serves, it writes what the socket takes of a queued
 * Request, reads what is there and serves the Requests among it. A failure
 * gives the channel back. */
NB_TALON_API nb_result nb_talon_object_recv(nb_talon_object *object, nb_talon_message **message,
                                            nb_talon_buffer **buffer, uint8_t *byte_order, uint8_t read);

/* ==== ORB ================================================================= */

/** Creates the ORB on `dispatcher` (stored in *orb before any endpoint
 * opens) and opens each protocol table entry.
 *
 * An entry's `options` are space-separated words; a later word overrides an
 * earlier one, and unknown words are ignored. Socket options, each off
 * unless named:
 * - DEBUG, DONTROUTE, KEEPALIVE, REUSEADDR, NODELAY: the socket option of
 *   that name on every connection a stream entry accepts and on a datagram
 *   entry's socket (NODELAY is passed over on datagram sockets). A stream
 *   entry's REUSEADDR also reaches its listener before bind, so a server
 *   restarted on its port binds while old connections wait out TIME_WAIT
 *   (on Windows, where listeners do that anyway and the option would let
 *   another socket take a port in use, the listener gets nothing).
 * - REUSEPORT: a stream entry's listener shares its address and port with
 *   other listeners that carry it too, and the system spreads connections
 *   among them; Windows refuses it (10045).
 *
 * Limits, KEYWORD=value with the value in decimal digits; all but MAXMSG
 * concern stream entries only:
 * - BACKLOG=n (1 to 2147483647): listen backlog of a stream entry; default
 *   the system's maximum.
 * - MAXCONN=n (at least 1): connections a stream entry holds at once, past
 *   which a new one is accepted and closed at once; default the
 *   descriptor limit minus an eighth of it (16 to 256 kept back).
 * - MAXQUEUE=n (at least 1): output memory per accepted connection (the
 *   storage of its queued replies and of those being gathered), past
 *   which it is not read until that has drained to half; default 8388608
 *   (8 MiB).
 * - MAXMSG=n (1 to the build's TALON_MAX_MESSAGE_SIZE): largest message
 *   body the entry accepts, past which a stream is closed and a datagram
 *   dropped; default TALON_MAX_MESSAGE_SIZE (16777216 unless built
 *   otherwise).
 * - STALL=s (0 to 86400): seconds an accepted connection may sit inside a
 *   message, or with output its peer does not take, before it is closed;
 *   default 60; 0 never.
 * - IDLE=s (0 to 86400): seconds an accepted connection may have nothing
 *   in flight before it is closed; default 0, never.
 * - TRIM=ms (1 to 86400000): milliseconds an accepted connection keeps
 *   storage grown for large messages after the last one; default 1000.
 *
 * TLS, for TAG_TLS_IOP entries (keel's TLS sockets; see docs/tls.md):
 * CERT=path and KEY=path, the server's certificate and key (PEM), both
 * needed; CA=path, the authorities client certificates are checked
 * against (default the system's store); VERIFY=none|optional|require, what
 * is asked of clients' certificates (default none). The files are read
 * here: one that cannot be used fails with keel's 9013 after a log line
 * naming it. A connection counts against MAXCONN, and STALL closes it,
 * from its accept, its TLS handshake included.
 *
 * Results: 0; 3 (NB_TALON_BAD_VALUE) for an entry whose name has 32
 * characters or more, whose tag is unknown, or that carries a limit word
 * with a missing, malformed or out-of-range value (or a VERIFY= other
 * than its three, or an empty or overlong path); 4; 9013 for a TLS file
 * that cannot be used, 9014 for an iiops entry in a build without TLS; or
 * the failing step's code. After a failure *orb keeps the earlier entries open:
 * release it with nb_talon_orb_fina (unless *orb is null). */
NB_TALON_API nb_result nb_talon_orb_init(nb_talon_orb **orb, nb_keel dispatcher, const nb_talon_protocol *protocols,
                                         void *observer, nb_talon_orb_observer_func observer_func,
                                         void *observer_extra);
/** Unregisters and closes every listener and channel of the ORB and frees
 * it. Objects handed out stay the host's. Returns 0. */
NB_TALON_API nb_result nb_talon_orb_fina(nb_talon_orb *orb);
/** Stores the delegate (not copied). Returns 0. */
NB_TALON_API nb_result nb_talon_orb_set_delegate(nb_talon_orb *orb, nb_talon_orb_delegate *delegate);
/** The delegate stored, or null. */
NB_TALON_API nb_talon_orb_delegate *nb_talon_orb_get_delegate(nb_talon_orb *orb);
/** Advertised address (dotted text, at least 16 octets of room) and port of
 * the newest endpoint named `protocol`; 800 when none. */
NB_TALON_API nb_result nb_talon_orb_protocol_to_address(nb_talon_orb *orb, const char *protocol, char *address,
                                                        uint16_t *port);
/** The object URL of `key` on that endpoint, into `url` (room: the key's
 * length plus 30, plus 31 for an iiops endpoint); 800 when none. */
NB_TALON_API nb_result nb_talon_orb_protocol_to_url(nb_talon_orb *orb, const char *protocol, const char *key,
                                                    char *url);
/** Registers a servant under `key` (at most 32 characters, else 3). With
 * `object` given, also builds its reference: one profile per endpoint (or
 * per endpoint named `protocol`), owned by the caller. */
NB_TALON_API nb_result nb_talon_orb_register_servant(nb_talon_orb *orb, void *servant, nb_talon_servant_handler handler,
                                                     const char *key, nb_talon_object **object, const char *protocol);
/** Removes the newest registration of `key`. Returns 0, also when none. */
NB_TALON_API nb_result nb_talon_orb_unregister_servant(nb_talon_orb *orb, const char *key);
/** Dispatches one received Request to its servant, answers "_is_a" and
 * system exceptions, then moves past the message. 0, or 2 when the "_is_a"
 * reply could not be sent at once. */
NB_TALON_API nb_result nb_talon_orb_dispatch_message(nb_talon_orb *orb, nb_talon_channel *channel,
                                                     nb_talon_message *message, nb_talon_buffer *buffer,
                                                     uint8_t byte_order);
/** Puts a client object's connection under the ORB, so the peer can send
 * Requests back over it. */
NB_TALON_API nb_result nb_talon_orb_register_bidirectional_object(nb_talon_orb *orb, nb_talon_object *object);
/** Replaces the connection-closed observer. Returns 0. */
NB_TALON_API nb_result nb_talon_orb_set_observer(nb_talon_orb *orb, void *observer,
                                                 nb_talon_orb_observer_func observer_func, void *observer_extra);
/** Watches the channel's socket for reading and links the channel into the
 * ORB, which takes over the caller's reference. 3 when the channel already
 * belongs to an ORB; the dispatcher's code when it refuses. */
NB_TALON_API nb_result nb_talon_orb_register_channel(nb_talon_orb *orb, nb_talon_channel *channel);

#ifdef __cplusplus
}
#endif

#endif /**< TALON_H */
