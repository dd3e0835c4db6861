// Object references: their wire form, reading them back in either byte
// order, text that arrives unterminated, and what a failed read leaves.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "buffer.h"
#include "fixtures.h"
#include "log_capture.h"

namespace {

// ---- Records --------------------------------------------------------------------

struct ProfileFields {
    uint32_t tag;
    uint8_t major;
    uint8_t minor;
    nb_ipv4_address address;
    uint16_t port;
    // The key is raw octets measured by its size. No NUL is added, and an empty string stands for
    // a key of length 0.
    std::string key;
};

const ProfileFields example = {TAG_INTERNET_IOP, 1, 0, {{10, 0, 0, 1}}, 2000, "k1"};

// An object holding a reference built from the fields_list, as the ORB builds one.
ObjectPtr object_with(const char *type_id, const std::vector<ProfileFields> &profiles)
{
    // The checks here are EXPECT and not ASSERT because googletest's fatal assertions work only in
    // functions returning void, and this one returns the object.
    nb_talon_object *object = nullptr;
    EXPECT_EQ(nb_talon_object_init(&object), 0);
    EXPECT_EQ(nb_talon_ior_init(&object->ior), 0);
    if (type_id != nullptr)
        object->ior->type_id = strdup(type_id);
    // The tail points at the link to fill next: first the head of the list, then the next field of
    // the profile just made. Profiles are thus appended in the order given, which the octet
    // comparisons depend on.
    nb_talon_profile **tail = &object->ior->profiles;
    for (const ProfileFields &fields : profiles) {
        EXPECT_EQ(nb_talon_profile_init(tail), 0);
        nb_talon_profile *profile = *tail;
        profile->tag = fields.tag;
        profile->major = fields.major;
        profile->minor = fields.minor;
        profile->address = fields.address;
        profile->port = fields.port;
        profile->object_key_length = static_cast<uint32_t>(fields.key.size());
        // The key is copied without a terminator. For an empty key the pointer stays as the init
        // call left it, and only the length of 0 describes it.
        if (!fields.key.empty()) {
            profile->object_key = static_cast<uint8_t *>(std::malloc(fields.key.size()));
            std::memcpy(profile->object_key, fields.key.data(), fields.key.size());
        }
        // The count is a field of its own and is kept in step with the list by hand. The tests
        // expect this number on the wire ahead of the profiles.
        ++object->ior->profile_count;
        tail = &profile->next;
    }
    return ObjectPtr(object);
}

// Collects the linked profiles in list order. The pointers are borrowed, so the vector is of use
// only while the object lives.
std::vector<const nb_talon_profile *> profiles_of(const nb_talon_object *object)
{
    std::vector<const nb_talon_profile *> list;
    // The limit of 64 ends the walk even if a faulty list loops back on itself; the size check in
    // the calling test then fails instead of the test hanging.
    for (const nb_talon_profile *p = object->ior->profiles; p != nullptr && list.size() < 64; p = p->next)
        list.push_back(p);
    return list;
}

void expect_profile(const nb_talon_profile *profile, const ProfileFields &fields)
{
    EXPECT_EQ(profile->tag, fields.tag);
    EXPECT_EQ(profile->major, fields.major);
    EXPECT_EQ(profile->minor, fields.minor);
    EXPECT_EQ(Octets(profile->address.octet, profile->address.octet + 4),
              Octets(fields.address.octet, fields.address.octet + 4));
    EXPECT_EQ(profile->port, fields.port);
    // A fatal check, since the comparison below reads as many octets as the expected key has. It
    // leaves only this helper, so the calling test goes on.
    ASSERT_EQ(profile->object_key_length, fields.key.size());
    if (!fields.key.empty()) {
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(profile->object_key), fields.key.size()), fields.key);
    }
}

// ---- Wire octets written by hand --------------------------------------------------

struct Wire {
    // Octets gathered so far. The methods append and return the same object, so calls chain in
    // wire order. Nothing is padded for alignment: a four-octet length may start at any offset.
    Octets octets;

