// Encryption of a destination, the catalog rebuilt from the cloud and
// browsed, the pending-upload list, and the refusals of a session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "ArchiveRoad.h"
#include "DataRoot.h"
#include "Formats/ArchiveFormats.h"
#include "Paths/ArchivePaths.h"
#include "StoredFiles.h"

using namespace archive_test;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kBlock = 4096;
const std::string kMarker = "MARKER-TEXT-IN-CLEAR-7f3a9c";

std::string MarkedBytes(size_t n) {
    std::string s = Pattern(n, 9);
    for (size_t at = 0; at + kMarker.size() < n; at += 1000) s.replace(at, kMarker.size(), kMarker);
    return s;
}

Streams MarkedFile() {
    return {Stream{0x20, u"alt", true, kMarker + Pattern(200, 3)}, Stream{0x80, u"$DATA", false, MarkedBytes(300000)}};
}

std::string HostCatalogRoot(const std::string& install) {
    std::string host = plat::ToUtf8(archive::HostNodeName());
    return install + "/Catalog/" + host;
}

}  // namespace

class ArchiveFeaturesTest : public ArchiveRoadTest {
protected:
    // A session of a job keeping `keep` versions, and in it `versions`
    // versions of each source archived through one store (version v of file i
    // holds Pattern(size + 4096 * i, v * step + i)); *root is the host's local
    // catalog and *files what it holds, a master and two versions each.
    void ArchiveTree(uint32_t keep, const std::vector<std::wstring>& sources, int versions, size_t size, int step,
                     std::string* root, std::map<std::string, std::string>* files) {
        PrepareJob(plat::FromUtf8(m_dest), keep);
        OpenSession();
        IFileStoreApp* app = InitFileStore();
        ASSERT_NE(nullptr, app);
        for (int v = 0; v < versions; ++v)
            for (size_t i = 0; i < sources.size(); ++i)
                ASSERT_TRUE(Archive(app, sources[i],
                                    {Stream{0x80, u"$DATA", false, Pattern(size + 4096 * i, v * step + i)}}, kBlock));
        EndFileStore(&app);
        *root = HostCatalogRoot(m_install);
        *files = FilesBelow(*root);
        ASSERT_EQ(sources.size() * 3, files->size());
    }
};

TEST_F(ArchiveFeaturesTest, EncryptedDestinationKeepsNoTextInClearAndRefusesAWrongPassword) {
    PrepareJob(plat::FromUtf8(m_dest), 2, true);
    OpenSession();
    EXPECT_EQ(0, QxVTQCloudDisableASYNCMODE());  // new folders reach the root listing at once
    int32_t error = -1, encrypt = 1;
    ASSERT_EQ(0, InitFileCopyDestinationForEncryption(&error, &encrypt, m_password.c_str()));
    int32_t exists = 0, encrypted = 0;
    EXPECT_EQ(0, IsFileCopyDestinationInitedForEncryption(&error, &exists, &encrypted));
    EXPECT_EQ(1, exists);
    EXPECT_EQ(1, encrypted);
    EXPECT_EQ(0, ValidateFileCopyDestEncrPassword(m_password.c_str(), &error));
    EXPECT_EQ(0, error);
    EXPECT_EQ(0, ValidateFileCopyDestEncrPassword(L"wrong", &error));
    EXPECT_EQ(424, error);

    IFileStoreApp* app = InitFileStore();
    ASSERT_NE(nullptr, app);
    Streams file = MarkedFile();
    ASSERT_TRUE(Archive(app, L"C:\\secret\\m.bin", file, kBlock));
    ASSERT_TRUE(Archive(app, L"C:\\secret\\m.bin", file, kBlock));
    EndFileStore(&app);
    for (auto& [path, bytes] : FilesBelow(m_dest)) EXPECT_EQ(std::string::npos, bytes.find(kMarker)) << path;

    // Readers open the encrypted metadata files with the job's password: a
    // restore whose version file is not in the local catalog fetches it.
    auto dropVersionFiles = [&] {
        for (auto& e : fs::recursive_directory_iterator(m_install + "/Catalog"))
            if (e.path().extension() == ".NoxF") fs::remove(e.path());
    };
    dropVersionFiles();
    Streams back;
    ASSERT_TRUE(Restore(L"C:\\secret\\m.bin", 2, &back));
    ASSERT_EQ(2u, back.size());
    EXPECT_TRUE(back[0].bytes == file[0].bytes);
    EXPECT_TRUE(back[1].bytes == file[1].bytes);

    // With another password nothing is read.
    dropVersionFiles();
    std::wstring right = m_password;
    m_password.assign(right.size(), L'x');
    EXPECT_FALSE(Restore(L"C:\\secret\\m.bin", 2, &back));
    m_password = right;
    CloseSession();
}

