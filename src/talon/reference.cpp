// Object references: the reference, profile and object records, and their
// wire form (type id string, profile count, then each profile as tag,
// encapsulation length and encapsulation).
#include <cstdlib>
#include <cstring>

#include "buffer.h"
#include "nbop.h"
#include "object.h"

namespace {

// Octets an encapsulation length stands for that are not host text or key:
// byte order, major, minor (1 each), host text length (4), port (2) and key
// length (4).
constexpr uint32_t encapsulation_fixed_octets = 13;

// Text from the wire is handed on only when it is terminated inside its own
// length: the length counts the NUL, so its last octet must be one.
bool is_terminated(const char *text, uint32_t length)
{
    return length != 0 && text[length - 1] == '\0';
}

nb_result put_encapsulation(nb_talon_buffer *buffer, const nb_talon_profile *profile, const char *host_text)
{
    nb_result rc = nb_talon_buffer_put_octet_inline(buffer, NB_TALON_LITTLE_ENDIAN);
    if (rc == 0)
        rc = nb_talon_buffer_put_octet_inline(buffer, profile->major);
    if (rc == 0)
        rc = nb_talon_buffer_put_octet_inline(buffer, profile->minor);
    if (rc == 0)
        rc = nb_talon_buffer_put_cstring(buffer, host_text);
    if (rc == 0)
        rc = nb_talon_buffer_put_ushort_inline(buffer, profile->port);
    if (rc == 0)
        rc = nb_talon_buffer_put_ulong_inline(buffer, profile->object_key_length);
    if (rc == 0)
        rc = nb_talon_buffer_put_buf(buffer, profile->object_key, profile->object_key_length);
    return rc;
}

// The addresses a profile's host text stands for: one for dotted text, as
// many as a host name resolves to (the first goes to the profile itself).
struct host_addresses {
    nb_ipv4_address address[nb_talon_most_addresses_per_host];
    uint32_t count;
};

nb_result get_host_addresses(nb_talon_buffer *buffer, host_addresses *found, uint8_t order)
{
    char host_text[nbop::host_room];
    uint32_t length = nbop::host_room;
    nb_result rc = nb_talon_buffer_get_cstring(buffer, host_text, &length, order);
    if (rc != 0)
        return rc;
    // The address lookup takes text: refuse what carries no terminator.
    if (!is_terminated(host_text, length))
        return nb_error(NB_TALON_MARSHAL);
    return nb_ipv4_address_init_all_from_name(found->address, nb_talon_most_addresses_per_host, &found->count,
                                              host_text);
}

nb_result get_profile_fields(nb_talon_buffer *buffer, nb_talon_profile *profile, uint8_t order, host_addresses *found)
{
    nb_result rc = nb_talon_buffer_get_ulong_inline(buffer, &profile->tag, order);
    if (rc != 0)
        return rc;
    // The encapsulation length is neither checked nor used to skip: the
    // fields below are read as they come.
    uint32_t encapsulation_length = 0;
    rc = nb_talon_buffer_get_ulong_inline(buffer, &encapsulation_length, order);
    if (rc != 0)
        return rc;
    // From here on the encapsulation's own byte order governs.
    uint8_t inner_order = 0;
    rc = nb_talon_buffer_get_octet_inline(buffer, &inner_order);
    if (rc == 0)
        rc = nb_talon_buffer_get_octet_inline(buffer, &profile->major);
    if (rc == 0)
        rc = nb_talon_buffer_get_octet_inline(buffer, &profile->minor);
    if (rc == 0)
        rc = get_host_addresses(buffer, found, inner_order);
    if (rc == 0)
        profile->address = found->address[0];
    if (rc == 0)
        rc = nb_talon_buffer_get_ushort_inline(buffer, &profile->port, inner_order);
    if (rc == 0)
        rc = nb_talon_buffer_allocate_and_get_seq(buffer, &profile->object_key, &profile->object_key_length,
                                                  inner_order);
    return rc;
}

// The repository type id. A length of 0 is how a null type id is written
// and reads back as null; one without its NUL is refused, so that type_id
// is always text or null, also after a failure.
nb_result get_type_id(nb_talon_buffer *buffer, char **type_id, uint8_t order)
{
    uint32_t length = 0;
    nb_result rc = nb_talon_buffer_allocate_and_get_cstring(buffer, type_id, &length, order);
    if (rc == 0 && length != 0 && !is_terminated(*type_id, length))
        rc = nb_error(NB_TALON_MARSHAL);
    if (rc != 0 || length == 0) {
        std::free(*type_id);
        *type_id = nullptr;
    }
    return rc;
}

nb_result put_ior(nb_talon_buffer *buffer, const nb_talon_ior *ior)
{
    nb_result rc = nb_talon_buffer_put_cstring(buffer, ior->type_id);
    if (rc != 0)
        return rc;
    rc = nb_talon_buffer_put_ulong_inline(buffer, ior->profile_count);
    if (rc != 0)
        return rc;
    for (const nb_talon_profile *profile = ior->profiles; profile != nullptr; profile = profile->next) {
        rc = nb_talon_buffer_put_profile(buffer, profile);
        if (rc != 0)
            return rc;
    }
    return 0;
}

nb_result get_profile(nb_talon_buffer *buffer, nb_talon_profile **profile, uint8_t order, host_addresses *found)
{
    nb_result rc = nb_talon_profile_init(profile);
    if (rc != 0)
        return rc;
    rc = get_profile_fields(buffer, *profile, order, found);
    if (rc != 0) {
        // Not linked anywhere yet: nobody else could release it.
        nb_talon_profile_fina(*profile);
        *profile = nullptr;
    }
    return rc;
}

// A profile like `model` but for `address`, linked at *link.
nb_result copy_profile(const nb_talon_profile *model, nb_ipv4_address address, nb_talon_profile **link)
{
    nb_talon_profile *copy = nullptr;
    nb_result rc = nb_talon_profile_init(&copy);
    if (rc != 0)
        return rc;
    copy->object_key = static_cast<uint8_t *>(nb_talon_malloc(size_t{model->object_key_length} + 1));
    if (copy->object_key == nullptr) {
        nb_talon_profile_fina(copy);
        return nb_error(NB_TALON_NO_MEMORY);
    }
    if (model->object_key_length != 0)
        std::memcpy(copy->object_key, model->object_key, model->object_key_length);
    copy->object_key_length = model->object_key_length;
    copy->tag = model->tag;
    copy->major = model->major;
    copy->minor = model->minor;
    copy->address = address;
    copy->port = model->port;
    copy->next = nullptr;
    *link = copy;
    return 0;
}

nb_result get_ior(nb_talon_buffer *buffer, nb_talon_ior **ior, uint8_t order)
{
    // The reference is stored at once, so that after a failure the caller
    // holds (and releases) everything read so far.
    nb_result rc = nb_talon_ior_init(ior);
    if (rc != 0)
        return rc;
    nb_talon_ior *reference = *ior;
    rc = get_type_id(buffer, &reference->type_id, order);
    if (rc != 0)
        return rc;
    rc = nb_talon_buffer_get_ulong_inline(buffer, &reference->profile_count, order);
    if (rc != 0)
        return rc;
    // Appended in wire order. The count comes from the peer, but each
    // profile consumes octets or fails, so the loop ends with the message.
    // A host name with several addresses gives a profile for each, right
    // behind the one read, and the count grows with them.
    uint32_t announced = reference->profile_count;
    nb_talon_profile **tail = &reference->profiles;
    host_addresses found{};
    for (uint32_t i = 0; i < announced; ++i) {
        rc = get_profile(buffer, tail, order, &found);
        if (rc != 0)
            return rc;
        const nb_talon_profile *read = *tail;
        tail = &(*tail)->next;
        for (uint32_t more = 1; more < found.count; ++more) {
            rc = copy_profile(read, found.address[more], tail);
            if (rc != 0)
                return rc;
            tail = &(*tail)->next;
            reference->profile_count++;
        }
    }
    return 0;
}

} // namespace

