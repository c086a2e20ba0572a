// The buffer a job reads disk data into and writes it from.
//
// It starts on a page boundary. The kernel's copies between the page cache and
// a buffer are much slower when the buffer's address is not aligned with the
// pages: the 16-byte offset the heap gives large blocks made every read of
// the source, and every write of its bytes to the destination, take over half
// as long again.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

#include "WinTypes.h"

namespace jobengine {

class CIoBuffer {
public:
    static constexpr size_t kAlignment = 4096;

    // size bytes of zeros; throws std::bad_alloc as a vector would.
    explicit CIoBuffer(size_t size) : m_size(size) {
        const size_t rounded = (size + kAlignment - 1) / kAlignment * kAlignment;
        if (rounded == 0) return;
        m_data.reset(static_cast<BYTE*>(std::aligned_alloc(kAlignment, rounded)));
        if (!m_data) throw std::bad_alloc();
        std::fill_n(m_data.get(), rounded, BYTE{0});
    }
    BYTE* data() { return m_data.get(); }
    const BYTE* data() const { return m_data.get(); }
    size_t size() const { return m_size; }

private:
    struct Free {
        void operator()(BYTE* p) const { std::free(p); }
    };
    std::unique_ptr<BYTE, Free> m_data;
    size_t m_size = 0;
};

}  // namespace jobengine
