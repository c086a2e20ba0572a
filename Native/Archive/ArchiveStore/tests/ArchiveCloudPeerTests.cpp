// The archive store on a bucket of the S3 peer and a container of the blob
// peer, through CloudGate and the Java-based plug-ins: three versions of each
// file archived and restored equal, and the local catalog rebuilt from the
// cloud by the catalog sync.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "ArchiveRoad.h"
#include "Paths/ArchivePaths.h"
#ifdef NOX_S3_PLUGIN
#include "JavaCloudHome.h"
#include "StoragePeers.h"
// Set only when the plug-in build flag is present; it selects between the parameterized tests and
// the single skipped placeholder at the end.
#define NOX_JAVA_ROAD 1
#endif

using namespace archive_test;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kBlock = 4096;

}  // namespace

#ifdef NOX_JAVA_ROAD
// The bool parameter picks the storage service: true runs a case against the S3 peer, false
// against the blob peer. Every choice in SetUp hangs on it.
class ArchiveCloudPeerTest : public ArchiveRoadTest, public ::testing::WithParamInterface<bool> {
protected:
    // Both peers start once for the suite and serve both parameter values. Their endpoints stay in
    // static strings, and an empty one later makes SetUp skip that case.
    static void SetUpTestSuite() {
        s_s3 = new peers::Peer;
        s_blob = new peers::Peer;
        s_s3Endpoint = peers::StartS3(s_s3, nox_test::MakeTempFolder("archpeers") + "/s3");
        s_blobEndpoint = peers::StartBlob(s_blob);
    }
    static void TearDownTestSuite() {
        delete s_s3;
        delete s_blob;
        s_s3 = s_blob = nullptr;
    }
    void SetUp() override {
        m_endpointText = GetParam() ? s_s3Endpoint : s_blobEndpoint;
        if (m_endpointText.empty()) GTEST_SKIP() << "storage peer not installed under " << peers::PeersFolder();
        ArchiveRoadTest::SetUp();
        ASSERT_TRUE(javahome::Prepare(m_install + "/BIN"));
        m_url = plat::FromUtf8(m_endpointText);
        m_user = plat::FromUtf8(GetParam() ? peers::kS3Key : peers::kBlobAccount);
        m_secret = plat::FromUtf8(GetParam() ? peers::kS3Secret : peers::kBlobKey);
        m_bucket = GetParam() ? L"archive-bucket" : L"archive-container";
        m_cloud = _QXARCHIVECLOUDDESTINFO{};
        // The job structures hold bare pointers into the fixture's own strings, so all four
        // strings are filled first and must not be reassigned or resized while the job is in use.
        m_cloud.pwszCloudBucketName = m_bucket.data();
        m_cloud.pwszCloudDisplayBucketName = m_bucket.data();
        m_cloud.dwCloudVendorType = GetParam() ? 0 : 1;
        m_cloud.pwszVendorUsername = m_user.data();
        m_cloud.pwszVendorPassword = m_secret.data();
        m_cloud.pwszCloudVendorURL = m_url.data();
        m_job = _QXARCHIVEJOBSCRIPT{};
        m_job.usJobType = 8;
        // Points at the fixture's member, which therefore has to outlive every use of the job.
        m_job.pCloudDest = &m_cloud;
        m_job.dwDestType = GetParam() ? 0 : 1;
        m_job.usRestPoint = 3;
        m_job.dwCompressionLevel = 1;
    }

    static inline peers::Peer* s_s3 = nullptr;
    static inline peers::Peer* s_blob = nullptr;
    static inline std::string s_s3Endpoint, s_blobEndpoint;
    std::string m_endpointText;
    std::wstring m_url, m_user, m_secret, m_bucket;
    _QXARCHIVECLOUDDESTINFO m_cloud{};
};

TEST_P(ArchiveCloudPeerTest, ThreeVersionsRestoreEqualAndTheCatalogIsRebuiltFromTheCloud) {
    OpenSession();
    const std::vector<std::wstring> sources = {L"C:\\data\\small.bin", L"C:\\data\\chunk.bin"};
    std::map<std::wstring, std::vector<Streams>> versions;
    IFileStoreApp* app = InitFileStore();
    ASSERT_NE(nullptr, app);
    for (int v = 0; v < 3; ++v) {
        for (size_t i = 0; i < sources.size(); ++i) {
            // small.bin takes 5000, 5100 and 5200 bytes, two blocks each; chunk.bin is 1 to 3
            // bytes over 1 MiB, so its 257th block holds only those bytes. The seeds 0, 1, 7, 8,
            // 14 and 15 never repeat, so a restore that mixes up versions or files shows.
            Streams file = {
                Stream{0x80, u"$DATA", false, Pattern(i == 0 ? 5000 + 100 * v : 1048576 + 1 + v, v * 7 + i)}};
            ASSERT_TRUE(Archive(app, sources[i], file, kBlock)) << "version " << v;
            versions[sources[i]].push_back(file);
        }
    }
    EXPECT_TRUE(app->EndFileStore());
    EXPECT_EQ(1, EndFileStore(&app));
    for (const auto& source : sources) {
        // Version numbers start at 1 and the vector at 0: version 3 is compared with element 2.
        for (uint32_t v = 1; v <= 3; ++v) {
            Streams back;
            ASSERT_TRUE(Restore(source, v, &back)) << plat::ToUtf8(source) << " version " << v;
            ASSERT_EQ(1u, back.size());
            EXPECT_TRUE(back[0].bytes == versions[source][v - 1][0].bytes) << plat::ToUtf8(source) << " version " << v;
        }
    }

    // The local catalog goes; the catalog sync brings it back from the cloud.
    const std::string root = m_install + "/Catalog/" + plat::ToUtf8(archive::HostNodeName());
    // Taken before the folder is removed, as the reference the rebuilt catalog must equal; two
    // sources give 8 files.
    const auto before = FilesBelow(root);
    ASSERT_EQ(sources.size() * 4, before.size());  // a master and three versions each
    fs::remove_all(root);
    ASSERT_EQ(ERROR_SUCCESS, plat::CreateDirectoryTree(plat::FromUtf8(root)));
    // A fatal assertion inside the helper returns only from the helper, so the wrapper is what
    // stops the test here.
    ASSERT_NO_FATAL_FAILURE(SyncCatalog(root));
    EXPECT_TRUE(before == FilesBelow(root));
    Streams back;
    // A middle version of the larger file, restored through the rebuilt catalog; it must come back
    // with 1048578 bytes.
    ASSERT_TRUE(Restore(sources[1], 2, &back));
    EXPECT_TRUE(back.size() == 1 && back[0].bytes == versions[sources[1]][1][0].bytes);
    CloseSession();
}

INSTANTIATE_TEST_SUITE_P(Peers, ArchiveCloudPeerTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? std::string("S3Bucket") : std::string("BlobContainer");
                         });
#else
// Keeps the suite's name in the test list as skipped when the plug-ins are not built in.
TEST(ArchiveCloudPeerTest, NeedsTheJavaBasedPlugIns) { GTEST_SKIP() << "built without the Java-based plug-ins"; }
#endif
