#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "Destinations/NetChainConnections.h"
#include "Destinations/NetConnections.h"
#include "Destinations/QorGlintDev.h"
#include "Errors.h"
#include "Files.h"
#include "Registry.h"
#include "ShareConnections.h"
#include "TestSupport.h"
#include "Text.h"
#include "tests/ShareTestSupport.h"

using namespace plat;

namespace {

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new share_test::InstallEnvironment);

using share_test::LogsContain;
using share_test::UserOf;

struct Link {
    std::wstring user, password, path;
};

// Signatures as a table: folder key -> previous and next neighbour.
class FakeLinks : public INetChainLinks {
public:
    void Set(const std::wstring& folder, bool previous, const Link& link) {
        links_[{MakePathKey(folder), previous}] = link;
    }
    void Fail(const std::wstring& folder, bool previous, DWORD code) { fails_[{MakePathKey(folder), previous}] = code; }
    bool HasNeighbour(const std::wstring& folder, bool previous) override {
        const auto key = std::make_pair(MakePathKey(folder), previous);
        return links_.count(key) || fails_.count(key);
    }
    DWORD GetNeighbour(const std::wstring& folder, bool previous, NET_CONN_INFO* info) override {
        const auto key = std::make_pair(MakePathKey(folder), previous);
        if (fails_.count(key)) return fails_[key];
        const Link& l = links_.at(key);
        SetNetConnField(info->szUserName, l.user);
        SetNetConnField(info->szPassword, l.password);
        SetNetConnField(info->szDestPath, l.path);
        return ERROR_SUCCESS;
    }

private:
    std::map<std::pair<std::wstring, bool>, Link> links_;
    std::map<std::pair<std::wstring, bool>, DWORD> fails_;
};

const wchar_t* const kPassword = L"Ch4in-secret!";

NET_PATH_INFO InfoOf(const std::wstring& path) {
    NET_PATH_INFO info{0, 0};
    CNetPath::GetPathInfo(path, &info);
    return info;
}

// Three destination folders A <- B <- C on two shares, linked in both directions.
class ChainConnections : public ::testing::Test {
protected:
    void SetUp() override {
        share1 = nox_test::MakeTempFolder("s1");
        share2 = nox_test::MakeTempFolder("s2");
        for (const char* f : {"/A", "/B"}) ::mkdir((share1 + f).c_str(), 0755);
        ::mkdir((share2 + "/C").c_str(), 0755);
        PathMap::SetShare(L"nas", L"s1", share1);
        PathMap::SetShare(L"nas", L"s2", share2);
        ASSERT_EQ(ERROR_SUCCESS, ShareAccounts::Add(L"nas", L"s1", L"svc", kPassword));
        ASSERT_EQ(ERROR_SUCCESS, ShareAccounts::Add(L"nas", L"s2", L"svc", kPassword));
        links.Set(B, true, Link{L"svc", kPassword, A});
        links.Set(A, false, Link{L"svc", kPassword, B});
        links.Set(C, true, Link{L"svc", kPassword, B});
        links.Set(B, false, Link{L"svc", kPassword, C});
        SetNetChainLinks(&links);
    }
    void TearDown() override {
        SetNetChainLinks(nullptr);
        for (const std::wstring& f : {A, B, C}) WNetCancelConnection2W(f.c_str(), 0, TRUE);
        ShareAccounts::Remove(L"nas", L"s1", L"svc");
        ShareAccounts::Remove(L"nas", L"s2", L"svc");
        PathMap::RemoveShare(L"nas", L"s1");
        PathMap::RemoveShare(L"nas", L"s2");
        share_test::ExpectNotLogged({kPassword});
    }
    const std::wstring A = L"\\\\nas\\s1\\A", B = L"\\\\nas\\s1\\B", C = L"\\\\nas\\s2\\C";
    std::string share1, share2;
    FakeLinks links;
};

}  // namespace

