// The conversion's own log, its status record and watchdog, the progress
// record's stored form, and the VMDK writer thread driven through a real block
// ring against a scripted writer library.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Coding.h"
#include "Convert/ConversionLog.h"
#include "Convert/ConversionStatus.h"
#include "Convert/VmdkStreamLib.h"
#include "Convert/VmdkWriterThread.h"
#include "InstallEnvironment.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

std::wstring W(const std::string& s) { return plat::FromUtf8(s); }

void SetDebugSwitch(DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(0, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\OfflineCopy", 0, nullptr, 0,
                                 KEY_ALL_ACCESS, nullptr, &key, nullptr));
    ASSERT_EQ(0, plat::RegSetDword(key, L"DebugConversion", value));
    RegCloseKey(key);
}

std::wstring ReadLog(const std::string& path) {
    const std::string bytes = nox_test::ReadHostFile(path);
    return plat::FromUtf16LeBytes(bytes.data(), bytes.size());
}

TEST(ConversionLogTest, LinesDebugSwitchAndOneFilePerProcess) {
    const std::string folder = nox_test::MakeTempFolder("convlog");
    for (DWORD debug : {0u, 1u}) {
        SetDebugSwitch(debug);
        ConversionLog& log = ConversionLog::Renew();
        const std::string path = folder + "/job" + std::to_string(debug) + ".log";
        ASSERT_EQ(0, log.Open(W(path)));
        std::wstring upper = W(path);
        for (auto& c : upper) c = plat::UpperChar(c);
        EXPECT_EQ(0, log.Open(upper)) << "the same file in another letter case";
        EXPECT_EQ(static_cast<int32_t>(0xFF000001), log.Open(W(folder + "/other.log")));
        log.Info(L"first %s %d", L"line", 7);
        log.Warn(L"careful");
        log.Error(L"broken %I64u", uint64_t{1} << 40);
        log.Debug(L"details");
        const std::wstring text = ReadLog(path);
        const std::string raw = nox_test::ReadHostFile(path);
        ASSERT_GE(raw.size(), 2u);
        EXPECT_FALSE(raw[0] == '\xFF' && raw[1] == '\xFE') << "no byte-order mark";
        EXPECT_NE(std::wstring::npos, text.find(L"    Message     first line 7\r\n")) << text;
        EXPECT_NE(std::wstring::npos, text.find(L"    Warning     careful\r\n"));
        EXPECT_NE(std::wstring::npos, text.find(L"    Error    broken 1099511627776\r\n"));
        EXPECT_EQ(debug != 0, text.find(L"    Debug    details\r\n") != std::wstring::npos);
        EXPECT_EQ(std::wstring::npos, ReadLog(folder + "/other.log").find(L"careful"));
        // yyyy-mm-dd hh:mm:ss at the start of each line.
        EXPECT_EQ(L'-', text[4]);
        EXPECT_EQ(L':', text[13]);
    }
    SetDebugSwitch(0);
    EXPECT_EQ(static_cast<int32_t>(0xFF000002), ConversionLog::Renew().Open(W(folder + "/missing/x.log")));
}

void CallSink(const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogVmdkStreamMessage(format, args);
    va_end(args);
}

TEST(ConversionLogTest, WriterLibraryMessagesGetCarriageReturns) {
    const std::string install = nox_test::MakeTempFolder("install");
    nox_test::UseInstallFolder(install.c_str());
    CallSink("opened %s\nsecond line %d\n", "disk", 5);
    const std::string text = nox_test::ReadHostFile(install + "/Logs/RAVEVE_Nox2VMDK.log");
    EXPECT_NE(std::string::npos, text.find("  opened disk\r\nsecond line 5\r\n")) << text;
    nox_test::ForgetInstallFolder();
}