TEST_F(ArchiveFeaturesTest, ADeletedCatalogIsRebuiltFromTheCloudAndBrowsed) {
    const std::vector<std::wstring> sources = {L"C:\\a\\one.bin", L"C:\\a\\b\\two.bin", L"E:\\three.bin"};
    std::string root;
    std::map<std::string, std::string> before;
    ASSERT_NO_FATAL_FAILURE(ArchiveTree(2, sources, 3, 10000, 7, &root, &before));

    fs::remove_all(root);
    ASSERT_EQ(ERROR_SUCCESS, plat::CreateDirectoryTree(plat::FromUtf8(root)));

    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, archive::kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &key, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(key, L"ThreadsForCatalogSync", 3));
    RegCloseKey(key);
    ASSERT_NO_FATAL_FAILURE(SyncCatalog(root));
    EXPECT_TRUE(before == FilesBelow(root));
    EXPECT_FALSE(fs::exists(root + "/NoxGUID"));

    FileCatalogInit init;
    std::memset(&init, 0, sizeof init);
    std::wstring local =
        archive::LocalCatalogDirectoryOf(plat::FromUtf8(m_install), archive::HostNodeName(), L"", sources[1]) +
        L"\\two.bin";
    ASSERT_TRUE(plat::ToU16Field(local, init.m_szSourceFileAbsolutePath, 1024));
    tagIFileCatalog* catalog = InitFileCatalog(&init);
    ASSERT_NE(nullptr, catalog);
    int count = 0;
    EXPECT_TRUE(catalog->GetVersionCount(&count));
    EXPECT_EQ(2, count);
    for (int v = 1; v <= 2; ++v) {
        StandardInfo si{};
        ASSERT_TRUE(catalog->GetSTDInfo(L"two.bin", v, &si));
        EXPECT_EQ(static_cast<uint32_t>(v + 1), si.m_dwIncrementalVersion);
        EXPECT_EQ(0xABCDu, si.m_dwCallerValue1);
    }
    std::wstring path;
    EXPECT_TRUE(catalog->GetSourceFilePath(path));
    EXPECT_EQ(sources[1], path);
    EXPECT_TRUE(catalog->SetStartingVersion(3));
    EXPECT_TRUE(catalog->GetVersionCount(&count));
    EXPECT_EQ(1, count);
    EXPECT_TRUE(catalog->CloseCatalog());
    EXPECT_EQ(1, EndFileCatalog(&catalog));

    // A folder without a master file is no catalog.
    plat::ToU16Field(plat::FromUtf8(root) + L"\\nothing.bin", init.m_szSourceFileAbsolutePath, 1024);
    EXPECT_EQ(nullptr, InitFileCatalog(&init));
    CloseSession();
}

// A sync of a catalog that lacks some files fetches only those: a local copy
// in place is kept as it is (here one planted with other bytes shows it), a
// refresh fetches the masters again but no version file, and no data file
// reaches the catalog.
TEST_F(ArchiveFeaturesTest, ASyncFetchesWhatTheCatalogLacksAndARefreshItsMasters) {
    const std::vector<std::wstring> sources = {L"C:\\p\\one.bin", L"C:\\p\\q\\two.bin", L"C:\\p\\q\\three.bin"};
    std::string root;
    std::map<std::string, std::string> whole;
    ASSERT_NO_FATAL_FAILURE(ArchiveTree(3, sources, 2, 9000, 5, &root, &whole));
    // Every other file dropped, the rest overwritten with bytes of their own.
    std::map<std::string, std::string> kept, dropped;
    size_t n = 0;
    for (const auto& [path, bytes] : whole) {
        if (n++ % 2) {
            fs::remove(root + path);
            dropped[path] = bytes;
        } else {
            nox_test::WriteHostFile(root + path, "planted " + path);
            kept[path] = "planted " + path;
        }
    }
    ASSERT_NO_FATAL_FAILURE(SyncCatalog(root, 0));
    auto expected = kept;
    expected.insert(dropped.begin(), dropped.end());
    EXPECT_TRUE(expected == FilesBelow(root));
    ASSERT_NO_FATAL_FAILURE(SyncCatalog(root, 1));
    for (auto& [path, bytes] : expected)
        if (path.size() > 5 && path.compare(path.size() - 5, 5, ".NoxM") == 0) bytes = whole.at(path);
    EXPECT_TRUE(expected == FilesBelow(root));
    size_t masters = 0;
    for (const auto& [path, bytes] : FilesBelow(root)) {
        const std::string ext = path.substr(path.rfind('.'));
        EXPECT_TRUE(ext == ".NoxM" || ext == ".NoxF") << path;
        masters += ext == ".NoxM" ? 1 : 0;
    }
    EXPECT_EQ(sources.size(), masters);
    CloseSession();
}

