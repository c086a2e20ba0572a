// The hole file: pushes and pops keep the node area contiguous and the links
// right, damaged files are refused or started anew, and compaction joins and
// cuts slots as the examples say.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "../../BlockIo/tests/BsLogText.h"
#include "Errors.h"
#include "FaultFs.h"
#include "Files.h"
#include "Image/HoleStackFile.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

// A hole file is an 8,192-byte header, then 129 heads of 8 bytes, one for each stack, then nodes
// of 40 bytes. The first node is therefore at 9,224, the second at 9,264, and no node can be at
// offset 0, which leaves 0 free to mean "no node" in heads and links.
constexpr ULONGLONG kHeadsEnd = 8192 + 8 * 129;  // 9,224

// Makes a new temp folder at each call. The batch test relies on this, since it calls twice and
// needs two separate files.
std::wstring NewHolePath() { return plat::FromUtf8(nox_test::MakeTempFolder("holes")) + L"/disk0000000001.Nox.holes"; }

// The record is sealed last, once sector and size are set, so that its checksum fits them. A test
// that wants a damaged record changes it afterwards.
_Hole Hole(ULONGLONG sector, ULONGLONG size) {
    _Hole h{sector, size, 0, 0};
    SealHoleRecord(&h);
    return h;
}

// A failed query is recorded as a test failure and answers 0. The test goes on, so a size of 0 in
// the output points to that earlier failure.
ULONGLONG FileSize(const std::wstring& path) {
    ULONGLONG size = 0;
    EXPECT_EQ(ERROR_SUCCESS, plat::GetFileSize64(path, &size));
    return size;
}

// Walks every stack from its head and checks the whole file: every node is
// reached exactly once, up links mirror down links, the tops have up link 0.
// Answers the records of each stack, top first.
std::map<DWORD, std::vector<_Hole>> WalkAndCheck(CHoleStackFile& sf) {
    std::map<DWORD, std::vector<_Hole>> stacks;
    ULONGLONG size = 0;
    EXPECT_EQ(ERROR_SUCCESS, sf.GetFileSize(&size));
    // The node area must be whole nodes with no gap. With three nodes the size is 9,224 + 120 =
    // 9,344, and 120 / 40 gives the 3 that the walk has to reach.
    EXPECT_EQ(0u, (size - kHeadsEnd) % 40);
    const ULONGLONG nodes = (size - kHeadsEnd) / 40;
    std::set<ULONGLONG> seen;
    for (DWORD i = 0; i < sf.StackCount(); ++i) {
        ULONGLONG at = sf.Head(i);
        // The top has nothing above it, so its up link is 0. Below it, each node's up link must be
        // the offset of the node just visited.
        ULONGLONG expectedUp = 0;
        while (at != 0) {
            EXPECT_TRUE(seen.insert(at).second) << "node reached twice at " << at;
            EXPECT_GE(at, kHeadsEnd);
            EXPECT_LT(at, size);
            TStackNode<_Hole> node{};
            EXPECT_EQ(ERROR_SUCCESS, sf.GetNodeDbg(&node, at));
            EXPECT_EQ(expectedUp, node.ullUp) << "stack " << i << " node " << at;
            // An entry is made only when a node is found, so empty stacks are absent and the size
            // of the map is the number of stacks that hold something.
            stacks[i].push_back(node.item);
            expectedUp = at;
            at = node.ullDown;
            if (seen.size() > nodes) break;
        }
    }
    // Catches orphans: a node that a pop or push left in the file with no head or link leading to
    // it would make the walk fall short of the node count.
    EXPECT_EQ(nodes, seen.size());
    return stacks;
}