extern "C" {

// ---- Records ------------------------------------------------------------------

NB_TALON_INTERNAL nb_result nb_talon_ior_init(nb_talon_ior **ior)
{
    *ior = static_cast<nb_talon_ior *>(nb_talon_calloc(1, sizeof(nb_talon_ior)));
    if (*ior == nullptr)
        return nb_error(NB_TALON_NO_MEMORY);
    return 0;
}

NB_TALON_INTERNAL nb_result nb_talon_ior_fina(nb_talon_ior *ior)
{
    // A chain is walked rather than recursed into, so its length cannot
    // exhaust the stack.
    while (ior != nullptr) {
        nb_talon_ior *next = ior->next;
        nb_talon_profile_fina(ior->profiles);
        std::free(ior->type_id);
        std::free(ior);
        ior = next;
    }
    return 0;
}

NB_TALON_INTERNAL nb_result nb_talon_profile_init(nb_talon_profile **profile)
{
    *profile = static_cast<nb_talon_profile *>(nb_talon_calloc(1, sizeof(nb_talon_profile)));
    if (*profile == nullptr)
        return nb_error(NB_TALON_NO_MEMORY);
    return 0;
}

NB_TALON_INTERNAL nb_result nb_talon_profile_fina(nb_talon_profile *profile)
{
    while (profile != nullptr) {
        nb_talon_profile *next = profile->next;
        std::free(profile->object_key);
        std::free(profile);
        profile = next;
    }
    return 0;
}

// ---- Writing ------------------------------------------------------------------

NB_TALON_INTERNAL nb_result nb_talon_buffer_put_profile(nb_talon_buffer *buffer, const nb_talon_profile *profile)
{
    char host_text[nbop::host_room] = {};
    const char *host = nb_ipv4_address_name(profile->address, host_text, nbop::host_room);
    // The encapsulation length is fixed by the host text and the key alone,
    // so it goes out in its place before the encapsulation rather than being
    // patched in afterwards. That needs no remembered position in storage
    // that growth may move, and works as well for an overflow hook that
    // passes octets on as they come.
    // The host text has at most 15 characters; the sum with the key length
    // is checked by subtraction, so it cannot wrap whatever size_t's width.
    auto host_length = static_cast<uint32_t>(std::strlen(host) + 1);
    if (profile->object_key_length > UINT32_MAX - encapsulation_fixed_octets - host_length)
        return nb_error(NB_TALON_NO_MEMORY);
    uint32_t encapsulation_length = encapsulation_fixed_octets + host_length + profile->object_key_length;
    nb_result rc = nb_talon_buffer_put_ulong_inline(buffer, profile->tag);
    if (rc != 0)
        return rc;
    rc = nb_talon_buffer_put_ulong_inline(buffer, encapsulation_length);
    if (rc != 0)
        return rc;
    return put_encapsulation(buffer, profile, host);
}

NB_TALON_API nb_result nb_talon_buffer_put_object(nb_talon_buffer *buffer, const nb_talon_object *object)
{
    nb_result rc = put_ior(buffer, object->ior);
    if (rc != 0)
        return nb_error(rc);
    return 0;
}

// ---- Reading ------------------------------------------------------------------

NB_TALON_API nb_result nb_talon_buffer_get_object(nb_talon_buffer *buffer, nb_talon_object **result, uint8_t order)
{
    nb_result rc = nb_talon_object_init(result);
    if (rc != 0)
        return rc;
    return get_ior(buffer, &(*result)->ior, order);
}

} // extern "C"