TEST(ConversionLogTest, DirectoryTree) {
    const std::string root = nox_test::MakeTempFolder("tree");
    EXPECT_TRUE(CreateDirectoryTree(W(root)));
    EXPECT_TRUE(CreateDirectoryTree(W(root + "\\a\\b\\c")));
    EXPECT_TRUE(CreateDirectoryTree(W(root + "\\a\\b\\c")));
    SetLastError(0);
    EXPECT_FALSE(CreateDirectoryTree(L""));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(ConversionRecordsTest, ProgressIsStoredAsItsFileForm) {
    ConversionProgress p;
    std::string url(1500, 'u');
    std::memcpy(p.diskUrl, url.data(), 1023);
    p.earlyBlockIndex = -5;
    p.sectorsWrittenAlready = 77;
    p.totalValidSectors = 1u << 20;
    unsigned char bytes[conv::kProgressBytes];
    conv::StoreProgress(p, bytes);
    static_assert(sizeof bytes == 1048);
    EXPECT_EQ(0, bytes[1023]) << "the URL stays terminated";
    EXPECT_EQ(-5, plat::LoadLe<int64_t>(bytes + 1024));
    EXPECT_EQ(77u, plat::LoadLe<uint64_t>(bytes + 1032));
    EXPECT_EQ(uint64_t{1} << 20, plat::LoadLe<uint64_t>(bytes + 1040));
    const conv::StoredProgress back = conv::LoadProgress(bytes);
    EXPECT_EQ(1023u, std::strlen(back.diskUrl));
    EXPECT_EQ(-5, back.earlyBlockIndex);
}

// ---- Status record and watchdog --------------------------------------------------------

std::unique_ptr<plat::FileMapping> StatusRecord(uint32_t tag, uint32_t size) {
    static int n = 0;
    std::unique_ptr<plat::FileMapping> m;
    EXPECT_EQ(0u, plat::FileMapping::Create(L"ConvStatus" + std::to_wstring(++n), conv::kStatusViewBytes, &m));
    plat::MappedView v;
    EXPECT_EQ(0u, m->Map(0, conv::kStatusViewBytes, &v));
    plat::StoreLe<uint32_t>(static_cast<unsigned char*>(v.data()), tag);
    plat::StoreLe<uint32_t>(static_cast<unsigned char*>(v.data()) + 4, size);
    return m;
}

template <class T>
T Field(plat::FileMapping* m, size_t at) {
    plat::MappedView v;
    EXPECT_EQ(0u, m->Map(0, conv::kStatusViewBytes, &v));
    return plat::LoadLe<T>(static_cast<unsigned char*>(v.data()) + at);
}

template <class T>
void SetField(plat::FileMapping* m, size_t at, T value) {
    plat::MappedView v;
    EXPECT_EQ(0u, m->Map(0, conv::kStatusViewBytes, &v));
    plat::StoreLe<T>(static_cast<unsigned char*>(v.data()) + at, value);
}

TEST(ConversionStatusTest, CodesAreWrittenOnlyIntoAMatchingRecord) {
    auto good = StatusRecord(8001, 18232);
    setShrdMem(good.get(), 13, 10025);
    EXPECT_EQ(13u, Field<uint64_t>(good.get(), 16180));
    EXPECT_EQ(10025u, Field<uint64_t>(good.get(), 16188));
    setShrdMem(good.get(), 0, 0);
    EXPECT_EQ(0u, Field<uint64_t>(good.get(), 16180));
    EXPECT_EQ(0u, Field<uint64_t>(good.get(), 16188));
    for (auto bad : {std::pair<uint32_t, uint32_t>{8001, 18231}, {8000, 18232}}) {
        auto m = StatusRecord(bad.first, bad.second);
        setShrdMem(m.get(), 5, 6);
        EXPECT_EQ(0u, Field<uint64_t>(m.get(), 16180));
        EXPECT_EQ(0u, Field<uint64_t>(m.get(), 16188));
    }
    setShrdMem(nullptr, 1, 2);  // logged, nothing else
}

TEST(ConversionStatusTest, WatchdogTakesACancelAndEndsOnBadRecords) {
    auto m = StatusRecord(8001, 18232);
    SetField<uint32_t>(m.get(), 16168, 4);
    WatchdogThread(m.get(), nullptr);  // the request is there already: taken at the first look
    EXPECT_EQ(2u, Field<uint32_t>(m.get(), 16172));
    WatchdogThread(nullptr, nullptr);  // ends at once
    auto bad = StatusRecord(8001, 18231);
    WatchdogThread(bad.get(), nullptr);
    EXPECT_EQ(0u, Field<uint32_t>(bad.get(), 16172));
    // A command that never comes: the entry ends the watchdog.
    auto idle = StatusRecord(8001, 18232);
    std::unique_ptr<plat::NamedEvent> stop;
    ASSERT_EQ(0u, plat::NamedEvent::Create(L"", true, false, &stop));
    std::thread dog(WatchdogThread, idle.get(), stop.get());
    stop->Set();
    dog.join();
    EXPECT_EQ(0u, Field<uint32_t>(idle.get(), 16172));
}

// ---- Writer thread ---------------------------------------------------------------------

struct Script {
    std::mutex lock;
    std::vector<std::pair<uint64_t, uint64_t>> writes;  // (first sector, count) of every call
    std::vector<uint64_t> results;                      // results of the next calls (then 0)
    std::vector<char> disk = std::vector<char>(1 << 22);
};
Script* g_script = nullptr;

uint64_t FakeWrite(uint64_t, uint64_t first, uint64_t count, const void* data) {
    std::lock_guard<std::mutex> hold(g_script->lock);
    g_script->writes.emplace_back(first, count);
    uint64_t r = 0;
    if (!g_script->results.empty()) {
        r = g_script->results.front();
        g_script->results.erase(g_script->results.begin());
    }
    if (r == 0) std::memcpy(g_script->disk.data() + first * 512, data, count * 512);
    return r;
}
wchar_t* FakeErrorText(uint64_t) {
    auto* t = new wchar_t[5];
    std::wcscpy(t, L"fail");
    return t;
}
void FakeFree(wchar_t* t) { delete[] t; }

struct Flag : conv::IStopFlag {
    std::atomic<bool> set{false};
    void setStopFlag() override { set = true; }
    bool isStopFlagSet() override { return set; }
};

class WriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_script = &script_;
        fns_.write = &FakeWrite;
        fns_.errorText = &FakeErrorText;
        fns_.freeText = &FakeFree;
        std::unique_ptr<plat::NamedMutex> mutex;
        ASSERT_EQ(0u, plat::NamedMutex::Create(L"", false, &mutex));
        ring_.hMutex = std::move(mutex);
        ASSERT_TRUE(CreateRingEvents(ring_));
        ASSERT_TRUE(InitBuffers(ring_, 128 * 512, 128));
        ASSERT_EQ(0u, plat::NamedEvent::Create(L"", true, false, &end_));
        job_.ring = ring_;
        job_.progress = &progress_;
        job_.reader = &flag_;
        job_.vmdk = &fns_;
        job_.endRequest = end_.get();
        job_.retryPauseMs = 1;
        job_.vmdkHandle = 1;
    }
    void TearDown() override {
        FreeBuffers(ring_);
        g_script = nullptr;
    }

    // Hands blocks (first sector, bytes) to the writer as a reader would, then
    // waits for the thread to write them all (or to end by itself).
    void Run(const std::vector<std::pair<uint64_t, uint32_t>>& blocks, bool scpy = false) {
        std::thread writer(scpy ? &VMDKWriterThread_SCPY : &VMDKWriterThread, &job_);
        uint32_t index = 0;
        for (const auto& [sector, bytes] : blocks) {
            for (;;) {
                ring_.hMutex->Wait(INFINITE);
                const bool free = ring_.slots[index].state == conv::kSlotFree;
                if (free) ring_.slots[index].state = conv::kSlotFilling;
                ring_.hMutex->Release();
                if (free) break;
                if (flag_.isStopFlagSet()) break;
                ring_.hSlotFree->Wait(50);
            }
            if (flag_.isStopFlagSet()) break;
            std::memset(ring_.slots[index].data, static_cast<int>(sector & 0x7F) + 1, 128 * 512);
            ring_.slots[index].startSector = sector;
            MarkSlotFull(ring_, index, bytes);
            ring_.hDataReady->Set();
            index = (index + 1) % ring_.slotCount;
        }
        while (!flag_.isStopFlagSet() && progress_.sectorsWrittenAlready < progress_.totalValidSectors)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        end_->Set();
        ring_.hDataReady->Set();
        writer.join();
    }

    Script script_;
    VmdkStreamFunctions fns_;
    BlockRing ring_;
    std::unique_ptr<plat::NamedEvent> end_;
    ConversionProgress progress_;
    Flag flag_;
    VmdkWriterJob job_;
};