TEST(HoleStackFile, NewFileHasOnlyZeroHeaderAndHeads) {
    const std::wstring path = NewHolePath();
    CHoleStackFile sf;
    // The last argument chooses the mode: 1 starts an empty file, 0 opens the file that is there
    // and keeps its stacks.
    ASSERT_TRUE(sf.Create(path, HOLE_STACK_COUNT, 1));
    EXPECT_EQ(1u, sf.m_bEnabled);
    // The heads are written back on closing, so the bytes are read only after it.
    ASSERT_TRUE(sf.Close());
    std::string bytes;
    ASSERT_EQ(ERROR_SUCCESS, plat::ReadWholeFile(path, &bytes));
    ASSERT_EQ(kHeadsEnd, bytes.size());
    EXPECT_EQ(std::string(kHeadsEnd, '\0'), bytes);
}

TEST(HoleStackFile, PopOfEmptyStackAndOutOfRangeIndex) {
    CHoleStackFile sf;
    ASSERT_TRUE(sf.Create(NewHolePath(), HOLE_STACK_COUNT, 1));
    const size_t mark = BsLogText().size();
    _Hole out{};
    // Clears the thread's error code, so that the value checked below must come from the pop and
    // not from an earlier call.
    SetLastError(0);
    EXPECT_FALSE(sf.Pop(5, &out));
    EXPECT_EQ(STACK_FILE_INDEX_ERROR, GetLastError());
    EXPECT_EQ(1u, sf.m_bEnabled);
    // An empty stack is an ordinary answer: the pop fails, but logs no failed pop and leaves the
    // file enabled.
    EXPECT_EQ(std::wstring::npos, BsLogSince(mark).find(L"Pop item"));

    // Valid indexes are 0 to 128, so 129 is the first one outside. Pop and push refuse it with the
    // same code that an empty stack gives.
    EXPECT_FALSE(sf.Pop(129, &out));
    EXPECT_EQ(STACK_FILE_INDEX_ERROR, GetLastError());
    EXPECT_FALSE(sf.Push(129, Hole(1, 1)));
    EXPECT_EQ(STACK_FILE_INDEX_ERROR, GetLastError());
    EXPECT_NE(std::wstring::npos, BsLogSince(mark).find(L"The index [129] over the scope [129]"));
    EXPECT_TRUE(sf.Close());
}

TEST(HoleStackFile, PopOfOnlyNodeLeavesHeadsArea) {
    const std::wstring path = NewHolePath();
    CHoleStackFile sf;
    ASSERT_TRUE(sf.Create(path, HOLE_STACK_COUNT, 1));
    ASSERT_TRUE(sf.Push(6, Hole(100, 7)));
    EXPECT_EQ(kHeadsEnd + 40, FileSize(path));
    _Hole out{};
    ASSERT_TRUE(sf.Pop(6, &out));
    EXPECT_EQ(100u, out.llSector);
    EXPECT_EQ(7u, out.llSizeInSector);
    EXPECT_EQ(0u, sf.Head(6));
    EXPECT_EQ(kHeadsEnd, FileSize(path));
    ASSERT_TRUE(sf.Close());
}

