// Allocations that fail on demand, for tests of what an allocation failure
// does: while a FailingAllocations lives, every operator new of its thread
// throws std::bad_alloc (the nothrow forms give null). Include this header in
// exactly one source file of a test program: it replaces the program's
// global operator new and delete.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace nox_test {

inline thread_local bool t_failAllocations = false;

class FailingAllocations {
public:
    FailingAllocations() { t_failAllocations = true; }
    ~FailingAllocations() { t_failAllocations = false; }
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
};

inline void* Allocate(std::size_t bytes) {
    if (t_failAllocations) throw std::bad_alloc();
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

inline void* AllocateOrNull(std::size_t bytes) noexcept {
    if (t_failAllocations) return nullptr;
    return std::malloc(bytes ? bytes : 1);
}

}  // namespace nox_test

void* operator new(std::size_t bytes) { return nox_test::Allocate(bytes); }
void* operator new[](std::size_t bytes) { return nox_test::Allocate(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return nox_test::AllocateOrNull(bytes); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return nox_test::AllocateOrNull(bytes); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
