// The chunk pipeline: how writes become chunk objects and entries, how reads
// put the stored bytes back, random writes checked against a model file
// (also across a process boundary and with outside decoders), and faults of
// the store in every job of a batch.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <zlib.h>

#include "Chunks/ChunkJob.h"
#include "CloudFileTest.h"
#include "Files.h"
#include "InitDocumentForTests.h"
#include "Metadata/INodeMetadataChild.h"

namespace {

class ChunkPipelineTest : public CloudFileTest {
protected:
    // A new file of the test store with chunk size c and options.
    std::unique_ptr<CINodeMetadata> NewFile(const std::wstring& name, int64_t c, uint32_t option = 0,
                                            const std::wstring& password = L"pw") {
        auto meta = NewMetadata();
        CloudFileParams p = MakeParams(c, option, password);
        EXPECT_EQ(0, meta->CreateINodeMetadata(name, 0, &p));
        return meta;
    }
    std::unique_ptr<CINodeMetadata> Reopen(const std::wstring& name, const std::wstring& password = L"pw") {
        auto meta = NewMetadata();
        CloudFileParams p = MakeParams(0, 0, password);
        EXPECT_EQ(0, meta->OpenINodeMetadata(name, 1, &p));
        return meta;
    }
    std::string Read(CINodeMetadata& meta, uint64_t position, uint64_t count, uint64_t* done, int* rc) {
        std::string out(count, 'x');
        *rc = meta.ReadChunks(reinterpret_cast<uint8_t*>(out.data()), position, count, done, nullptr);
        return out;
    }
};

TEST_F(ChunkPipelineTest, WholeChunksBecomeObjectsNamedByTheirNumber) {
    auto meta = NewFile(L"f", 1024);
    std::list<std::wstring> names;
    uint64_t done = 0;
    const std::string data = Pattern(3 * 1024, 1);
    ASSERT_EQ(0,
              meta->WriteChunks(reinterpret_cast<const uint8_t*>(data.data()), 0, data.size(), &done, &names, nullptr));
    EXPECT_EQ(data.size(), done);
    EXPECT_EQ((std::list<std::wstring>{L"f0", L"f1", L"f2"}), names);
    EXPECT_EQ(3u * 1024, meta->GetFileSize());
    for (uint32_t k = 0; k < 3; ++k) {
        CINodeMetadataEntry_V1 e = meta->GetChild()->GetEntry(k);
        EXPECT_EQ(0u, e.DataOffset);
        EXPECT_EQ(1024u, e.DataLength);
        EXPECT_EQ(L"", e.ObjectName);  // version 3: the name follows from the prefix
        EXPECT_EQ(data.substr(k * 1024, 1024), Object(L"f" + std::to_wstring(k)));
    }
    EXPECT_EQ(L"f", static_cast<CINodeMetadataHeader_V3*>(meta->GetChild()->GetHeader())->ChunkNamePrefix);
    EXPECT_EQ(data, ReadAll(*meta));
    // A write of nothing changes nothing.
    ASSERT_EQ(0, meta->WriteChunks(reinterpret_cast<const uint8_t*>(data.data()), 1 << 20, 0, &done, &names, nullptr));
    EXPECT_EQ(0u, done);
    EXPECT_EQ(3u * 1024, meta->GetFileSize());
}

TEST_F(ChunkPipelineTest, SmallWritesRewritesAndMerges) {
    auto meta = NewFile(L"g", 1024);
    ASSERT_EQ(0, Write(*meta, 100, std::string(100, 'o')));  // bytes 100..199 of chunk 0
    CINodeMetadataEntry_V1 e = meta->GetChild()->GetEntry(0);
    EXPECT_EQ(100u, e.DataOffset);
    EXPECT_EQ(100u, e.DataLength);
    EXPECT_EQ(200u, meta->GetFileSize());
    // Exactly the stored range: one update, no download.
    uint64_t reads = tc::CallCount(30), updates = tc::CallCount(34);
    ASSERT_EQ(0, Write(*meta, 100, std::string(100, 'p')));
    EXPECT_EQ(reads, tc::CallCount(30));
    EXPECT_EQ(updates + 1, tc::CallCount(34));
    // 20 bytes at 50: download, merge, one object holding 50..199.
    ASSERT_EQ(0, Write(*meta, 50, std::string(20, 'n')));
    EXPECT_EQ(reads + 1, tc::CallCount(30));
    e = meta->GetChild()->GetEntry(0);
    EXPECT_EQ(50u, e.DataOffset);
    EXPECT_EQ(150u, e.DataLength);
    EXPECT_EQ(std::string(20, 'n') + std::string(30, '\0') + std::string(100, 'p'), Object(L"g0"));
    // Chunk 3 alone: the chunks between are holes.
    ASSERT_EQ(0, Write(*meta, 3 * 1024, std::string(100, 'h')));
    EXPECT_EQ(3u * 1024 + 100, meta->GetFileSize());
    EXPECT_FALSE(meta->GetChild()->HasEntry(1));
    std::string expected(3 * 1024 + 100, '\0');
    expected.replace(50, 20, 20, 'n');
    expected.replace(100, 100, 100, 'p');
    expected.replace(3 * 1024, 100, 100, 'h');
    EXPECT_EQ(expected, ReadAll(*meta));
    // A write that ends inside an earlier chunk leaves the size.
    ASSERT_EQ(0, Write(*meta, 1500, "x"));
    EXPECT_EQ(3u * 1024 + 100, meta->GetFileSize());
}

TEST_F(ChunkPipelineTest, ReadsStopAtTheEndAndFillHolesWithZeros) {
    auto meta = NewFile(L"r", 1024);
    ASSERT_EQ(0, Write(*meta, 1124, std::string(900, 'a')));  // chunk 1, bytes 100..999
    const uint64_t calls = tc::CallCount(30);
    uint64_t done = 9;
    int rc = -1;
    // At or past the end: nothing, no store call.
    for (uint64_t at : {2024ull, 5000ull}) {
        Read(*meta, at, 10, &done, &rc);
        EXPECT_EQ(0, rc);
        EXPECT_EQ(0u, done);
    }
    EXPECT_EQ(calls, tc::CallCount(30));
    // Past the end: cut there. The chunk's stored bytes start at 100: zeros
    // before them, the bytes at their place.
    std::string got = Read(*meta, 1000, 2000, &done, &rc);
    EXPECT_EQ(0, rc);
    ASSERT_EQ(1024u, done);
    EXPECT_EQ(std::string(124, '\0') + std::string(900, 'a'), got.substr(0, 1024));
    // Reading from inside the stored range starting before it.
    got = Read(*meta, 1100, 50, &done, &rc);
    EXPECT_EQ(std::string(24, '\0') + std::string(26, 'a'), got);
    // A chunk never written reads as zeros and counts as read.
    got = Read(*meta, 0, 1024, &done, &rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(1024u, done);
    EXPECT_EQ(std::string(1024, '\0'), got);
}

TEST_F(ChunkPipelineTest, DamagedObjectsFailTheRead) {
    auto plain = NewFile(L"p", 1024);
    ASSERT_EQ(0, Write(*plain, 0, Pattern(2048, 4)));
    auto packed = NewFile(L"c", 1024, kCloudFileCompress);
    ASSERT_EQ(0, Write(*packed, 0, Pattern(2048, 5)));
    uint64_t done = 0;
    int rc = 0;
    // An object shorter than its stored size: 15.
    const std::string whole = Object(L"p1");
    tc::PutObjectBytes(L"p1", whole.substr(0, whole.size() - 1));
    Read(*plain, 0, 2048, &done, &rc);
    EXPECT_EQ(15, rc);
    EXPECT_EQ(0u, done);
    // A compressed chunk that inflates to more than its valid bytes: 411.
    ASSERT_GT(Object(L"c0").size(), 40u);
    const size_t storedSize = Object(L"c0").size();
    tc::PutObjectBytes(L"c0", [storedSize] {
        std::string big(4096, 'z');
        uLongf n = compressBound(big.size());
        std::string out(n, '\0');
        compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(big.data()), big.size(), 1);
        out.resize(storedSize, '\0');  // the stream, padded to the stored size
        return out;
    }());
    Read(*packed, 0, 1024, &done, &rc);
    EXPECT_EQ(411, rc);
    EXPECT_TRUE(LogHas(L"Uncompression is failed"));
}

// Random writes (0 to 3 chunks long, unaligned, holes, rewrites) against a
// model, for each option set, and after a save and reopen.
TEST_F(ChunkPipelineTest, RandomWritesReadBackLikeAModel) {
    const std::vector<uint32_t> options = {0, kCloudFileCompress, kCloudFileEncrypt,
                                           kCloudFileCompress | kCloudFileEncrypt | kCloudFileBestCompression};
    const uint64_t c = 4096;
    for (uint32_t option : options) {
        const std::wstring name = L"m" + std::to_wstring(option);
        auto meta = NewFile(name, c, option, L"model");
        std::string model;
        std::mt19937 rng(option + 7);
        for (int step = 0; step < 40; ++step) {
            const uint64_t at = rng() % (6 * c);
            const uint64_t length = rng() % 4 == 0 ? (rng() % 4) * c : rng() % (3 * c);
            const std::string bytes = Pattern(length, rng());
            ASSERT_EQ(0, Write(*meta, at, bytes)) << option << " step " << step;
            if (length) {
                if (model.size() < at + length) model.resize(at + length, '\0');
                model.replace(at, length, bytes);
            }
            ASSERT_EQ(model.size(), meta->GetFileSize()) << option << " step " << step;
            const uint64_t from = rng() % (model.size() + 1), count = rng() % (3 * c);
            uint64_t done = 0;
            int rc = 0;
            std::string got = Read(*meta, from, count, &done, &rc);
            ASSERT_EQ(0, rc);
            const std::string want = from < model.size() ? model.substr(from, count) : std::string();
            ASSERT_EQ(want.size(), done) << option << " step " << step;
            ASSERT_TRUE(got.compare(0, done, want) == 0) << option << " step " << step;
        }
        ASSERT_EQ(0, meta->SaveINodeMetadata());
        auto again = Reopen(name, L"model");
        EXPECT_EQ(model, ReadAll(*again)) << option;
        again->SaveINodeMetadata();
    }
}

// The init document of a file-share account on the host folder root.
std::wstring ShareDocument(const std::string& root) {
    tc::FileSystemAccount account;
    account.folder = plat::FromUtf8(root) + L"\\";
    return tc::FileSystemInitDocument(account);
}

// The same against real files: a child process writes through the
// file-share plug-in; a new process reopens and compares with the model; the
// chunk files decode with outside tools to the chunks' valid bytes.
TEST_F(ChunkPipelineTest, FilesWrittenInOneProcessReadBackInAnotherAndDecodeOutside) {
    const std::string root = nox_test::MakeTempFolder("share");
    const std::wstring document = ShareDocument(root);
    const uint64_t c = 65536;
    const uint32_t option = kCloudFileCompress | kCloudFileEncrypt;
    auto model = [&] {
        std::string m;
        std::mt19937 rng(11);
        for (int step = 0; step < 12; ++step) {
            const uint64_t at = rng() % (5 * c), length = rng() % (2 * c) + 1;
            const std::string bytes = Pattern(length, rng());
            if (m.size() < at + length) m.resize(at + length, '\0');
            m.replace(at, length, bytes);
        }
        return m;
    };
    pid_t child = nox_test::RunInChild([&] {
        CCloudObject object;
        if (object.InitWithDocument(kVendorFileSystem, document) != 0) return 1;
        CloudSessionContext context = m_context;
        context.cloudObject = &object;
        CINodeMetadata meta(context);
        CloudFileParams p = MakeParams(c, option, L"outside");
        if (meta.CreateINodeMetadata(L"file", 0, &p) != 0) return 2;
        std::mt19937 rng(11);
        for (int step = 0; step < 12; ++step) {
            const uint64_t at = rng() % (5 * c), length = rng() % (2 * c) + 1;
            const std::string bytes = Pattern(length, rng());
            uint64_t done = 0;
            std::list<std::wstring> names;
            if (meta.WriteChunks(reinterpret_cast<const uint8_t*>(bytes.data()), at, length, &done, &names, nullptr))
                return 3;
        }
        int rc = meta.SaveINodeMetadata();
        object.ReleasePlugin();
        return rc == 0 ? 0 : 4;
    });
    ASSERT_EQ(0, nox_test::WaitChild(child));
    const std::string expected = model();

    CCloudObject object;
    ASSERT_EQ(0, object.InitWithDocument(kVendorFileSystem, document));
    CloudSessionContext context = m_context;
    context.cloudObject = &object;
    CINodeMetadata meta(context);
    CloudFileParams p = MakeParams(0, 0, L"outside");
    ASSERT_EQ(0, meta.OpenINodeMetadata(L"file", 1, &p));
    EXPECT_EQ(option, p.Option);
    EXPECT_EQ(expected.size(), p.FileSize);
    EXPECT_EQ(expected, ReadAll(meta));

    if (std::system("openssl version >/dev/null 2>&1") != 0) {
        meta.SaveINodeMetadata();
        object.ReleasePlugin();
        GTEST_SKIP() << "openssl tool not installed";
    }
    const std::string script = std::string(NOX_SOURCE_DIR) + "/Cloud/VTQGL/tests/decode_chunk.py";
    for (const auto& [chunk, entry] : meta.GetChild()->GetEntries()) {
        const std::string file = root + "/file" + std::to_string(chunk);
        const std::string out = file + ".plain";
        const std::string command =
            "/usr/bin/python3 " + script + " " + file + " " + out + " --password outside --api 1 --alg 3 --compressed";
        ASSERT_EQ(0, std::system(command.c_str())) << chunk;
        const std::string decoded = nox_test::ReadHostFile(out);
        EXPECT_EQ(expected.substr(chunk * c + entry.DataOffset, entry.DataLength), decoded) << chunk;
    }
    meta.SaveINodeMetadata();
    object.ReleasePlugin();
}

// A process killed after rewriting chunks of a stored file but before the
// file's metadata is stored again: the stored metadata still reads the
// version it describes, whole and in place; a rewrite that is stored drops
// the objects it replaced.
TEST_F(ChunkPipelineTest, AKillBetweenRewriteAndMetadataKeepsTheStoredVersionReadable) {
    const std::string root = nox_test::MakeTempFolder("share");
    const std::wstring document = ShareDocument(root);
    const uint64_t c = 4096;
    const uint32_t option = kCloudFileCompress | kCloudFileEncrypt;
    // Version v: three whole chunks and a cut fourth, every chunk changed.
    auto version = [&](unsigned v) { return Pattern(3 * c + 500, 40 + v); };
    struct Session {
        CCloudObject object;
        CloudSessionContext context;
        std::unique_ptr<CINodeMetadata> meta;
    };
    auto open = [&](Session& s, bool create) {
        if (s.object.InitWithDocument(kVendorFileSystem, document) != 0) return 1;
        s.context = m_context;
        s.context.cloudObject = &s.object;
        s.meta = std::make_unique<CINodeMetadata>(s.context);
        CloudFileParams p = MakeParams(create ? c : 0, option, L"kill");
        return create ? s.meta->CreateINodeMetadata(L"file", 0, &p) : s.meta->OpenINodeMetadata(L"file", 1, &p);
    };
    auto close = [](Session& s) {
        int rc = s.meta->SaveINodeMetadata();
        s.meta.reset();
        s.object.ReleasePlugin();
        return rc;
    };
    auto objects = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root))
            if (entry.path().filename().string().rfind("file", 0) == 0) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    // A child writes version v: whole chunks (rewritten as they are) and a
    // partial chunk (merged with what it holds), then stores the metadata
    // or is killed first.
    auto writeVersion = [&](unsigned v, bool create, bool killBeforeSave) {
        pid_t child = nox_test::RunInChild([&] {
            Session s;
            if (int rc = open(s, create); rc != 0) {
                std::fprintf(stderr, "open: %d\n", rc);
                return 2;
            }
            const std::string bytes = version(v);
            uint64_t done = 0;
            std::list<std::wstring> names;
            if (s.meta->WriteChunks(reinterpret_cast<const uint8_t*>(bytes.data()), 0, 3 * c, &done, &names, nullptr))
                return 3;
            if (s.meta->WriteChunks(reinterpret_cast<const uint8_t*>(bytes.data()) + 3 * c + 100, 3 * c + 100, 400,
                                    &done, &names, nullptr))
                return 3;
            if (s.meta->WriteChunks(reinterpret_cast<const uint8_t*>(bytes.data()) + 3 * c, 3 * c, 100, &done, &names,
                                    nullptr))
                return 3;
            if (killBeforeSave) raise(SIGKILL);
            return close(s) == 0 ? 0 : 4;
        });
        return nox_test::WaitChild(child);
    };
    auto readBack = [&](std::string* bytes) {
        Session s;
        if (open(s, false) != 0) return 1;
        *bytes = std::string(s.meta->GetFileSize(), '\0');
        uint64_t done = 0;
        int rc = s.meta->ReadChunks(reinterpret_cast<uint8_t*>(bytes->data()), 0, bytes->size(), &done, nullptr);
        bytes->resize(done);
        close(s);
        return rc;
    };

    ASSERT_EQ(0, writeVersion(1, true, false));
    const std::vector<std::string> plain = {"file.meta", "file0", "file1", "file2", "file3"};
    EXPECT_EQ(plain, objects());
    unsigned stored = 1;
    for (unsigned v = 2; v <= 7; ++v) {
        SCOPED_TRACE("version " + std::to_string(v));
        // Even versions are killed before their metadata is stored.
        const bool kill = v % 2 == 0;
        ASSERT_EQ(kill ? 128 + SIGKILL : 0, writeVersion(v, false, kill));
        if (!kill) stored = v;
        std::string back;
        ASSERT_EQ(0, readBack(&back));
        EXPECT_TRUE(back == version(stored)) << "read back differs from version " << stored;
        // Stored versions leave one object per chunk; a killed one at most
        // one more per chunk.
        const std::vector<std::string> left = objects();
        EXPECT_EQ(kill ? 9u : 5u, left.size());
    }
}