TEST(HoleStackFile, PopMovesLastNodeAndRepointsLinks) {
    const std::wstring path = NewHolePath();
    CHoleStackFile sf;
    ASSERT_TRUE(sf.Create(path, HOLE_STACK_COUNT, 1));
    // Nodes in file order: A(stack 0), B(stack 1), C(stack 1), D(stack 0), E(stack 2).
    ASSERT_TRUE(sf.Push(0, Hole(10, 1)));
    // The five nodes lie at 9,224 (A), 9,264 (B), 9,304 (C), 9,344 (D) and 9,384 (E). Mixing the
    // stacks in file order makes the node that moves belong to another stack than the one popped.
    ASSERT_TRUE(sf.Push(1, Hole(20, 2)));
    ASSERT_TRUE(sf.Push(1, Hole(30, 2)));
    ASSERT_TRUE(sf.Push(0, Hole(40, 1)));
    ASSERT_TRUE(sf.Push(2, Hole(50, 3)));
    // Popping stack 1 (C, in the middle) moves E, the last node, into C's place.
    _Hole out{};
    // E is copied from 9,384 to 9,304 and the file is cut to 9,384. E is the top of stack 2, so
    // that head must follow it, while B becomes the top of stack 1 and its up link must turn to 0.
    ASSERT_TRUE(sf.Pop(1, &out));
    EXPECT_EQ(30u, out.llSector);
    EXPECT_EQ(kHeadsEnd + 4 * 40, FileSize(path));
    EXPECT_EQ(kHeadsEnd + 2 * 40, sf.Head(2));  // E now lives where C was
    // The walk would find a link or head that still names E's old place, because that offset is
    // now at the end of the file.
    auto stacks = WalkAndCheck(sf);
    ASSERT_EQ(2u, stacks[0].size());
    EXPECT_EQ(40u, stacks[0][0].llSector);
    EXPECT_EQ(10u, stacks[0][1].llSector);
    ASSERT_EQ(1u, stacks[1].size());
    EXPECT_EQ(20u, stacks[1][0].llSector);
    ASSERT_EQ(1u, stacks[2].size());
    EXPECT_EQ(50u, stacks[2][0].llSector);
    // Emptying every stack shrinks the file to its heads.
    while (sf.Pop(0, &out)) {
    }
    while (sf.Pop(1, &out)) {
    }
    while (sf.Pop(2, &out)) {
    }
    EXPECT_EQ(kHeadsEnd, FileSize(path));
    ASSERT_TRUE(sf.Close());
}

// A random sequence of pushes and pops, checked against a model after every
// step, with the file closed and opened again now and then.
TEST(HoleStackFile, RandomPushPopKeepsStacksAndLinks) {
    const std::wstring path = NewHolePath();
    CHoleStackFile sf;
    ASSERT_TRUE(sf.Create(path, HOLE_STACK_COUNT, 1));
    // The seed is fixed and the generator's output is laid down by the C++ standard, so a failing
    // step can be repeated.
    std::mt19937 rng(12345);
    std::map<DWORD, std::vector<_Hole>> model;  // bottom first
    ULONGLONG next = 1;
    for (int step = 0; step < 1500; ++step) {
        // Few stacks, 0 to 4 and the last valid one, 128, make each grow deep and lie interleaved
        // with the others in the file.
        const DWORD stack = rng() % 6 == 0 ? 128 : rng() % 5;
        // About two pushes to one pop, so the file grows over the run while pops still meet nodes
        // in its middle.
        if (rng() % 3 != 0) {
            // Each sector number is used once, so comparing sectors alone is enough to tell
            // records apart. The size follows the rule that stack n holds holes of n + 1 sectors.
            const _Hole h = Hole(next++, stack + 1);
            ASSERT_TRUE(sf.Push(stack, h));
            model[stack].push_back(h);
        } else {
            _Hole out{};
            if (model[stack].empty()) {
                EXPECT_FALSE(sf.Pop(stack, &out));
                EXPECT_EQ(STACK_FILE_INDEX_ERROR, GetLastError());
            } else {
                ASSERT_TRUE(sf.Pop(stack, &out));
                EXPECT_EQ(model[stack].back().llSector, out.llSector);
                model[stack].pop_back();
            }
        }
        // Reopening in mode 0 checks that what was closed can be read back, first at step 0 with
        // at most one node.
        if (step % 100 == 0) {
            ASSERT_TRUE(sf.Close());
            ASSERT_TRUE(sf.Create(path, HOLE_STACK_COUNT, 0));
        }
        // A walk reads the whole file, so it is done at every tenth step and at each of the last
        // 19.
        if (step % 10 == 0 || step > 1480) {
            auto stacks = WalkAndCheck(sf);
            // The model has the top at the back and the walk has it in front, hence the reversed
            // index: with three records, k = 0 compares model entry 2 with the first walked one.
            for (auto& [i, records] : model) {
                ASSERT_EQ(records.size(), stacks[i].size()) << "stack " << i;
                for (size_t k = 0; k < records.size(); ++k)
                    EXPECT_EQ(records[records.size() - 1 - k].llSector, stacks[i][k].llSector);
            }
        }
    }
    EXPECT_EQ(1u, sf.m_bEnabled);
    ASSERT_TRUE(sf.Close());
}