TEST(NetPathKeys, OneTrailingSeparatorAndCaseAreIgnored) {
    EXPECT_EQ(L"\\\\NAS\\S1\\A", MakePathKey(L"\\\\nas\\s1\\a\\"));
    EXPECT_EQ(L"\\\\NAS\\S1\\A\\", MakePathKey(L"\\\\nas\\s1\\a\\\\"));
    EXPECT_EQ(L"/SRV/X", MakePathKey(L"/srv/x/"));
    EXPECT_EQ(L"\\", MakePathKey(L"\\"));
    EXPECT_EQ(L"DOM\\u", JoinAccount(L"DOM", L"u"));
    EXPECT_EQ(L"DOM\\u", JoinAccount(L"DOM\\", L"u"));
    EXPECT_EQ(L"u", JoinAccount(L"", L"u"));

    DWORD id = 0;
    ASSERT_EQ(ERROR_SUCCESS, CNetPath::AddPath(L"\\\\srv\\keys\\x", &id));
    EXPECT_NE(0u, id);
    DWORD again = 0;
    ASSERT_EQ(ERROR_SUCCESS, CNetPath::AddPath(L"\\\\SRV\\Keys\\X\\", &again));
    EXPECT_EQ(id, again) << "one entry lends its id";
    EXPECT_EQ(2u, InfoOf(L"\\\\srv\\keys\\x").refCount);
    EXPECT_EQ(ERROR_OPEN_FILES, CNetPath::RemovePath(L"\\\\srv\\KEYS\\x"));
    EXPECT_EQ(ERROR_SUCCESS, CNetPath::RemovePath(L"\\\\srv\\keys\\x\\"));
    EXPECT_FALSE(CNetPath::GetPathInfo(L"\\\\srv\\keys\\x", nullptr));
    EXPECT_EQ(ERROR_SUCCESS, CNetPath::RemovePath(L"\\\\srv\\keys\\x")) << "an unknown path is no error";
}

TEST_F(ChainConnections, AChainOfThreeIsConnectedUnderOneIdAndCutOffWhenDone) {
    DWORD id = 0;
    ASSERT_EQ(ERROR_SUCCESS, QxNetMgrInitDest(B.c_str(), &id, L"svc", kPassword));
    ASSERT_NE(0u, id);
    for (const std::wstring& f : {A, B, C}) {
        EXPECT_EQ(1u, InfoOf(f).refCount) << ToUtf8(f);
        EXPECT_EQ(id, InfoOf(f).chainId) << ToUtf8(f);
        EXPECT_EQ(L"svc", UserOf(f)) << ToUtf8(f);
    }
    std::vector<std::wstring> keys;
    ASSERT_EQ(ERROR_SUCCESS, CNetPath::GetPathInChain(id, keys));
    EXPECT_EQ((std::vector<std::wstring>{L"\\\\NAS\\S1\\A", L"\\\\NAS\\S1\\B", L"\\\\NAS\\S2\\C"}), keys);
    EXPECT_TRUE(LogsContain(L"QxNetMgr::InitDest: There is no prev dest based on[\\\\nas\\s1\\A]"));
    EXPECT_TRUE(LogsContain(L"QxNetMgr::InitDest: There is no next dest based on[\\\\nas\\s2\\C]"));

    EXPECT_EQ(ERROR_SUCCESS, QxNetMgrDoneInitDest(id));
    for (const std::wstring& f : {A, B, C}) {
        EXPECT_FALSE(CNetPath::GetPathInfo(f, nullptr)) << ToUtf8(f);
        EXPECT_EQ(L"", UserOf(f)) << "disconnected: " << ToUtf8(f);
    }
    EXPECT_TRUE(LogsContain(L"QxNetMgr::DoneInitDest: Succeed to disconnect[\\\\NAS\\S2\\C]"));
    EXPECT_EQ(ERROR_SUCCESS, QxNetMgrDoneInitDest(id)) << "nothing left of the chain";
    EXPECT_EQ(ERROR_SUCCESS, QxNetMgrDoneInitDest(0xDEADu));
}

TEST_F(ChainConnections, TwoPreparesNeedTwoDonesBeforeTheConnectionsGo) {
    DWORD first = 0, second = 0;
    ASSERT_EQ(ERROR_SUCCESS, QxNetMgrInitDest(C.c_str(), &first, L"svc", kPassword));
    ASSERT_EQ(ERROR_SUCCESS, QxNetMgrInitDest((C + L"\\").c_str(), &second, L"svc", kPassword));
    EXPECT_EQ(first, second);
    for (const std::wstring& f : {A, B, C}) EXPECT_EQ(2u, InfoOf(f).refCount) << ToUtf8(f);

    EXPECT_EQ(ERROR_SUCCESS, QxNetMgrDoneInitDest(first));
    for (const std::wstring& f : {A, B, C}) {
        EXPECT_EQ(1u, InfoOf(f).refCount) << ToUtf8(f);
        EXPECT_EQ(L"svc", UserOf(f)) << "still connected after the first done: " << ToUtf8(f);
    }
    EXPECT_TRUE(LogsContain(L"QxNetMgr::DoneInitDest: The reference to path[\\\\NAS\\S1\\B] has been decremented"));
    EXPECT_EQ(ERROR_SUCCESS, QxNetMgrDoneInitDest(second));
    for (const std::wstring& f : {A, B, C}) EXPECT_EQ(L"", UserOf(f)) << "gone after the second: " << ToUtf8(f);
}

