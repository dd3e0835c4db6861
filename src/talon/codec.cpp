// Primitive, sequence and string codec: values packed back to back without
// alignment, written little endian, read in the sender's byte order. The
// fast paths live inline in buffer.h; this file holds the octet-at-a-time
// paths for values that straddle a boundary, and the block operations.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "buffer.h"

namespace {

// Where the octet of the given significance (0 = least significant) of a
// value `width` octets wide lies in the caller's host-order object.
constexpr uint32_t place_in_host_order(uint32_t significance, uint32_t width)
{
    if constexpr (std::endian::native == std::endian::little)
        return significance;
    else
        return width - 1 - significance;
}

// The length of a sequence or string, as the length reads take it.
nb_result get_length(nb_talon_buffer *buffer, uint32_t *length, uint8_t order)
{
    nb_result rc = nb_talon_buffer_get_ulong_inline(buffer, length, order);
    if (rc != 0)
        return nb_error(rc);
    return 0;
}

// A sequence into the caller's room (*length on entry). A longer one
// consumes only its length and gives 2, so the caller can tell the size it
// would have needed.
nb_result get_bounded(nb_talon_buffer *buffer, void *destination, uint32_t *length, uint8_t order)
{
    uint32_t room = *length;
    nb_result rc = get_length(buffer, length, order);
    if (rc != 0)
        return rc;
    if (*length > room)
        return NB_TALON_TOO_LONG;
    // The common case, the whole value already received: one copy.
    if (nb_talon_buffer_holds(buffer, *length)) {
        if (*length != 0)
            std::memcpy(destination, buffer->read_ptr, *length);
        buffer->read_ptr += *length;
        return 0;
    }
    return nb_talon_buffer_get_buf(buffer, destination, *length);
}

// A sequence into a fresh block of exactly its length. The block is stored
// in *result before its octets are read, so that after a failed read it is
// still the caller's to free.
nb_result get_allocated(nb_talon_buffer *buffer, uint8_t **result, uint32_t *length, uint8_t order)
{
    *result = nullptr;
    nb_result rc = get_length(buffer, length, order);
    if (rc != 0)
        return rc;
    // Without an underflow hook no more octets can come than are there, so
    // a longer length (a peer's, up to 4 GiB) cannot be read whatever is
    // allocated for it: what is there is consumed and the read fails as one
    // that runs dry, without allocating.
    if (buffer->underflow_hook == nullptr && !nb_talon_buffer_holds(buffer, *length)) {
        buffer->read_ptr = buffer->write_ptr;
        uint8_t unread;
        return nb_error(nb_talon_buffer_underflow(buffer, &unread));
    }
    auto *block = static_cast<uint8_t *>(nb_talon_malloc(*length));
    // malloc(0) may give null without failing; an empty block is still read.
    if (block == nullptr && *length != 0)
        return nb_error(NB_TALON_NO_MEMORY);
    *result = block;
    return nb_talon_buffer_get_buf(buffer, block, *length);
}

// A sequence left where it lies. Only octets already in the buffer count:
// asking the underflow hook for more could move the storage under the
// pointer handed out.
nb_result get_in_place(nb_talon_buffer *buffer, uint8_t **result, uint32_t *length, uint8_t order)
{
    *result = nullptr;
    nb_result rc = get_length(buffer, length, order);
    if (rc != 0)
        return rc;
    if (!nb_talon_buffer_holds(buffer, *length))
        return NB_TALON_TOO_LONG;
    if (*length == 0)
        return 0;
    *result = buffer->read_ptr;
    buffer->read_ptr += *length;
    return 0;
}

} // namespace