TEST_F(ArchiveFeaturesTest, PendingMetadataReachesTheDestinationAtTheNextStart) {
    PrepareJob(plat::FromUtf8(m_dest), 3);
    OpenSession();
    const std::string listFolder = nox_test::MakeTempFolder("pending");
    const std::wstring folder = plat::FromUtf8(listFolder);
    const std::string listPath = listFolder + "/PendingArchMetadataFiles.dat";
    ASSERT_TRUE(InitAsyncMetdataUploadMgr(folder.c_str()));
    EXPECT_EQ(Hex(std::string("\x04\x27\0\0\0\0\0\0", 8)), Hex(nox_test::ReadHostFile(listPath)));
    EXPECT_TRUE(InitAsyncMetdataUploadMgr(folder.c_str()));  // started already
    EXPECT_TRUE(DeInitAsyncMetdataUploadMgr());

    IFileStoreApp* app = InitFileStore();
    ASSERT_NE(nullptr, app);
    ASSERT_TRUE(Archive(app, L"C:\\p\\f.bin", {Stream{0x80, u"$DATA", false, Pattern(9000, 1)}}, kBlock));
    EndFileStore(&app);
    // The slot names a catalog folder, and the cloud folder it stands for,
    // that do not hold the files yet: the metadata copied to the first.
    const std::wstring cloudDir = L"\\\\" + archive::HostNodeName() + L"\\C\\pending";
    archive::CCloudSession* s = archive::GetSession();
    ASSERT_EQ(0, CloudCreateDirectory(0, &s->sessionId, cloudDir.c_str()));
    ASSERT_EQ(202, CloudInfo(cloudDir + L"\\f.bin.NoxM"));
    const std::wstring catalog =
        archive::LocalCatalogDirectoryOf(plat::FromUtf8(m_install), archive::HostNodeName(), L"", L"C:\\p\\f.bin");
    const std::wstring pendingCatalog = archive::LocalCatalogDirectoryOf(
        plat::FromUtf8(m_install), archive::HostNodeName(), L"", L"C:\\pending\\f.bin");
    ASSERT_EQ(0u, plat::CreateDirectoryTree(pendingCatalog));
    for (const wchar_t* name : {L"\\f.bin.NoxM", L"\\f.bin.1.NoxF"}) {
        std::string copy;
        ASSERT_EQ(0u, plat::ReadWholeFile(catalog + name, &copy));
        ASSERT_EQ(0u, plat::WriteFileAtomic(pendingCatalog + name, copy));
    }

    // A list that says 101 slots but holds slot 0 alone: the pending one, and
    // a slot of a file that is gone locally (dropped, never uploadable).
    std::wstring base = L"\\\\?\\" + pendingCatalog + L"\\f.bin";
    archive::PendingHeader h{archive::kPendingMagic, 101};
    archive::PendingSlot slot;
    std::memset(&slot, 0, sizeof slot);
    slot.Signature = archive::kPendingSlotSignature;
    slot.SecondMark = archive::kPendingSlotMark;
    slot.Valid = 1;
    slot.Version = 1;
    plat::ToU16Field(base, slot.LocalBasePath, 1024);
    plat::ToU16Field(cloudDir, slot.CloudDirectory, 1024);
    std::string bytes(reinterpret_cast<char*>(&h), sizeof h);
    bytes.append(reinterpret_cast<char*>(&slot), sizeof slot);
    slot.Version = 77;  // no such local file
    bytes.append(reinterpret_cast<char*>(&slot), sizeof slot);
    // Slots whose paths leave the catalog, or whose cloud folder is another
    // file's, are dropped: nothing is sent from or to there.
    const std::wstring other = L"\\\\" + archive::HostNodeName() + L"\\other";
    ASSERT_EQ(0, CloudCreateDirectory(0, &s->sessionId, other.c_str()));
    slot.Version = 1;
    plat::ToU16Field(other, slot.CloudDirectory, 1024);
    bytes.append(reinterpret_cast<char*>(&slot), sizeof slot);
    const std::string outside = nox_test::MakeTempFolder("outside");
    nox_test::WriteHostFile(outside + "/f.bin.NoxM", "not a catalog");
    nox_test::WriteHostFile(outside + "/f.bin.1.NoxF", "not a catalog");
    plat::ToU16Field(L"\\\\?\\" + plat::FromUtf8(outside) + L"\\f.bin", slot.LocalBasePath, 1024);
    plat::ToU16Field(cloudDir, slot.CloudDirectory, 1024);
    bytes.append(reinterpret_cast<char*>(&slot), sizeof slot);
    plat::ToU16Field(base.substr(0, base.rfind(L'\\')) + L"\\..\\..\\f.bin", slot.LocalBasePath, 1024);
    bytes.append(reinterpret_cast<char*>(&slot), sizeof slot);
    nox_test::WriteHostFile(listPath, bytes);
    ASSERT_TRUE(InitAsyncMetdataUploadMgr(folder.c_str()));
    EXPECT_EQ(0, CloudInfo(cloudDir + L"\\f.bin.NoxM"));
    EXPECT_EQ(0, CloudInfo(cloudDir + L"\\f.bin.1.NoxF"));
    EXPECT_EQ(202, CloudInfo(other + L"\\f.bin.NoxM"));
    std::string back;
    ASSERT_TRUE(DownloadForTest(plat::FromUtf8(outside) + L"/back", cloudDir + L"\\f.bin.NoxM"));
    ASSERT_EQ(0u, plat::ReadWholeFile(plat::FromUtf8(outside) + L"/back", &back));
    EXPECT_EQ(76543u, U32(back, 0));
    EXPECT_EQ(8u, nox_test::ReadHostFile(listPath).size());  // a fresh list
    EXPECT_TRUE(DeInitAsyncMetdataUploadMgr());

    // A start that ended before the list's header was written leaves it
    // empty or cut short: the next start begins a fresh list.
    for (const std::string& cut : {std::string(), std::string("\x04\x27\0", 3)}) {
        nox_test::WriteHostFile(listPath, cut);
        EXPECT_TRUE(InitAsyncMetdataUploadMgr(folder.c_str())) << cut.size() << " bytes";
        EXPECT_EQ(Hex(std::string("\x04\x27\0\0\0\0\0\0", 8)), Hex(nox_test::ReadHostFile(listPath)));
        EXPECT_TRUE(DeInitAsyncMetdataUploadMgr());
    }
    CloseSession();
}