    Wire &octet(uint8_t value)
    {
        octets.push_back(value);
        return *this;
    }
    // Order 1 puts the lowest octet first, and any other value puts the highest first. For
    // example, 24 becomes 18 00 00 00 in order 1 and 00 00 00 18 otherwise.
    Wire &ulong(uint32_t value, uint8_t order = 1)
    {
        for (int i = 0; i < 4; ++i)
            octet(static_cast<uint8_t>(value >> (order == 1 ? 8 * i : 24 - 8 * i)));
        return *this;
    }
    Wire &ushort(uint16_t value, uint8_t order = 1)
    {
        // 2000 is 0x07D0, so it goes out as D0 07 in order 1 and as 07 D0 otherwise.
        octet(static_cast<uint8_t>(order == 1 ? value : value >> 8));
        return octet(static_cast<uint8_t>(order == 1 ? value >> 8 : value));
    }
    // A length and exactly the octets given (the NUL only when included).
    Wire &counted(const std::string &text, uint8_t order = 1)
    {
        ulong(static_cast<uint32_t>(text.size()), order);
        octets.insert(octets.end(), text.begin(), text.end());
        return *this;
    }
    // One profile of tag 250, version 1.2, port 2000 and key "k1", with the
    // encapsulation length and host text given.
    Wire &profile(uint8_t order, uint8_t inner_order, uint32_t encapsulation_length, const std::string &host)
    {
        // The tag and the encapsulation length lie outside the encapsulation and follow the outer
        // order. The length is written as given, so a test can state a wrong one; the right one is
        // 15 plus the size of the host text.
        ulong(TAG_UDP_IOP, order).ulong(encapsulation_length, order);
        // The encapsulation opens with its own order octet, written unchanged, and the values
        // after it follow that order. The host text has to bring its own NUL if it is to have one.
        octet(inner_order).octet(1).octet(2).counted(host, inner_order).ushort(2000, inner_order);
        return counted("k1", inner_order);
    }
};

// Built with a count because a string made from the literal "\0" would stop at the NUL and be
// empty.
const std::string nul(1, '\0');

// ---- Writing ------------------------------------------------------------------------

