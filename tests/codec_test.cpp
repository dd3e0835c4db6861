// Codec: packed little-endian writes, reads in either byte order, and the
// behaviour of every value at a growth, hook or end-of-data boundary.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "buffer.h"
#include "fixtures.h"
#include "log_capture.h"

namespace {

uint32_t consumed(const nb_talon_buffer *buffer)
{
    return static_cast<uint32_t>(buffer->read_ptr - buffer->base);
}

// Underflow hook that delivers a script one octet per call, storing each
// where it is asked to, and fails with 9999 when the script is used up.
struct Feeder {
    Octets script;
    size_t next = 0;
    std::vector<uint8_t *> places;

    static nb_result hook(void *data, nb_talon_buffer *, uint8_t *octet, uint8_t **, uint8_t **, uint8_t **, uint8_t **,
                          uintptr_t)
    {
        auto *self = static_cast<Feeder *>(data);
        self->places.push_back(octet);
        if (self->next == self->script.size())
            return 9999;
        *octet = self->script[self->next++];
        return 0;
    }
};

// A buffer holding the first `in_buffer` octets of `octets`; the rest come
// one at a time from the feeder.
BufferPtr buffer_fed_by(Feeder &feeder, const Octets &octets, size_t in_buffer)
{
    nb_talon_buffer *raw = nullptr;
    EXPECT_EQ(nb_talon_buffer_init_with_size_and_delegate(&raw, static_cast<uint32_t>(octets.size()), &feeder, nullptr,
                                                          Feeder::hook, 0),
              0);
    if (in_buffer > 0) {
        EXPECT_EQ(nb_talon_buffer_put_buf(raw, octets.data(), static_cast<uint32_t>(in_buffer)), 0);
    }
    feeder.script.assign(octets.begin() + static_cast<ptrdiff_t>(in_buffer), octets.end());
    return BufferPtr(raw);
}

// Overflow hook that doubles the storage through the addresses it gets and
// stores the octet, as growth would, recording each octet it was given.
struct Grower {
    std::vector<uint32_t> octets;

