// The exported functions: the library's lifecycle and gates, the error texts
// and releases, and provider accounts through their exports with the store
// file they leave behind (also across processes and a killed rewrite).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>

#include "CloudGateApiTest.h"
#include "Coding.h"

namespace {

constexpr int kRounds = 200;

std::wstring Details(int32_t code, int32_t* severity) {
    CloudErrorDetails details;
    std::memset(&details, 0, sizeof details);
    details.ErrorCode = code;
    details.Severity = *severity;
    details.ErrorText[0] = u'?';
    CloudGetErrorDetails(&details);
    *severity = details.Severity;
    return Field(details.ErrorText, 1024);
}

// Every file below a folder, as bytes.
std::vector<std::pair<std::string, std::string>> AllFiles(const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && !entry.is_symlink())
            files.emplace_back(entry.path().string(), nox_test::ReadHostFile(entry.path().string()));
    }
    return files;
}

bool Contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// The tokens of every account in the store, in store order.
std::vector<std::wstring> Tokens() {
    std::vector<std::wstring> tokens;
    CloudProviderInfo info;
    wchar_t* token = nullptr;
    GUID handle{};
    int32_t rc = CloudEnumProviderFirst(0, &handle, &info, &token, &handle);
    while (rc == 0) {
        tokens.emplace_back(token);
        VTQReleaseStringMemory(token);
        rc = CloudEnumProviderNext(0, nullptr, &handle, &info, &token);
    }
    if (rc == 401) {
        EXPECT_EQ(0, CloudEnumProviderClose(0, nullptr, &handle));
    }
    return tokens;
}

}  // namespace

TEST_F(CloudGateApiTest, BeforeInitEveryExportAnswersNotInitialised) {
    GUID session{};
    int32_t value = 0;
    uint64_t size = 7;
    CloudProviderInfo info = TestAccount(L"u", L"p");
    EXPECT_EQ(-777, UpgradeVTQSettings());
    EXPECT_EQ(-777, BeginCloudSession(0, L"t", &session));
    EXPECT_EQ(-777, EndCloudSession(0, &session));
    EXPECT_EQ(-777, CloudCheckAccessRights(0, &session, &value));
    EXPECT_EQ(-777, AddCloudProvider(0, &session, &info, 0, L"r", L"t"));
    EXPECT_EQ(-777, CloudGetDefaultChunkSizeByVendorType(0, 4, &size));
    EXPECT_EQ(7u, size);
    EXPECT_EQ(-777, CloudListItems(0, nullptr, nullptr, nullptr));
    EXPECT_EQ(-777, CloudReleaseSupportedProviderList(nullptr, 0));
    // Checks of the export's own come first.
    EXPECT_EQ(12, AddCloudProvider(0, &session, &info, 0, L"r", nullptr));
    EXPECT_EQ(-555, VTQGetProxyDetails(0, nullptr, nullptr));
    EXPECT_EQ(0, CloudGetCurrentDirectory(0, &session, nullptr));
    // The releases work without a library.
    auto** list = new wchar_t* [2] {
        new wchar_t[3]{L'a', L'b', 0}, new wchar_t[1] { 0 }
    };
    EXPECT_EQ(0, VTQReleaseStringList(&list, 2));
    EXPECT_EQ(0, VTQReleaseStringMemory(new wchar_t[4]));
    EXPECT_EQ(0, VTQReleaseStringMemory(nullptr));
    wchar_t** none = nullptr;
    EXPECT_EQ(0, VTQReleaseStringList(&none, 5));
    // Without a library the error record stays as it was.
    int32_t severity = 9;
    EXPECT_EQ(L"?", Details(0, &severity));
    EXPECT_EQ(9, severity);
    EXPECT_EQ(0, DeInitVTQ(0));  // nothing to tear down
}

