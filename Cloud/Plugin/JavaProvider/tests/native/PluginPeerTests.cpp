// The S3 and Azure plug-ins with the real provider libraries in a Java VM,
// against the storage peers (the single-process S3 peer, the blob peer, and
// the S3 gateway of a single-node cluster of a distributed object store): the
// road the host takes through the slots, for every vendor type the two
// plug-ins serve, and below a folder of the container; a second client reads
// what they stored; a wrong credential is refused by the peer and reported;
// a folder of over a thousand objects is listed whole across the service's
// pages.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jni.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "CloudPluginInterface.h"
#include "InitDocumentForTests.h"
#include "JavaTestVmStart.h"
#include "StoragePeers.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

JavaVM* g_vm = nullptr;
JavaVmLoaderHead g_head;
CJVMInitialization* g_cell = reinterpret_cast<CJVMInitialization*>(&g_head);

// The process's one VM, with the jars the installation's class path names.
void StartVm() {
    if (g_vm) return;
    std::string error;
    g_vm = jtest::StartJavaVm(NOX_JVM_LIBRARY, {NOX_JAVA_COMMON_JAR, NOX_JAVA_S3_JAR, NOX_JAVA_AZURE_JAR}, {}, &error);
    ASSERT_NE(nullptr, g_vm) << error;
    g_head.javaVm = g_vm;
}

std::string Pattern(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

enum class PeerKind { S3, Blob, Gateway };

struct VendorCase {
    int vendorType;
    const wchar_t* vendorName;
    bool s3;
    PeerKind peer = s3 ? PeerKind::S3 : PeerKind::Blob;
    const char* folder = "";  // a folder of the container the account keeps its objects in
};

// The plug-in codes the provider libraries' ordinals give (both maps agree).
constexpr int kCodeNotFound = 7;       // ordinal 3
constexpr int kCodeAccessDenied = 25;  // ordinal 24
constexpr int kCodeNotSupported = 24;

}  // namespace

class PluginPeerTest : public ::testing::TestWithParam<VendorCase> {
protected:
    static void SetUpTestSuite() {
        s_folder = nox_test::MakeTempFolder("pluginpeers");
        s_peers = new peers::BothPeers(s_folder);
        s_gateway = new peers::Gateway;
        s_gatewayWhy = s_gateway->Start(s_folder + "/gateway", &s_gatewayMissing);
    }
    static void TearDownTestSuite() {
        delete s_peers;
        delete s_gateway;
        s_peers = nullptr;
        s_gateway = nullptr;
    }
    void SetUp() override {
        const VendorCase& c = GetParam();
        if (c.peer == PeerKind::Gateway) {
            if (!s_gatewayWhy.empty()) {
                if (s_gatewayMissing) GTEST_SKIP() << s_gatewayWhy;
                FAIL() << s_gatewayWhy;
            }
            m_endpoint = s_gateway->endpoint;
            m_user = s_gateway->accessKey;
            m_secret = s_gateway->secretKey;
        } else {
            m_endpoint = s_peers->Endpoint(c.s3);
            m_user = c.s3 ? peers::kS3Key : peers::kBlobAccount;
            m_secret = c.s3 ? peers::kS3Secret : peers::kBlobKey;
        }
        if (m_endpoint.empty()) GTEST_SKIP() << "storage peer not installed under " << peers::PeersFolder();
        StartVm();
        m_library = jtest::LoadPlugin(c.s3 ? NOX_S3_PLUGIN : NOX_AZURE_PLUGIN);
        ASSERT_NE(nullptr, m_library.create) << dlerror();
        m_container = "road-" + std::to_string(c.vendorType) + (c.peer == PeerKind::Gateway ? "-gw" : "");
        m_prefix = *c.folder ? std::string(c.folder) + "/" : "";
        m_plugin = m_library.create(plat::FromUtf8(nox_test::MakeTempFolder("pluginhome")), &g_cell);
        ASSERT_NE(nullptr, m_plugin);
    }
    void TearDown() override {
        if (m_plugin) {
            if (m_initialised) m_plugin->DeInit();
            m_plugin->Release();
        }
    }
    std::wstring Document(const std::string& secret) const {
        const VendorCase& c = GetParam();
        std::wstring doc = L"<CloudVendorInitialization><VendorName Name=\"" + std::wstring(c.vendorName) + L"\">";
        const std::wstring container = plat::FromUtf8(m_container + (m_prefix.empty() ? "" : "/" + m_prefix));
        if (c.s3)
            doc += L"<BucketName>" + container + L"</BucketName><Region></Region><RRS>0</RRS>";
        else
            doc += L"<ContainerName>" + container + L"</ContainerName>";
        if (c.vendorType == 6) doc += L"<Region></Region>";
        doc +=
            L"<Credentials><CertificatePath></CertificatePath><CertificatePwd></CertificatePwd></Credentials>"
            L"<VendorURL>" +
            plat::FromUtf8(m_endpoint) +
            L"</VendorURL><Log><LogLevel>1</LogLevel></Log>"
            L"<UserName>" +
            plat::FromUtf8(m_user) +
            L"</UserName>"
            L"<UserPassword>" +
            testconnector::XmlEscaped(plat::FromUtf8(secret)) +
            L"</UserPassword>"
            L"</VendorName></CloudVendorInitialization>";
        return doc;
    }
    std::string Secret() const { return m_secret; }
    void InitAccount() {
        ASSERT_EQ(0, m_plugin->Init(Document(Secret())));
        m_initialised = true;
        ASSERT_EQ(0, m_plugin->CheckConnectivity());
    }
    // Reads an object with the peer's own client; the blob service keeps '/' folders.
    // An object below the account's folder, as the second client names it.
    int SecondClient(const std::string& name, std::string* out) {
        if (GetParam().s3) return peers::ReadWithBoto(m_endpoint, m_container, m_prefix + name, out, m_user, m_secret);
        std::string blob = name;
        for (auto& ch : blob)
            if (ch == '\\') ch = '/';
        return peers::ReadWithBlobClient(m_endpoint, m_container, m_prefix + blob, out);
    }