    static nb_result hook(void *data, nb_talon_buffer *, uint32_t octet, uint8_t **base, uint8_t **read_ptr,
                          uint8_t **write_ptr, uint8_t **end, uintptr_t)
    {
        static_cast<Grower *>(data)->octets.push_back(octet);
        size_t capacity = static_cast<size_t>(*end - *base);
        size_t read_offset = static_cast<size_t>(*read_ptr - *base);
        size_t write_offset = static_cast<size_t>(*write_ptr - *base);
        auto *storage = static_cast<uint8_t *>(std::realloc(*base, capacity * 2));
        if (storage == nullptr)
            return 4;
        *base = storage;
        *read_ptr = storage + read_offset;
        *write_ptr = storage + write_offset;
        *end = storage + capacity * 2;
        *(*write_ptr)++ = static_cast<uint8_t>(octet);
        return 0;
    }
};

// ---- Writes -------------------------------------------------------------------

const uint8_t key_octets[] = {9, 8, 7};

struct PutCase {
    const char *name;
    nb_result (*put)(nb_talon_buffer *);
    Octets expected;
};

const PutCase put_cases[] = {
    {"octet", [](nb_talon_buffer *b) { return nb_talon_buffer_put_octet(b, 0x7F); }, {0x7F}},
    {"char", [](nb_talon_buffer *b) { return nb_talon_buffer_put_char(b, 'a'); }, {0x61}},
    {"ushort", [](nb_talon_buffer *b) { return nb_talon_buffer_put_ushort(b, 0x0102); }, {0x02, 0x01}},
    {"short", [](nb_talon_buffer *b) { return nb_talon_buffer_put_short(b, -2); }, {0xFE, 0xFF}},
    {"ulong", [](nb_talon_buffer *b) { return nb_talon_buffer_put_ulong(b, 0x01020304); }, {0x04, 0x03, 0x02, 0x01}},
    {"long", [](nb_talon_buffer *b) { return nb_talon_buffer_put_long(b, -2); }, {0xFE, 0xFF, 0xFF, 0xFF}},
    {"buf", [](nb_talon_buffer *b) { return nb_talon_buffer_put_buf(b, key_octets, 3); }, {9, 8, 7}},
    {"empty buf", [](nb_talon_buffer *b) { return nb_talon_buffer_put_buf(b, nullptr, 0); }, {}},
    {"seq", [](nb_talon_buffer *b) { return nb_talon_buffer_put_seq(b, key_octets, 3); }, {3, 0, 0, 0, 9, 8, 7}},
    {"empty seq", [](nb_talon_buffer *b) { return nb_talon_buffer_put_seq(b, nullptr, 0); }, {0, 0, 0, 0}},
    {"cstring",
     [](nb_talon_buffer *b) { return nb_talon_buffer_put_cstring(b, "abc"); },
     {0x04, 0, 0, 0, 0x61, 0x62, 0x63, 0x00}},
    {"empty cstring", [](nb_talon_buffer *b) { return nb_talon_buffer_put_cstring(b, ""); }, {0x01, 0, 0, 0, 0x00}},
    {"null cstring", [](nb_talon_buffer *b) { return nb_talon_buffer_put_cstring(b, nullptr); }, {0, 0, 0, 0}},
};

TEST(CodecPut, PacksLittleEndianAtAnyOffsetAndAcrossGrowth)
{
    // One octet first, so every value starts at an odd offset; every small
    // capacity puts the growth boundary at each octet of the value in turn.
    for (const PutCase &c : put_cases) {
        for (uint32_t capacity = 1; capacity <= 12; ++capacity) {
            SCOPED_TRACE(testing::Message() << c.name << ", capacity " << capacity);
            BufferPtr buffer = buffer_of_size(capacity);
            ASSERT_EQ(nb_talon_buffer_put_octet(buffer.get(), 0xAA), 0);
            ASSERT_EQ(c.put(buffer.get()), 0);
            Octets expected{0xAA};
            expected.insert(expected.end(), c.expected.begin(), c.expected.end());
            EXPECT_EQ(unread(buffer.get()), expected);
        }
    }
}

TEST(CodecPut, SplitValueMeetsTheOverflowRoutineOnceAtTheBoundary)
{
    struct Case {
        const char *name;
        uint32_t capacity;
        uint32_t prefill;
        nb_result (*put)(nb_talon_buffer *);
        uint32_t octet_at_boundary;
        Octets written;
    } cases[] = {
        // Two octets of room: the third octet of the ulong meets the
        // boundary, the fourth goes straight into the new room.
        {"ulong",
         8,
         6,
         [](nb_talon_buffer *b) { return nb_talon_buffer_put_ulong(b, 0x01020304); },
         0x02,
         {0x04, 0x03, 0x02, 0x01}},
        // Four copied, the fifth through the boundary, five in one piece.
        {"buf",
         8,
         4,
         [](nb_talon_buffer *b) { return nb_talon_buffer_put_buf(b, "0123456789", 10); },
         '4',
         {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Grower grower;
        nb_talon_buffer *raw = nullptr;
        ASSERT_EQ(nb_talon_buffer_init_with_size_and_delegate(&raw, c.capacity, &grower, Grower::hook, nullptr, 0), 0);
        BufferPtr hooked(raw);
        BufferPtr grown = buffer_of_size(c.capacity);
        for (nb_talon_buffer *buffer : {hooked.get(), grown.get()}) {
            for (uint32_t i = 0; i < c.prefill; ++i)
                ASSERT_EQ(nb_talon_buffer_put_octet(buffer, 0xEE), 0);
            ASSERT_EQ(c.put(buffer), 0);
            EXPECT_EQ(nb_talon_buffer_size(buffer), c.capacity * 2);
            Octets written(buffer->base + c.prefill, buffer->write_ptr);
            EXPECT_EQ(written, c.written);
        }
        EXPECT_EQ(grower.octets, std::vector<uint32_t>{c.octet_at_boundary});
    }
}

// ---- Reads of single values -----------------------------------------------------

struct GetCase {
    const char *name;
    Octets input;
    uint8_t order;
    // Reads into a destination prefilled with 0xAA octets; the value read
    // (sign-extended for the signed reads) comes back through `value`.
    nb_result (*get)(nb_talon_buffer *, uint8_t order, int64_t *value);
    int64_t expected;
    nb_result code;
    uint32_t consumed;
};

nb_result get_octet(nb_talon_buffer *b, uint8_t, int64_t *value)
{
    uint8_t v = 0xAA;
    nb_result rc = nb_talon_buffer_get_octet(b, &v);
    *value = v;
    return rc;
}

nb_result get_char(nb_talon_buffer *b, uint8_t, int64_t *value)
{
    char v = static_cast<char>(0xAA);
    nb_result rc = nb_talon_buffer_get_char(b, &v);
    *value = static_cast<uint8_t>(v);
    return rc;
}

nb_result get_ushort(nb_talon_buffer *b, uint8_t order, int64_t *value)
{
    uint16_t v = 0xAAAA;
    nb_result rc = nb_talon_buffer_get_ushort(b, &v, order);
    *value = v;
    return rc;
}

nb_result get_short(nb_talon_buffer *b, uint8_t order, int64_t *value)
{
    int16_t v = static_cast<int16_t>(0xAAAA);
    nb_result rc = nb_talon_buffer_get_short(b, &v, order);
    *value = v;
    return rc;
}

nb_result get_ulong(nb_talon_buffer *b, uint8_t order, int64_t *value)
{
    uint32_t v = 0xAAAAAAAA;
    nb_result rc = nb_talon_buffer_get_ulong(b, &v, order);
    *value = v;
    return rc;
}

nb_result get_long(nb_talon_buffer *b, uint8_t order, int64_t *value)
{
    int32_t v = static_cast<int32_t>(0xAAAAAAAA);
    nb_result rc = nb_talon_buffer_get_long(b, &v, order);
    *value = v;
    return rc;
}

const GetCase get_cases[] = {
    {"octet", {0x7F, 0x01}, 1, get_octet, 0x7F, 0, 1},
    {"char", {0x61}, 0, get_char, 0x61, 0, 1},
    {"ushort order 1", {0x02, 0x01}, 1, get_ushort, 0x0102, 0, 2},
    {"ushort order 0", {0x02, 0x01}, 0, get_ushort, 0x0201, 0, 2},
    {"ushort order 2", {0x02, 0x01}, 2, get_ushort, 0x0201, 0, 2},
    {"short order 1", {0xFE, 0xFF}, 1, get_short, -2, 0, 2},
    {"short order 0", {0xFF, 0xFE}, 0, get_short, -2, 0, 2},
    {"ulong order 1", {0x04, 0x03, 0x02, 0x01}, 1, get_ulong, 0x01020304, 0, 4},
    {"ulong order 0", {0x04, 0x03, 0x02, 0x01}, 0, get_ulong, 0x04030201, 0, 4},
    {"ulong order 2", {0x04, 0x03, 0x02, 0x01}, 2, get_ulong, 0x04030201, 0, 4},
    {"long order 1", {0xFE, 0xFF, 0xFF, 0xFF}, 1, get_long, -2, 0, 4},
    {"long order 0", {0xFE, 0xFF, 0xFF, 0xFF}, 0, get_long, -16777217, 0, 4},
    // Running out: the octets before the end are consumed and stored in
    // their places; the rest of the destination is untouched.
    {"ulong 3 of 4 order 1", {0x11, 0x22, 0x33}, 1, get_ulong, 0xAA332211, NB_TALON_MARSHAL, 3},
    {"ulong 3 of 4 order 0", {0x11, 0x22, 0x33}, 0, get_ulong, 0x112233AA, NB_TALON_MARSHAL, 3},
    {"ushort 1 of 2 order 1", {0x11}, 1, get_ushort, 0xAA11, NB_TALON_MARSHAL, 1},
    {"ushort 1 of 2 order 0", {0x11}, 0, get_ushort, 0x11AA, NB_TALON_MARSHAL, 1},
    {"octet of none", {}, 1, get_octet, 0xAA, NB_TALON_MARSHAL, 0},
};

TEST(CodecGet, ReadsInTheSendersOrder)
{
    LogCapture log;
    for (const GetCase &c : get_cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        BufferPtr buffer = buffer_holding(c.input);
        int64_t value = 0;
        EXPECT_EQ(c.get(buffer.get(), c.order, &value), c.code);
        EXPECT_EQ(value, c.expected);
        EXPECT_EQ(consumed(buffer.get()), c.consumed);
        EXPECT_EQ(log.entries().size(), c.code == NB_TALON_MARSHAL ? 1u : 0u);
    }
}

TEST(CodecGet, OctetsFromTheUnderflowHookGoToTheirPlaces)
{
    // Every split between octets already in the buffer and octets the hook
    // delivers reads the same value as the whole value in the buffer.
    for (const GetCase &c : get_cases) {
        if (c.code != 0)
            continue;
        for (size_t in_buffer = 0; in_buffer <= c.consumed; ++in_buffer) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << in_buffer << " in the buffer");
            Feeder feeder;
            Octets input(c.input.begin(), c.input.begin() + c.consumed);
            BufferPtr buffer = buffer_fed_by(feeder, input, in_buffer);
            int64_t value = 0;
            EXPECT_EQ(c.get(buffer.get(), c.order, &value), 0);
            EXPECT_EQ(value, c.expected);
            EXPECT_EQ(feeder.next, c.consumed - in_buffer);
        }
    }
}

// Where the octet of the given significance lies in a host-order ulong.
size_t host_place(uint32_t significance)
{
    uint32_t probe = uint32_t{0xFF} << (8 * significance);
    const auto *octets = reinterpret_cast<const uint8_t *>(&probe);
    size_t place = 0;
    while (octets[place] != 0xFF)
        ++place;
    return place;
}

TEST(CodecGet, FailingUnderflowHookEndsTheReadWithItsCode)
{
    LogCapture log;
    for (uint8_t order : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(testing::Message() << "order " << int{order});
        Feeder feeder;
        BufferPtr buffer = buffer_fed_by(feeder, {0x11, 0x22}, 2);
        uint32_t value = 0xAAAAAAAA;
        // The hook's own code, unchanged, and no log entry.
        EXPECT_EQ(nb_talon_buffer_get_ulong(buffer.get(), &value, order), 9999);
        EXPECT_EQ(value, order == 1 ? 0xAAAA2211u : 0x1122AAAAu);
        // Asked once, for the third octet read, at that octet's place.
        ASSERT_EQ(feeder.places.size(), 1u);
        EXPECT_EQ(feeder.places[0], reinterpret_cast<uint8_t *>(&value) + host_place(order == 1 ? 2 : 1));
    }
    EXPECT_TRUE(log.entries().empty());
}

// ---- Every read at the end of the data ------------------------------------------

TEST(CodecGet, EmptyBufferGivesMarshalWithOneLogEntryAndNoWrite)
{
    struct Case {
        const char *name;
        std::function<nb_result(nb_talon_buffer *, uint8_t *destination)> read;
    } cases[] = {
        {"octet", [](nb_talon_buffer *b, uint8_t *d) { return nb_talon_buffer_get_octet(b, d); }},
        {"ushort",
         [](nb_talon_buffer *b, uint8_t *d) {
             uint16_t v;
             std::memcpy(&v, d, 2);
             nb_result rc = nb_talon_buffer_get_ushort(b, &v, 1);
             std::memcpy(d, &v, 2);
             return rc;
         }},
        {"ulong",
         [](nb_talon_buffer *b, uint8_t *d) {
             uint32_t v;
             std::memcpy(&v, d, 4);
             nb_result rc = nb_talon_buffer_get_ulong(b, &v, 0);
             std::memcpy(d, &v, 4);
             return rc;
         }},
        {"buf", [](nb_talon_buffer *b, uint8_t *d) { return nb_talon_buffer_get_buf(b, d, 3); }},
        {"seq",
         [](nb_talon_buffer *b, uint8_t *d) {
             uint32_t length = 8;
             return nb_talon_buffer_get_seq(b, d, &length, 1);
         }},
        {"cstring",
         [](nb_talon_buffer *b, uint8_t *d) {
             uint32_t length = 8;
             return nb_talon_buffer_get_cstring(b, reinterpret_cast<char *>(d), &length, 1);
         }},
        {"allocating",
         [](nb_talon_buffer *b, uint8_t *) {
             uint8_t *block = nullptr;
             uint32_t length = 0;
             nb_result rc = nb_talon_buffer_allocate_and_get_seq(b, &block, &length, 1);
             EXPECT_EQ(block, nullptr);
             return rc;
         }},
        {"zero-copy",
         [](nb_talon_buffer *b, uint8_t *) {
             uint8_t *start = nullptr;
             uint32_t length = 0;
             return nb_talon_buffer_get_zerocopy_seq(b, &start, &length, 1);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        BufferPtr buffer = buffer_of_size(8);
        uint8_t destination[8];
        std::memset(destination, 0xAA, sizeof destination);
        EXPECT_EQ(c.read(buffer.get(), destination), NB_TALON_MARSHAL);
        for (uint8_t octet : destination)
            EXPECT_EQ(octet, 0xAA);
        ASSERT_EQ(log.entries().size(), 1u);
        const LogEntry &entry = log.entries()[0];
        EXPECT_EQ(entry.level, 2);
        EXPECT_EQ(entry.file, "src/talon/buffer.cpp");
        EXPECT_TRUE(LeadsToItsCall(entry));
        EXPECT_GT(entry.line, 0);
        EXPECT_EQ(entry.function, "nb_talon_buffer_underflow");
        EXPECT_EQ(entry.message, "internal error\n");
    }
}

// ---- Blocks and sequences -------------------------------------------------------

TEST(CodecGet, BlockReadCopiesWhatIsThereThenAsksTheHookOnce)
{
    // A hook that, asked for one octet, also refills the buffer: the rest
    // of the block is then copied without asking again.
    struct Refill {
        Octets more;
        int calls = 0;
        static nb_result hook(void *data, nb_talon_buffer *, uint8_t *octet, uint8_t **base, uint8_t **read_ptr,
                              uint8_t **write_ptr, uint8_t **, uintptr_t)
        {
            auto *self = static_cast<Refill *>(data);
            ++self->calls;
            *octet = 0x40;
            std::memcpy(*base, self->more.data(), self->more.size());
            *read_ptr = *base;
            *write_ptr = *base + self->more.size();
            return 0;
        }
    } refill{{0x41, 0x42, 0x43, 0x44}};
    nb_talon_buffer *raw = nullptr;
    ASSERT_EQ(nb_talon_buffer_init_with_size_and_delegate(&raw, 4, &refill, nullptr, Refill::hook, 0), 0);
    BufferPtr buffer(raw);
    ASSERT_EQ(nb_talon_buffer_put_buf(raw, "012", 3), 0);

    uint8_t destination[8] = {};
    ASSERT_EQ(nb_talon_buffer_get_buf(raw, destination, 7), 0);
    EXPECT_EQ(refill.calls, 1);
    const uint8_t expected[8] = {'0', '1', '2', 0x40, 0x41, 0x42, 0x43, 0};
    EXPECT_EQ(std::memcmp(destination, expected, sizeof expected), 0);
    EXPECT_EQ(nb_talon_buffer_bytes_used(raw), 1u);
}

// The encoding of "abc" as a string, and as much of it as a case keeps.
const Octets abc = {0x04, 0, 0, 0, 'a', 'b', 'c', 0};

TEST(CodecGet, BoundedReadsKeepToTheRoomGiven)
{
    struct Case {
        const char *name;
        Octets input;
        uint8_t order;
        uint32_t room;
        nb_result code;
        uint32_t length;
        uint32_t consumed;
        Octets destination; // its first octets afterwards
    } cases[] = {
        {"room below length", abc, 1, 3, NB_TALON_TOO_LONG, 4, 4, {0xAA, 0xAA, 0xAA, 0xAA}},
        {"room 0", abc, 1, 0, NB_TALON_TOO_LONG, 4, 4, {0xAA}},
        {"room equal to length", abc, 1, 4, 0, 4, 8, {'a', 'b', 'c', 0, 0xAA}},
        {"room above length", abc, 1, 5, 0, 4, 8, {'a', 'b', 'c', 0, 0xAA}},
        {"length 0", {0, 0, 0, 0}, 1, 4, 0, 0, 4, {0xAA}},
        {"octets run out", {5, 0, 0, 0, 'x', 'y'}, 1, 8, NB_TALON_MARSHAL, 5, 6, {'x', 'y', 0xAA}},
        // The two length octets there land in the low half of the room (8).
        {"length runs out", {5, 0}, 1, 8, NB_TALON_MARSHAL, 5, 2, {0xAA}},
        {"big-endian length", {0, 0, 0, 2, 'x', 'y'}, 0, 2, 0, 2, 6, {'x', 'y', 0xAA}},
    };
    for (bool as_string : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (as_string ? ", cstring" : ", seq"));
            LogCapture log;
            BufferPtr buffer = buffer_holding(c.input);
            uint8_t destination[8];
            std::memset(destination, 0xAA, sizeof destination);
            uint32_t length = c.room;
            nb_result rc = as_string ? nb_talon_buffer_get_cstring(buffer.get(), reinterpret_cast<char *>(destination),
                                                                   &length, c.order)
                                     : nb_talon_buffer_get_seq(buffer.get(), destination, &length, c.order);
            EXPECT_EQ(rc, c.code);
            EXPECT_EQ(length, c.length);
            EXPECT_EQ(consumed(buffer.get()), c.consumed);
            EXPECT_EQ(Octets(destination, destination + c.destination.size()), c.destination);
        }
    }
}

TEST(CodecGet, AllocatingReadsHandOverABlockOfTheLengthRead)
{
    struct Case {
        const char *name;
        Octets input;
        nb_result code;
        uint32_t length;
        uint32_t consumed;
        Octets block; // its first octets afterwards; empty: null block
    } cases[] = {
        {"whole", abc, 0, 4, 8, {'a', 'b', 'c', 0}},
        // Ten announced, four there: the four are consumed, and nothing is
        // allocated for a length that cannot be read.
        {"ten announced four there", {10, 0, 0, 0, 1, 2, 3, 4}, NB_TALON_MARSHAL, 10, 8, {}},
        {"4 GiB announced", {0xFF, 0xFF, 0xFF, 0xFF, 1}, NB_TALON_MARSHAL, 0xFFFFFFFFu, 5, {}},
        {"length runs out", {10, 0, 0}, NB_TALON_MARSHAL, 0, 3, {}},
    };
    for (bool as_string : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (as_string ? ", cstring" : ", seq"));
            LogCapture log;
            BufferPtr buffer = buffer_holding(c.input);
            static uint8_t sentinel;
            uint8_t *block = &sentinel; // must be replaced, also on failure
            uint32_t length = 0;
            nb_result rc = as_string ? nb_talon_buffer_allocate_and_get_cstring(
                                           buffer.get(), reinterpret_cast<char **>(&block), &length, 1)
                                     : nb_talon_buffer_allocate_and_get_seq(buffer.get(), &block, &length, 1);
            EXPECT_EQ(rc, c.code);
            EXPECT_EQ(consumed(buffer.get()), c.consumed);
            if (c.length != 0) {
                EXPECT_EQ(length, c.length);
            }
            if (c.block.empty()) {
                EXPECT_EQ(block, nullptr);
            } else {
                ASSERT_NE(block, nullptr);
                EXPECT_EQ(Octets(block, block + c.block.size()), c.block);
            }
            if (block != &sentinel)
                std::free(block);
        }
    }
}