TEST_F(CloudGateApiTest, TheLibraryIsCountedAndKeepsItsFirstHome) {
    Open();
    const std::string other = nox_test::MakeTempFolder("other");
    int32_t handle = 5;
    EXPECT_EQ(0, InitVTQ(&handle, plat::FromUtf8(other).c_str()));
    EXPECT_EQ(5, handle);  // a later call leaves the handle alone
    ++m_initialised;
    Close();
    EXPECT_EQ(408, CloudListItems(0, nullptr, nullptr, nullptr));  // still open
    Close();
    EXPECT_EQ(-777, CloudListItems(0, nullptr, nullptr, nullptr));
    EXPECT_TRUE(std::filesystem::is_directory(m_home + "/VTQ/Config"));
    EXPECT_TRUE(std::filesystem::is_directory(m_home + "/VTQ/ErrorCache/SyncData"));
    EXPECT_TRUE(std::filesystem::is_directory(m_home + "/VTQ/Log"));
    EXPECT_FALSE(std::filesystem::exists(other + "/VTQ"));

    // A trailing separator names the same home.
    int32_t h = 0;
    ASSERT_EQ(0, InitVTQ(&h, (plat::FromUtf8(m_home) + L"\\").c_str()));
    ++m_initialised;
    CloudProviderInfo info = TestAccount(L"user", L"pw");
    EXPECT_EQ(0, AddCloudProvider(0, nullptr, &info, 0, L"r", L"tok"));
    EXPECT_FALSE(StoreBytes().empty());
    Close();

    // InitVTQEx without a delete manager: deletes answer 14.
    CloudInitParams params{1, 1};
    ASSERT_EQ(0, InitVTQEx(&h, plat::FromUtf8(m_home).c_str(), &params));
    ++m_initialised;
    GUID session{};
    ASSERT_EQ(0, BeginCloudSession(0, L"tok", &session));
    EXPECT_EQ(14, CloudDeleteFile(0, &session, L"\\\\top\\file"));
    EXPECT_EQ(14, CloudRemoveDirectory(0, &session, L"\\\\top", 1));
    EXPECT_EQ(0, EndCloudSession(0, &session));
}

TEST_F(CloudGateApiTest, ErrorTextsFollowTheTable) {
    Open();
    struct Case {
        int32_t code;
        std::wstring text;
        int32_t severity;
    };
    const Case cases[] = {
        {0, L"No Error.", 2},
        {23, L"Directory not empty.", 3},
        {426, L"", 1},
        {17, L"End of enmeration reached.", 2},
        {32, L"The ProviderInformation.xml file is corrupted.", 1},
        {202, L"File not found.", 1},
        {166, L"The network is not present or not started. ", 1},
        {-555, L"Unexpected error.", 1},
        {-777, L"Library is not registered with local registry.", 1},
        {602,
         L"Multiple connections to a server or shared resource by the same user, using more than one user name, are "
         L"not allowed. Disconnect all previous connections to the server or shared resource and try again.. ",
         1},
    };
    for (const Case& c : cases) {
        int32_t severity = 0;
        EXPECT_EQ(c.text, Details(c.code, &severity)) << c.code;
        EXPECT_EQ(c.severity, severity) << c.code;
    }
    // Codes without a row: an empty text, the severity as the caller left it.
    for (int32_t code : {5, 34, 419, 427, 501, 502, 605}) {
        int32_t severity = 7;
        EXPECT_EQ(L"", Details(code, &severity)) << code;
        EXPECT_EQ(7, severity) << code;
    }
    EXPECT_EQ(408, CloudListItems(0, nullptr, nullptr, nullptr));
}

