// Back-off of peers that could not be reached: per thread, a short table of
// the addresses and ports whose connect failed, each with the time before
// which callers skip it. The table is fixed in size and allocates nothing,
// so a client that meets many dead peers costs no memory and never fails
// for want of it.
#include "keel_internal.h"

#include <atomic>

namespace {

// Peers remembered per thread; a failure past them takes the place of the
// peer due first, which is the one least worth skipping.
constexpr uint32_t table_size = 64;

// Longest back-off that a setting may ask for: an hour.
constexpr uint32_t longest_allowed_ms = 3600u * 1000u;

struct Entry {
    nb_ipv4_address address;
    uint16_t port;
    bool used;
    nb_keel_backoff state;
};

struct Table {
    Entry entries[table_size];
    uint64_t random;
};

constinit thread_local Table table{};

// Set once, before the threads that connect start; read by all of them.
std::atomic<uint32_t> initial_ms{1000};
std::atomic<uint32_t> longest_ms{30000};

Entry *find(nb_ipv4_address address, uint16_t port)
{
    for (Entry &entry : table.entries) {
        if (entry.used && entry.port == port && std::memcmp(entry.address.octet, address.octet, 4) == 0)
            return &entry;
    }
    return nullptr;
}

Entry *take_entry()
{
    Entry *earliest = &table.entries[0];
    for (Entry &entry : table.entries) {
        if (!entry.used)
            return &entry;
        if (entry.state.due_ms < earliest->state.due_ms)
            earliest = &entry;
    }
    return earliest;
}

// xorshift64: jitter needs spread, not secrecy. Seeded per thread from the
// clock and the table's own address, so that the clients started together on
// many threads or machines do not retry in step.
uint32_t next_random()
{
    uint64_t &x = table.random;
    if (x == 0)
        x = (keel::now_ms() * 0x9E3779B97F4A7C15ull) ^ reinterpret_cast<uintptr_t>(&table) ^ 1;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<uint32_t>(x >> 32);
}

// The base doubles with each failure in a row up to the longest, then is
// spread by up to a fifth either way.
uint32_t backoff_for(uint32_t failures)
{
    uint64_t base = initial_ms.load(std::memory_order_relaxed);
    uint64_t longest = longest_ms.load(std::memory_order_relaxed);
    for (uint32_t i = 1; i < failures && base < longest; ++i)
        base *= 2;
    if (base > longest)
        base = longest;
    uint64_t spread = base / 5;
    if (spread == 0)
        return static_cast<uint32_t>(base);
    return static_cast<uint32_t>(base - spread + next_random() % (2 * spread + 1));
}

} // namespace

extern "C" {

KEEL_API uint32_t nb_keel_backoff_failed(nb_ipv4_address address, uint16_t port, nb_result failure, uint64_t now_ms)
{
    Entry *entry = find(address, port);
    if (entry == nullptr) {
        entry = take_entry();
        *entry = Entry{address, port, true, nb_keel_backoff{0, 0, 0, 0}};
    }
    if (entry->state.failures < UINT32_MAX)
        entry->state.failures++;
    uint32_t delay = backoff_for(entry->state.failures);
    entry->state.failed_ms = now_ms;
    entry->state.due_ms = now_ms + delay;
    entry->state.failure = failure;
    return delay;
}

KEEL_API void nb_keel_backoff_succeeded(nb_ipv4_address address, uint16_t port)
{
    if (Entry *entry = find(address, port))
        entry->used = false;
}

KEEL_API int nb_keel_backoff_get(nb_ipv4_address address, uint16_t port, nb_keel_backoff *state)
{
    const Entry *entry = find(address, port);
    if (entry == nullptr)
        return 0;
    if (state != nullptr)
        *state = entry->state;
    return 1;
}

KEEL_API nb_result nb_keel_set_backoff(uint32_t first_ms, uint32_t most_ms)
{
    if (most_ms == 0 || most_ms > longest_allowed_ms || first_ms > most_ms)
        return NB_KEEL_ERR_ARGUMENT;
    initial_ms.store(first_ms, std::memory_order_relaxed);
    longest_ms.store(most_ms, std::memory_order_relaxed);
    return NB_KEEL_OK;
}

KEEL_API void nb_keel_backoff_clear(void)
{
    for (Entry &entry : table.entries)
        entry.used = false;
}

} // extern "C"