TEST(CodecGet, AllocatingReadWithTheHookTakesTheRestFromIt)
{
    // A length beyond the octets in the buffer is no failure when the hook
    // can deliver the rest.
    Feeder feeder;
    BufferPtr buffer = buffer_fed_by(feeder, {6, 0, 0, 0, 1, 2, 3, 4, 5, 6}, 6);
    uint8_t *block = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(nb_talon_buffer_allocate_and_get_seq(buffer.get(), &block, &length, 1), 0);
    ASSERT_EQ(length, 6u);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(Octets(block, block + 6), (Octets{1, 2, 3, 4, 5, 6}));
    std::free(block);
}

TEST(CodecGet, ZeroCopyReadsPointIntoTheBufferWithoutTheHook)
{
    struct Case {
        const char *name;
        Octets input;
        nb_result code;
        uint32_t length;
        uint32_t consumed;
        bool points_in; // else the result is null
    } cases[] = {
        {"whole", abc, 0, 4, 8, true},
        {"whole with more after", {2, 0, 0, 0, 'x', 'y', 'z'}, 0, 2, 6, true},
        {"length 0", {0, 0, 0, 0, 'x'}, 0, 0, 4, false},
        // Only the octets already there count: the hook is never asked.
        {"five announced three there", {5, 0, 0, 0, 'x', 'y', 'z'}, NB_TALON_TOO_LONG, 5, 4, false},
    };
    for (bool as_string : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (as_string ? ", cstring" : ", seq"));
            Feeder feeder;
            BufferPtr buffer = buffer_fed_by(feeder, c.input, c.input.size());
            feeder.script = {0x55, 0x55, 0x55, 0x55};
            uint8_t *start = nullptr;
            uint32_t length = 0;
            nb_result rc =
                as_string
                    ? nb_talon_buffer_get_zerocopy_cstring(buffer.get(), reinterpret_cast<char **>(&start), &length, 1)
                    : nb_talon_buffer_get_zerocopy_seq(buffer.get(), &start, &length, 1);
            EXPECT_EQ(rc, c.code);
            EXPECT_EQ(length, c.length);
            EXPECT_EQ(consumed(buffer.get()), c.consumed);
            EXPECT_EQ(start, c.points_in ? buffer->base + 4 : nullptr);
            EXPECT_TRUE(feeder.places.empty());
        }
    }
}

} // namespace