TEST_F(CloudGateApiTest, AccountsAreAddedEnumeratedUpdatedAndRemoved) {
    Open();
    EXPECT_EQ(std::vector<std::wstring>{}, Tokens());
    CloudProviderInfo info = TestAccount(L"alice", L"Secret-Alice-1");
    wchar_t* token = reinterpret_cast<wchar_t*>(1);
    GUID handle{};
    // An empty store: 400, a zeroed structure, no handle.
    info.VendorType = 77;
    EXPECT_EQ(400, CloudEnumProviderFirst(0, &handle, &info, &token, &handle));
    EXPECT_EQ(nullptr, token);
    EXPECT_EQ(0, info.VendorType);
    EXPECT_EQ(0, CloudEnumProviderFirst(0, &handle, &info, nullptr, &handle));  // null token pointer: nothing done

    info = TestAccount(L"alice", L"Secret-Alice-1");
    EXPECT_EQ(0, AddCloudProvider(0, nullptr, &info, 1, L"req", L"TokenAlice"));
    EXPECT_EQ(403, AddCloudProvider(0, nullptr, &info, 0, L"req", L"tokenALICE"));
    info.VendorType = 8;
    EXPECT_EQ(414, AddCloudProvider(0, nullptr, &info, 0, L"req", L"other"));
    info.VendorType = -1;
    EXPECT_EQ(414, AddCloudProvider(0, nullptr, &info, 0, L"req", L"other"));
    info.VendorType = 2;  // a certificate account without certificate bytes
    EXPECT_EQ(25, AddCloudProvider(0, nullptr, &info, 0, L"req", L"other"));
    CloudProviderInfo bob = TestAccount(L"bob", L"Secret-Bob-2");
    EXPECT_EQ(0, AddCloudProvider(0, nullptr, &bob, 0, L"req", L"TokenBob"));
    EXPECT_EQ((std::vector<std::wstring>{L"TokenAlice", L"TokenBob"}), Tokens());

    // Enumeration: 0, 0, then 401 until closed; a second close is 3.
    CloudProviderInfo out;
    ASSERT_EQ(0, CloudEnumProviderFirst(0, &handle, &out, &token, &handle));
    EXPECT_EQ(L"TokenAlice", std::wstring(token));
    EXPECT_EQ(L"Secret-Alice-1", Field(out.UserPassword, 256));
    EXPECT_EQ(nullptr, out.CertificateData);
    EXPECT_EQ(L"TEST_ACCOUNT", Field(out.OwnerName, 1024));
    VTQReleaseStringMemory(token);
    ASSERT_EQ(0, CloudEnumProviderNext(0, nullptr, &handle, &out, &token));
    VTQReleaseStringMemory(token);
    EXPECT_EQ(401, CloudEnumProviderNext(0, nullptr, &handle, &out, &token));
    EXPECT_EQ(nullptr, token);
    EXPECT_EQ(L"", Field(out.UserName, 256));
    EXPECT_EQ(401, CloudEnumProviderNext(0, nullptr, &handle, &out, &token));
    EXPECT_EQ(0, CloudEnumProviderClose(0, nullptr, &handle));
    EXPECT_EQ(3, CloudEnumProviderClose(0, nullptr, &handle));
    EXPECT_EQ(3, CloudEnumProviderNext(0, nullptr, &handle, &out, &token));

    // An update moves the account to the end; unknown tokens give 400 and 12.
    info = TestAccount(L"alice", L"Secret-Alice-3");
    EXPECT_EQ(0, UpdateCloudProvider(0, L"tokenalice", &info, 1));
    EXPECT_EQ((std::vector<std::wstring>{L"TokenBob", L"tokenalice"}), Tokens());  // the token as given
    EXPECT_EQ(400, UpdateCloudProvider(0, L"nobody", &info, 0));
    EXPECT_EQ(12, RemoveCloudProvider(0, L"nobody"));
    EXPECT_EQ(12, RemoveCloudProvider(0, nullptr));

    // A verified add against an unreachable provider stores nothing.
    tc::AddFault({32, tc::CallCount(32) + 1, tc::FaultKind::FailWithCode, 37});
    CloudProviderInfo carol = TestAccount(L"carol", L"Secret-Carol-4");
    EXPECT_EQ(412, AddCloudProvider(0, nullptr, &carol, 1, L"req", L"TokenCarol"));
    EXPECT_EQ(2u, Tokens().size());

    // No credential is in clear in any file below the home folder.
    for (const auto& [path, bytes] : AllFiles(m_home)) {
        for (const wchar_t* secret : {L"Secret-Alice-1", L"Secret-Alice-3", L"Secret-Bob-2", L"Secret-Carol-4"}) {
            EXPECT_FALSE(Contains(bytes, plat::ToUtf8(secret))) << path;
            EXPECT_FALSE(Contains(bytes, plat::ToUtf16LeBytes(secret))) << path;
        }
    }
    EXPECT_EQ(0, RemoveCloudProvider(0, L"TOKENBOB"));
    EXPECT_EQ(0, RemoveCloudProvider(0, L"TokenAlice"));
    EXPECT_FALSE(std::filesystem::exists(m_home + "/VTQ/Config/ProviderInformation.xml"));
}

