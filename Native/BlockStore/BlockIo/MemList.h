// Thread-safe containers of fixed-size buffers that carry data between
// BlockStore's threads.
//
// A buffer is a node: a 16-byte link header followed by the payload; callers
// only see payload addresses. CMemList is a free list (Get takes from the head
// and waits while the list is empty, Put gives back at the head: last in, first
// out). CMemQueue is the same list used first in, first out: a producer pushes
// at the tail, a consumer takes with Get at the head. A queue owns no nodes;
// they come from the free list that feeds it.
//
// Every change of the links runs under the list's lock; waiting happens on the
// list's counting semaphore outside it, so a taker blocks without holding the
// lock. Between Init and Clear the semaphore's count equals the number of nodes
// Get can take.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "WinTypes.h"

// A counting semaphore with a maximum, as a Windows semaphore has one.
class CCountingSemaphore {
public:
    CCountingSemaphore(LONG initial, LONG maximum) : count_(initial), max_(maximum) {}
    CCountingSemaphore(const CCountingSemaphore&) = delete;
    CCountingSemaphore& operator=(const CCountingSemaphore&) = delete;

    // Waits without time-out until the count is above 0, then takes one.
    void Wait();
    // Waits at most timeoutMs; false on time-out.
    bool WaitFor(DWORD timeoutMs);
    // Adds one; false (count unchanged) when that would pass the maximum.
    bool Release();
    LONG Count() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    LONG count_;
    LONG max_;
};

class CMemList {
public:
    CMemList() = default;
    virtual ~CMemList();
    CMemList(const CMemList&) = delete;
    CMemList& operator=(const CMemList&) = delete;

    // Payloads start on a multiple of this: a page, which a direct write
    // from a payload needs (a sector at least).
    static constexpr size_t kPayloadAlignment = 4096;

    // Allocates one block of count nodes of payloadSize bytes (each behind its
    // 16-byte header, each payload on a multiple of kPayloadAlignment), links
    // every node in at the head, and (re)creates the
    // semaphore with initial and maximum count equal to count. False when the
    // block or the semaphore cannot be made (the list is then empty).
    // REQUIRES: no node of an earlier Init is still out.
    bool Init(DWORD count, DWORD payloadSize);
    // Waits without time-out for a node and unlinks the head. Returns its
    // payload, or null when the list was empty despite the semaphore or the
    // list has no semaphore.
    void* Get();
    // The same, but waits at most timeoutMs; null on time-out.
    void* GetWithTimeout(DWORD timeoutMs);
    // Links the payload's node back in at the head and releases the semaphore
    // by one. A null payload is ignored.
    void Put(void* payload);
    // Unlinks every node and frees the node block (a large one is kept for
    // the next Init of the same size in the process, see MemList.cpp). The
    // semaphore keeps its count; the next Init replaces it.
    // REQUIRES: every node is back in the list (nodes still out point into the
    // freed block).
    void Clear();

    // The payload size of the nodes made by Init (0 before).
    DWORD PayloadSize() const { return payloadSize_; }
    // The number of nodes made by Init (0 before and after Clear).
    DWORD NodeCount() const { return nodeCount_; }

protected:
    struct Node {
        Node* back;     // towards the head
        Node* forward;  // towards the tail; the one Get follows
    };
    static_assert(sizeof(Node) == 16, "the link header in front of every payload is 16 bytes");

    static Node* NodeOf(void* payload) { return static_cast<Node*>(payload) - 1; }
    static void* PayloadOf(Node* node) { return node + 1; }

    void LinkAtHead(Node* node);  // REQUIRES: lock_ held
    // Unlinks the head node and answers its payload; null when the list is
    // empty. Takes lock_.
    void* TakeHead();
    void LinkAtTail(Node* node);  // REQUIRES: lock_ held
    // No nodes and no block (given back to the pool). REQUIRES: lock_ held
    void Empty();
    // Links node at the end `end` of the list (the other end `other`):
    // outward is the link that points past that end, inward the one into the list.
    static void LinkAtEnd(Node* node, Node*& end, Node*& other, Node* Node::*outward, Node* Node::*inward);
    // (Re)creates the semaphore; false for a count outside the maximum.
    bool CreateSemaphore(LONG initial, LONG maximum);
    void ReleaseSemaphore();

    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    std::unique_ptr<CCountingSemaphore> semaphore_;
    std::mutex lock_;
    std::unique_ptr<unsigned char[]> block_;
    size_t blockBytes_ = 0;  // the size of block_
    DWORD payloadSize_ = 0;
    DWORD nodeCount_ = 0;
};

// A first-in first-out queue over nodes taken from a free list.
class CMemQueue : public CMemList {
public:
    // Creates the queue's semaphore with count 0 and the given maximum (the
    // number of nodes of the free list that feeds it). False for a maximum of 0.
    bool InitQueue(DWORD maxCount);
    // Links the payload's node in at the tail and releases the semaphore by
    // one; Get then takes the oldest. A null payload is ignored.
    void Push(void* payload);
};
