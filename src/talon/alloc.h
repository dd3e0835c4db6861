// The allocation hook every record and block of libtalon goes through, and
// the visibility mark of internal routines. Every private header starts
// from this one. Not exported.
#ifndef TALON_SRC_ALLOC_H
#define TALON_SRC_ALLOC_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

// Internal routines keep the nb_talon_ prefix but stay out of the shared
// library's exports. A DLL exports only what is marked for export.
#ifdef _WIN32
#define NB_TALON_INTERNAL
#else
#define NB_TALON_INTERNAL __attribute__((visibility("hidden")))
#endif

extern "C" {

// Lets a test make the Nth allocation from now fail and so walk each
// out-of-memory path: 0 fails none, N fails the Nth (and then counts no
// further). Per thread, like every other piece of library state, so that
// threads running their own ORBs never share a counter. constinit: a
// constant initialiser, so access needs no per-thread init hook (which a
// shared library could not reach while hidden).
NB_TALON_INTERNAL extern constinit thread_local uint32_t nb_talon_failing_allocation;

} // extern "C"

static inline bool nb_talon_allocation_fails()
{
    return nb_talon_failing_allocation != 0 && --nb_talon_failing_allocation == 0;
}

static inline void *nb_talon_malloc(size_t size)
{
    return nb_talon_allocation_fails() ? nullptr : std::malloc(size);
}

static inline void *nb_talon_calloc(size_t count, size_t size)
{
    return nb_talon_allocation_fails() ? nullptr : std::calloc(count, size);
}

static inline void *nb_talon_realloc(void *block, size_t size)
{
    return nb_talon_allocation_fails() ? nullptr : std::realloc(block, size);
}

// Storage grown (or shrunk) to `size` octets from `block`, which holds
// `held` octets and is released; the octets both hold are kept, as
// realloc keeps them. Large storage starts on a page boundary. A message
// is copied between large buffers (a request's arguments into its reply,
// the kernel's copy into a receive buffer); two heap blocks side by side
// can lie a few octets apart modulo the page size, and then the processor
// takes each load for one of the stores just before it and the copy runs at
// a fraction of its speed. Where the platform's free() cannot release an
// aligned block, realloc it is.
static inline void *nb_talon_resize_storage(void *block, size_t held, size_t size)
{
#if defined(_WIN32)
    (void)held;
    return nb_talon_realloc(block, size);
#else
    constexpr size_t large = size_t{32} * 1024;
    constexpr size_t page = 4096;
    if (size < large)
        return nb_talon_realloc(block, size);
    if (nb_talon_allocation_fails())
        return nullptr;
    void *fresh = nullptr;
    if (posix_memalign(&fresh, page, size) != 0)
        return nullptr;
    if (block != nullptr)
        std::memcpy(fresh, block, held < size ? held : size);
    std::free(block);
    return fresh;
#endif
}

// Hands the allocator's free memory back to the system. glibc keeps freed
// blocks of a few MiB in its heap once its mmap threshold has risen past
// them, so without this a server's memory would stay at its peak. It walks
// the whole heap: called from the ORB's timer, never once per message.
static inline void nb_talon_release_free_memory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

#endif