TEST_F(CloudGateApiTest, TheStoreFileHasItsLayout) {
    Open();
    CloudProviderInfo info = TestAccount(L"user", L"");  // no credentials: no cipher
    plat::ToU16Field(L"eu-west", info.Region, 256);
    ASSERT_EQ(0, AddCloudProvider(0, nullptr, &info, 0, L"r", L"0123456789"));
    const std::string bytes = StoreBytes();
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    ASSERT_EQ(4u + 4 + 22 + 16392, bytes.size());
    EXPECT_EQ(1u, plat::LoadLe<uint32_t>(data));
    EXPECT_EQ(22u, plat::LoadLe<uint32_t>(data + 4));
    EXPECT_EQ(plat::ToUtf16LeBytes(L"0123456789") + std::string(2, '\0'), bytes.substr(8, 22));
    const size_t block = 30;
    EXPECT_EQ(0u, plat::LoadLe<uint32_t>(data + block));
    EXPECT_EQ(plat::ToUtf16LeBytes(L"user"), bytes.substr(block + 516, 8));
    EXPECT_EQ(std::string(2048, '\0'), bytes.substr(block + 1028, 2048));  // empty password stays empty
    EXPECT_EQ(plat::ToUtf16LeBytes(L"eu-west"), bytes.substr(block + 13832, 14));

    // A store read only part-way is an error and nothing is written back.
    const std::string path = m_home + "/VTQ/Config/ProviderInformation.xml";
    for (size_t cut : {size_t{2}, size_t{6}, size_t{20}, bytes.size() - 1}) {
        nox_test::WriteHostFile(path, bytes.substr(0, cut));
        CloudProviderInfo more = TestAccount(L"x", L"Secret-x");
        EXPECT_EQ(32, AddCloudProvider(0, nullptr, &more, 0, L"r", L"more")) << cut;
        EXPECT_EQ(32, RemoveCloudProvider(0, L"0123456789")) << cut;
        EXPECT_EQ(32, UpdateCloudProvider(0, L"0123456789", &more, 0)) << cut;
        EXPECT_EQ(bytes.substr(0, cut), StoreBytes()) << cut;
    }
    std::string damaged = bytes;
    plat::StoreLe<uint32_t>(reinterpret_cast<uint8_t*>(damaged.data()) + 4, 0x7FFFFFFF);
    nox_test::WriteHostFile(path, damaged);
    EXPECT_EQ(12, BeginCloudSession(0, L"0123456789", nullptr));
    GUID session{};
    EXPECT_EQ(12, BeginCloudSession(0, L"0123456789", &session));
    EXPECT_EQ(damaged, StoreBytes());
}

TEST_F(CloudGateApiTest, TokensNeverLeaveTheirFolder) {
    Open();
    CloudProviderInfo info = TestAccount(L"user", L"pw");
    info.VendorType = 2;  // a certificate account: the token names its certificate file
    const char certificate[] = "CERTIFICATE";
    info.CertificateData = reinterpret_cast<const uint8_t*>(certificate);
    info.CertificateDataLength = sizeof certificate - 1;
    // No plug-in serves vendor type 2 here: the account cannot be checked, and
    // the certificate written for it is deleted again.
    EXPECT_EQ(16, AddCloudProvider(0, nullptr, &info, 1, L"r", L"..\\..\\..\\escape"));
    EXPECT_FALSE(std::filesystem::exists(m_home + "/escape.pfx"));
    EXPECT_EQ(std::vector<std::string>{}, [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(m_home + "/VTQ/Config"))
            names.push_back(e.path().filename().string());
        return names;
    }());
    // Tokens with separators name files inside the folders they belong to.
    CloudProviderInfo share = ShareAccount(plat::FromUtf8(nox_test::MakeTempFolder("root")));
    ASSERT_EQ(0, AddCloudProvider(0, nullptr, &share, 0, L"r", L"../a/b:c"));
    GUID session{};
    ASSERT_EQ(0, BeginCloudSession(0, L"../a/b:c", &session));
    CloudProviderStat stat;
    EXPECT_EQ(0, CloudGetProviderStat(0, L"../a/b:c", 0, &stat));
    EXPECT_EQ(0, EndCloudSession(0, &session));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_home)) {
        const std::string name = entry.path().lexically_relative(m_home).string();
        EXPECT_EQ(std::string::npos, name.find("escape")) << name;
        EXPECT_TRUE(name.rfind("VTQ", 0) == 0 || name.rfind("lib", 0) == 0) << name;
    }
    EXPECT_EQ(0, RemoveCloudProvider(0, L"../a/b:c"));
}

