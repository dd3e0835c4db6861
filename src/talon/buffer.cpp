// Marshalling buffer core: the record, its accessors, explicit alignment and
// the two boundary routines every put and get falls back on.
#include <algorithm>
#include <cstdlib>

#include "buffer.h"
#include "log.h"

namespace {

// Capacity given to a buffer that has none when its first octet arrives;
// doubling from 0 would never make room.
constexpr uint32_t first_capacity = 64;

// Largest capacity a doubling may reach: sizes are reported as 32 bits, and
// no object may be larger than PTRDIFF_MAX (which is the lower bound where
// pointers have 32 bits).
constexpr size_t largest_capacity = std::min<size_t>(UINT32_MAX, PTRDIFF_MAX);

nb_talon_buffer *allocate_record()
{
    return static_cast<nb_talon_buffer *>(nb_talon_calloc(1, sizeof(nb_talon_buffer)));
}

// Gives the record `size` octets of fresh storage. A size of 0 leaves it
// without storage, as nb_talon_buffer_init does; the first write gives it
// some.
bool attach_storage(nb_talon_buffer *buffer, uint32_t size)
{
    if (size == 0)
        return true;
    auto *storage = static_cast<uint8_t *>(nb_talon_malloc(size));
    if (storage == nullptr)
        return false;
    buffer->base = storage;
    buffer->read_ptr = storage;
    buffer->write_ptr = storage;
    buffer->end = storage + size;
    return true;
}

void set_delegate(nb_talon_buffer *buffer, void *delegate_data, nb_talon_buffer_overflow_hook overflow_hook,
                  nb_talon_buffer_underflow_hook underflow_hook, uintptr_t delegate_extra)
{
    buffer->delegate_data = delegate_data;
    buffer->overflow_hook = overflow_hook;
    buffer->underflow_hook = underflow_hook;
    buffer->delegate_extra = delegate_extra;
}

// Doubles the storage (or gives it its first capacity). A failure leaves
// storage and cursors exactly as they were.
nb_result grow(nb_talon_buffer *buffer)
{
    size_t capacity = static_cast<size_t>(buffer->end - buffer->base);
    size_t wanted = nb_talon_buffer_doubled_capacity(capacity, largest_capacity);
    if (wanted == 0)
        return nb_error(NB_TALON_NO_MEMORY);
    return nb_talon_buffer_resize(buffer, wanted);
}

// Zero octets that padding writes into the octets it skips.
constexpr uint8_t padding[32] = {};

} // namespace

