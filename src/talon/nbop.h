// The wire facts of the message protocol, named once for every module: the
// message header, the Request and Reply headers, the reply statuses, the
// rooms receivers give to fields a peer sends, and the repository IDs of the
// system exceptions. What callers need as well is defined in talon.h and
// only named here, so each value is written down exactly once.
#ifndef TALON_SRC_NBOP_H
#define TALON_SRC_NBOP_H

#include <cstdint>

#include "talon.h"

namespace nbop {

// ---- Message header ---------------------------------------------------------

inline constexpr uint32_t header_size = NB_TALON_HEADER_SIZE;
inline constexpr char magic[] = NB_TALON_MAGIC;
inline constexpr uint32_t magic_size = sizeof magic - 1;

inline constexpr uint32_t major_offset = 4;
inline constexpr uint32_t minor_offset = 5;
inline constexpr uint32_t byte_order_offset = 6;
inline constexpr uint32_t type_offset = 7;
inline constexpr uint32_t size_offset = NB_TALON_SIZE_OFFSET;

// The version talon writes. Receivers take any major up to this one, so
// 0.0 passes exactly like 1.0, and no other minor.
inline constexpr uint8_t major_version = NB_TALON_PROTOCOL_MAJOR;
inline constexpr uint8_t minor_version = NB_TALON_PROTOCOL_MINOR;

constexpr bool version_accepted(uint8_t major, uint8_t minor)
{
    return major <= major_version && minor == minor_version;
}

// ---- Message types ------------------------------------------------------------

inline constexpr uint8_t request = NB_TALON_MESSAGE_REQUEST;
inline constexpr uint8_t reply = NB_TALON_MESSAGE_REPLY;

// ---- Request header -----------------------------------------------------------
// Service context count and contexts (id, length, octets), request id,
// response-expected octet, object key (sequence), operation (string),
// principal (a ulong). Talon writes no contexts and a principal of 0.

inline constexpr uint32_t request_id_offset = NB_TALON_REQUEST_ID_OFFSET;
inline constexpr uint32_t key_room = NB_TALON_KEY_ROOM;
inline constexpr uint32_t operation_room = NB_TALON_OPERATION_ROOM;

// ---- Reply header ---------------------------------------------------------------
// Service context count and contexts, request id, status (a ulong).

inline constexpr uint32_t no_exception = NB_TALON_REPLY_NO_EXCEPTION;
inline constexpr uint32_t exception = NB_TALON_REPLY_EXCEPTION;
inline constexpr uint32_t failed = NB_TALON_REPLY_FAILED;
inline constexpr uint32_t ignored = NB_TALON_REPLY_IGNORED;

// An exception body: repository ID (string), a ulong (written 0, not read
// for anything), the result code.
inline constexpr uint32_t repository_id_room = NB_TALON_REPOSITORY_ID_ROOM;

// ---- Profiles ---------------------------------------------------------------------

// Host text in a profile, and dotted address text anywhere: at most 15
// characters and the NUL.
inline constexpr uint32_t host_room = NB_TALON_HOST_ROOM;

// ---- Repository IDs ---------------------------------------------------------------

inline constexpr const char *object_type_id = NB_TALON_OBJECT_TYPE_ID;
inline constexpr const char *bad_operation_id = "IDL:omg.org/CORBA/BAD_OPERATION:1.0";
inline constexpr const char *marshal_id = "IDL:omg.org/CORBA/MARSHAL:1.0";
inline constexpr const char *object_not_exist_id = "IDL:omg.org/CORBA/OBJECT_NOT_EXIST:1.0";
inline constexpr const char *unknown_id = "IDL:omg.org/CORBA/UNKNOWN:1.0";

} // namespace nbop

#endif
