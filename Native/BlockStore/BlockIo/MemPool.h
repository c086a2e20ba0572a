// The process-wide pool of block buffers that the VHD disks borrow for each
// Read and Write: five buffers, allocated once as one block.
//
// A buffer is taken with CMemList::Get (which waits while all five are out)
// and given back with CMemList::Put. A pool's buffers hold PayloadSize() bytes.
#pragma once

#include "MemList.h"

// A free list used as a buffer pool; destroying it empties the list.
// REQUIRES: every buffer is back before the pool is destroyed.
class CMemPool : public CMemList {
public:
    ~CMemPool() override { Clear(); }
};

class GlobalMemPool : public CMemPool {};

// The process's pool whose buffers hold at least bufferLength bytes, made on
// first use with five buffers of that length and never destroyed. Later calls
// with the same or a smaller length answer the same pool. A call with a larger
// length than every pool made so far holds gets a pool of its own (five
// buffers of that length), so a disk with larger blocks never overflows the
// buffers made for smaller ones. Null when the pool cannot be made.
// Safe to call from several threads at once.
GlobalMemPool* GetGlobalMemPool(DWORD bufferLength);

// The number of buffers in every pool.
constexpr DWORD kGlobalMemPoolBuffers = 5;