// Faults of the store, each job of a batch in turn (one worker: the jobs run
// in file order, so the nth call of a slot is the nth chunk's).
class StoreFaultTest : public ChunkPipelineTest {
protected:
    void SetUp() override {
        ChunkPipelineTest::SetUp();
        SetChunkWorkerCountForTests(1);
    }
    void TearDown() override {
        SetChunkWorkerCountForTests(0);
        ChunkPipelineTest::TearDown();
    }
};

TEST_F(StoreFaultTest, AFailedBatchReturnsTheFirstFailureInFileOrderAndKeepsTheTableTrue) {
    const uint64_t c = 1024;
    struct Case {
        const char* name;
        bool existing;  // the four chunks were written before
        std::vector<tc::Fault> faults;
        int code;
        int failingChunk;  // the chunk whose write did not happen
    };
    // One failing call of the write (slot 4) or the rewrite (slot 34), at each of the four chunks.
    struct OneFailure {
        const char* name;
        bool existing;
        int slot;
        tc::FaultKind kind;
        int pluginCode;
        int code;
    };
    const OneFailure oneFailure[] = {
        {"new, code", false, 4, tc::FaultKind::FailWithCode, 25, 407},
        {"new, empty name", false, 4, tc::FaultKind::SucceedWithEmptyName, 0, 15},
        {"rewrite, code", true, 34, tc::FaultKind::FailWithCode, 42, 420},
        {"rewrite, empty name", true, 34, tc::FaultKind::SucceedWithEmptyName, 0, 15},
    };
    std::vector<Case> cases;
    for (int k = 1; k <= 4; ++k)
        for (const OneFailure& f : oneFailure)
            cases.push_back(
                {f.name, f.existing, {{f.slot, static_cast<uint64_t>(k), f.kind, f.pluginCode}}, f.code, k - 1});
    cases.push_back({"two failures",
                     false,
                     {{4, 2, tc::FaultKind::FailWithCode, 25}, {4, 4, tc::FaultKind::FailWithCode, 42}},
                     407,
                     1});
    for (const Case& c0 : cases) {
        tc::Reset();
        const std::string before = Pattern(4 * c, 21), after = Pattern(4 * c, 22);
        auto meta = NewFile(L"t", c);
        if (c0.existing) {
            ASSERT_EQ(0, Write(*meta, 0, before));
        }
        for (const tc::Fault& f : c0.faults) {
            tc::Fault shifted = f;
            shifted.nthCall += tc::CallCount(f.slot);
            tc::AddFault(shifted);
        }
        uint64_t done = 77;
        std::list<std::wstring> names;
        EXPECT_EQ(c0.code, meta->WriteChunks(reinterpret_cast<const uint8_t*>(after.data()), 0, after.size(), &done,
                                             &names, nullptr))
            << c0.name << " " << c0.failingChunk;
        EXPECT_EQ(77u, done);
        EXPECT_TRUE(names.empty());
        // What a read returns is what the store holds: a new file gains
        // nothing (created objects are deleted again); a rewritten file has
        // the new bytes in every chunk but the failed one.
        std::string expected;
        if (c0.existing) {
            expected = after;
            expected.replace(c0.failingChunk * c, c, before, c0.failingChunk * c, c);
        }
        EXPECT_EQ(expected.size(), meta->GetFileSize()) << c0.name;
        EXPECT_EQ(expected, ReadAll(*meta)) << c0.name << " " << c0.failingChunk;
        if (!c0.existing) {
            std::vector<std::wstring> left = tc::ObjectNames();
            EXPECT_TRUE(left.empty()) << c0.name << " " << left.size();
        }
        ASSERT_EQ(0, meta->SaveINodeMetadata());
        EXPECT_EQ(expected, ReadAll(*Reopen(L"t"))) << c0.name;
    }
}

