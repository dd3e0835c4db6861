// A counting allocator for a benchmark program: the allocations of the
// thread that counts (while `counting` is set), through malloc (libtalon's)
// and operator new (the wrapper's). It replaces the program's malloc and
// operator new, so exactly one source file of a program includes it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>

// Allocations of the thread that counts, through malloc (libtalon's) and
// operator new (the wrapper's). Plain thread-locals with constant
// initialisers: malloc may run before anything is constructed.
namespace {
thread_local bool counting = false;
thread_local uint64_t allocations = 0;
} // namespace

// A sanitizer brings its own malloc; this one would fight it.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BENCH_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define BENCH_SANITIZED 1
#endif

#if defined(__GLIBC__) && !defined(BENCH_SANITIZED)
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);

void *malloc(size_t size)
{
    if (counting)
        ++allocations;
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size)
{
    if (counting)
        ++allocations;
    return __libc_calloc(count, size);
}
void *realloc(void *block, size_t size)
{
    if (counting)
        ++allocations;
    return __libc_realloc(block, size);
}
void free(void *block)
{
    __libc_free(block);
}
}
constexpr bool counts_malloc = true;
#else
constexpr bool counts_malloc = false;
#endif

// The replacements pair malloc with free; GCC cannot see that new here is
// malloc once they are inlined into callers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void *operator new(size_t size)
{
    if (!counts_malloc && counting)
        ++allocations;
    if (void *block = std::malloc(size != 0 ? size : 1))
        return block;
    throw std::bad_alloc();
}
void operator delete(void *block) noexcept
{
    std::free(block);
}
void operator delete(void *block, size_t) noexcept
{
    std::free(block);
}

// Every other form, so that no block of one family is freed by the other.
void *operator new[](size_t size)
{
    return operator new(size);
}
void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    try {
        return operator new(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return operator new(size, std::nothrow);
}
void operator delete[](void *block) noexcept
{
    std::free(block);
}
void operator delete[](void *block, size_t) noexcept
{
    std::free(block);
}
void operator delete(void *block, const std::nothrow_t &) noexcept
{
    std::free(block);
}
void operator delete[](void *block, const std::nothrow_t &) noexcept
{
    std::free(block);
}
