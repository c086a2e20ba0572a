#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DigestMap.h"
#include "Errors.h"
#include "Files.h"
#include "Text.h"
#include "testing/TestSupport.h"

using namespace jobengine;

TEST(DigestMap, ChunkDigestsTakenOnSeveralThreadsAreEachChunksOwn) {
    std::vector<BYTE> data(10 * 4096 + 1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 131 + i / 4096);
    for (unsigned threads : {0u, 1u, 3u, 16u}) {
        std::vector<Digest> out(11);
        CChunkDigester digester(threads);
        digester.Start(data.data(), data.size(), 4096, out.data());
        digester.Wait();
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(Sha256(data.data() + i * 4096, std::min<size_t>(4096, data.size() - i * 4096)), out[i])
                << threads << " threads, chunk " << i;
    }
}

// One digester for buffer after buffer, as a backup reads them: batches of
// more and fewer chunks than threads and of none, up to three in flight
// while the oldest is waited for (four buffers take turns, as the caller must
// not touch one before its batch is waited for), and a wait for a batch that
// leaves those before it in flight no longer.
TEST(DigestMap, ADigesterKeptForManyBuffersGivesEachChunksOwnDigest) {
    struct Set {
        std::vector<BYTE> data = std::vector<BYTE>(40 * 4096 + 100);
        size_t length = 0;
        std::vector<Digest> out = std::vector<Digest>(41);
        uint64_t batch = 0;
    };
    auto check = [](const Set& set, const std::string& what) {
        const size_t count = (set.length + 4095) / 4096;
        for (size_t i = 0; i < set.out.size(); ++i) {
            const Digest expect =
                i < count ? Sha256(set.data.data() + i * 4096, std::min<size_t>(4096, set.length - i * 4096))
                          : Digest{};
            ASSERT_EQ(set.out[i], expect) << what << ", chunk " << i;
        }
    };
    for (unsigned threads : {1u, 4u}) {
        CChunkDigester digester(threads);
        Set sets[4];
        auto start = [&](size_t round) {
            Set& set = sets[round % 4];
            set.length = round % 7 == 6 ? 0 : round % 3 == 0 ? set.data.size() : (round * 977) % set.data.size() + 1;
            for (size_t i = 0; i < set.length; ++i) set.data[i] = static_cast<BYTE>(i * 131 + round * 7 + i / 4096);
            std::fill(set.out.begin(), set.out.end(), Digest{});
            set.batch = digester.Start(set.data.data(), set.length, 4096, set.out.data());
            EXPECT_EQ(set.batch, round + 1);
        };
        for (size_t round = 0; round < 3; ++round) start(round);
        for (size_t round = 0; round < 40; ++round) {
            const std::string what = std::to_string(threads) + " threads, round " + std::to_string(round);
            if (round % 10 == 9) {
                // The newest of the three in flight: the two before it are in too.
                digester.WaitFor(sets[(round + 2) % 4].batch);
                for (size_t k = 0; k < 3; ++k) check(sets[(round + k) % 4], what + ", in flight " + std::to_string(k));
            } else {
                digester.WaitFor(sets[round % 4].batch);
                check(sets[round % 4], what);
            }
            start(round + 3);
        }
        digester.Wait();
        for (size_t k = 0; k < 3; ++k) check(sets[(40 + k) % 4], std::to_string(threads) + " threads, the last");
    }
}

TEST(DigestMap, RoundTripAndBounds) {
    const std::string root = nox_test::MakeTempFolder("map");
    DigestMap m;
    m.chunkSize = 65536;
    m.diskSize = 3 * 65536 + 512;
    m.session = 12;
    m.disk = 1;
    m.parentSession = 11;
    for (int i = 0; i < 4; ++i) m.digests.push_back(Sha256(&i, sizeof(i)));
    const std::wstring path = plat::FromUtf8(root + "/S0000000012.map");
    ASSERT_EQ(SaveDigestMap(path, m), 0u);
    DigestMap back;
    ASSERT_EQ(LoadDigestMap(path, &back), 0u);
    EXPECT_EQ(back.digests, m.digests);
    EXPECT_EQ(back.parentSession, 11u);
    EXPECT_EQ(back.diskSize, m.diskSize);

    std::string bytes;
    ASSERT_EQ(plat::ReadWholeFile(path, &bytes), 0u);
    for (size_t cut : {size_t{0}, size_t{39}, bytes.size() - 1}) {
        ASSERT_EQ(plat::WriteFileAtomic(path, bytes.substr(0, cut)), 0u);
        EXPECT_EQ(LoadDigestMap(path, &back), static_cast<DWORD>(ERROR_FILE_CORRUPT)) << cut;
    }
    std::string huge = bytes;
    huge[16 + 7] = 0x7F;  // a disk size whose digests the file cannot hold
    ASSERT_EQ(plat::WriteFileAtomic(path, huge), 0u);
    EXPECT_EQ(LoadDigestMap(path, &back), static_cast<DWORD>(ERROR_FILE_CORRUPT));
    m.digests.pop_back();
    EXPECT_EQ(SaveDigestMap(path, m), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}