TEST_F(ChainConnections, AFolderKeepsTheChainIdItWasFirstAddedUnder) {
    // Chain 1: A and B only.
    FakeLinks shortChain;
    shortChain.Set(B, true, Link{L"svc", kPassword, A});
    SetNetChainLinks(&shortChain);
    DWORD one = 0, two = 0;
    ASSERT_EQ(ERROR_SUCCESS, QxNetMgrInitDest(B.c_str(), &one, L"svc", kPassword));
    // Chain 2 starts at C and reaches B.
    FakeLinks fromC;
    fromC.Set(C, true, Link{L"svc", kPassword, B});
    SetNetChainLinks(&fromC);
    ASSERT_EQ(ERROR_SUCCESS, QxNetMgrInitDest(C.c_str(), &two, L"svc", kPassword));
    EXPECT_NE(one, two);
    EXPECT_EQ(one, InfoOf(B).chainId);
    EXPECT_EQ(2u, InfoOf(B).refCount);
    EXPECT_EQ(two, InfoOf(C).chainId);

    EXPECT_EQ(ERROR_SUCCESS, QxNetMgrDoneInitDest(two));
    EXPECT_EQ(2u, InfoOf(B).refCount) << "done of chain 2 leaves what chain 1 added";
    EXPECT_EQ(L"", UserOf(C));
    EXPECT_EQ(ERROR_SUCCESS, QxNetMgrDoneInitDest(one));
    EXPECT_EQ(1u, InfoOf(B).refCount);
    EXPECT_EQ(L"svc", UserOf(B)) << "stays connected while referenced";
    EXPECT_EQ(L"", UserOf(A));
    EXPECT_EQ(ERROR_SUCCESS, CNetPath::RemovePath(B));
}

TEST_F(ChainConnections, ALocalDestinationIsCheckedAndItsRemoteNeighboursAreConnected) {
    const std::string local = nox_test::MakeTempFolder("localdest");
    const std::wstring localW = FromUtf8(local);
    links.Set(localW, true, Link{L"svc", kPassword, A});
    DWORD id = 0xFFFF;
    ASSERT_EQ(ERROR_SUCCESS, QxNetMgrInitDest(localW.c_str(), &id, nullptr, nullptr));
    EXPECT_EQ(id, InfoOf(A).chainId);
    EXPECT_NE(0u, id);
    EXPECT_FALSE(CNetPath::GetPathInfo(localW, nullptr)) << "local folders never enter the table";
    EXPECT_EQ(ERROR_SUCCESS, QxNetMgrDoneInitDest(id));
    EXPECT_EQ(L"", UserOf(A));

    // Without remote neighbours the id stays 0.
    const std::string alone = nox_test::MakeTempFolder("alone");
    EXPECT_EQ(ERROR_SUCCESS, QxNetMgrInitDest(FromUtf8(alone).c_str(), &id, nullptr, nullptr));
    EXPECT_EQ(0u, id);

    std::ofstream(local + "/file") << "x";
    id = 7;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QxNetMgrInitDest(FromUtf8(local + "/file").c_str(), &id, nullptr, nullptr));
    EXPECT_EQ(0u, id);
    const DWORD missing = QxNetMgrInitDest(FromUtf8(local + "/missing").c_str(), &id, nullptr, nullptr);
    EXPECT_TRUE(missing == ERROR_FILE_NOT_FOUND || missing == ERROR_PATH_NOT_FOUND) << missing;
    EXPECT_TRUE(LogsContain(L"QxNetMgr::AccessDest: Cannot access local path[" + FromUtf8(local + "/missing") + L"]"));
}

