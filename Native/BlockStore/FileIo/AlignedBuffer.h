// A heap buffer whose address is aligned for direct I/O (the original used
// VirtualAlloc, which gives page-aligned memory).
#pragma once

#include <cstdlib>
#include <cstring>
#include <utility>

#include "WinTypes.h"

class CAlignedBuffer {
public:
    static constexpr size_t kPage = 4096;

    CAlignedBuffer() = default;
    ~CAlignedBuffer() { Free(); }
    CAlignedBuffer(const CAlignedBuffer&) = delete;
    CAlignedBuffer& operator=(const CAlignedBuffer&) = delete;

    // Replaces the buffer with one of at least size bytes (contents not kept);
    // false, leaving no buffer, when it cannot be allocated.
    bool Allocate(size_t size) {
        Free();
        const size_t rounded = (size + kPage - 1) / kPage * kPage;
        if (rounded == 0) return true;
        data_ = static_cast<BYTE*>(std::aligned_alloc(kPage, rounded));
        if (!data_) return false;
        size_ = size;
        return true;
    }
    // Grows to at least size bytes (contents not kept); true when it holds size bytes.
    bool Reserve(size_t size) { return size <= size_ ? true : Allocate(size); }
    void Swap(CAlignedBuffer& other) {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
    }
    void Free() {
        std::free(data_);
        data_ = nullptr;
        size_ = 0;
    }
    BYTE* Data() const { return data_; }
    size_t Size() const { return size_; }

private:
    BYTE* data_ = nullptr;
    size_t size_ = 0;
};