extern "C" {

// ---- Octet-at-a-time paths ----------------------------------------------------

NB_TALON_INTERNAL nb_result nb_talon_buffer_put_slowly(nb_talon_buffer *buffer, uint32_t value, uint32_t width)
{
    // Each octet makes its own test, so a value may be split across a growth
    // or a hook call; the first failing octet ends the write.
    for (uint32_t i = 0; i < width; ++i) {
        auto octet = static_cast<uint8_t>(value >> (8 * i));
        if (nb_talon_buffer_room(buffer) > 0) {
            *buffer->write_ptr++ = octet;
            continue;
        }
        nb_result rc = nb_talon_buffer_overflow(buffer, octet);
        if (rc != 0)
            return rc;
    }
    return 0;
}

NB_TALON_INTERNAL nb_result nb_talon_buffer_get_slowly(nb_talon_buffer *buffer, uint8_t *destination, uint32_t width,
                                                       uint8_t order)
{
    // Each octet goes straight to its place in the destination, which is
    // also where the underflow hook is asked to store it; the first failing
    // octet ends the read with the octets before it stored.
    for (uint32_t i = 0; i < width; ++i) {
        uint32_t significance = order == NB_TALON_LITTLE_ENDIAN ? i : width - 1 - i;
        uint8_t *place = destination + place_in_host_order(significance, width);
        if (nb_talon_buffer_available(buffer) > 0) {
            *place = *buffer->read_ptr++;
            continue;
        }
        nb_result rc = nb_talon_buffer_underflow(buffer, place);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// ---- Primitives -----------------------------------------------------------------

NB_TALON_API nb_result nb_talon_buffer_put_octet(nb_talon_buffer *buffer, uint8_t value)
{
    return nb_talon_buffer_put_octet_inline(buffer, value);
}

NB_TALON_API nb_result nb_talon_buffer_put_char(nb_talon_buffer *buffer, char value)
{
    return nb_talon_buffer_put_octet_inline(buffer, static_cast<uint8_t>(value));
}

NB_TALON_API nb_result nb_talon_buffer_put_ushort(nb_talon_buffer *buffer, uint16_t value)
{
    return nb_talon_buffer_put_ushort_inline(buffer, value);
}

NB_TALON_API nb_result nb_talon_buffer_put_short(nb_talon_buffer *buffer, int16_t value)
{
    return nb_talon_buffer_put_ushort_inline(buffer, static_cast<uint16_t>(value));
}

NB_TALON_API nb_result nb_talon_buffer_put_ulong(nb_talon_buffer *buffer, uint32_t value)
{
    return nb_talon_buffer_put_ulong_inline(buffer, value);
}

NB_TALON_API nb_result nb_talon_buffer_put_long(nb_talon_buffer *buffer, int32_t value)
{
    return nb_talon_buffer_put_ulong_inline(buffer, static_cast<uint32_t>(value));
}

// The signed and char reads go through the unsigned ones: an object may be
// accessed through its unsigned twin (and any object through uint8_t).

NB_TALON_API nb_result nb_talon_buffer_get_octet(nb_talon_buffer *buffer, uint8_t *value)
{
    return nb_talon_buffer_get_octet_inline(buffer, value);
}

NB_TALON_API nb_result nb_talon_buffer_get_char(nb_talon_buffer *buffer, char *value)
{
    return nb_talon_buffer_get_octet_inline(buffer, reinterpret_cast<uint8_t *>(value));
}

NB_TALON_API nb_result nb_talon_buffer_get_ushort(nb_talon_buffer *buffer, uint16_t *value, uint8_t order)
{
    return nb_talon_buffer_get_ushort_inline(buffer, value, order);
}

NB_TALON_API nb_result nb_talon_buffer_get_short(nb_talon_buffer *buffer, int16_t *value, uint8_t order)
{
    return nb_talon_buffer_get_ushort_inline(buffer, reinterpret_cast<uint16_t *>(value), order);
}

NB_TALON_API nb_result nb_talon_buffer_get_ulong(nb_talon_buffer *buffer, uint32_t *value, uint8_t order)
{
    return nb_talon_buffer_get_ulong_inline(buffer, value, order);
}

NB_TALON_API nb_result nb_talon_buffer_get_long(nb_talon_buffer *buffer, int32_t *value, uint8_t order)
{
    return nb_talon_buffer_get_ulong_inline(buffer, reinterpret_cast<uint32_t *>(value), order);
}

// ---- Blocks -----------------------------------------------------------------------

NB_TALON_API nb_result nb_talon_buffer_put_buf(nb_talon_buffer *buffer, const void *octets, uint32_t length)
{
    // One copy per contiguous run of room; only the octet that meets a full
    // buffer goes through the overflow routine, after which the rest goes in
    // one piece again.
    const auto *from = static_cast<const uint8_t *>(octets);
    size_t remaining = length;
    while (remaining > 0) {
        ptrdiff_t room = nb_talon_buffer_room(buffer);
        if (room > 0) {
            size_t run = std::min(static_cast<size_t>(room), remaining);
            std::memcpy(buffer->write_ptr, from, run);
            buffer->write_ptr += run;
            from += run;
            remaining -= run;
            continue;
        }
        nb_result rc = nb_talon_buffer_overflow(buffer, *from);
        if (rc != 0)
            return nb_error(rc);
        ++from;
        --remaining;
    }
    return 0;
}

NB_TALON_API nb_result nb_talon_buffer_get_buf(nb_talon_buffer *buffer, void *destination, uint32_t length)
{
    auto *to = static_cast<uint8_t *>(destination);
    size_t remaining = length;
    while (remaining > 0) {
        ptrdiff_t available = nb_talon_buffer_available(buffer);
        if (available > 0) {
            size_t run = std::min(static_cast<size_t>(available), remaining);
            std::memcpy(to, buffer->read_ptr, run);
            buffer->read_ptr += run;
            to += run;
            remaining -= run;
            continue;
        }
        // The hook fills one octet; it may also have refilled the buffer,
        // which the next turn copies in one piece.
        nb_result rc = nb_talon_buffer_underflow(buffer, to);
        if (rc != 0)
            return nb_error(rc);
        ++to;
        --remaining;
    }
    return 0;
}

// ---- Sequences and strings --------------------------------------------------------

NB_TALON_API nb_result nb_talon_buffer_put_seq(nb_talon_buffer *buffer, const void *octets, uint32_t length)
{
    // The common case, room for the length and every octet: stored in place
    // with one copy, no boundary checks per piece.
    // Room reckoned by subtraction: length + 4 wraps where size_t has 32 bits.
    ptrdiff_t room = nb_talon_buffer_room(buffer);
    if (room >= 4 && static_cast<size_t>(room - 4) >= length) {
        uint8_t *at = buffer->write_ptr;
        at[0] = static_cast<uint8_t>(length);
        at[1] = static_cast<uint8_t>(length >> 8);
        at[2] = static_cast<uint8_t>(length >> 16);
        at[3] = static_cast<uint8_t>(length >> 24);
        if (length != 0)
            std::memcpy(at + 4, octets, length);
        buffer->write_ptr = at + 4 + length;
        return 0;
    }
    nb_result rc = nb_talon_buffer_put_ulong_inline(buffer, length);
    if (rc != 0)
        return nb_error(rc);
    rc = nb_talon_buffer_put_buf(buffer, octets, length);
    if (rc != 0)
        return nb_error(rc);
    return 0;
}

NB_TALON_API nb_result nb_talon_buffer_put_cstring(nb_talon_buffer *buffer, const char *text)
{
    if (text == nullptr)
        return nb_talon_buffer_put_seq(buffer, nullptr, 0);
    // The length counts the NUL, which goes out as the last octet.
    size_t length = std::strlen(text) + 1;
    if (length > UINT32_MAX)
        return nb_error(NB_TALON_NO_MEMORY);
    return nb_talon_buffer_put_seq(buffer, text, static_cast<uint32_t>(length));
}

NB_TALON_API nb_result nb_talon_buffer_get_seq(nb_talon_buffer *buffer, void *destination, uint32_t *length,
                                               uint8_t order)
{
    return get_bounded(buffer, destination, length, order);
}

NB_TALON_API nb_result nb_talon_buffer_get_cstring(nb_talon_buffer *buffer, char *destination, uint32_t *length,
                                                   uint8_t order)
{
    return get_bounded(buffer, destination, length, order);
}

NB_TALON_API nb_result nb_talon_buffer_allocate_and_get_seq(nb_talon_buffer *buffer, uint8_t **result, uint32_t *length,
                                                            uint8_t order)
{
    return get_allocated(buffer, result, length, order);
}

NB_TALON_API nb_result nb_talon_buffer_allocate_and_get_cstring(nb_talon_buffer *buffer, char **result,
                                                                uint32_t *length, uint8_t order)
{
    uint8_t *block = nullptr;
    nb_result rc = get_allocated(buffer, &block, length, order);
    *result = reinterpret_cast<char *>(block);
    return rc;
}

NB_TALON_API nb_result nb_talon_buffer_get_zerocopy_seq(nb_talon_buffer *buffer, uint8_t **result, uint32_t *length,
                                                        uint8_t order)
{
    return get_in_place(buffer, result, length, order);
}

NB_TALON_API nb_result nb_talon_buffer_get_zerocopy_cstring(nb_talon_buffer *buffer, char **result, uint32_t *length,
                                                            uint8_t order)
{
    uint8_t *start = nullptr;
    nb_result rc = get_in_place(buffer, &start, length, order);
    *result = reinterpret_cast<char *>(start);
    return rc;
}

} // extern "C"