extern "C" {

NB_TALON_INTERNAL constinit thread_local uint32_t nb_talon_failing_allocation = 0;

// ---- Records ----------------------------------------------------------------

NB_TALON_API nb_result nb_talon_buffer_init(nb_talon_buffer **buffer)
{
    *buffer = allocate_record();
    if (*buffer == nullptr)
        return nb_error(NB_TALON_NO_MEMORY);
    return 0;
}

NB_TALON_API nb_result nb_talon_buffer_init_with_size(nb_talon_buffer **buffer, uint32_t size)
{
    nb_talon_buffer *record = allocate_record();
    *buffer = record;
    if (record == nullptr)
        return nb_error(NB_TALON_NO_MEMORY);
    if (!attach_storage(record, size)) {
        std::free(record);
        *buffer = nullptr;
        return NB_TALON_NO_MEMORY;
    }
    return 0;
}

NB_TALON_API nb_result nb_talon_buffer_init_with_delegate(nb_talon_buffer **buffer, void *delegate_data,
                                                          nb_talon_buffer_overflow_hook overflow_hook,
                                                          nb_talon_buffer_underflow_hook underflow_hook,
                                                          uintptr_t delegate_extra)
{
    nb_result rc = nb_talon_buffer_init(buffer);
    if (rc != 0)
        return nb_error(rc);
    set_delegate(*buffer, delegate_data, overflow_hook, underflow_hook, delegate_extra);
    return 0;
}

NB_TALON_API nb_result nb_talon_buffer_init_with_size_and_delegate(nb_talon_buffer **buffer, uint32_t size,
                                                                   void *delegate_data,
                                                                   nb_talon_buffer_overflow_hook overflow_hook,
                                                                   nb_talon_buffer_underflow_hook underflow_hook,
                                                                   uintptr_t delegate_extra)
{
    nb_result rc = nb_talon_buffer_init_with_size(buffer, size);
    if (rc != 0)
        return nb_error(rc);
    set_delegate(*buffer, delegate_data, overflow_hook, underflow_hook, delegate_extra);
    return 0;
}

NB_TALON_API nb_result nb_talon_buffer_fina(nb_talon_buffer *buffer)
{
    std::free(buffer->base);
    std::free(buffer);
    return 0;
}

// ---- Accessors --------------------------------------------------------------

NB_TALON_API void nb_talon_buffer_reset(nb_talon_buffer *buffer)
{
    buffer->read_ptr = buffer->base;
    buffer->write_ptr = buffer->base;
}

NB_TALON_API nb_result nb_talon_buffer_set_octets(nb_talon_buffer *buffer, uint8_t *octets, uint32_t length)
{
    // No free room: the next write goes to the overflow routine, which
    // grows these octets (or hands the octet to the hook).
    buffer->base = octets;
    buffer->read_ptr = octets;
    buffer->write_ptr = octets + length;
    buffer->end = octets + length;
    return 0;
}

NB_TALON_API uint8_t *nb_talon_buffer_octets(nb_talon_buffer *buffer)
{
    return buffer->base;
}

NB_TALON_API uint32_t nb_talon_buffer_bytes_used(nb_talon_buffer *buffer)
{
    return static_cast<uint32_t>(buffer->write_ptr - buffer->read_ptr);
}

NB_TALON_API uint32_t nb_talon_buffer_size(nb_talon_buffer *buffer)
{
    return static_cast<uint32_t>(buffer->end - buffer->base);
}

NB_TALON_API nb_result nb_talon_buffer_put_pad(nb_talon_buffer *buffer, uint32_t n)
{
    if (n < 1 || n > 5)
        return 0;
    // Reckoned from read_ptr, which is the first octet of an outgoing
    // message's header in a buffer written after a reset.
    size_t alignment = size_t{1} << n;
    size_t remainder = static_cast<size_t>(buffer->write_ptr - buffer->read_ptr) % alignment;
    if (remainder == 0)
        return 0;
    // Written as zero octets through the ordinary block write, so the
    // padding grows the buffer (or reaches the hook) like any other value
    // and write_ptr never passes end.
    nb_result rc = nb_talon_buffer_put_buf(buffer, padding, static_cast<uint32_t>(alignment - remainder));
    if (rc != 0)
        return nb_error(rc);
    return 0;
}

// ---- Boundary routines ------------------------------------------------------

NB_TALON_INTERNAL nb_result nb_talon_buffer_resize(nb_talon_buffer *buffer, size_t size)
{
    if (size > largest_capacity)
        return nb_error(NB_TALON_NO_MEMORY);
    // Offsets first: the old storage is gone once the new one is there.
    size_t held = static_cast<size_t>(buffer->end - buffer->base);
    size_t read_offset = static_cast<size_t>(buffer->read_ptr - buffer->base);
    size_t write_offset = static_cast<size_t>(buffer->write_ptr - buffer->base);
    auto *storage = static_cast<uint8_t *>(nb_talon_resize_storage(buffer->base, held, size));
    if (storage == nullptr)
        return nb_error(NB_TALON_NO_MEMORY);
    buffer->base = storage;
    buffer->read_ptr = storage + read_offset;
    buffer->write_ptr = storage + write_offset;
    buffer->end = storage + size;
    return 0;
}

NB_TALON_INTERNAL size_t nb_talon_buffer_doubled_capacity(size_t capacity, size_t largest)
{
    if (capacity == 0)
        return first_capacity <= largest ? first_capacity : 0;
    // Checked before multiplying: capacity * 2 wraps where size_t is as wide
    // as the capacity, and realloc(base, 0) would free the storage in use.
    if (capacity > largest / 2)
        return 0;
    return capacity * 2;
}

NB_TALON_INTERNAL nb_result nb_talon_buffer_overflow(nb_talon_buffer *buffer, uint32_t octet)
{
    if (buffer->overflow_hook != nullptr) {
        // The hook stores the octet itself and may move storage and cursors.
        nb_result rc = buffer->overflow_hook(buffer->delegate_data, buffer, octet, &buffer->base, &buffer->read_ptr,
                                             &buffer->write_ptr, &buffer->end, buffer->delegate_extra);
        if (rc != 0)
            return nb_error(rc);
        return 0;
    }
    nb_result rc = grow(buffer);
    if (rc != 0)
        return rc;
    *buffer->write_ptr++ = static_cast<uint8_t>(octet);
    return 0;
}

NB_TALON_INTERNAL nb_result nb_talon_buffer_underflow(nb_talon_buffer *buffer, uint8_t *octet)
{
    if (buffer->underflow_hook != nullptr)
        return buffer->underflow_hook(buffer->delegate_data, buffer, octet, &buffer->base, &buffer->read_ptr,
                                      &buffer->write_ptr, &buffer->end, buffer->delegate_extra);
    // A message ended inside a value: the destination stays as it was.
    NB_TALON_LOG_LIMITED(2, "nb_talon_buffer_underflow", "internal error\n");
    return NB_TALON_MARSHAL;
}

} // extern "C"
