#include "MemList.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

void CCountingSemaphore::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return count_ > 0; });
    --count_;
}

bool CCountingSemaphore::WaitFor(DWORD timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return count_ > 0; })) return false;
    --count_;
    return true;
}

bool CCountingSemaphore::Release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ >= max_) return false;
        ++count_;
    }
    cv_.notify_one();
    return true;
}

LONG CCountingSemaphore::Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

namespace {

// Node blocks that Clear gave back, kept for the next Init of the same size:
// a process that runs one session after another reuses memory it has already
// touched instead of faulting a fresh block in for every session. Small
// blocks are not worth keeping; at most kStashBlocks are kept.
constexpr size_t kStashMinBytes = 1u << 20;
constexpr size_t kStashBlocks = 2;

struct StashedBlock {
    size_t bytes;
    std::unique_ptr<unsigned char[]> block;
};

std::mutex& StashLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::vector<StashedBlock>& Stash() {
    static auto* stash = new std::vector<StashedBlock>;
    return *stash;
}

std::unique_ptr<unsigned char[]> TakeBlock(size_t bytes) {
    if (bytes >= kStashMinBytes) {
        std::lock_guard<std::mutex> guard(StashLock());
        auto& stash = Stash();
        for (size_t i = stash.size(); i-- > 0;) {  // the newest first: the most likely still cached
            if (stash[i].bytes != bytes) continue;
            auto block = std::move(stash[i].block);
            stash.erase(stash.begin() + static_cast<std::ptrdiff_t>(i));
            return block;
        }
    }
    return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[bytes]);
}

void GiveBackBlock(size_t bytes, std::unique_ptr<unsigned char[]> block) {
    if (!block || bytes < kStashMinBytes) return;
    std::lock_guard<std::mutex> guard(StashLock());
    auto& stash = Stash();
    if (stash.size() >= kStashBlocks) stash.erase(stash.begin());  // the oldest goes
    stash.push_back(StashedBlock{bytes, std::move(block)});
}

}  // namespace

CMemList::~CMemList() = default;

bool CMemList::CreateSemaphore(LONG initial, LONG maximum) {
    semaphore_.reset();
    if (maximum <= 0 || initial < 0 || initial > maximum) return false;
    semaphore_ = std::make_unique<CCountingSemaphore>(initial, maximum);
    return true;
}

void CMemList::ReleaseSemaphore() {
    if (semaphore_) semaphore_->Release();
}

void CMemList::LinkAtEnd(Node* node, Node*& end, Node*& other, Node* Node::*outward, Node* Node::*inward) {
    node->*outward = nullptr;
    node->*inward = end;
    if (end) end->*outward = node;
    end = node;
    if (!other) other = node;
}

void CMemList::LinkAtHead(Node* node) { LinkAtEnd(node, head_, tail_, &Node::back, &Node::forward); }

void CMemList::LinkAtTail(Node* node) { LinkAtEnd(node, tail_, head_, &Node::forward, &Node::back); }

void CMemList::Empty() {
    head_ = tail_ = nullptr;
    GiveBackBlock(blockBytes_, std::move(block_));
    blockBytes_ = 0;
    payloadSize_ = 0;
    nodeCount_ = 0;
}

bool CMemList::Init(DWORD count, DWORD payloadSize) {
    std::lock_guard<std::mutex> guard(lock_);
    Empty();
    if (count == 0 || count > static_cast<DWORD>(std::numeric_limits<LONG>::max())) return false;

    // Node payloads start on a page: the kernel copies to and from a buffer
    // that is not aligned so much more slowly, and a direct write takes only
    // aligned buffers. The stride is rounded up to whole pages and the first
    // node placed so that its payload starts on one (the block has a page to
    // spare).
    const size_t stride = (static_cast<size_t>(payloadSize) + sizeof(Node) + kPayloadAlignment - 1) &
                          ~static_cast<size_t>(kPayloadAlignment - 1);
    if (stride > (std::numeric_limits<size_t>::max() - kPayloadAlignment) / count) return false;
    block_ = TakeBlock(stride * count + kPayloadAlignment);
    if (!block_) return false;
    blockBytes_ = stride * count + kPayloadAlignment;
    const size_t first = reinterpret_cast<uintptr_t>(block_.get()) + sizeof(Node);
    const size_t pad = (kPayloadAlignment - first % kPayloadAlignment) % kPayloadAlignment;

    for (DWORD i = 0; i < count; ++i) LinkAtHead(reinterpret_cast<Node*>(block_.get() + pad + stride * i));
    if (!CreateSemaphore(static_cast<LONG>(count), static_cast<LONG>(count))) {
        head_ = tail_ = nullptr;
        block_.reset();
        blockBytes_ = 0;
        return false;
    }
    payloadSize_ = payloadSize;
    nodeCount_ = count;
    return true;
}

void* CMemList::TakeHead() {
    std::lock_guard<std::mutex> guard(lock_);
    Node* node = head_;
    if (!node) return nullptr;
    head_ = node->forward;
    if (head_)
        head_->back = nullptr;
    else
        tail_ = nullptr;
    node->forward = node->back = nullptr;
    return PayloadOf(node);
}

void* CMemList::Get() {
    if (!semaphore_) return nullptr;
    semaphore_->Wait();
    return TakeHead();
}

void* CMemList::GetWithTimeout(DWORD timeoutMs) {
    if (!semaphore_) return nullptr;
    if (!semaphore_->WaitFor(timeoutMs)) return nullptr;
    return TakeHead();
}

void CMemList::Put(void* payload) {
    if (!payload) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        LinkAtHead(NodeOf(payload));
    }
    ReleaseSemaphore();
}

void CMemList::Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    Empty();
}

bool CMemQueue::InitQueue(DWORD maxCount) {
    if (maxCount == 0 || maxCount > static_cast<DWORD>(std::numeric_limits<LONG>::max())) return false;
    return CreateSemaphore(0, static_cast<LONG>(maxCount));
}

void CMemQueue::Push(void* payload) {
    if (!payload) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        LinkAtTail(NodeOf(payload));
    }
    ReleaseSemaphore();
}