TEST(ReferenceWrite, ProfileIsItsFieldsWithTheEncapsulationLength)
{
    struct Case {
        ProfileFields profile;
        uint32_t size;                 // 21 + host text + key
        uint32_t encapsulation_length; // 13 + host text + key
    } cases[] = {
        {example, 32, 24},
        {{TAG_UDP_IOP, 1, 0, {{127, 0, 0, 1}}, 1, ""}, 31, 23},
        {{TAG_MULTICAST_IOP, 2, 7, {{255, 255, 255, 255}}, 65535, "key"}, 40, 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        ObjectPtr object = object_with(nullptr, {c.profile});
        BufferPtr buffer = buffer_of_size(64);
        ASSERT_EQ(nb_talon_buffer_put_profile(buffer.get(), object->ior->profiles), 0);
        Octets written = unread(buffer.get());
        ASSERT_EQ(written.size(), c.size);
        // The encapsulation length follows the four tag octets and counts what comes after itself,
        // so it is 8 less than the whole profile: 24 of 32 for the example.
        EXPECT_EQ(Octets(written.begin() + 4, written.begin() + 8), Wire().ulong(c.encapsulation_length).octets);
    }
    // The example, octet for octet.
    ObjectPtr object = object_with(nullptr, {example});
    BufferPtr buffer = buffer_of_size(64);
    ASSERT_EQ(nb_talon_buffer_put_profile(buffer.get(), object->ior->profiles), 0);
    // In order: tag; length 0x18, which is 24; order octet 1; version 1.0; host length 9 and the
    // text with its NUL; port D0 07, which is 2000; key length 2 and "k1". The host length starts
    // at offset 11, which shows that no padding is put in.
    const Octets expected = {0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00,
                             0x09, 0x00, 0x00, 0x00, 0x31, 0x30, 0x2E, 0x30, 0x2E, 0x30, 0x2E,
                             0x31, 0x00, 0xD0, 0x07, 0x02, 0x00, 0x00, 0x00, 0x6B, 0x31};
    EXPECT_EQ(unread(buffer.get()), expected);
}

TEST(ReferenceWrite, ReferenceIsTypeIdCountAndProfilesInOrder)
{
    ObjectPtr empty = object_with("T", {});
    BufferPtr buffer = buffer_of_size(64);
    ASSERT_EQ(nb_talon_buffer_put_object(buffer.get(), empty.get()), 0);
    EXPECT_EQ(unread(buffer.get()), Wire().counted("T" + nul).ulong(0).octets);

    // With a null type id the reference starts with a bare length of 0, so the count is at offset
    // 4 and the first profile at offset 8.
    ObjectPtr two = object_with(nullptr, {example, example});
    // The buffer is used again; without the reset the octets of the first reference would still be
    // in front.
    nb_talon_buffer_reset(buffer.get());
    ASSERT_EQ(nb_talon_buffer_put_object(buffer.get(), two.get()), 0);
    Octets written = unread(buffer.get());
    ASSERT_EQ(written.size(), 4u + 4 + 32 + 32);
    EXPECT_EQ(Octets(written.begin(), written.begin() + 8), Wire().ulong(0).ulong(2).octets);
    // Equal profiles must give equal octets even though they start at different offsets.
    EXPECT_EQ(Octets(written.begin() + 8, written.begin() + 40), Octets(written.begin() + 40, written.end()));
}

// Two profiles after a type id, written into a roomy buffer.
Octets reference_octets(const nb_talon_object *object)
{
    // The room is far more than the references in these tests need, so the result can serve as the
    // form written without growth.
    BufferPtr buffer = buffer_of_size(1024);
    EXPECT_EQ(nb_talon_buffer_put_object(buffer.get(), object), 0);
    return unread(buffer.get());
}

TEST(ReferenceWrite, GrowthAtAnyOctetOfTheReferenceKeepsItIntact)
{
    ObjectPtr object = object_with("IDL:x:1.0", {example, {TAG_UDP_IOP, 1, 0, {{127, 0, 0, 1}}, 7, "abcdef"}});
    const Octets expected = reference_octets(object.get());
    // The free room of the buffer ends at each octet of the reference in
    // turn, the encapsulation length octets among them.
    const uint32_t capacity = 128;
    ASSERT_LT(expected.size(), capacity);
    // The reference takes 87 octets: 14 of type id, 4 of count, then 32 and 37 of profiles. The
    // prefill runs from 42 to 127, leaving room for 86 down to 1. Room for 87 is left out because
    // the whole reference would fit.
    for (uint32_t prefill = capacity - static_cast<uint32_t>(expected.size()) + 1; prefill < capacity; ++prefill) {
        SCOPED_TRACE(testing::Message() << "room " << capacity - prefill);
        BufferPtr buffer = buffer_of_size(capacity);
        for (uint32_t i = 0; i < prefill; ++i)
            ASSERT_EQ(nb_talon_buffer_put_octet(buffer.get(), 0xEE), 0);
        ASSERT_EQ(nb_talon_buffer_put_object(buffer.get(), object.get()), 0);
        // One doubling is enough: at most 127 octets of filler and 87 of reference come to 214,
        // below 256.
        EXPECT_EQ(nb_talon_buffer_size(buffer.get()), 2 * capacity);
        // The base is taken from the buffer after the write, since growth may have moved the
        // storage. The filler is skipped.
        EXPECT_EQ(Octets(buffer->base + prefill, buffer->write_ptr), expected);
    }
}

TEST(ReferenceWrite, HookThatPassesOctetsOnCarriesTheWholeReference)
{
    // A 4-octet window: each overflow hands on what the window holds and
    // rewinds. No octet of a profile stays in storage to be patched later.
    struct Relay {
        Octets passed;
        // Called with the octet that found no room. The window's contents must be saved before the
        // pointers are rewound, and the pending octet then becomes the first in the emptied
        // window. Dropping it would lose one octet at each overflow.
        static nb_result hook(void *data, nb_talon_buffer *, uint32_t octet, uint8_t **base, uint8_t **read_ptr,
                              uint8_t **write_ptr, uint8_t **, uintptr_t)
        {
            auto *self = static_cast<Relay *>(data);
            self->passed.insert(self->passed.end(), *read_ptr, *write_ptr);
            *read_ptr = *base;
            *write_ptr = *base;
            *(*write_ptr)++ = static_cast<uint8_t>(octet);
            return 0;
        }
    } relay;
    ObjectPtr object = object_with("IDL:x:1.0", {example, example});
    nb_talon_buffer *raw = nullptr;
    // The buffer is given the address of relay, which is declared before it and so outlives it.
    ASSERT_EQ(nb_talon_buffer_init_with_size_and_delegate(&raw, 4, &relay, Relay::hook, nullptr, 0), 0);
    BufferPtr buffer(raw);
    ASSERT_EQ(nb_talon_buffer_put_object(raw, object.get()), 0);
    Octets all = relay.passed;
    // What was written after the last overflow is still in the window and never reached the hook,
    // so it is added before comparing.
    Octets rest = unread(raw);
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(all, reference_octets(object.get()));
}

// ---- Reading ------------------------------------------------------------------------

TEST(ReferenceRead, WrittenReferenceReadsBackTheSame)
{
    const std::vector<ProfileFields> fields_list = {
        example,
        {TAG_UDP_IOP, 1, 2, {{127, 0, 0, 1}}, 65535, ""},
        {TAG_MULTICAST_IOP, 0, 0, {{255, 255, 255, 255}}, 1, std::string(40, 'q')},
    };
    struct Case {
        const char *type_id;
        size_t profiles;
    } cases[] = {{"IDL:omg.org/CORBA/OBJECT:1.0", 3}, {nullptr, 1}, {"T", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.profiles);
        // A case takes the first so many entries of the list, so the one with a null type id
        // carries just the example.
        std::vector<ProfileFields> used(fields_list.begin(), fields_list.begin() + static_cast<ptrdiff_t>(c.profiles));
        ObjectPtr written = object_with(c.type_id, used);
        BufferPtr buffer = buffer_holding(reference_octets(written.get()));

        nb_talon_object *raw = nullptr;
        ASSERT_EQ(nb_talon_buffer_get_object(buffer.get(), &raw, NB_TALON_LITTLE_ENDIAN), 0);
        ObjectPtr read(raw);
        // Nothing may be left over: the reader has to stop exactly at the end of the reference.
        EXPECT_EQ(nb_talon_buffer_bytes_used(buffer.get()), 0u);
        // Reading fills in only the reference. The fields for a connection are expected unset and
        // the buffer size at its default.
        EXPECT_EQ(read->profile, nullptr);
        EXPECT_EQ(read->channel, nullptr);
        EXPECT_EQ(read->socket_options, nullptr);
        EXPECT_EQ(read->buffer_size, NB_TALON_DEFAULT_BUFFER_SIZE);
        ASSERT_NE(read->ior, nullptr);
        if (c.type_id == nullptr)
            EXPECT_EQ(read->ior->type_id, nullptr);
        else
            EXPECT_STREQ(read->ior->type_id, c.type_id);
        // The count field and the length of the list are checked separately, because the field
        // holds the number read from the wire and not a tally of linked profiles.
        EXPECT_EQ(read->ior->profile_count, c.profiles);
        EXPECT_EQ(read->ior->next, nullptr);
        std::vector<const nb_talon_profile *> list = profiles_of(read.get());
        ASSERT_EQ(list.size(), c.profiles);
        for (size_t i = 0; i < list.size(); ++i)
            expect_profile(list[i], used[i]);
    }
}

TEST(ReferenceRead, WireCases)
{
    // These are the values Wire::profile writes for itself; only the address varies with the host
    // text of a case.
    const ProfileFields read_back = {TAG_UDP_IOP, 1, 2, {{10, 0, 0, 1}}, 2000, "k1"};
    const std::string host = "10.0.0.1" + nul;
    // The Wire methods change the object they are called on, so the cases below start from copies
    // of this prefix.
    const Wire one_profile = Wire().counted("T" + nul).ulong(1);
    struct Case {
        const char *name;
        Octets octets;
        // Order passed to the reader. The cases use 1 for little endian and both 0 and 2 for big
        // endian, so a value other than 1 is covered besides 0.
        uint8_t order;
        nb_result code;
        const char *type_id;     // expected afterwards (null for none)
        nb_ipv4_address address; // of the profile read, when code is 0
    } cases[] = {
        {"right length", Wire(one_profile).profile(1, 1, 24, host).octets, 1, 0, "T", read_back.address},
        // The encapsulation length is not checked or used.
        {"wrong length", Wire(one_profile).profile(1, 1, 999, host).octets, 1, 0, "T", read_back.address},
        {"length 0", Wire(one_profile).profile(1, 1, 0, host).octets, 1, 0, "T", read_back.address},
        // The caller's order governs the outside, the encapsulation's octet
        // the inside.
        {"big endian outside", Wire().counted("T" + nul, 0).ulong(1, 0).profile(0, 1, 24, host).octets, 0, 0, "T",
         read_back.address},
        {"big endian throughout", Wire().counted("T" + nul, 0).ulong(1, 0).profile(2, 7, 24, host).octets, 2, 0, "T",
         read_back.address},
        {"host text of 16",
         Wire(one_profile).profile(1, 1, 31, "255.255.255.255" + nul).octets,
         1,
         0,
         "T",
         {{255, 255, 255, 255}}},
        {"host text of 17",
         Wire(one_profile).profile(1, 1, 32, "255.255.255.2555" + nul).octets,
         1,
         NB_TALON_TOO_LONG,
         "T",
         {}},
        {"host text of 0", Wire(one_profile).profile(1, 1, 15, "").octets, 1, NB_TALON_MARSHAL, "T", {}},
        {"host text without NUL", Wire(one_profile).profile(1, 1, 23, "10.0.0.1").octets, 1, NB_TALON_MARSHAL, "T", {}},
        {"host text naming no address",
         Wire(one_profile).profile(1, 1, 21, "1.2.3" + nul).octets,
         1,
         NB_KEEL_ERR_RESOLVE,
         "T",
         {}},
        // A null type id goes out as length 0, and comes back as null.
        {"type id of 0", Wire().ulong(0).ulong(1).profile(1, 1, 24, host).octets, 1, 0, nullptr, read_back.address},
        {"type id without NUL", Wire().counted("IDL").ulong(0).octets, 1, NB_TALON_MARSHAL, nullptr, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BufferPtr buffer = buffer_holding(c.octets);
        nb_talon_object *raw = nullptr;
        // Not a fatal check, so that the object is still taken over and examined when the code is
        // wrong.
        EXPECT_EQ(nb_talon_buffer_get_object(buffer.get(), &raw, c.order), c.code);
        // A failed read must hand out an object too. The caller owns it, hence the ObjectPtr taken
        // before the code is looked at.
        ASSERT_NE(raw, nullptr);
        ObjectPtr read(raw);
        ASSERT_NE(read->ior, nullptr);
        if (c.type_id == nullptr)
            EXPECT_EQ(read->ior->type_id, nullptr);
        else
            EXPECT_STREQ(read->ior->type_id, c.type_id);
        std::vector<const nb_talon_profile *> list = profiles_of(read.get());
        if (c.code != 0) {
            // The profile being read is released, not linked.
            EXPECT_TRUE(list.empty());
            continue;
        }
        // This holds for the stated lengths of 999 and 0 as well: the reader moves on by the
        // fields it reads and not by the encapsulation length.
        EXPECT_EQ(nb_talon_buffer_bytes_used(buffer.get()), 0u);
        ASSERT_EQ(list.size(), 1u);
        ProfileFields expected = read_back;
        expected.address = c.address;
        expect_profile(list[0], expected);
    }
}

TEST(ReferenceRead, OwnReferenceReadInTheWrongOrderFails)
{
    // Read big endian, the count 1 becomes 2^24: the profiles after the
    // first find the data ended.
    LogCapture log;
    // The null type id matters here: its length of 0 reads the same in either order, so the read
    // gets as far as the count. A real type id would have failed on its length.
    ObjectPtr written = object_with(nullptr, {example});
    BufferPtr buffer = buffer_holding(reference_octets(written.get()));
    nb_talon_object *raw = nullptr;
    EXPECT_EQ(nb_talon_buffer_get_object(buffer.get(), &raw, 0), NB_TALON_MARSHAL);
    ObjectPtr read(raw);
    ASSERT_NE(read, nullptr);
    // The field keeps the count claimed on the wire, even though only one profile is linked.
    EXPECT_EQ(read->ior->profile_count, 1u << 24);
    // The first profile still reads: its encapsulation length is not used, and its own order octet
    // of 1 governs the fields inside.
    EXPECT_EQ(profiles_of(read.get()).size(), 1u);
    // One entry shows that reading stops at the first profile that fails, instead of trying the
    // millions still claimed.
    EXPECT_EQ(log.entries().size(), 1u);
}

TEST(ReferenceRead, ReferenceCutAnywhereFailsWithWhatWasReadLinked)
{
    // Each prefix of a two-profile reference: the object holds the profiles
    // read whole and nothing else; releasing it releases all (the leak
    // checker of the sanitizer build watches the rest).
    LogCapture log;
    ObjectPtr written = object_with("IDL:x:1.0", {example, {TAG_UDP_IOP, 1, 0, {{127, 0, 0, 1}}, 7, "abcdef"}});
    const Octets whole = reference_octets(written.get());
    // Four octets of length, then the nine characters of the type id and its NUL. The type id thus
    // ends at 14, the count at 18 and the first profile at 50.
    const size_t type_id_end = 4 + 10;
    const size_t count_end = type_id_end + 4;
    const size_t first_end = count_end + 32;
    // The loop stops short of the full 87 octets, as the uncut reference would read without error.
    // A cut at 0 tries an empty buffer.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(testing::Message() << "cut at " << cut);
        BufferPtr buffer = buffer_holding(Octets(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut)));
        nb_talon_object *raw = nullptr;
        EXPECT_EQ(nb_talon_buffer_get_object(buffer.get(), &raw, NB_TALON_LITTLE_ENDIAN), NB_TALON_MARSHAL);
        ObjectPtr read(raw);
        ASSERT_NE(read, nullptr);
        ASSERT_NE(read->ior, nullptr);
        // A type id that is only partly there is not kept: a cut at 13 lacks just the NUL and
        // still leaves null.
        if (cut < type_id_end)
            EXPECT_EQ(read->ior->type_id, nullptr);
        else
            EXPECT_STREQ(read->ior->type_id, "IDL:x:1.0");
        // The count is examined only once its four octets are all present; for shorter cuts the
        // test says nothing about it.
        if (cut >= count_end) {
            EXPECT_EQ(read->ior->profile_count, 2u);
        }
        // The second profile is never whole in a prefix, so at most one is linked: none for a cut
        // at 49, one from 50 on.
        EXPECT_EQ(profiles_of(read.get()).size(), cut >= first_end ? 1u : 0u);
    }
}

} // namespace