TEST_F(StoreFaultTest, AFailedReadReportsNothingReadAndALaterReadIsWhole) {
    const uint64_t c = 1024;
    auto meta = NewFile(L"q", c, kCloudFileEncrypt | kCloudFileCompress, L"pw");
    const std::string data = Pattern(4 * c, 31);
    ASSERT_EQ(0, Write(*meta, 0, data));
    struct Case {
        const char* name;
        tc::Fault fault;
        int code;
    };
    std::vector<Case> cases;
    for (uint64_t k = 1; k <= 4; ++k) {
        cases.push_back({"short object", {30, k, tc::FaultKind::DeliverFewerBytes, 0, 5}, 15});
        cases.push_back({"missing", {30, k, tc::FaultKind::FailWithCode, 3}, 416});
    }
    for (const Case& c0 : cases) {
        tc::Fault f = c0.fault;
        f.nthCall += tc::CallCount(30);
        tc::AddFault(f);
        uint64_t done = 9;
        int rc = 0;
        Read(*meta, 0, data.size(), &done, &rc);
        EXPECT_EQ(c0.code, rc) << c0.name << " " << c0.fault.nthCall;
        EXPECT_EQ(0u, done);
        EXPECT_EQ(data, ReadAll(*meta));
    }
    // Bad cipher text in each chunk in turn: 30, and the others still read.
    for (uint32_t k = 0; k < 4; ++k) {
        const std::wstring name = L"q" + std::to_wstring(k);
        const std::string good = Object(name);
        std::string bad = good;
        bad[bad.size() / 2] ^= 0x40;
        tc::PutObjectBytes(name, bad);
        uint64_t done = 9;
        int rc = 0;
        Read(*meta, 0, data.size(), &done, &rc);
        EXPECT_EQ(30, rc) << k;
        EXPECT_EQ(0u, done);
        tc::PutObjectBytes(name, good);
    }
    EXPECT_EQ(data, ReadAll(*meta));
}