// Two files get the same pops and pushes, one push by push and one in batches. Stack contents and
// order must agree; offsets are not compared, so a batch may lay out its nodes differently.
TEST(HoleStackFile, ABatchOfPushesIsThePushesOneByOne) {
    std::mt19937 rng(777);
    CHoleStackFile single, batch;
    ASSERT_TRUE(single.Create(NewHolePath(), HOLE_STACK_COUNT, 1));
    ASSERT_TRUE(batch.Create(NewHolePath(), HOLE_STACK_COUNT, 1));
    ULONGLONG next = 1;
    for (int round = 0; round < 4; ++round) {
        // Some pops between the batches, so that batches land on old tops.
        for (int i = 0; i < 5; ++i) {
            const DWORD stack = rng() % 4;
            _Hole a{}, b{};
            // In the first round both files are empty, so both pops must fail alike. Later rounds
            // remove tops from the last batch.
            EXPECT_EQ(single.Pop(stack, &a), batch.Pop(stack, &b));
            EXPECT_EQ(a.llSector, b.llSector);
        }
        std::vector<std::pair<DWORD, _Hole>> items;
        for (int i = 0; i < 40; ++i) {
            const DWORD stack = rng() % 4;
            // Order inside the batch matters: of two items for one stack, the later must end above
            // the earlier, as with single pushes.
            items.emplace_back(stack, Hole(next++, stack + 1));
            ASSERT_TRUE(single.Push(stack, items.back().second));
        }
        ASSERT_TRUE(batch.PushBatch(items));
        auto one = WalkAndCheck(single), many = WalkAndCheck(batch);
        ASSERT_EQ(one.size(), many.size());
        for (auto& [stack, records] : one) {
            ASSERT_EQ(records.size(), many[stack].size()) << stack;
            for (size_t k = 0; k < records.size(); ++k) EXPECT_EQ(records[k].llSector, many[stack][k].llSector);
        }
    }
    // An index out of range pushes nothing.
    const auto before = WalkAndCheck(batch);
    // The good item comes first on purpose: indexes have to be checked for the whole batch before
    // the first item is written.
    EXPECT_FALSE(batch.PushBatch({{0, Hole(1, 1)}, {HOLE_STACK_COUNT, Hole(2, 1)}}));
    EXPECT_EQ(STACK_FILE_INDEX_ERROR, GetLastError());
    EXPECT_EQ(before.size(), WalkAndCheck(batch).size());
    // An empty batch is a success, so callers need not test for it.
    EXPECT_TRUE(batch.PushBatch({}));
}

TEST(HoleStackFile, OpenExistingKeepsHeads) {
    const std::wstring path = NewHolePath();
    {
        CHoleStackFile sf;
        ASSERT_TRUE(sf.Create(path, HOLE_STACK_COUNT, 1));
        ASSERT_TRUE(sf.Push(3, Hole(77, 4)));
        ASSERT_TRUE(sf.Close());
    }
    CHoleStackFile sf;
    ASSERT_TRUE(sf.Create(path, HOLE_STACK_COUNT, 0));
    _Hole out{};
    ASSERT_TRUE(sf.Pop(3, &out));
    EXPECT_EQ(77u, out.llSector);
    ASSERT_TRUE(sf.Close());
    // Mode 1 starts anew even when the file exists.
    {
        CHoleStackFile again;
        ASSERT_TRUE(again.Create(path, HOLE_STACK_COUNT, 0));
        // The earlier pop emptied the file, so a record is put in again to give mode 1 something
        // to discard.
        ASSERT_TRUE(again.Push(3, Hole(78, 4)));
        ASSERT_TRUE(again.Close());
    }
    ASSERT_TRUE(sf.Create(path, HOLE_STACK_COUNT, 1));
    EXPECT_EQ(0u, sf.Head(3));
    EXPECT_EQ(kHeadsEnd, FileSize(path));
    ASSERT_TRUE(sf.Close());
}

