// The whole conversion job killed and cancelled: a converting process killed
// with SIGKILL at random points and started again resumes from its heartbeat
// and ends with a disk identical to the session; a cancel through the status
// record ends the job as cancelled, and a later run completes it. Short by
// default; NOX_LONG_TESTS=1 kills more often over a larger disk.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <thread>

#include "Convert/VhdReaderThread.h"
#include "Convert/tests/ConversionTestSupport.h"
#include "FaultFs.h"
#include "Readers/tests/ReaderTestSupport.h"
#include "VmdkConversionExports.h"

using namespace reader_test;
using namespace conv_test;

namespace {

const wchar_t* const kUrl = L"[datastore1] vm1/kill.vmdk";

struct Job {
    Chain chain;
    std::wstring disk;
    std::string vmdk;
    StatusHandle status;
};

// A full session's disk (the plain conversion copies what the disk's own
// file holds); written: every block holds data.
Job MakeJob(uint64_t size, uint32_t seed, bool written = false) {
    Job job;
    job.chain = written ? MakeWrittenDisk(size, seed) : MakeChain(Format::Native, false, size, 0, seed);
    job.disk = WindowsTail(job.chain.sessions.back().path);
    WriteBackupInfo(job.disk.substr(0, job.disk.find_last_of(L'\\') + 1));
    job.vmdk = MakeTargetDisk("kill.vmdk", size / 512) + "/vm1/kill.vmdk";
    job.status = StatusRecord();
    return job;
}

// One run of the job (advanced transport: the disk is written in place).
DWORD Convert(const Job& job) {
    return Nox2VmdkConversion(job.disk.c_str(), L"moref=vm-9", L"esx01", L"root", L"secret", kUrl, 902, 0, L"snap-9",
                              L"91", L"uid-9", 1 << 20, job.status.get());
}

uint32_t StatusField(const Job& job, size_t at) {
    plat::MappedView v;
    EXPECT_EQ(0u, job.status->Map(0, conv::kStatusViewBytes, &v));
    return plat::LoadLe<uint32_t>(static_cast<unsigned char*>(v.data()) + at);
}

void SetStatusField(const Job& job, size_t at, uint32_t value) {
    plat::MappedView v;
    ASSERT_EQ(0u, job.status->Map(0, conv::kStatusViewBytes, &v));
    plat::StoreLe<uint32_t>(static_cast<unsigned char*>(v.data()) + at, value);
}

conv::StoredProgress Heartbeat(const Job& job) {
    conv::StoredProgress stored;
    const std::wstring path = conv::HeartbeatPath(job.chain.sessions.back().path, L"moref=vm-9", L"_HartFile.txt");
    const std::string bytes = nox_test::ReadHostFile(plat::ToUtf8(path));
    EXPECT_EQ(conv::kProgressBytes, bytes.size());
    if (bytes.size() != conv::kProgressBytes) return stored;
    unsigned char record[conv::kProgressBytes];
    std::memcpy(record, bytes.data(), sizeof record);
    return conv::LoadProgress(record);
}

std::string Raw(const Job& job) {
    const Bytes& raw = job.chain.sessions.back().raw;
    return std::string(raw.begin(), raw.end());
}

TEST(ConversionKill, KilledAtRandomPointsResumesAndEndsIdentical) {
    if (!QemuImgInstalled()) GTEST_SKIP() << "qemu-img is not installed (package qemu-utils)";
    const bool long_ = nox_test::LongTests();
    const Job job = MakeJob(long_ ? (48u << 20) + 3 * 512 : (16u << 20) + 3 * 512, 31);
    std::mt19937 rng(long_ ? std::random_device{}() : 7);
    const int kills = long_ ? 25 : 4;
    int killedMidway = 0;
    uint64_t lastWritten = 0;
    for (int i = 0; i < kills; ++i) {
        const pid_t pid = nox_test::RunInChild([&] {
            // Paced reads of the session: the copy lasts seconds, the kill comes somewhere in it.
            PacedReadsFs paced;
            nox_test::ScopedFs pacedReads(paced);
            return static_cast<int>(Convert(job));
        });
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(900 + rng() % 2500));
        ::kill(pid, SIGKILL);
        const int rc = nox_test::WaitChild(pid);
        if (rc == 128 + SIGKILL) {
            ++killedMidway;
        } else {
            EXPECT_EQ(3, rc) << "a run that ended by itself completed";
        }
        const conv::StoredProgress p = Heartbeat(job);
        EXPECT_LE(p.sectorsWrittenAlready, p.totalValidSectors);
        EXPECT_GE(p.sectorsWrittenAlready, lastWritten) << "a resumed run never goes back behind its heartbeat";
        lastWritten = p.sectorsWrittenAlready;
    }
    // The last run goes on to the end.
    const pid_t pid = nox_test::RunInChild([&] { return static_cast<int>(Convert(job)); });
    EXPECT_EQ(3, nox_test::WaitChild(pid));
    const conv::StoredProgress p = Heartbeat(job);
    EXPECT_EQ(p.totalValidSectors, p.sectorsWrittenAlready);
    ExpectVmdkEquals(job.vmdk, Raw(job));
    RecordProperty("killed_midway", killedMidway);
}

TEST(ConversionCancel, CancelThroughTheStatusRecordEndsTheJobAndALaterRunCompletesIt) {
    if (!QemuImgInstalled()) GTEST_SKIP() << "qemu-img is not installed (package qemu-utils)";
    // Four times the block ring.
    const Job job = MakeJob(4 * conv::kRingBytes, 41, true);
    SetStatusField(job, conv::kStatusCommandAt, conv::kCommandCancel);
    const auto start = std::chrono::steady_clock::now();
    {
        // Paced reads of the session: the copy outlasts the watchdog's first look.
        SlowProgressListener listener(L"91", 250);
        PacedReadsFs paced;
        nox_test::ScopedFs pacedReads(paced);
        EXPECT_EQ(2u, Convert(job));
    }
    // The watchdog looks every five seconds; the job ends well within a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(conv::kStateCancelTaken, StatusField(job, conv::kStatusStateAt));
    const conv::StoredProgress cancelled = Heartbeat(job);
    EXPECT_LT(cancelled.sectorsWrittenAlready, cancelled.totalValidSectors) << "the cancel came before the end";
    // The job process clears its request and starts the job again.
    SetStatusField(job, conv::kStatusCommandAt, 0);
    SetStatusField(job, conv::kStatusStateAt, 0);
    EXPECT_EQ(3u, Convert(job));
    EXPECT_EQ(0u, StatusField(job, conv::kStatusVddkCodeAt));
    EXPECT_EQ(0u, StatusField(job, conv::kStatusNoxCodeAt));
    ExpectVmdkEquals(job.vmdk, Raw(job));
}

}  // namespace