TEST_F(WriterTest, LastSlotIsCutToTheTotalAndProgressMovesOn) {
    struct Case {
        uint64_t total;
        std::vector<std::pair<uint64_t, uint32_t>> blocks;
        uint64_t lastEnd;   // the sector after the last write
        int64_t lastBlock;  // the block the progress stands at
    } cases[] = {
        {128 * 2 + 10, {{0, 65536}, {256, 65536}, {512, 65536}}, 522, 4},  // a remainder of 10 sectors
        {128 + 1, {{128, 65536}, {1024, 65536}}, 1025, 8},                 // of exactly one sector
        {384, {{0, 65536}, {128, 65536}, {256, 65536}}, 384, 2},
        {300, {{0, 65536}, {128, 65536}, {256, 65536}}, 300, 2},  // cut inside a run of slots
    };
    for (const auto& c : cases) {
        script_.writes.clear();
        progress_.sectorsWrittenAlready = 0;
        progress_.earlyBlockIndex = 0;
        progress_.totalValidSectors = c.total;
        end_->Reset();
        job_.ring = ring_;
        ring_.readerIndex = ring_.writerIndex = 0;
        for (uint32_t i = 0; i < ring_.slotCount; ++i) ring_.slots[i].state = conv::kSlotFree;
        Run(c.blocks);
        EXPECT_EQ(0u, job_.vddkErrorCode);
        EXPECT_EQ(c.total, progress_.sectorsWrittenAlready.load());
        ASSERT_FALSE(script_.writes.empty());
        EXPECT_EQ(c.lastEnd, script_.writes.back().first + script_.writes.back().second);
        EXPECT_EQ(c.lastBlock, progress_.earlyBlockIndex.load());
        EXPECT_FALSE(flag_.isStopFlagSet());
    }
}