    static inline peers::BothPeers* s_peers = nullptr;
    static inline std::string s_folder;
    static inline peers::Gateway* s_gateway = nullptr;
    static inline std::string s_gatewayWhy;
    static inline bool s_gatewayMissing = false;
    jtest::Plugin m_library;
    ICloudPluginInterface* m_plugin = nullptr;
    bool m_initialised = false;
    std::string m_endpoint, m_container, m_prefix, m_user, m_secret;
};

TEST_P(PluginPeerTest, TheHostsRoadThroughTheSlots) {
    InitAccount();
    // A whole object through a handle with its two properties, as cached transfers write it.
    const std::string a = Pattern(300000, 1);
    std::wstring handle;
    ASSERT_EQ(0, m_plugin->CreateCachedObject(L"top\\a.meta", &handle));
    ASSERT_FALSE(handle.empty());
    EXPECT_EQ(0, m_plugin->SetObjectMetaData(handle, {L"Size", PluginValue{L"300000", 1}}));
    EXPECT_EQ(0, m_plugin->SetObjectMetaData(handle, {L"CreationTime", PluginValue{L"2026-12-18T12:00:00", 3}}));
    EXPECT_EQ(0, m_plugin->WriteObject(handle, a.data(), a.size()));
    EXPECT_EQ(0, m_plugin->CloseObject(handle));
    std::wstring rh;
    ASSERT_EQ(0, m_plugin->OpenObject(L"top\\a.meta", &rh));
    PluginValue size, created;
    EXPECT_EQ(0, m_plugin->GetObjectMetaData(rh, L"Size", &size));
    EXPECT_EQ(L"300000", size.text);
    EXPECT_EQ(0, m_plugin->GetObjectMetaData(rh, L"CreationTime", &created));
    EXPECT_EQ(L"2026-12-18T12:00:00", created.text);
    std::string back(a.size(), '\0');
    uint64_t count = back.size();
    EXPECT_EQ(0, m_plugin->ReadObject(rh, back.data(), 0, &count));
    EXPECT_EQ(a.size(), count);
    EXPECT_EQ(a, back);
    EXPECT_EQ(0, m_plugin->CloseObject(rh));
    // Chunks: written whole with flags, read by name, rewritten under a new name, deleted in a batch.
    const std::string c0 = Pattern(1 << 20, 2), c1 = Pattern(1 << 20, 3);
    std::wstring returned;
    ASSERT_EQ(0, m_plugin->WriteCachedObject(L"top\\a.c0", c0.data(), c0.size(), nullptr, 0x5, &returned));
    EXPECT_EQ(L"top\\a.c0", returned);
    PluginMetaDataMap props;
    count = c0.size();
    back.assign(c0.size(), '\0');
    EXPECT_EQ(0, m_plugin->ReadObjectByHandle(returned, back.data(), 0, &count, nullptr, 0, &props));
    EXPECT_EQ(c0.size(), count);
    EXPECT_EQ(c0, back);
    ASSERT_EQ(0, m_plugin->UpdateObject(L"top\\a.c0", L"top\\a.c0r", c1.data(), c1.size(), nullptr, 0x5, &returned));
    EXPECT_EQ(L"top\\a.c0r", returned);
    int exists = 0;
    EXPECT_EQ(0, m_plugin->IsObjectExist(L"top\\a.c0r", &exists));
    EXPECT_EQ(1, exists);
    // Directory objects of one folder.
    ASSERT_EQ(0, m_plugin->WriteCachedObject(L"top\\sub.dir", "", 0, nullptr, 0, &returned));
    ObjectSubList* list = nullptr;
    ASSERT_EQ(0, m_plugin->GetObjectSubList(L"top\\*", &list));
    ASSERT_NE(nullptr, list);
    ASSERT_EQ(1u, list->size());
    EXPECT_EQ(L"top\\sub.dir", list->begin()->first);
    m_plugin->FreeObjectSubListMemory(list);
    // A second client reads what the plug-in stored, byte for byte.
    if (peers::PythonHas(GetParam().s3 ? "boto3" : "azure.storage.blob")) {
        std::string seen;
        ASSERT_EQ(0, SecondClient("top\\a.c0r", &seen));
        EXPECT_EQ(c1, seen);
        seen.clear();
        ASSERT_EQ(0, SecondClient("top\\a.meta", &seen));
        EXPECT_EQ(a, seen);
    } else {
        std::printf("second client not installed: not run\n");
    }
    const std::wstring batch[] = {L"top\\a.c0", L"top\\a.c0r"};
    EXPECT_EQ(0, m_plugin->DeleteObjectByHandle(batch, 2));
    EXPECT_EQ(0, m_plugin->IsObjectExist(L"top\\a.c0r", &exists));
    EXPECT_EQ(0, exists);
    EXPECT_EQ(kCodeNotFound, m_plugin->OpenObject(L"top\\a.c0r", &rh));
    uint64_t total = 0;
    EXPECT_EQ(0, m_plugin->GetAllObjectsSize(&total));
    EXPECT_EQ(a.size(), total);
    std::wstring account;
    EXPECT_EQ(0, m_plugin->GetUniqueAccountName(&account));
    EXPECT_FALSE(account.empty());
    int batchSize = 0;
    EXPECT_EQ(0, m_plugin->GetDeleteBatchSize(&batchSize));
}