TEST_F(CloudGateApiTest, TwoProcessesEditingTheStoreLeaveAValidStore) {
    Open();
    auto worker = [this](const std::wstring& prefix, unsigned seed) {
        return nox_test::RunInChild([this, prefix, seed] {
            std::mt19937 rng(seed);
            int32_t handle = 0;
            if (InitVTQ(&handle, plat::FromUtf8(m_home).c_str()) != 0) return 1;
            std::set<int> present;
            for (int i = 0; i < kRounds; ++i) {
                const int n = static_cast<int>(rng() % 8);
                const std::wstring token = prefix + std::to_wstring(n);
                CloudProviderInfo info = TestAccount(token, L"pw-" + std::to_wstring(i));
                int rc;
                if (!present.count(n)) {
                    rc = AddCloudProvider(0, nullptr, &info, 0, L"r", token.c_str());
                    present.insert(n);
                } else if (rng() % 2) {
                    rc = UpdateCloudProvider(0, token.c_str(), &info, 0);
                } else {
                    rc = RemoveCloudProvider(0, token.c_str());
                    present.erase(n);
                }
                if (rc != 0) return 10 + i;
            }
            // What this process left is what the store holds of its tokens.
            int missing = 0;
            for (int n : present) {
                CloudProviderInfo info;
                if (CloudGetDefaultChunkSizeByProviderToken(0, (prefix + std::to_wstring(n)).c_str(),
                                                            reinterpret_cast<uint64_t*>(&info)) == 12)
                    ++missing;
            }
            DeInitVTQ(0);
            return missing == 0 ? 0 : 2;
        });
    };
    pid_t a = worker(L"left", 1);
    pid_t b = worker(L"right", 2);
    EXPECT_EQ(0, nox_test::WaitChild(a));
    EXPECT_EQ(0, nox_test::WaitChild(b));
    std::vector<std::wstring> tokens = Tokens();
    EXPECT_EQ(tokens.size(), std::set<std::wstring>(tokens.begin(), tokens.end()).size());
    for (const std::wstring& token : tokens) EXPECT_EQ(0, RemoveCloudProvider(0, token.c_str()));
}

TEST_F(CloudGateApiTest, AKilledRewriteLeavesTheOldOrTheNewStore) {
    Open();
    CloudProviderInfo keep = TestAccount(L"keep", L"pw-keep");
    ASSERT_EQ(0, AddCloudProvider(0, nullptr, &keep, 0, L"r", L"keep"));
    std::mt19937 rng(7);
    const int kills = nox_test::LongTests() ? 60 : 12;
    for (int round = 0; round < kills; ++round) {
        pid_t child = nox_test::RunInChild([this] {
            int32_t handle = 0;
            if (InitVTQ(&handle, plat::FromUtf8(m_home).c_str()) != 0) return 1;
            for (int i = 0;; ++i) {
                CloudProviderInfo info = TestAccount(L"user" + std::to_wstring(i), L"pw");
                const std::wstring token = L"t" + std::to_wstring(i % 5);
                if (AddCloudProvider(0, nullptr, &info, 0, L"r", token.c_str()) == 403)
                    UpdateCloudProvider(0, token.c_str(), &info, 0);
                if (i % 3 == 0) RemoveCloudProvider(0, token.c_str());
            }
        });
        usleep(2000 + rng() % 20000);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        // The store reads whole: the account of the parent is still there.
        std::vector<std::wstring> tokens = Tokens();
        EXPECT_NE(tokens.end(), std::find(tokens.begin(), tokens.end(), L"keep")) << round;
        CloudProviderInfo more = TestAccount(L"m", L"pw");
        EXPECT_EQ(0, AddCloudProvider(0, nullptr, &more, 0, L"r", L"probe")) << round;
        EXPECT_EQ(0, RemoveCloudProvider(0, L"probe")) << round;
    }
}

