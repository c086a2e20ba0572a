// CloudGate's exported functions on accounts of the Java-based plug-ins,
// against the storage peers, for vendor types 0 and 5 (S3 peer) and 1, 6 and
// 7 (blob peer): the road of sessions, directories, files and finds, the data
// read back equal byte for byte, the stored objects read by a second client,
// and a wrong credential refused by the peer and reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CloudGateExports.h"
#include "Coding.h"
#include "ExportFileCalls.h"
#include "JavaCloudHome.h"
#include "StoragePeers.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

struct VendorCase {
    int32_t vendorType;
    bool s3;
};

constexpr const char* kMarker = "ZQ_VTQFS_C6DCCF63-EC57-45b2-87E7-D9B14B971CA3";

}  // namespace

class CloudGateRoadTest : public ::testing::TestWithParam<VendorCase> {
protected:
    static void SetUpTestSuite() {
        s_peers = new peers::BothPeers(nox_test::MakeTempFolder("roadpeers"));
        // One cloud home for the process: its VM is made once and kept.
        s_home = nox_test::MakeTempFolder("javahome");
        s_prepared = javahome::Prepare(s_home);
    }
    static void TearDownTestSuite() {
        delete s_peers;
        s_peers = nullptr;
    }
    void SetUp() override {
        m_endpoint = s_peers->Endpoint(GetParam().s3);
        if (m_endpoint.empty()) GTEST_SKIP() << "storage peer not installed under " << peers::PeersFolder();
        ASSERT_TRUE(s_prepared);
        int32_t handle = -1;
        ASSERT_EQ(0, InitVTQ(&handle, plat::FromUtf8(s_home).c_str()));
        m_open = true;
        m_container = "gate-" + std::to_string(GetParam().vendorType);
        m_token = L"java-" + std::to_wstring(GetParam().vendorType);
    }
    void TearDown() override {
        if (m_open) {
            EXPECT_EQ(0, DeInitVTQ(0));
        }
    }
    CloudProviderInfo Account(const std::string& user, const std::string& secret) const {
        CloudProviderInfo info;
        std::memset(static_cast<void*>(&info), 0, sizeof info);
        info.VendorType = GetParam().vendorType;
        info.ProviderFlags = 1;  // no proxy
        plat::ToU16Field(plat::FromUtf8(m_endpoint), info.VendorURL, 256);
        plat::ToU16Field(plat::FromUtf8(user), info.UserName, 256);
        plat::ToU16Field(plat::FromUtf8(secret), info.UserPassword, 256);
        plat::ToU16Field(plat::FromUtf8(m_container), info.ContainerName, 256);
        return info;
    }
    CloudProviderInfo GoodAccount() const {
        return GetParam().s3 ? Account(peers::kS3Key, peers::kS3Secret) : Account(peers::kBlobAccount, peers::kBlobKey);
    }
    int SecondClient(const std::string& name, std::string* out) {
        if (GetParam().s3) return peers::ReadWithBoto(m_endpoint, m_container, name, out);
        return peers::ReadWithBlobClient(m_endpoint, m_container, name, out);
    }

    static inline peers::BothPeers* s_peers = nullptr;
    static inline std::string s_home;
    static inline bool s_prepared = false;
    bool m_open = false;
    std::string m_endpoint, m_container;
    std::wstring m_token;
};

TEST_P(CloudGateRoadTest, TheWholeRoadThroughTheExports) {
    CloudProviderInfo info = GoodAccount();
    ASSERT_EQ(0, AddCloudProvider(0, nullptr, &info, 1, L"req", m_token.c_str()));
    GUID s1{}, s2{};
    ASSERT_EQ(0, BeginCloudSession(0, m_token.c_str(), &s1));
    ASSERT_EQ(0, BeginCloudSession(0, m_token.c_str(), &s2));
    std::string a, b;
    MakeTopTree(s1, s2, &a, &b);
    ExpectTopTree(s1, s2, a, b);
    std::string back;
    EXPECT_EQ(0, ReadWhole(s2, L"\\\\top\\sub\\b.bin", &back));
    EXPECT_EQ(b, back);
    // The file-system marker the session made, read by the service's own client.
    if (peers::PythonHas(GetParam().s3 ? "boto3" : "azure.storage.blob")) {
        std::string marker;
        ASSERT_EQ(0, SecondClient(kMarker, &marker));
        ASSERT_EQ(88u, marker.size());
        EXPECT_EQ(1u, plat::LoadLe<uint32_t>(reinterpret_cast<const uint8_t*>(marker.data())));
    } else {
        std::printf("second client not installed: not run\n");
    }
    EXPECT_EQ(0, CloudDeleteFile(0, &s1, L"\\\\top\\a.bin"));
    CloudFileParams p = NewFile(0);
    int32_t file = 0;
    EXPECT_EQ(202, CloudOpenFile(0, &s1, L"\\\\top\\a.bin", &p, &file));
    EXPECT_EQ(0, CloudRemoveDirectory(0, &s1, L"\\\\top\\sub", 1));
    EXPECT_EQ(0, EndCloudSession(0, &s1));
    EXPECT_EQ(0, EndCloudSession(0, &s2));
    GUID s3{};
    ASSERT_EQ(0, BeginCloudSession(0, m_token.c_str(), &s3));
    EXPECT_EQ((std::vector<std::wstring>{L"top\\"}), List(s3, L"\\\\*"));
    EXPECT_EQ(0, EndCloudSession(0, &s3));
    EXPECT_EQ(0, RemoveCloudProvider(0, m_token.c_str()));
}

TEST_P(CloudGateRoadTest, AWrongCredentialIsRefusedAndReported) {
    // The S3 peer checks the access key, not the signature: an unknown key
    // stands for a wrong credential there; the blob peer checks the key.
    CloudProviderInfo info = GetParam().s3
                                 ? Account("NOSUCHKEY", "wrong-secret")
                                 : Account(peers::kBlobAccount, "AAAA" + std::string(peers::kBlobKey).substr(4));
    const std::wstring token = m_token + L"-wrong";
    EXPECT_EQ(407, AddCloudProvider(0, nullptr, &info, 1, L"req", token.c_str()));
    GUID s{};
    EXPECT_NE(0, BeginCloudSession(0, token.c_str(), &s));
}

INSTANTIATE_TEST_SUITE_P(Vendors, CloudGateRoadTest,
                         ::testing::Values(VendorCase{0, true}, VendorCase{5, true}, VendorCase{1, false},
                                           VendorCase{6, false}, VendorCase{7, false}),
                         [](const ::testing::TestParamInfo<VendorCase>& param) {
                             return "VendorType" + std::to_string(param.param.vendorType);
                         });