TEST_F(ChunkPipelineTest, BatchesOfOneFileNeverWorkOnOneChunkAtOnce) {
    auto meta = NewFile(L"b", 1024);
    ASSERT_EQ(0, Write(*meta, 0, Pattern(4096, 41)));
    // A write batch stalls in the store; a second batch over the same chunks
    // waits for it and then sees its result.
    tc::AddFault({34, tc::CallCount(34) + 1, tc::FaultKind::Stall});
    const std::string first = Pattern(4096, 42), second = Pattern(4096, 43);
    std::thread writer([&] { EXPECT_EQ(0, Write(*meta, 0, first)); });
    tc::WaitForStalledCalls(1);
    std::thread other([&] { EXPECT_EQ(0, Write(*meta, 0, second)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(meta->GetChild()->BusyChunks().Size(), 1u);
    tc::ReleaseStalls();
    writer.join();
    other.join();
    const std::string got = ReadAll(*meta);
    EXPECT_TRUE(got == second || got == first);
    EXPECT_EQ(0u, meta->GetChild()->BusyChunks().Size());
}

}  // namespace

namespace {

TEST(CountdownEvent, ZeroIsSignalledAndAddMakesWaitBlockAgain) {
    CCountdownEvent latch(0);
    latch.Wait();  // returns at once
    latch.Add();
    std::atomic<bool> passed{false};
    std::thread waiter([&] {
        latch.Wait();
        passed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(passed.load());
    latch.Signal();
    waiter.join();
    EXPECT_TRUE(passed.load());
    EXPECT_EQ(0, latch.Count());
}

std::thread::id g_ranOn;
unsigned RecordThread(void* parameter) {
    auto* job = static_cast<ChunkJob*>(parameter);
    g_ranOn = std::this_thread::get_id();
    job->Done->Signal();
    return 0;
}

TEST_F(ChunkPipelineTest, ABatchOfOneRunsOnTheCallersThreadAndTheBoundHolds) {
    CINodeMetadataChild_V3 child(m_context);
    ChunkJob job;
    job.ChunkNumber = 4;
    job.Child = &child;
    RunChunkJobs(child.BusyChunks(), &RecordThread, {&job});
    EXPECT_EQ(std::this_thread::get_id(), g_ranOn);
    EXPECT_EQ(1u, child.BusyChunks().Size());  // released by the batch's collector
    child.BusyChunks().Remove(4);
    // Many jobs, a bound of 2: never more than two at once.
    SetChunkWorkerCountForTests(2);
    static std::atomic<int> running{0}, most{0};
    ChunkJobList jobs;
    std::vector<ChunkJob> storage(16);
    for (uint32_t k = 0; k < storage.size(); ++k) {
        storage[k].ChunkNumber = k;
        jobs.push_back(&storage[k]);
    }
    RunChunkJobs(
        child.BusyChunks(),
        [](void* parameter) -> unsigned {
            int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            --running;
            static_cast<ChunkJob*>(parameter)->Done->Signal();
            return 0;
        },
        jobs);
    SetChunkWorkerCountForTests(0);
    EXPECT_LE(most.load(), 2);
    EXPECT_GE(most.load(), 1);
    EXPECT_EQ(16u, child.BusyChunks().Size());
}

}  // namespace