TEST_P(PluginPeerTest, AWrongCredentialIsRefusedByThePeerAndReported) {
    // The S3 peer checks the access key, not the signature: a key it does not
    // know stands for a wrong credential there; the blob peer checks the key.
    std::wstring doc = Document(GetParam().s3 ? "wrong-secret" : "AAAA" + std::string(Secret()).substr(4));
    if (GetParam().peer == PeerKind::S3) {
        const std::wstring user = L"<UserName>" + plat::FromUtf8(m_user);
        doc.replace(doc.find(user), user.size(), L"<UserName>NOSUCHKEY");
    }
    ASSERT_EQ(0, m_plugin->Init(doc));
    m_initialised = true;
    EXPECT_EQ(kCodeAccessDenied, m_plugin->CheckConnectivity());
    std::wstring returned;
    EXPECT_EQ(kCodeAccessDenied, m_plugin->WriteCachedObject(L"x", "abc", 3, nullptr, 0, &returned));
    int exists = 1;
    EXPECT_NE(0, m_plugin->IsObjectExist(L"x", &exists));
}

TEST_P(PluginPeerTest, ServiceCallsOnlyForTheMakersOwnService) {
    InitAccount();
    std::wstring key;
    std::list<std::wstring> machines;
    const int rc = m_plugin->getStorageKey(L"machine-1", L"set-a", &key);
    if (GetParam().vendorType != 6) {
        EXPECT_EQ(kCodeNotSupported, rc);
        return;
    }
    ASSERT_EQ(0, rc);
    EXPECT_FALSE(key.empty());
    EXPECT_EQ(0, m_plugin->GetMachineNameList(&machines));
    EXPECT_EQ((std::list<std::wstring>{L"machine-1"}), machines);
    std::list<std::wstring> sets;
    EXPECT_EQ(0, m_plugin->GetArchiveSet(&sets));
    EXPECT_EQ((std::list<std::wstring>{L"set-a"}), sets);
    std::wstring renewed;
    EXPECT_EQ(0, m_plugin->UpdateStorageKey(&renewed));
    EXPECT_NE(key, renewed);
    EXPECT_EQ(0, m_plugin->addJobInfo(CloudJobInfo{7, 1, 100, 200, 4096, 0}));
    std::wstring name;
    EXPECT_EQ(0, m_plugin->GetContainerName(&name));
    EXPECT_EQ(plat::FromUtf8(m_container), name);
}

