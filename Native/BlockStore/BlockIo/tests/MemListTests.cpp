/*
 * Exercises fixed sets of buffers that threads borrow and give back, and the queue that carries
 * buffer pointers between them. A list starts with its buffers available and a queue starts empty;
 * Get waits while there is nothing to take, and GetWithTimeout gives up with null. Borrowed
 * buffers are put back once, before Clear. The global pools are shared by callers across the
 * process and chosen by payload size, so the tests return what they take from them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "BlockIo/MemList.h"
#include "BlockIo/MemPool.h"

TEST(MemListTest, AFourthTakerWaitsForTheBufferPutBack) {
    CMemList list;
    ASSERT_TRUE(list.Init(3, 100));
    EXPECT_EQ(3u, list.NodeCount());
    // A set drops duplicates, so a size of three proves that three different buffers were handed
    // out.
    std::set<void*> taken;
    for (int i = 0; i < 3; ++i) {
        void* p = list.Get();
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % CMemList::kPayloadAlignment);
        std::memset(p, i, 100);  // the whole payload is usable
        taken.insert(p);
    }
    EXPECT_EQ(3u, taken.size());
    EXPECT_EQ(nullptr, list.GetWithTimeout(20)) << "all three are out";

    std::atomic<void*> fourth{nullptr};
    // This Get can finish only after a Put, so the pause below gives a wrong early return time to
    // show.
    std::thread taker([&] { fourth = list.Get(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(nullptr, fourth.load());
    void* back = *taken.begin();
    list.Put(back);
    taker.join();
    EXPECT_EQ(back, fourth.load());
    // The taker now holds the buffer that was put back, so it is skipped here and returned once
    // through fourth.
    for (void* p : taken)
        if (p != back) list.Put(p);
    list.Put(fourth.load());
    list.Clear();
    EXPECT_EQ(0u, list.NodeCount());
}

TEST(MemListTest, FreeListIsLastInFirstOutAndQueueFirstInFirstOut) {
    CMemList free;
    ASSERT_TRUE(free.Init(3, 16));
    void* a = free.Get();
    void* b = free.Get();
    void* c = free.Get();
    free.Put(a);
    free.Put(b);
    EXPECT_EQ(b, free.Get());
    EXPECT_EQ(a, free.Get());

    CMemQueue queue;
    ASSERT_TRUE(queue.InitQueue(3));
    EXPECT_EQ(nullptr, queue.GetWithTimeout(0)) << "a new queue is empty";
    queue.Push(a);
    queue.Push(b);
    queue.Push(c);
    EXPECT_EQ(a, queue.Get());
    EXPECT_EQ(b, queue.Get());
    EXPECT_EQ(c, queue.Get());
    // The pointers have left the queue but still belong to the list, so they go back there before
    // Clear.
    for (void* p : {a, b, c}) free.Put(p);
    free.Clear();
}

TEST(MemListTest, InitRefusesNoNodesAndAGetWithoutInitAnswersNull) {
    CMemList list;
    // Without Init there is nothing to wait for, so Get returns at once instead of blocking the
    // test.
    EXPECT_EQ(nullptr, list.Get());
    EXPECT_FALSE(list.Init(0, 10));
    CMemQueue queue;
    EXPECT_FALSE(queue.InitQueue(0));
    list.Put(nullptr);  // ignored
}

// The buffers of one session serve the next: a large node block given back by
// Clear (or by the list's end) is taken by the next Init of the same size.
TEST(MemListTest, ALargeNodeBlockGivenBackServesTheNextListOfItsSize) {
    // Only addresses are kept here; the inner scope ends the pool's life before the next list is
    // set up.
    std::set<void*> first;
    {
        CMemPool pool;
        ASSERT_TRUE(pool.Init(4, 1u << 20));
        for (int i = 0; i < 4; ++i) first.insert(pool.Get());
        for (void* p : first) pool.Put(p);
    }
    CMemList again;
    ASSERT_TRUE(again.Init(4, 1u << 20));
    std::set<void*> second;
    for (int i = 0; i < 4; ++i) second.insert(again.Get());
    EXPECT_EQ(first, second);
    for (void* p : second) again.Put(p);
    // Another size gets a block of its own.
    CMemList other;
    // The list above still holds the first block, and this one asks for two buffers instead of
    // four, so its address must not be among the earlier ones.
    ASSERT_TRUE(other.Init(2, 1u << 20));
    void* p = other.Get();
    EXPECT_EQ(0u, first.count(p));
    other.Put(p);
    again.Clear();
    other.Clear();
}

// A producer and a consumer pass buffers through a queue fed by a free list,
// as the session writer does; every buffer comes back.
TEST(MemListTest, ProducerAndConsumerPassEveryBufferInOrder) {
    CMemList free;
    CMemQueue queue;
    ASSERT_TRUE(free.Init(4, sizeof(int)));
    ASSERT_TRUE(queue.InitQueue(4));
    // With 2000 items and four buffers, the producer soon depends on the consumer giving buffers
    // back.
    constexpr int kItems = 2000;
    std::vector<int> seen;
    std::thread consumer([&] {
        for (int i = 0; i < kItems; ++i) {
            int* p = static_cast<int*>(queue.Get());
            // The value has to be read before Put, because the producer may overwrite the buffer
            // as soon as it is free.
            seen.push_back(*p);
            free.Put(p);
        }
    });
    for (int i = 0; i < kItems; ++i) {
        int* p = static_cast<int*>(free.Get());
        *p = i;
        queue.Push(p);
    }
    consumer.join();
    ASSERT_EQ(static_cast<size_t>(kItems), seen.size());
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(i, seen[i]);
    // A zero timeout does not wait, so four results that are not null show that every buffer is
    // already back.
    for (int i = 0; i < 4; ++i) EXPECT_NE(nullptr, free.GetWithTimeout(0));
}

TEST(GlobalMemPoolTest, LaterSmallerCallersShareThePoolAndLargerOnesGetBuffersThatFit) {
    GlobalMemPool* pool = GetGlobalMemPool(2097664);
    ASSERT_NE(nullptr, pool);
    EXPECT_EQ(2097664u, pool->PayloadSize());
    EXPECT_EQ(kGlobalMemPoolBuffers, pool->NodeCount());
    EXPECT_EQ(pool, GetGlobalMemPool(1049088));
    EXPECT_EQ(pool, GetGlobalMemPool(2097664));

    // A disk with 4 MiB blocks must not get 2 MiB buffers.
    GlobalMemPool* large = GetGlobalMemPool(4194816);
    ASSERT_NE(nullptr, large);
    EXPECT_NE(pool, large);
    EXPECT_GE(large->PayloadSize(), 4194816u);
    void* p = large->Get();
    std::memset(p, 0xAB, 4194816);
    large->Put(p);
    // 3000000 is more than 2097664, so the first pool is too small and the larger one serves the
    // request.
    EXPECT_EQ(large, GetGlobalMemPool(3000000));
    EXPECT_EQ(pool, GetGlobalMemPool(512)) << "the smallest pool that fits";
}

TEST(GlobalMemPoolTest, ASixthBorrowerWaitsAndConcurrentFirstCallsMakeOnePool) {
    std::vector<GlobalMemPool*> got(8, nullptr);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it; each thread writes its
    // own element, so the vector needs no lock.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = GetGlobalMemPool(65536 + 512); });
    for (auto& t : threads) t.join();
    for (auto* p : got) EXPECT_EQ(got[0], p);
    GlobalMemPool* pool = got[0];
    ASSERT_NE(nullptr, pool);

    std::vector<void*> out;
    for (DWORD i = 0; i < kGlobalMemPoolBuffers; ++i) out.push_back(pool->Get());
    std::atomic<bool> done{false};
    std::thread sixth([&] {
        void* p = pool->Get();
        // Set only after Get has returned, so false means that the thread is still waiting.
        done = true;
        pool->Put(p);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done.load());
    pool->Put(out.back());
    // The sixth thread takes and returns this buffer itself, so it is dropped here to keep the
    // last loop from putting it back twice.
    out.pop_back();
    sixth.join();
    EXPECT_TRUE(done.load());
    for (void* p : out) pool->Put(p);
}
