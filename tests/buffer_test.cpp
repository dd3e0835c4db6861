// Marshalling buffer core: creation, cursors, growth, padding and the
// overflow hook.
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "buffer.h"
#include "fixtures.h"

namespace {

// Address space that is reserved but never touched, or null.
void *reserve_address_space(size_t length)
{
#ifdef _WIN32
    // Reserved but not committed: the range takes up addresses without memory behind it, and any
    // access to it faults.
    return VirtualAlloc(nullptr, length, MEM_RESERVE, PAGE_NOACCESS);
#else
    // PROT_NONE makes any access fault, and MAP_NORESERVE asks for no swap space, so a huge range
    // costs next to nothing.
    void *region = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null, so it is turned into the null that
    // callers test for.
    return region == MAP_FAILED ? nullptr : region;
#endif
}

void release_address_space(void *region, size_t length)
{
#ifdef _WIN32
    (void)length;
    // MEM_RELEASE demands a size of 0 and frees the whole reservation, which is why the length
    // goes unused here.
    VirtualFree(region, 0, MEM_RELEASE);
#else
    munmap(region, length);
#endif
}

// Writes `count` octets rising from `first`, so a lost or misplaced one shows up in a comparison.
// A failed assertion leaves only this helper, not the test that called it.
void put_octets(nb_talon_buffer *buffer, uint32_t count, uint8_t first)
{
    for (uint32_t i = 0; i < count; ++i)
        ASSERT_EQ(nb_talon_buffer_put_octet(buffer, static_cast<uint8_t>(first + i)), 0);
}

// Reports success without making room. The test below only compares its address and never writes
// enough to have it called.
nb_result ignore_overflow(void *, nb_talon_buffer *, uint32_t, uint8_t **, uint8_t **, uint8_t **, uint8_t **,
                          uintptr_t)
{
    return 0;
}

nb_result ignore_underflow(void *, nb_talon_buffer *, uint8_t *, uint8_t **, uint8_t **, uint8_t **, uint8_t **,
                           uintptr_t)
{
    return 0;
}

// Only its address matters. It is global because the initializers below are plain function
// pointers, whose lambdas cannot capture a local.
int delegate_word;

TEST(BufferInit, GivesStorageAndDelegateAsAsked)
{
    struct Case {
        const char *name;
        // A plain function pointer, so each lambda has to carry its own arguments.
        nb_result (*init)(nb_talon_buffer **);
        uint32_t size;
        bool delegate;
    } cases[] = {
        {"init", [](nb_talon_buffer **b) { return nb_talon_buffer_init(b); }, 0, false},
        {"with size", [](nb_talon_buffer **b) { return nb_talon_buffer_init_with_size(b, 24); }, 24, false},
        {"with size 0", [](nb_talon_buffer **b) { return nb_talon_buffer_init_with_size(b, 0); }, 0, false},
        {"with delegate",
         [](nb_talon_buffer **b) {
             return nb_talon_buffer_init_with_delegate(b, &delegate_word, ignore_overflow, ignore_underflow, 77);
         },
         0, true},
        {"with size and delegate",
         [](nb_talon_buffer **b) {
             return nb_talon_buffer_init_with_size_and_delegate(b, 24, &delegate_word, ignore_overflow,
                                                                ignore_underflow, 77);
         },
         24, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        nb_talon_buffer *raw = nullptr;
        ASSERT_EQ(c.init(&raw), 0);
        BufferPtr buffer(raw);
        // Size 0 means no storage at all, not an empty block. Base, both cursors and the end are
        // then all null, and the checks below hold for that case as well.
        EXPECT_EQ(buffer->base == nullptr, c.size == 0);
        EXPECT_EQ(buffer->read_ptr, buffer->base);
        EXPECT_EQ(buffer->write_ptr, buffer->base);
        EXPECT_EQ(buffer->end, buffer->base + c.size);
        EXPECT_EQ(nb_talon_buffer_size(raw), c.size);
        EXPECT_EQ(buffer->delegate_data, c.delegate ? &delegate_word : nullptr);
        EXPECT_EQ(buffer->overflow_hook, c.delegate ? &ignore_overflow : nullptr);
        EXPECT_EQ(buffer->underflow_hook, c.delegate ? &ignore_underflow : nullptr);
        EXPECT_EQ(buffer->delegate_extra, c.delegate ? 77u : 0u);
        // No initializer takes these fields, so each of them has to clear them itself.
        EXPECT_EQ(buffer->sent_data, nullptr);
        EXPECT_EQ(buffer->sent_hook, nullptr);
        EXPECT_EQ(buffer->sent_extra, 0u);
        EXPECT_EQ(buffer->next, nullptr);
    }
}

// ---- Growth -------------------------------------------------------------------

TEST(BufferGrowth, NinthOctetDoublesEightToSixteen)
{
    BufferPtr buffer = buffer_of_size(8);
    // Eight octets fill the storage exactly; the ninth finds no room and doubles it to 16. The
    // comparison below shows that the first eight survived the move.
    put_octets(buffer.get(), 9, 1);
    EXPECT_EQ(nb_talon_buffer_size(buffer.get()), 16u);
    ASSERT_EQ(nb_talon_buffer_bytes_used(buffer.get()), 9u);
    const uint8_t expected[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(std::memcmp(nb_talon_buffer_octets(buffer.get()), expected, sizeof expected), 0);
}

TEST(BufferGrowth, BufferWithoutStorageGetsAFirstCapacity)
{
    nb_talon_buffer *plain = nullptr;
    ASSERT_EQ(nb_talon_buffer_init(&plain), 0);
    nb_talon_buffer *empty_storage = nullptr;
    ASSERT_EQ(nb_talon_buffer_init_with_size(&empty_storage, 0), 0);
    // Both ways of having no storage must behave alike. Doubling 0 would stay 0, so the first
    // write gets a fixed capacity of 64 instead.
    for (nb_talon_buffer *raw : {plain, empty_storage}) {
        BufferPtr buffer(raw);
        ASSERT_EQ(nb_talon_buffer_put_ulong(raw, 0x0A0B0C0D), 0);
        EXPECT_EQ(nb_talon_buffer_size(raw), 64u);
        ASSERT_EQ(nb_talon_buffer_bytes_used(raw), 4u);
        // The low octet is stored first: 0x0A0B0C0D lies in memory as 0D 0C 0B 0A.
        EXPECT_EQ(raw->base[0], 0x0D);
        EXPECT_EQ(raw->base[3], 0x0A);
    }
}

TEST(BufferGrowth, DoublingPast32BitsFailsAndLeavesTheBufferAsItWas)
{
    // 2^31 octets of address space, never touched: growth must refuse
    // before it asks for more storage.
    if (sizeof(void *) < 8)
        GTEST_SKIP() << "a 2 GiB buffer cannot exist where pointers have 32 bits";
    // Doubled, this is 2^32, one more than a 32-bit size can express.
    const size_t capacity = size_t{1} << 31;
    void *region = reserve_address_space(capacity);
    if (region == nullptr)
        GTEST_SKIP() << "no room for a 2 GiB reservation";
    // Created without storage, so taking over the region below leaves no earlier block to free.
    BufferPtr buffer = buffer_of_size(0);
    auto *octets = static_cast<uint8_t *>(region);
    // The octets count as written, so the write cursor stands at the end and the very next put has
    // to grow.
    nb_talon_buffer_set_octets(buffer.get(), octets, static_cast<uint32_t>(capacity));
    // Moved off the base so that a failed growth which reset the cursor would be noticed.
    buffer->read_ptr = octets + 5;

    EXPECT_EQ(nb_talon_buffer_put_octet(buffer.get(), 1), NB_TALON_NO_MEMORY);
    EXPECT_EQ(buffer->base, octets);
    EXPECT_EQ(buffer->read_ptr, octets + 5);
    EXPECT_EQ(buffer->write_ptr, octets + capacity);
    EXPECT_EQ(buffer->end, octets + capacity);

    // The region did not come from malloc, so it is taken out of the buffer before the buffer is
    // destroyed, and only then released.
    nb_talon_buffer_set_octets(buffer.get(), nullptr, 0);
    release_address_space(region, capacity);
}

TEST(BufferGrowth, DoublingIsRefusedBeforeItCouldWrapOrPassTheLargestSize)
{
    // Limits as they are here and where size_t and pointers have 32 bits:
    // doubling 2^31 there wraps to 0, and realloc(base, 0) frees the storage
    // the buffer keeps using.
    constexpr size_t u32 = UINT32_MAX;
    // The largest object size assumed for 32-bit pointers, half the range of size_t there.
    constexpr size_t p32 = INT32_MAX;
    struct {
        size_t capacity;
        size_t largest;
        // Zero means refused. With a limit of 4294967295, a capacity of 2147483647 doubles to
        // 4294967294 and fits, while 2147483648 would need 4294967296 and is refused. An empty
        // buffer needs room for 64, so a limit of 63 refuses it.
        size_t doubled;
    } cases[] = {
        {0, u32, 64},
        {0, 63, 0},
        {8, u32, 16},
        {u32 / 2, u32, u32 - 1},
        {u32 / 2 + 1, u32, 0},
        {p32 / 2, p32, p32 - 1},
        {p32 / 2 + 1, p32, 0},
        {size_t{1} << 31, p32, 0},
        {u32, u32, 0},
        {SIZE_MAX / 2 + 1, SIZE_MAX, 0},
        {SIZE_MAX, SIZE_MAX, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << " within " << c.largest);
        // The limit is passed in as an argument, so the 32-bit cases can be checked on a 64-bit
        // build without allocating anything.
        EXPECT_EQ(nb_talon_buffer_doubled_capacity(c.capacity, c.largest), c.doubled);
    }
}

// ---- Cursors and storage --------------------------------------------------------

TEST(BufferCursors, BytesUsedCountsUnreadOctetsAndResetRewinds)
{
    BufferPtr buffer = buffer_of_size(8);
    // Five written and two read leave three: the count runs from the read cursor to the write
    // cursor, not from the base.
    put_octets(buffer.get(), 5, 1);
    uint8_t octet = 0;
    ASSERT_EQ(nb_talon_buffer_get_octet(buffer.get(), &octet), 0);
    ASSERT_EQ(nb_talon_buffer_get_octet(buffer.get(), &octet), 0);
    EXPECT_EQ(nb_talon_buffer_bytes_used(buffer.get()), 3u);

    // Remembered to show that a reset only moves the cursors back and keeps the same storage and
    // capacity.
    uint8_t *storage = nb_talon_buffer_octets(buffer.get());
    nb_talon_buffer_reset(buffer.get());
    EXPECT_EQ(nb_talon_buffer_bytes_used(buffer.get()), 0u);
    EXPECT_EQ(nb_talon_buffer_size(buffer.get()), 8u);
    EXPECT_EQ(nb_talon_buffer_octets(buffer.get()), storage);
    EXPECT_EQ(buffer->read_ptr, storage);
    EXPECT_EQ(buffer->write_ptr, storage);
}

TEST(BufferCursors, SetOctetsHoldsThemReadableWithNoRoom)
{
    BufferPtr buffer = buffer_of_size(4);
    // Saved before the exchange because the buffer forgets its old storage without freeing it; the
    // test frees it further down.
    uint8_t *previous = nb_talon_buffer_octets(buffer.get());
    // Taken from malloc because the buffer owns it from here on and may reallocate it when it
    // grows.
    auto *octets = static_cast<uint8_t *>(std::malloc(10));
    ASSERT_NE(octets, nullptr);
    for (uint8_t i = 0; i < 10; ++i)
        octets[i] = static_cast<uint8_t>(0x30 + i);

    EXPECT_EQ(nb_talon_buffer_set_octets(buffer.get(), octets, 10), 0);
    EXPECT_EQ(nb_talon_buffer_octets(buffer.get()), octets);
    EXPECT_EQ(nb_talon_buffer_bytes_used(buffer.get()), 10u);
    EXPECT_EQ(nb_talon_buffer_size(buffer.get()), 10u);
    std::free(previous); // the caller's again

    // No room: the next octet goes through growth, which keeps the ten.
    ASSERT_EQ(nb_talon_buffer_put_octet(buffer.get(), 0x3A), 0);
    // Ten doubled, so growth starts from the size that was handed over, not from the buffer's
    // first capacity of 4.
    EXPECT_EQ(nb_talon_buffer_size(buffer.get()), 20u);
    ASSERT_EQ(nb_talon_buffer_bytes_used(buffer.get()), 11u);
    for (uint8_t i = 0; i < 11; ++i)
        EXPECT_EQ(buffer->read_ptr[i], 0x30 + i);
}

// ---- Padding --------------------------------------------------------------------

TEST(BufferPad, AdvancesToTheNextMultipleReckonedFromReadPtr)
{
    struct Case {
        uint32_t capacity;
        uint32_t written;
        uint32_t read;
        // An exponent: for 1 to 5 the target is a multiple of 2 to the power n. With n = 3, 9
        // octets are padded by 7 to reach 16. The rows with 0, 6 and 33 expect no padding.
        uint32_t n;
        // Reckoned from the unread octets. With 7 written, 3 read and n = 2, four are unread and
        // nothing is added; with 2 read, five are unread and 3 are added to make eight.
        uint32_t advance;
        // Growth happens only when the padding does not fit: 7 + 9 = 16 doubles a buffer of 8,
        // while 3 + 5 = 8 just fills it.
        uint32_t size_after;
    } cases[] = {
        {64, 6, 0, 2, 2, 64},
        {64, 8, 0, 2, 0, 64},
        {64, 7, 0, 1, 1, 64},
        {64, 6, 0, 0, 0, 64},
        {64, 6, 0, 6, 0, 64},
        {64, 5, 0, 5, 27, 64},
        {64, 9, 0, 3, 7, 64},
        {64, 1, 0, 4, 15, 64},
        {64, 0, 0, 5, 0, 64},
        {64, 7, 3, 2, 0, 64},
        {64, 7, 2, 2, 3, 64},
        {64, 6, 0, 33, 0, 64},
        // Padding that does not fit grows the buffer first.
        {8, 7, 0, 4, 9, 16},
        {8, 8, 0, 1, 0, 8},
        {8, 3, 0, 3, 5, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " written " << c.written << " read " << c.read
                                        << " n " << c.n);
        BufferPtr buffer = buffer_of_size(c.capacity);
        // Filled with a value that is not zero, so that a zero found later in this storage was
        // written by the padding and not there by chance.
        std::memset(buffer->base, 0xEE, c.capacity);
        put_octets(buffer.get(), c.written, 1);
        buffer->read_ptr += c.read;

        EXPECT_EQ(nb_talon_buffer_put_pad(buffer.get(), c.n), 0);
        // Measured from the base, unlike the padding itself, so the octets already read are part
        // of the position.
        uint32_t position = static_cast<uint32_t>(buffer->write_ptr - buffer->base);
        EXPECT_EQ(position, c.written + c.advance);
        EXPECT_EQ(nb_talon_buffer_size(buffer.get()), c.size_after);
        EXPECT_LE(buffer->write_ptr, buffer->end);
        for (uint32_t i = 0; i < c.written && i < position; ++i)
            EXPECT_EQ(buffer->base[i], static_cast<uint8_t>(1 + i));
        // The octets skipped must be written as zeros, not left with whatever the storage held.
        for (uint32_t i = c.written; i < position; ++i)
            EXPECT_EQ(buffer->base[i], 0) << "skipped octet " << i;
    }
}

// ---- Overflow hook --------------------------------------------------------------

// Records every call; takes the octets without making room, so each octet
// of a value reaches it, and fails the call numbered `fail_at` (from 1).
struct OverflowRecorder {
    struct Call {
        nb_talon_buffer *buffer;
        uint32_t octet;
        // These four point at the buffer's own fields, so a hook can replace the storage or move
        // the cursors through them.
        uint8_t **base;
        uint8_t **read_ptr;
        uint8_t **write_ptr;
        uint8_t **end;
        uintptr_t extra;
    };
    std::vector<Call> calls;
    // Calls are counted from 1, so the default 0 matches none and the hook never fails.
    size_t fail_at = 0;
    nb_result failure = 0;

    static nb_result hook(void *data, nb_talon_buffer *buffer, uint32_t octet, uint8_t **base, uint8_t **read_ptr,
                          uint8_t **write_ptr, uint8_t **end, uintptr_t extra)
    {
        auto *self = static_cast<OverflowRecorder *>(data);
        // Recorded before the result is chosen, so the failing call is among those counted.
        self->calls.push_back(Call{buffer, octet, base, read_ptr, write_ptr, end, extra});
        return self->calls.size() == self->fail_at ? self->failure : 0;
    }
};

TEST(BufferOverflowHook, IsCalledOncePerOctetWithTheFourAddresses)
{
    OverflowRecorder recorder;
    nb_talon_buffer *raw = nullptr;
    // Room for two octets and no underflow hook, since this test never reads past the end.
    ASSERT_EQ(nb_talon_buffer_init_with_size_and_delegate(&raw, 2, &recorder, OverflowRecorder::hook, nullptr, 99), 0);
    BufferPtr buffer(raw);
    // Fills the storage to the last octet. A write that just fits must not reach the hook.
    ASSERT_EQ(nb_talon_buffer_put_ushort(raw, 0x0102), 0);
    EXPECT_TRUE(recorder.calls.empty());

    ASSERT_EQ(nb_talon_buffer_put_ulong(raw, 0x0A0B0C0D), 0);
    ASSERT_EQ(recorder.calls.size(), 4u);
    // The order in which the hook sees 0x0A0B0C0D, low octet first, as it would lie in the
    // storage.
    const uint32_t octets[] = {0x0D, 0x0C, 0x0B, 0x0A};
    for (size_t i = 0; i < 4; ++i) {
        const OverflowRecorder::Call &call = recorder.calls[i];
        EXPECT_EQ(call.octet, octets[i]);
        EXPECT_EQ(call.buffer, raw);
        EXPECT_EQ(call.base, &raw->base);
        EXPECT_EQ(call.read_ptr, &raw->read_ptr);
        EXPECT_EQ(call.write_ptr, &raw->write_ptr);
        EXPECT_EQ(call.end, &raw->end);
        EXPECT_EQ(call.extra, 99u);
    }
    // The hook took the octets: the buffer itself stored none of them.
    EXPECT_EQ(nb_talon_buffer_bytes_used(raw), 2u);
}

TEST(BufferOverflowHook, FirstFailingOctetEndsTheWriteWithTheHooksCode)
{
    struct Case {
        const char *name;
        nb_result (*write)(nb_talon_buffer *);
        // Includes the failing call itself. For "xy" it is 5: four octets of length, which is 3
        // with the terminating zero, and then 'x', where the write fails.
        size_t calls_before_failure;
        uint32_t first_octet;
    } cases[] = {
        {"ulong", [](nb_talon_buffer *b) { return nb_talon_buffer_put_ulong(b, 0x01020304); }, 2, 0x04},
        {"buf", [](nb_talon_buffer *b) { return nb_talon_buffer_put_buf(b, "abcdef", 6); }, 3, 'a'},
        {"cstring", [](nb_talon_buffer *b) { return nb_talon_buffer_put_cstring(b, "xy"); }, 5, 0x03},
        // Padding octets are written as zeros, through the hook like any.
        {"pad", [](nb_talon_buffer *b) { return nb_talon_buffer_put_pad(b, 3); }, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OverflowRecorder recorder;
        recorder.fail_at = c.calls_before_failure;
        // An arbitrary code that has to come back unchanged, which shows that the buffer passes on
        // the hook's own result.
        recorder.failure = 4242;
        nb_talon_buffer *raw = nullptr;
        ASSERT_EQ(nb_talon_buffer_init_with_size_and_delegate(&raw, 1, &recorder, OverflowRecorder::hook, nullptr, 0),
                  0);
        BufferPtr buffer(raw);
        // Uses up the only octet of room, so everything the case writes goes to the hook.
        ASSERT_EQ(nb_talon_buffer_put_octet(raw, 0xFF), 0);
        EXPECT_EQ(c.write(raw), 4242);
        // No call may follow the failing one: the write stops there and does not offer the
        // remaining octets.
        ASSERT_EQ(recorder.calls.size(), c.calls_before_failure);
        EXPECT_EQ(recorder.calls[0].octet, c.first_octet);
    }
}

} // namespace
