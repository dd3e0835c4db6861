// Internal interface of the marshalling module (buffer core, codec and
// object references), for the other modules of libtalon. Not exported.
#ifndef TALON_SRC_BUFFER_H
#define TALON_SRC_BUFFER_H

#include <cstddef>
#include <cstdint>

#include "alloc.h"
#include "object.h" // references read from the wire become object records
#include "talon.h"

extern "C" {

// The capacity a growing buffer doubles to from `capacity` (its first one
// from 0), or 0 when that would pass `largest`.
NB_TALON_INTERNAL size_t nb_talon_buffer_doubled_capacity(size_t capacity, size_t largest);
// Gives the buffer storage of `size` octets (at most UINT32_MAX), the
// octets it holds and its cursors kept where they were relative to base.
// A failure (4) leaves storage and cursors as they were.
NB_TALON_INTERNAL nb_result nb_talon_buffer_resize(nb_talon_buffer *buffer, size_t size);

// Boundary routines: entered one octet at a time when a write finds no room
// or a read finds nothing to read.
NB_TALON_INTERNAL nb_result nb_talon_buffer_overflow(nb_talon_buffer *buffer, uint32_t octet);
NB_TALON_INTERNAL nb_result nb_talon_buffer_underflow(nb_talon_buffer *buffer, uint8_t *octet);

// Out-of-line halves of the inline codec below, for a value that is not
// wholly there: `width` octets (1, 2 or 4) go one at a time, through the
// boundary routines where needed. A read stores each octet straight into its
// place in `destination`, the host-order object of `width` octets. Kept out
// of line and cold, so that the fast path around them stays a few
// instructions with no registers to save.
#define NB_TALON_SLOW_PATH __attribute__((noinline, cold))
NB_TALON_INTERNAL NB_TALON_SLOW_PATH nb_result nb_talon_buffer_put_slowly(nb_talon_buffer *buffer, uint32_t value,
                                                                          uint32_t width);
NB_TALON_INTERNAL NB_TALON_SLOW_PATH nb_result nb_talon_buffer_get_slowly(nb_talon_buffer *buffer, uint8_t *destination,
                                                                          uint32_t width, uint8_t order);

// Reference records and their wire form.
NB_TALON_INTERNAL nb_result nb_talon_ior_init(nb_talon_ior **ior);
NB_TALON_INTERNAL nb_result nb_talon_ior_fina(nb_talon_ior *ior);
NB_TALON_INTERNAL nb_result nb_talon_profile_init(nb_talon_profile **profile);
NB_TALON_INTERNAL nb_result nb_talon_profile_fina(nb_talon_profile *profile);
NB_TALON_INTERNAL nb_result nb_talon_buffer_put_profile(nb_talon_buffer *buffer, const nb_talon_profile *profile);

} // extern "C"

// ---- Inline fast paths ------------------------------------------------------
// What the exported put/get operations do, for modules that marshal headers
// in a tight path: a value that fits whole is stored or loaded in one piece;
// anything else takes the out-of-line path above, with the same results.

// Signed differences, so that cursors a hook left out of order read as no
// room rather than as a huge one.
static inline ptrdiff_t nb_talon_buffer_room(const nb_talon_buffer *buffer)
{
    return buffer->end - buffer->write_ptr;
}

static inline ptrdiff_t nb_talon_buffer_available(const nb_talon_buffer *buffer)
{
    return buffer->write_ptr - buffer->read_ptr;
}

// Whether `length` octets are there to read; compared without adding to a
// length, which may be a peer's and as large as size_t where it has 32 bits.
static inline bool nb_talon_buffer_holds(const nb_talon_buffer *buffer, size_t length)
{
    ptrdiff_t available = nb_talon_buffer_available(buffer);
    return available >= 0 && static_cast<size_t>(available) >= length;
}

static inline nb_result nb_talon_buffer_put_octet_inline(nb_talon_buffer *buffer, uint8_t value)
{
    if (nb_talon_buffer_room(buffer) < 1)
        return nb_talon_buffer_put_slowly(buffer, value, 1);
    *buffer->write_ptr++ = value;
    return 0;
}

static inline nb_result nb_talon_buffer_put_ushort_inline(nb_talon_buffer *buffer, uint16_t value)
{
    uint8_t *at = buffer->write_ptr;
    if (nb_talon_buffer_room(buffer) < 2)
        return nb_talon_buffer_put_slowly(buffer, value, 2);
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    buffer->write_ptr = at + 2;
    return 0;
}

static inline nb_result nb_talon_buffer_put_ulong_inline(nb_talon_buffer *buffer, uint32_t value)
{
    uint8_t *at = buffer->write_ptr;
    if (nb_talon_buffer_room(buffer) < 4)
        return nb_talon_buffer_put_slowly(buffer, value, 4);
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value >> 16);
    at[3] = static_cast<uint8_t>(value >> 24);
    buffer->write_ptr = at + 4;
    return 0;
}

static inline nb_result nb_talon_buffer_get_octet_inline(nb_talon_buffer *buffer, uint8_t *value)
{
    if (nb_talon_buffer_available(buffer) < 1)
        return nb_talon_buffer_get_slowly(buffer, value, 1, NB_TALON_LITTLE_ENDIAN);
    *value = *buffer->read_ptr++;
    return 0;
}

static inline nb_result nb_talon_buffer_get_ushort_inline(nb_talon_buffer *buffer, uint16_t *value, uint8_t order)
{
    const uint8_t *at = buffer->read_ptr;
    if (nb_talon_buffer_available(buffer) < 2)
        return nb_talon_buffer_get_slowly(buffer, reinterpret_cast<uint8_t *>(value), 2, order);
    // Any order other than little endian is big endian.
    if (order == NB_TALON_LITTLE_ENDIAN)
        *value = static_cast<uint16_t>(at[0] | at[1] << 8);
    else
        *value = static_cast<uint16_t>(at[0] << 8 | at[1]);
    buffer->read_ptr += 2;
    return 0;
}

static inline nb_result nb_talon_buffer_get_ulong_inline(nb_talon_buffer *buffer, uint32_t *value, uint8_t order)
{
    const uint8_t *at = buffer->read_ptr;
    if (nb_talon_buffer_available(buffer) < 4)
        return nb_talon_buffer_get_slowly(buffer, reinterpret_cast<uint8_t *>(value), 4, order);
    if (order == NB_TALON_LITTLE_ENDIAN)
        *value = static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
                 static_cast<uint32_t>(at[3]) << 24;
    else
        *value = static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
                 static_cast<uint32_t>(at[2]) << 8 | static_cast<uint32_t>(at[3]);
    buffer->read_ptr += 4;
    return 0;
}

#endif