// Heads and links read from the file are bounded: a file whose heads point
// outside its node area is started anew, and a link outside it fails the pop
// and disables the file instead of reading or writing anywhere.
TEST(HoleStackFile, DamagedHeadsAndLinksAreBounded) {
    struct Case {
        const char* name;
        // With one node the valid area is 9,224 to 9,264. The cases give 9,624, past the end;
        // 8,192, where head 0 itself lies; 9,231, inside the node; and 2^64 - 4, which wraps to 36
        // when a node's 40 bytes are added and so would pass a check that compares only that sum
        // with the file size.
        ULONGLONG head;  // written into head 0
    } cases[] = {
        {"beyond the end", kHeadsEnd + 400},
        {"inside the heads", 8192},
        {"not on a node boundary", kHeadsEnd + 7},
        {"huge", ~0ull - 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = NewHolePath();
        {
            CHoleStackFile sf;
            ASSERT_TRUE(sf.Create(path, HOLE_STACK_COUNT, 1));
            ASSERT_TRUE(sf.Push(0, Hole(5, 1)));
            ULONGLONG heads[1] = {c.head};
            ASSERT_EQ(ERROR_SUCCESS, sf.SetChainHeaderDbg(heads, sizeof(heads)));
            sf.m_file.reset();  // drop without writing the heads back
        }
        CHoleStackFile sf;
        ASSERT_TRUE(sf.Create(path, HOLE_STACK_COUNT, 0));
        // The good record pushed before is given up too: one bad head makes the whole file start
        // anew.
        EXPECT_EQ(0u, sf.Head(0));
        EXPECT_EQ(kHeadsEnd, FileSize(path));
        ASSERT_TRUE(sf.Close());
    }

    // A damaged down link inside a node.
    const std::wstring path = NewHolePath();
    CHoleStackFile sf;
    ASSERT_TRUE(sf.Create(path, HOLE_STACK_COUNT, 1));
    ASSERT_TRUE(sf.Push(0, Hole(5, 1)));
    // A second node is needed so that the top has a node below it, whose up link the pop must
    // change.
    ASSERT_TRUE(sf.Push(0, Hole(6, 1)));
    TStackNode<_Hole> top{};
    ASSERT_EQ(ERROR_SUCCESS, sf.GetNodeDbg(&top, sf.Head(0)));
    // 2^40 is far past the end of this file, which is 9,304 bytes with two nodes.
    top.ullDown = 1ull << 40;
    ASSERT_EQ(ERROR_SUCCESS, sf.SetNodeDbg(top, sf.Head(0)));
    _Hole out{};
    EXPECT_FALSE(sf.Pop(0, &out));
    EXPECT_EQ(ERROR_FILE_CORRUPT, GetLastError());
    // Unlike a bad head found on opening, a bad link met in use does not empty the file; it only
    // takes it out of use.
    EXPECT_EQ(0u, sf.m_bEnabled);
    sf.m_file.reset();

    // A file whose node area is not whole nodes.
    const std::wstring cut = NewHolePath();
    {
        CHoleStackFile a;
        ASSERT_TRUE(a.Create(cut, HOLE_STACK_COUNT, 1));
        ASSERT_TRUE(a.Push(0, Hole(5, 1)));
        // Leaves 30 of the node's 40 bytes, so the remainder is not zero and opening must start
        // anew.
        ASSERT_EQ(ERROR_SUCCESS, a.m_file->SetSize(kHeadsEnd + 30));
        a.m_file.reset();
    }
    CHoleStackFile b;
    ASSERT_TRUE(b.Create(cut, HOLE_STACK_COUNT, 0));
    EXPECT_EQ(kHeadsEnd, FileSize(cut));
    ASSERT_TRUE(b.Close());
}

TEST(HoleStackFile, FailedFileOperationInPopDisablesTheFile) {
    // Fail each mutating operation of a pop that moves a node, in turn.
    for (uint64_t nth = 1; nth <= 6; ++nth) {
        SCOPED_TRACE(nth);
        const std::wstring path = NewHolePath();
        CHoleStackFile sf;
        ASSERT_TRUE(sf.Create(path, HOLE_STACK_COUNT, 1));
        // The nodes lie at 9,224 and 9,264 (stack 0) and at 9,304 and 9,344 (stack 1). Popping
        // stack 0 frees 9,264, so the node at 9,344 moves there, and head 1 and the up link of the
        // node at 9,304 must both change to 9,264.
        ASSERT_TRUE(sf.Push(0, Hole(1, 1)));
        ASSERT_TRUE(sf.Push(0, Hole(2, 1)));
        ASSERT_TRUE(sf.Push(1, Hole(3, 2)));
        ASSERT_TRUE(sf.Push(1, Hole(4, 2)));
        nox_test::FaultFs fs;
        {
            // Files opened before the wrapper are not seen by it: reopen.
            ASSERT_TRUE(sf.Close());
            nox_test::ScopedFs scoped(fs);
            ASSERT_TRUE(sf.Create(path, HOLE_STACK_COUNT, 0));
            fs.FailOperation(nth, ERROR_WRITE_FAULT);
            _Hole out{};
            const BOOL ok = sf.Pop(0, &out);
            // The pop may need fewer than six operations. When the chosen one is never reached
            // nothing was injected, and the pop must then succeed, so the loop bound need not be
            // exact.
            if (fs.FaultsInjected() > 0) {
                EXPECT_FALSE(ok);
                EXPECT_EQ(ERROR_WRITE_FAULT, GetLastError());
                EXPECT_EQ(0u, sf.m_bEnabled);
            } else {
                EXPECT_TRUE(ok);
            }
            // The wrapper is declared after sf and destroyed before it, so the file opened through
            // it is dropped here, while the wrapper still exists.
            sf.m_file.reset();
        }
    }
}

// Lists the records stack by stack in rising index, top first. When stackOf is given, its entry k
// is the stack of record k.
std::vector<_Hole> AllRecords(CHoleStackFile& sf, std::vector<DWORD>* stackOf = nullptr) {
    std::vector<_Hole> all;
    for (auto& [i, records] : WalkAndCheck(sf)) {
        for (const _Hole& h : records) {
            all.push_back(h);
            if (stackOf) stackOf->push_back(i);
        }
    }
    return all;
}

struct Slot {
    ULONGLONG sector, size;
    DWORD stack;
    // Sorting looks at the sector alone, while equality compares all three fields, so a hole of
    // the right place and size in the wrong stack still fails a test.
    bool operator<(const Slot& o) const { return sector < o.sector; }
    bool operator==(const Slot& o) const { return sector == o.sector && size == o.size && stack == o.stack; }
};

// Answers the file's holes by rising sector, whatever their order in the stacks. It reads them
// through the walk, so each use also checks links and node count.
std::vector<Slot> Slots(CHoleStackFile& sf) {
    std::vector<DWORD> stacks;
    std::vector<_Hole> all = AllRecords(sf, &stacks);
    std::vector<Slot> out;
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_TRUE(IsHoleRecordSound(all[i]));
        out.push_back(Slot{all[i].llSector, all[i].llSizeInSector, stacks[i]});
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(CompactHoleFile, ExamplesJoinAndCut) {
    struct Case {
        const char* name;
        std::vector<std::pair<ULONGLONG, ULONGLONG>> in;
        // Expected holes by rising sector, each in stack size - 1. The long run covers 1,000 to
        // 1,299: 100 + 129 + 71 = 300 sectors, cut from the front into 129, 129 and 42, which go
        // to stacks 128, 128 and 41.
        std::vector<Slot> out;
    } cases[] = {
        {"touching holes join", {{103, 4}, {200, 1}, {100, 3}}, {{100, 7, 6}, {200, 1, 0}}},
        {"300 touching sectors cut at 129",
         {{1100, 129}, {1000, 100}, {1229, 71}},
         {{1000, 129, 128}, {1129, 129, 128}, {1258, 42, 41}}},
        {"258 sectors give two pieces", {{5000, 129}, {5129, 129}}, {{5000, 129, 128}, {5129, 129, 128}}},
        {"a chain of small holes", {{10, 1}, {11, 1}, {12, 1}, {14, 2}}, {{10, 3, 2}, {14, 2, 1}}},
        {"overlapping holes are dropped", {{100, 10}, {105, 3}, {100, 10}, {110, 1}}, {{100, 11, 10}}},
        {"empty file", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = NewHolePath();
        CHoleStackFile sf;
        ASSERT_TRUE(sf.Create(path, HOLE_STACK_COUNT, 1));
        for (auto [sector, size] : c.in) {
            ASSERT_TRUE(sf.Push(static_cast<DWORD>(size - 1), Hole(sector, size)));
        }
        ASSERT_TRUE(CompactHoleStackFile(sf));
        EXPECT_EQ(c.out, Slots(sf));
        ASSERT_TRUE(sf.Close());
    }
}

TEST(CompactHoleFile, TopOfEveryStackIsTheHighestSector) {
    CHoleStackFile sf;
    ASSERT_TRUE(sf.Create(NewHolePath(), HOLE_STACK_COUNT, 1));
    // None of the three holes touch, so none join and only their order can change. Before
    // compaction 500 is on top; afterwards pops must give 900 and then 500.
    ASSERT_TRUE(sf.Push(3, Hole(900, 4)));
    ASSERT_TRUE(sf.Push(3, Hole(100, 4)));
    ASSERT_TRUE(sf.Push(3, Hole(500, 4)));
    ASSERT_TRUE(CompactHoleStackFile(sf));
    _Hole out{};
    ASSERT_TRUE(sf.Pop(3, &out));
    EXPECT_EQ(900u, out.llSector);
    ASSERT_TRUE(sf.Pop(3, &out));
    EXPECT_EQ(500u, out.llSector);
    ASSERT_TRUE(sf.Close());
}

TEST(CompactHoleFile, DamagedRecordStopsAndPutsGoodOnesBack) {
    CHoleStackFile sf;
    ASSERT_TRUE(sf.Create(NewHolePath(), HOLE_STACK_COUNT, 1));
    ASSERT_TRUE(sf.Push(0, Hole(10, 1)));
    ASSERT_TRUE(sf.Push(2, Hole(20, 3)));
    _Hole bad = Hole(30, 5);
    // Changed after sealing, so the checksum no longer fits a record that is otherwise plausible.
    bad.ulCheckSum ^= 1;
    ASSERT_TRUE(sf.Push(4, bad));
    ASSERT_TRUE(sf.Push(6, Hole(40, 7)));  // beyond the damaged one: not yet popped
    const size_t mark = BsLogText().size();
    EXPECT_FALSE(CompactHoleStackFile(sf));
    EXPECT_NE(std::wstring::npos, BsLogSince(mark).find(L"Hole checkSum failed. sector offset  =30"));
    // Holes 10 and 20 had been popped and are pushed back, 40 was never taken out, and the damaged
    // 30 is dropped for good. One bad record does not disable the file.
    const std::vector<Slot> expected = {{10, 1, 0}, {20, 3, 2}, {40, 7, 6}};
    EXPECT_EQ(expected, Slots(sf));
    EXPECT_EQ(1u, sf.m_bEnabled);
    ASSERT_TRUE(sf.Close());
}

TEST(CompactHoleFile, RecordOfImpossibleSizeCountsAsDamaged) {
    CHoleStackFile sf;
    ASSERT_TRUE(sf.Create(NewHolePath(), HOLE_STACK_COUNT, 1));
    // The checksum is right here, so only the size can give the record away. A hole of size 0 has
    // no stack, because size - 1 would wrap around.
    ASSERT_TRUE(sf.Push(0, Hole(10, 0)));
    EXPECT_FALSE(CompactHoleStackFile(sf));
    EXPECT_TRUE(Slots(sf).empty());
    ASSERT_TRUE(sf.Close());
}

TEST(CompactHoleFile, DisabledOrLargeFileIsLeftAlone) {
    const std::wstring path = NewHolePath();
    CHoleStackFile sf;
    ASSERT_TRUE(sf.Create(path, HOLE_STACK_COUNT, 1));
    ASSERT_TRUE(sf.Push(2, Hole(103, 3)));
    ASSERT_TRUE(sf.Push(2, Hole(100, 3)));
    // The two holes touch, so a compaction that ran would leave one. Skipping a disabled file
    // counts as success, not as failure.
    sf.m_bEnabled = 0;
    EXPECT_TRUE(CompactHoleStackFile(sf));
    EXPECT_EQ(2u, Slots(sf).size());

    sf.m_bEnabled = 1;
    const ULONGLONG before = FileSize(path);
    // A size equal to the limit already counts as too large.
    ASSERT_EQ(ERROR_SUCCESS, sf.m_file->SetSize(HOLE_FILE_COMPACT_LIMIT));
    EXPECT_TRUE(CompactHoleStackFile(sf));
    EXPECT_EQ(HOLE_FILE_COMPACT_LIMIT, FileSize(path));
    // The size must be restored before the walk, which takes everything after the heads as nodes.
    ASSERT_EQ(ERROR_SUCCESS, sf.m_file->SetSize(before));
    EXPECT_EQ(2u, Slots(sf).size());  // untouched
    // With both obstacles gone the same records do join, which shows that they alone held
    // compaction back before: 100 + 3 touches 103, giving 6 sectors in stack 5.
    ASSERT_TRUE(CompactHoleStackFile(sf));
    const std::vector<Slot> joined = {{100, 6, 5}};
    EXPECT_EQ(joined, Slots(sf));
    ASSERT_TRUE(sf.Close());
}

TEST(CompactHoleFile, FailedPushDisablesTheFile) {
    const std::wstring path = NewHolePath();
    CHoleStackFile sf;
    {
        CHoleStackFile setup;
        ASSERT_TRUE(setup.Create(path, HOLE_STACK_COUNT, 1));
        // The holes touch, 100 + 3 = 103, so compaction has to push a single joined hole of 7
        // sectors.
        ASSERT_TRUE(setup.Push(2, Hole(100, 3)));
        ASSERT_TRUE(setup.Push(3, Hole(103, 4)));
        ASSERT_TRUE(setup.Close());
    }
    nox_test::FaultFs fs;
    nox_test::ScopedFs scoped(fs);
    ASSERT_TRUE(sf.Create(path, HOLE_STACK_COUNT, 0));
    // Count the operations of the two pops that compaction will make, then
    // put the file back as it was and fail everything after those pops.
    fs.ResetOperationCount();
    _Hole a{}, b{};
    ASSERT_TRUE(sf.Pop(2, &a));
    ASSERT_TRUE(sf.Pop(3, &b));
    const uint64_t popOps = fs.OperationCount();
    // Pushing back in the order of the pops gives the first layout again, 100 at 9,224 and 103 at
    // 9,264, so compaction's own pops take as many operations as were counted.
    ASSERT_TRUE(sf.Push(2, a));
    ASSERT_TRUE(sf.Push(3, b));
    fs.FailFrom(popOps + 1, ERROR_DISK_FULL, L".holes");  // the log file keeps working
    const size_t mark = BsLogText().size();
    EXPECT_FALSE(CompactHoleStackFile(sf));
    // The popped holes are now in memory only and cannot be written back, so the file is disabled
    // and the log keeps the hole that was lost, with its size of 3 + 4 = 7.
    EXPECT_EQ(0u, sf.m_bEnabled);
    EXPECT_NE(std::wstring::npos, BsLogSince(mark).find(L"stHole.llSizeInSector = 7"));
    fs.ClearFaults();
    sf.m_file.reset();
}

}  // namespace