TEST_F(CloudGateApiTest, ProxySettingsAndTheCatalogue) {
    Open();
    CloudProxyInfo info;
    std::memset(&info, 0xEE, sizeof info);
    // Without a file: automatic detection with preference order 1.
    ASSERT_EQ(0, VTQGetProxyDetails(0, nullptr, &info));
    EXPECT_EQ(1u, info.AutoProxyEnabled);
    EXPECT_EQ(1u, info.AutoProxyPreferenceOrder);
    EXPECT_EQ(0u, info.ScriptEnabled);
    EXPECT_EQ(0u, info.ManualEnabled);

    CloudProxyInfo set;
    std::memset(&set, 0, sizeof set);
    set.ManualEnabled = 1;
    set.ManualPreferenceOrder = 3;
    plat::ToU16Field(L"proxy.example", set.ProxyServerURL, 1024);
    plat::ToU16Field(L"3128", set.ProxyServerPort, 256);
    plat::ToU16Field(L"Proxy-Secret-9", set.ManualUserPassword, 256);
    plat::ToU16Field(L"http://127.0.0.1/p.pac", set.ProxyAutoConfigScriptURL, 1024);
    ASSERT_EQ(0, VTQSetProxyDetails(0, nullptr, &set));
    CloudProxyInfo back;
    ASSERT_EQ(0, VTQGetProxyDetails(0, nullptr, &back));
    EXPECT_EQ(0, std::memcmp(&set, &back, sizeof set));
    const std::string file = m_home + "/VTQ/Config/ProxyConfig.xml";
    EXPECT_FALSE(Contains(nox_test::ReadHostFile(file), "Proxy-Secret-9"));
    EXPECT_TRUE(Contains(nox_test::ReadHostFile(file), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    EXPECT_EQ(0, nox_test::RunXmllintIfInstalled(file));
    EXPECT_EQ(std::filesystem::perms(0600), std::filesystem::status(file).permissions() & std::filesystem::perms::all);

    // A file without AutoProxyScript: what was read stays, automatic detection on.
    nox_test::WriteHostFile(file,
                            "<ProxyDetails><AutoProxy><Enabled>true</Enabled><PreferenceOrder>5</PreferenceOrder>"
                            "<ProxyDomain>dom</ProxyDomain><ProxyUserName>me</ProxyUserName>"
                            "<ProxyUserPassword></ProxyUserPassword></AutoProxy></ProxyDetails>");
    ASSERT_EQ(0, VTQGetProxyDetails(0, nullptr, &back));
    EXPECT_EQ(1u, back.AutoProxyEnabled);
    EXPECT_EQ(1u, back.AutoProxyPreferenceOrder);
    EXPECT_EQ(L"dom", Field(back.AutoProxyDomain, 256));
    EXPECT_EQ(L"me", Field(back.AutoProxyUserName, 256));
    // A document type is never read (no entity reaches the settings).
    nox_test::WriteHostFile(file, "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><ProxyDetails/>");
    ASSERT_EQ(0, VTQGetProxyDetails(0, nullptr, &back));
    EXPECT_EQ(1u, back.AutoProxyEnabled);

    // The catalogue.
    CloudSupportedProvider* list = nullptr;
    int32_t count = -1;
    EXPECT_EQ(410, CloudGetSupportedProviderList(0, nullptr, &list, &count));
    EXPECT_EQ(nullptr, list);
    EXPECT_EQ(-1, count);
    nox_test::WriteHostFile(
        m_home + "/VTQ/Config/Providers.xml",
        "<CloudProviders><Provider><CloudType>0</CloudType><Name>S3</Name>"
        "<BaseURL>https://s3.example</BaseURL></Provider>"
        "<Provider><CloudType>1</CloudType><Name>Blob</Name><BaseURL>https://blob</BaseURL></Provider>"
        "<Provider><CloudType>4</CloudType><Name>Share</Name><BaseURL></BaseURL></Provider>"
        "</CloudProviders>");
    ASSERT_EQ(0, CloudGetSupportedProviderList(0, nullptr, &list, &count));
    ASSERT_EQ(3, count);
    EXPECT_EQ(1, list[1].CloudType);
    EXPECT_EQ(L"Share", Field(list[2].Name, 256));
    EXPECT_EQ(0, CloudReleaseSupportedProviderList(list, count));
    char16_t url[1024] = u"unchanged";
    EXPECT_EQ(0, CloudGetProviderInformation(0, nullptr, 1, url));
    EXPECT_EQ(L"https://blob", Field(url, 1024));
    std::u16string before(url);
    EXPECT_EQ(0, CloudGetProviderInformation(0, nullptr, 9, url));
    EXPECT_EQ(before, std::u16string(url));

    // Default chunk sizes need no account.
    uint64_t size = 9;
    EXPECT_EQ(16, CloudGetDefaultChunkSizeByVendorType(0, 3, &size));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(0, CloudGetDefaultChunkSizeByVendorType(0, 4, &size));
    EXPECT_GT(size, 0u);
    EXPECT_EQ(12, CloudGetDefaultChunkSizeByProviderToken(0, L"nobody", &size));
}

TEST_F(CloudGateApiTest, ContainerAndRegionQueriesUseATemporaryPlugin) {
    CloudProviderInfo info = TestAccount(L"user", L"pw");
    wchar_t** names = reinterpret_cast<wchar_t**>(8);
    int32_t count = -1;
    int32_t valid = -1;
    wchar_t* region = nullptr;
    // A null description is refused before anything else.
    EXPECT_EQ(12, CloudListContainers(0, nullptr, nullptr, &names, &count));
    EXPECT_EQ(12, CloudIsValidContainer(0, nullptr, nullptr, &valid));
    EXPECT_EQ(12, CloudListRegions(0, nullptr, nullptr, &names, &count));
    EXPECT_EQ(12, CloudGetRegionForBucket(0, nullptr, &region));
    EXPECT_EQ(-777, CloudListContainers(0, nullptr, &info, &names, &count));
    Open();
    // Plug-ins that do not answer these questions give 15; outputs stay.
    for (CloudProviderInfo account : {TestAccount(L"user", L"pw"), ShareAccount(plat::FromUtf8(m_home))}) {
        const uint64_t inits = tc::CallCount(0);
        EXPECT_EQ(15, CloudListContainers(0, nullptr, &account, &names, &count));
        EXPECT_EQ(15, CloudListRegions(0, nullptr, &account, &names, &count));
        EXPECT_EQ(reinterpret_cast<wchar_t**>(8), names);
        EXPECT_EQ(-1, count);
        EXPECT_EQ(15, CloudIsValidContainer(0, nullptr, &account, &valid));
        EXPECT_EQ(15, CloudGetRegionForBucket(0, &account, &region));
        ASSERT_NE(nullptr, region);  // an empty region is handed out all the same
        EXPECT_EQ(L"", std::wstring(region));
        VTQReleaseStringMemory(region);
        region = nullptr;
        if (account.VendorType == 0) {
            EXPECT_EQ(inits + 4, tc::CallCount(0));
            EXPECT_EQ(tc::CallCount(0), tc::CallCount(2));  // each temporary plug-in was released
        }
    }
    // The container under test never reaches the plug-in's initialisation.
    plat::ToU16Field(L"bucket-under-test", info.ContainerName, 256);
    EXPECT_EQ(15, CloudIsValidContainer(0, nullptr, &info, &valid));
    EXPECT_EQ(std::wstring::npos, tc::LastInitDocument().find(L"bucket-under-test"));
    // A vendor without a plug-in: 16, and still an empty region string.
    info.VendorType = 3;
    EXPECT_EQ(16, CloudGetRegionForBucket(0, &info, &region));
    ASSERT_NE(nullptr, region);
    VTQReleaseStringMemory(region);
}

TEST_F(CloudGateApiTest, UpgradeWritesTheProxySettingsOfAnOlderInstallationOnce) {
    Open();
    const std::string file = m_home + "/VTQ/Config/ProxyConfig.xml";
    EXPECT_EQ(0, UpgradeVTQSettings());  // no account: nothing written
    EXPECT_FALSE(std::filesystem::exists(file));
    CloudProviderInfo share = ShareAccount(plat::FromUtf8(m_home));
    ASSERT_EQ(0, AddCloudProvider(0, nullptr, &share, 0, L"r", L"share"));
    EXPECT_EQ(0, UpgradeVTQSettings());  // file-system accounts only: automatic detection
    CloudProxyInfo info;
    ASSERT_EQ(0, VTQGetProxyDetails(0, nullptr, &info));
    EXPECT_EQ(1u, info.AutoProxyEnabled);
    EXPECT_EQ(1u, info.AutoProxyPreferenceOrder);
    EXPECT_EQ(0u, info.ManualEnabled);
    EXPECT_EQ(0, nox_test::RunXmllintIfInstalled(file));

    // An existing file is left as it is.
    const std::string before = nox_test::ReadHostFile(file);
    CloudProviderInfo s3 = TestAccount(L"u", L"p");
    plat::ToU16Field(L"proxy.old", s3.ProxyServerURL, 256);
    plat::ToU16Field(L"8080", s3.ProxyServerPort, 256);
    plat::ToU16Field(L"Old-Proxy-Secret", s3.ProxyPassword, 256);
    ASSERT_EQ(0, AddCloudProvider(0, nullptr, &s3, 0, L"r", L"s3"));
    EXPECT_EQ(0, UpgradeVTQSettings());
    EXPECT_EQ(before, nox_test::ReadHostFile(file));

    // Without the file, the first account that is not a file-system one gives the manual proxy.
    ASSERT_EQ(0, std::remove(file.c_str()));
    EXPECT_EQ(0, UpgradeVTQSettings());
    ASSERT_EQ(0, VTQGetProxyDetails(0, nullptr, &info));
    EXPECT_EQ(0u, info.AutoProxyEnabled);
    EXPECT_EQ(1u, info.ManualEnabled);
    EXPECT_EQ(3u, info.ManualPreferenceOrder);
    EXPECT_EQ(L"proxy.old", Field(info.ProxyServerURL, 1024));
    EXPECT_EQ(L"Old-Proxy-Secret", Field(info.ManualUserPassword, 256));
    EXPECT_FALSE(Contains(nox_test::ReadHostFile(file), "Old-Proxy-Secret"));
    Close();
    EXPECT_EQ(-777, UpgradeVTQSettings());
}

TEST_F(CloudGateApiTest, TheGroupCommitReachesThePluginThatStagesAndPassesOverOneThatDoesNot) {
    int32_t staging = 7;
    GUID none{};
    EXPECT_EQ(-777, CloudStageAndFlush(0, &none, 1, &staging));
    EXPECT_EQ(0, staging);
    Open();
    EXPECT_EQ(13, CloudStageAndFlush(0, nullptr, 1, &staging));
    EXPECT_EQ(13, CloudStageAndFlush(0, &none, 1, &staging));
    const std::string root = nox_test::MakeTempFolder("stageroot");
    CloudProviderInfo test = TestAccount(L"user", L"pw"), share = ShareAccount(plat::FromUtf8(root));
    ASSERT_EQ(0, AddCloudProvider(0, nullptr, &test, 0, L"r", L"plain"));
    ASSERT_EQ(0, AddCloudProvider(0, nullptr, &share, 0, L"r", L"share"));
    for (const auto& [token, stages] : {std::pair{L"plain", 0}, std::pair{L"share", 1}}) {
        SCOPED_TRACE(plat::ToUtf8(token));
        GUID session{};
        ASSERT_EQ(0, BeginCloudSession(0, token, &session));
        // Once to start staging, once to end it; a null answer cell is allowed.
        staging = 7;
        EXPECT_EQ(0, CloudStageAndFlush(0, &session, 1, &staging));
        EXPECT_EQ(stages, staging);
        EXPECT_EQ(0, CloudStageAndFlush(0, &session, 0, nullptr));
        EXPECT_EQ(0, EndCloudSession(0, &session));
    }
}
