// The servant registry and the object references it hands out: one profile
// per endpoint, in the order of the protocol table.
#include <cstdlib>
#include <cstring>

#include "nbop.h"
#include "orb.h"

namespace {

// A servant key lives in a 32-octet field without a terminator.
constexpr size_t servant_key_room = sizeof(nb_talon_servant::object_key);

char *copy_text(const char *text)
{
    size_t size = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(nb_talon_malloc(size));
    if (copy != nullptr)
        std::memcpy(copy, text, size);
    return copy;
}

nb_result make_profile(const nb_talon_endpoint *endpoint, const char *key, uint32_t key_length, nb_talon_profile **made)
{
    nb_talon_profile *profile = nullptr;
    nb_result rc = nb_talon_profile_init(&profile);
    if (rc != 0)
        return rc;
    profile->tag = endpoint->tag;
    profile->major = 1;
    profile->minor = 0;
    profile->port = endpoint->port;
    profile->next = nullptr;
    rc = nb_ipv4_address_init_from_address(&profile->address, endpoint->address);
    if (rc == 0) {
        // At least one octet, so an empty key is still a block of its own.
        profile->object_key = static_cast<uint8_t *>(nb_talon_malloc(key_length == 0 ? 1 : key_length));
        if (profile->object_key == nullptr)
            rc = NB_TALON_NO_MEMORY;
    }
    if (rc != 0) {
        nb_talon_profile_fina(profile);
        return rc;
    }
    std::memcpy(profile->object_key, key, key_length);
    profile->object_key_length = key_length;
    *made = profile;
    return 0;
}

// The reference lists one profile per endpoint (of the given name, when
// one is given). Endpoints run opposite to the protocol table and each
// profile goes to the head, so the profiles follow the table.
nb_result build_reference(nb_talon_orb *orb, const char *key, uint32_t key_length, const char *protocol,
                          nb_talon_ior **built)
{
    nb_talon_ior *ior = nullptr;
    nb_result rc = nb_talon_ior_init(&ior);
    if (rc != 0)
        return rc;
    ior->type_id = copy_text(nbop::object_type_id);
    if (ior->type_id == nullptr)
        rc = NB_TALON_NO_MEMORY;
    for (nb_talon_endpoint *endpoint = orb->endpoints; rc == 0 && endpoint != nullptr; endpoint = endpoint->next) {
        if (protocol != nullptr && !nb_talon_orb_endpoint_named(endpoint, protocol))
            continue;
        nb_talon_profile *profile = nullptr;
        rc = make_profile(endpoint, key, key_length, &profile);
        if (rc == 0) {
            profile->next = ior->profiles;
            ior->profiles = profile;
            ior->profile_count += 1;
        }
    }
    if (rc != 0) {
        nb_talon_ior_fina(ior);
        return rc;
    }
    *built = ior;
    return 0;
}

} // namespace

extern "C" {

NB_TALON_INTERNAL nb_talon_servant *nb_talon_orb_find_servant(nb_talon_orb *orb, const uint8_t *key,
                                                              uint32_t key_length)
{
    for (nb_talon_servant *servant = orb->servants; servant != nullptr; servant = servant->next) {
        if (servant->object_key_length == key_length && std::memcmp(servant->object_key, key, key_length) == 0)
            return servant;
    }
    return nullptr;
}

NB_TALON_API nb_result nb_talon_orb_register_servant(nb_talon_orb *orb, void *servant, nb_talon_servant_handler handler,
                                                     const char *key, nb_talon_object **object, const char *protocol)
{
    if (key == nullptr)
        return nb_error(NB_TALON_BAD_VALUE);
    size_t key_length = strnlen(key, servant_key_room + 1);
    if (key_length > servant_key_room)
        return nb_error(NB_TALON_BAD_VALUE);
    auto *record = static_cast<nb_talon_servant *>(nb_talon_calloc(1, sizeof(nb_talon_servant)));
    if (record == nullptr)
        return nb_error(NB_TALON_NO_MEMORY);
    record->servant = servant;
    record->handler = handler;
    std::memcpy(record->object_key, key, key_length);
    record->object_key_length = static_cast<uint32_t>(key_length);
    record->next = orb->servants;
    orb->servants = record;
    // Registered from here on, whatever follows.
    if (object == nullptr)
        return 0;

    nb_result rc = nb_talon_object_init(object);
    if (rc != 0)
        return nb_error(rc);
    nb_talon_ior *ior = nullptr;
    rc = build_reference(orb, key, record->object_key_length, protocol, &ior);
    if (rc != 0)
        return nb_error(rc); // the object keeps no reference
    (*object)->ior = ior;
    return 0;
}

NB_TALON_API nb_result nb_talon_orb_unregister_servant(nb_talon_orb *orb, const char *key)
{
    if (key == nullptr)
        return 0;
    size_t key_length = strnlen(key, servant_key_room + 1);
    if (key_length > servant_key_room)
        return 0; // no such key can have been registered
    // The newest registration of the key goes, uncovering an older one.
    for (nb_talon_servant **link = &orb->servants; *link != nullptr; link = &(*link)->next) {
        nb_talon_servant *servant = *link;
        if (servant->object_key_length == key_length && std::memcmp(servant->object_key, key, key_length) == 0) {
            *link = servant->next;
            std::free(servant);
            return 0;
        }
    }
    return 0;
}

NB_TALON_INTERNAL void nb_talon_orb_release_servants(nb_talon_orb *orb)
{
    while (orb->servants != nullptr) {
        nb_talon_servant *servant = orb->servants;
        orb->servants = servant->next;
        std::free(servant);
    }
}

} // extern "C"