TEST_F(ArchiveFeaturesTest, SessionRefusals) {
    // An unreachable share fails the open with a code.
    PrepareJob(L"\\\\nohost-h30\\noshare\\", 3);
    OpenSession(0);
    EXPECT_NE(0u, m_lastError);

    // A read-only share: the session opens but an archive job may not write.
    if (geteuid() != 0 || system("command -v chattr >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs root and chattr";
    plat::PathMap::SetShare(L"h30srv", L"ro", m_dest);
    PrepareJob(L"\\\\h30srv\\ro\\", 3);
    m_job.ulShrMemID = 4242;
    OpenSession();
    CloseSession();
    ASSERT_EQ(0, system(("chattr +i " + m_dest).c_str()));
    OpenSession(0);
    EXPECT_EQ(0, system(("chattr -i " + m_dest).c_str()));
    EXPECT_EQ(1, CloseCloudSession());  // the empty session of the failed open
    plat::PathMap::RemoveShare(L"h30srv", L"ro");
    std::string log = nox_test::ReadHostFile(plat::DataRootFolder("Logs") + "/Activity.log");
    std::wstring text = plat::FromUtf16LeBytes(log.data(), log.size());
    EXPECT_NE(std::wstring::npos, text.find(L"\t7737\t")) << plat::ToUtf8(text);
}

TEST_F(ArchiveFeaturesTest, ContainerFunctionsUseATemporaryAccount) {
    // The test plug-in stands in for the S3 vendor's plug-in.
    std::string target = nox_test::ProgramFolder() + "/libTestConnector.so";
    ASSERT_EQ(0, symlink(target.c_str(), (m_install + "/BIN/libS3Connector.so").c_str()));
    std::wstring url = L"https://s3.example", user = L"user", password = L"pw", bucket = L"bucket";
    _QXARCHIVECLOUDDESTINFO info{};
    info.dwCloudVendorType = 0;
    info.pwszCloudVendorURL = url.data();
    info.pwszVendorUsername = user.data();
    info.pwszVendorPassword = password.data();
    info.pwszCloudBucketName = bucket.data();
    EXPECT_EQ(0, CreateBucket(&info));
    EXPECT_EQ(0, CreateBucket(&info));  // the account left by the first call is removed first
    EXPECT_EQ(0, TestCloudConnection(&info));
    EXPECT_EQ(1, BLOCKSTORE_DeInitVTQ());
    EXPECT_EQ(1, BLOCKSTORE_DeInitVTQ());
}