TEST_F(ChainConnections, ARefusedNeighbourEndsItsDirectionOnly) {
    links.Set(B, true, Link{L"svc", L"stale-password", A});
    DWORD id = 0;
    ASSERT_EQ(ERROR_SUCCESS, QxNetMgrInitDest(B.c_str(), &id, L"svc", kPassword));
    EXPECT_FALSE(CNetPath::GetPathInfo(A, nullptr));
    EXPECT_EQ(1u, InfoOf(B).refCount);
    EXPECT_EQ(1u, InfoOf(C).refCount) << "the next direction is walked all the same";
    EXPECT_TRUE(LogsContain(L"QxNetMgr::InitDest: Cannot access[\\\\nas\\s1\\A, , svc]"));
    EXPECT_TRUE(LogsContain(L"QxNetMgr::InitDest: There is no prev dest based on[\\\\nas\\s1\\B]"));

    links.Fail(C, false, ERROR_FILE_CORRUPT);
    EXPECT_EQ(ERROR_SUCCESS, QxNetMgrDoneInitDest(id));
    ASSERT_EQ(ERROR_SUCCESS, QxNetMgrInitDest(B.c_str(), &id, L"svc", kPassword));
    EXPECT_TRUE(LogsContain(L"QxNetMgr::InitDest: Fail to get dest info from[\\\\nas\\s2\\C]"));
    EXPECT_EQ(ERROR_SUCCESS, QxNetMgrDoneInitDest(id));
    EXPECT_FALSE(LogsContain(L"stale-password"));
}

TEST_F(ChainConnections, TheDestinationItselfMustBeReachable) {
    DWORD id = 5;
    EXPECT_EQ(ERROR_LOGON_FAILURE, QxNetMgrInitDest(B.c_str(), &id, L"svc", L"wrong"));
    EXPECT_EQ(0u, id);
    EXPECT_FALSE(CNetPath::GetPathInfo(A, nullptr)) << "no walk without the destination";
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QxNetMgrInitDest(nullptr, &id, nullptr, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QxNetMgrInitDest(L"", &id, nullptr, nullptr));
    const std::wstring tooLong = L"\\\\nas\\s1\\" + std::wstring(260, L'x');
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QxNetMgrInitDest(tooLong.c_str(), &id, nullptr, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QxNetMgrInitDest(B.c_str(), &id, L"svc", std::wstring(300, L'p').c_str()));
}

TEST_F(ChainConnections, SignaturesThatLinkInACircleCannotHoldAReferenceForever) {
    FakeLinks circle;
    circle.Set(A, true, Link{L"svc", kPassword, B});
    circle.Set(B, true, Link{L"svc", kPassword, A});
    circle.Set(A, false, Link{L"svc", kPassword, A + L"\\"});
    SetNetChainLinks(&circle);
    DWORD id = 0;
    ASSERT_EQ(ERROR_SUCCESS, QxNetMgrInitDest(A.c_str(), &id, L"svc", kPassword));
    EXPECT_EQ(1u, InfoOf(A).refCount);
    EXPECT_EQ(1u, InfoOf(B).refCount);
    EXPECT_EQ(ERROR_SUCCESS, QxNetMgrDoneInitDest(id));
    EXPECT_FALSE(CNetPath::GetPathInfo(A, nullptr));
    EXPECT_FALSE(CNetPath::GetPathInfo(B, nullptr));
    EXPECT_EQ(L"", UserOf(A));
    EXPECT_EQ(L"", UserOf(B));
}

TEST_F(ChainConnections, TheChainIsWalkedThroughTheSignatureFiles) {
    SetNetChainLinks(nullptr);  // the destination object's readers
    auto record = [](const std::wstring& path) {
        NET_CONN_INFO r{};
        SetNetConnField(r.szDestPath, path);
        SetNetConnField(r.szUserName, L"svc");
        SetNetConnField(r.szPassword, kPassword);
        return r;
    };
    {
        CQorGlintDev dev;
        const NET_CONN_INFO a = record(A), b = record(B), c = record(C);
        ASSERT_EQ(ERROR_SUCCESS, dev.InitBackupDev(&a, nullptr, 0));
        ASSERT_EQ(ERROR_SUCCESS, dev.InitBackupDev(&b, &a, 0));
        ASSERT_EQ(ERROR_SUCCESS, dev.InitBackupDev(&c, &b, 0));
    }
    for (const std::wstring& f : {A, B, C}) WNetCancelConnection2W(f.c_str(), 0, TRUE);

    DWORD id = 0;
    ASSERT_EQ(ERROR_SUCCESS, QxNetMgrInitDest(B.c_str(), &id, L"svc", kPassword));
    for (const std::wstring& f : {A, B, C}) {
        EXPECT_EQ(id, InfoOf(f).chainId) << ToUtf8(f);
        EXPECT_EQ(L"svc", UserOf(f)) << ToUtf8(f);
    }
    EXPECT_EQ(ERROR_SUCCESS, QxNetMgrDoneInitDest(id));
    for (const std::wstring& f : {A, B, C}) EXPECT_EQ(L"", UserOf(f)) << ToUtf8(f);
}