// A folder of more objects than the service lists on one page is listed
// whole, each name once, below the account's folder only.
TEST_P(PluginPeerTest, AFolderOfManyObjectsIsListedAcrossPages) {
    if (GetParam().peer != PeerKind::Gateway) GTEST_SKIP() << "the gateway's pages only";
    InitAccount();
    // The objects are stored by the second client, 16 at a time.
    static const char* script =
        "import sys, boto3\n"
        "from botocore.config import Config\n"
        "from concurrent.futures import ThreadPoolExecutor\n"
        "secret = sys.stdin.read()\n"
        "s3 = boto3.client('s3', endpoint_url=sys.argv[1], aws_access_key_id=sys.argv[2],\n"
        "                  aws_secret_access_key=secret, region_name='us-east-1',\n"
        "                  config=Config(s3={'addressing_style': 'path'}, max_pool_connections=16))\n"
        "keys = [sys.argv[4] + 'many\\\\%04d.dir' % i for i in range(1003)] + ['elsewhere\\\\x.dir']\n"
        "with ThreadPoolExecutor(16) as pool: list(pool.map(lambda k: s3.put_object(Bucket=sys.argv[3], Key=k, "
        "Body=b''), keys))\n";
    std::string out;
    ASSERT_EQ(0, peers::RunPython(script, {m_endpoint, m_user, m_container, m_prefix}, m_secret, &out)) << out;
    ObjectSubList* list = nullptr;
    ASSERT_EQ(0, m_plugin->GetObjectSubList(L"many\\*", &list));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(1003u, list->size());
    EXPECT_EQ(1u, list->count(L"many\\0000.dir"));
    EXPECT_EQ(1u, list->count(L"many\\1002.dir"));
    m_plugin->FreeObjectSubListMemory(list);
}

INSTANTIATE_TEST_SUITE_P(Vendors, PluginPeerTest,
                         ::testing::Values(VendorCase{0, L"AmazonS3", true}, VendorCase{5, L"WalrusS3", true},
                                           VendorCase{1, L"Azure", false}, VendorCase{6, L"VAZizoz", false},
                                           VendorCase{7, L"Azure", false},
                                           VendorCase{0, L"AmazonS3", true, PeerKind::Gateway},
                                           VendorCase{5, L"WalrusS3", true, PeerKind::Gateway},
                                           VendorCase{0, L"AmazonS3", true, PeerKind::Gateway, "hosts/one"},
                                           VendorCase{1, L"Azure", false, PeerKind::Blob, "hosts/one"}),
                         [](const ::testing::TestParamInfo<VendorCase>& param) {
                             const VendorCase& c = param.param;
                             return "VendorType" + std::to_string(c.vendorType) +
                                    (c.peer == PeerKind::Gateway ? "Gateway" : "") + (*c.folder ? "InAFolder" : "");
                         });