TEST_F(WriterTest, RetriesFollowTheirPattern) {
    struct Case {
        const char* what;
        uint32_t advanced;
        std::vector<uint64_t> results;
        uint32_t code;  // the thread's result
        size_t calls;   // write calls made
        bool stopped;
    } cases[] = {
        {"code 13 is never retried", 0, {0x1000D}, 13, 1, true},
        {"code 1 over NBD is retried", 0, {1, 1, 0}, 0, 3, false},
        {"three retries, then final", 0, {1, 1, 1, 1}, 1, 4, true},
        {"a first failure of another code is final", 0, {5}, 5, 1, true},
        {"advanced transport never retries", 1, {1}, 1, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriterTest::TearDown();
        script_.writes.clear();
        script_.results = c.results;
        flag_.set = false;
        WriterTest::SetUp();
        job_.advancedTransport = c.advanced;
        job_.vmdkBlockSize = 1 << 20;
        progress_.sectorsWrittenAlready = 0;
        progress_.totalValidSectors = 256;
        // Apart on the disk: one write per slot.
        Run({{0, 65536}, {256, 65536}});
        EXPECT_EQ(c.code, job_.vddkErrorCode);
        EXPECT_EQ(c.stopped, flag_.isStopFlagSet());
        EXPECT_EQ(c.calls + (c.stopped ? 0 : 1), script_.writes.size());
    }
}

TEST_F(WriterTest, AdvancedTransportSplitsLargeSlots) {
    job_.advancedTransport = 1;
    job_.vmdkBlockSize = 32 * 1024;  // 64 sectors
    progress_.totalValidSectors = 128 + 101;
    Run({{0, 65536}, {128, 65536}}, true);
    EXPECT_EQ(0u, job_.vddkErrorCode);
    ASSERT_EQ(4u, script_.writes.size());
    EXPECT_EQ((std::pair<uint64_t, uint64_t>{0, 64}), script_.writes[0]);
    EXPECT_EQ((std::pair<uint64_t, uint64_t>{64, 64}), script_.writes[1]);
    EXPECT_EQ((std::pair<uint64_t, uint64_t>{128, 50}), script_.writes[2]);  // 101 = 50 + 51
    EXPECT_EQ((std::pair<uint64_t, uint64_t>{178, 51}), script_.writes[3]);
    EXPECT_EQ(0, std::memcmp(script_.disk.data() + 178 * 512, ring_.slots[1].data + 50 * 512, 51 * 512));
}

TEST_F(WriterTest, FullSlotsThatFollowEachOtherGoOutInOneWrite) {
    using Writes = std::vector<std::pair<uint64_t, uint64_t>>;
    struct Case {
        const char* what;
        uint32_t firstSlot;  // where the ring stands
        uint32_t blockSize;  // the job's VMDK block size
        uint32_t advanced;
        std::vector<std::pair<uint64_t, uint32_t>> blocks;  // (first sector, bytes) of the full slots in order
        Writes writes;
    } cases[] = {
        {"one run", 0, 1 << 20, 0, {{0, 65536}, {128, 65536}, {256, 65536}}, {{0, 384}}},
        {"apart on the disk", 0, 1 << 20, 0, {{0, 65536}, {128, 65536}, {512, 65536}}, {{0, 256}, {512, 128}}},
        {"at most the block size", 0, 128 << 10, 0, {{0, 65536}, {128, 65536}, {256, 65536}}, {{0, 256}, {256, 128}}},
        {"a short slot ends a run", 0, 1 << 20, 0, {{0, 65536}, {128, 512}, {129, 65536}}, {{0, 129}, {129, 128}}},
        {"not across the ring's end",
         126,
         1 << 20,
         0,
         {{0, 65536}, {128, 65536}, {256, 65536}},
         {{0, 256}, {256, 128}}},
        {"advanced transport, no split", 0, 1 << 20, 1, {{0, 65536}, {128, 65536}}, {{0, 256}}},
        {"no block size: one slot a write", 0, 0, 0, {{0, 65536}, {128, 65536}}, {{0, 128}, {128, 128}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(128u, ring_.slotCount);
        script_.writes.clear();
        progress_.sectorsWrittenAlready = 0;
        progress_.earlyBlockIndex = 0;
        uint64_t total = 0;
        for (const auto& b : c.blocks) total += b.second / 512;
        progress_.totalValidSectors = total;
        end_->Reset();
        for (uint32_t i = 0; i < ring_.slotCount; ++i) ring_.slots[i].state = conv::kSlotFree;
        // Every slot is full before the writer starts.
        for (size_t k = 0; k < c.blocks.size(); ++k) {
            const uint32_t index = (c.firstSlot + static_cast<uint32_t>(k)) % ring_.slotCount;
            std::memset(ring_.slots[index].data, static_cast<int>(k) + 1, 128 * 512);
            ring_.slots[index].startSector = c.blocks[k].first;
            MarkSlotFull(ring_, index, c.blocks[k].second);
        }
        ring_.readerIndex = (c.firstSlot + static_cast<uint32_t>(c.blocks.size())) % ring_.slotCount;
        ring_.writerIndex = c.firstSlot;
        job_.ring = ring_;
        job_.vmdkBlockSize = c.blockSize;
        job_.advancedTransport = c.advanced;
        Run({});
        EXPECT_EQ(0u, job_.vddkErrorCode);
        EXPECT_EQ(c.writes, script_.writes);
        EXPECT_EQ(total, progress_.sectorsWrittenAlready.load());
        EXPECT_EQ(static_cast<int64_t>(c.blocks.back().first / 128), progress_.earlyBlockIndex.load());
        for (size_t k = 0; k < c.blocks.size(); ++k) {
            const uint32_t index = (c.firstSlot + static_cast<uint32_t>(k)) % ring_.slotCount;
            EXPECT_EQ(0, std::memcmp(script_.disk.data() + c.blocks[k].first * 512, ring_.slots[index].data,
                                     c.blocks[k].second));
            EXPECT_EQ(conv::kSlotFree, ring_.slots[index].state);
        }
    }
}

TEST_F(WriterTest, StopFlagEndsTheWriterWithResultZero) {
    progress_.totalValidSectors = 1 << 20;
    flag_.set = true;
    std::thread writer(&VMDKWriterThread, &job_);
    writer.join();
    EXPECT_EQ(0u, job_.vddkErrorCode);
    EXPECT_TRUE(script_.writes.empty());
}

}  // namespace
