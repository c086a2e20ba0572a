// The check and download commands end to end against nginx on loopback:
// every product of the plug-in table, the maker's layout and a staging
// server, the refusals, and the files the commands leave behind.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "CommandFixture.h"
#include "Download/ErrorReport.h"
#include "PatchPaths.h"
#include "Token.h"

namespace {

using patch_test::CommandCase;
using patch_test::Jobs;
using patch_test::kPlugins;
using patch_test::LatestVersionsRead;
using patch_test::PackageSpec;
using patch_test::Plugin;
using patch_test::Signer;
using patch_test::SpecOf;
using patch_test::Wide;

using ListPtr = std::unique_ptr<CProductList>;

std::string StampDate(time_t t) {
    char text[16];
    tm parts{};
    gmtime_r(&t, &parts);
    std::strftime(text, sizeof text, "%Y%m%d", &parts);
    return text;
}
std::string StampTime(time_t t) {
    char text[16];
    tm parts{};
    gmtime_r(&t, &parts);
    std::strftime(text, sizeof text, "%H%M%S", &parts);
    return text;
}

// The host path of a recorded Windows path.
std::string HostOf(const std::string& recorded) {
    std::string host;
    return plat::MapPath(Wide(recorded), &host) == 0 ? host : "<unmapped " + recorded + ">";
}

class Commands : public CommandCase {};

// The status texts that name an application: the display-name ids of the
// plug-ins' table are texts of the application's name in the update texts,
// not messages of their own.
TEST_F(Commands, StatusTextsNameTheApplication) {
    const struct {
        const wchar_t* product;
        DWORD nameId;
        DWORD code;
        const wchar_t* message;
    } rows[] = {
        {L"Nox VSphere", 7167, 404, L"No new update of ZQ Lumeno Vantor VSphere is available."},
        {L"Nox Reporting", 7166, 404, L"No new update of ZQ Lumeno Vantor Reporting is available."},
        {L"Nox Common", 7169, 404, L"No new update of ZQ Lumeno Vantor Common is available."},
        {L"Nox Manager", 7165, 400,
         L"The operation failed with HTTP error code: 400. Verify that ZQ Lumeno Unified Keystone is installed on "
         L"your staging server and try again. If ZQ Lumeno Unified Keystone is installed and the problem persists, "
         L"contact your network administrator."},
    };
    for (const auto& row : rows) {
        gvantorAppsMap[row.product] = row.nameId;
        std::wcsncpy(gszCurrentProduct, row.product, 49);
        DownloadRequestStatus status;
        EXPECT_EQ(row.code,
                  patch::FillErrorReport(&status, row.code, L"http://127.0.0.1/", patch::ReportForm::Download));
        EXPECT_EQ(std::wstring(row.message), status.message) << row.code;
        gvantorAppsMap.erase(row.product);
    }
    gszCurrentProduct[0] = L'\0';
}

TEST_F(Commands, ICommandBaseAndTheCommandsKeepTheirSlotOrder) {
    // Initialise, the destructor's two entries, Execute, GetCommand, then the check's own three.
    EXPECT_EQ((std::vector<ptrdiff_t>{0, 24, 32, 40, 48, 56}), patch_test::TestCheck::SlotOffsets());
    patch_test::TestCheck check(L"44444005");
    CDownload download;
    EXPECT_EQ(101u, static_cast<ICommandBase&>(check).GetCommand());
    EXPECT_EQ(102u, static_cast<ICommandBase&>(download).GetCommand());
    // A copy carries the texts and owns nothing of the original.
    download.ComponentWord = L"PYX";
    download.SecondText = L"second";
    CDownload copy(download);
    EXPECT_EQ(L"PYX", copy.ComponentWord);
    EXPECT_EQ(L"second", copy.SecondText);
    CDownload assigned;
    assigned = copy;
    EXPECT_EQ(L"second", assigned.SecondText);
}

// Per product, against the maker's layout and a staging server: the
// information file is the library's resource, the stamp is the server's (or
// 0 and 0), the status file lists the offered packages; an unchanged library
// on the maker's server is not fetched again.
TEST_F(Commands, CheckPerProductAndLayout) {
    if (!nox_test::XmllintInstalled()) GTEST_SKIP() << "xmllint is not installed (package libxml2-utils)";
    for (const Plugin& plugin : kPlugins) {
        for (int serverType : {0, 1}) {
            SCOPED_TRACE(std::string(plugin.word) + (serverType ? " staging" : " vendor"));
            Home(plugin, serverType);
            const auto a = Package(std::string(plugin.word) + "A.exe", std::string("first of ") + plugin.word);
            const auto b = Package(std::string(plugin.word) + "B.exe", std::string("second of ") + plugin.word);
            const time_t modified = 1767225600 + 3600 * serverType + 61;
            Publish({SpecOf(a, "P1", 5), SpecOf(b, "P2", 6)}, modified);
            server_->ClearRequests();
            int ok = -1;
            ListPtr list(Check(&ok));
            EXPECT_EQ(1, ok);
            ASSERT_TRUE(list);
            ASSERT_EQ(1u, list->Count());
            EXPECT_EQ(2u, list->Products().begin()->second->PatchCount());
            const std::string info = Folder() + "AvailableUpdateInfo.xml";
            const std::string resource = Folder() + "resource.xml";
            nox_test::WriteHostFile(resource, Description({SpecOf(a, "P1", 5), SpecOf(b, "P2", 6)}));
            EXPECT_EQ(patch_test::Canonical(resource), patch_test::Canonical(info));
            (void)std::remove(resource.c_str());
            EXPECT_EQ(serverType ? "0" : StampDate(modified), Setting("Date"));
            EXPECT_EQ(serverType ? "0" : StampTime(modified), Setting("Time"));
            const std::string status = Folder() + "Status.xml";
            EXPECT_EQ(0, nox_test::RunXmllint(status));
            EXPECT_EQ(2u, PackageCount(status));
            EXPECT_EQ("-1", PackageValue(status, "P1", "DownloadStatus"));
            EXPECT_EQ(std::to_string(b.sizeKb), PackageValue(status, "P2", "Size"));
            const std::string remote = serverType ? "/QorAppUpdates/" + std::string(plugin.word) + "/"
                                                  : "/" + patch_test::UpdateServer::PathOnSource(plugin.word);
            EXPECT_LE(1u, server_->CountRequests("GET " + remote + "AvailableUpdateInfoDll_x64.dll 200"));
            EXPECT_TRUE(Jobs().empty()) << "a successful check reports nothing";

            if (serverType == 0) {
                // The next run: unchanged on the server, nothing fetched, nothing rewritten.
                const std::string before = nox_test::ReadHostFile(info);
                struct stat st {};
                ASSERT_EQ(0, ::stat(info.c_str(), &st));
                ClearLogs();
                ListPtr again(Check(&ok));
                EXPECT_EQ(1, ok);
                EXPECT_TRUE(again);
                EXPECT_NE(std::string::npos, LogText().find("Hence Available update info file not downloaded"));
                EXPECT_EQ(before, nox_test::ReadHostFile(info));
                struct stat after {};
                ASSERT_EQ(0, ::stat(info.c_str(), &after));
                EXPECT_EQ(st.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
                EXPECT_EQ(st.st_ino, after.st_ino) << "not rewritten";
                EXPECT_EQ(StampDate(modified), Setting("Date"));
                EXPECT_EQ(StampTime(modified), Setting("Time"));
                EXPECT_TRUE(nox_test::ReadHostFile(LibraryHost()).size() > 0) << "the verified library stays";
            }
            patch_test::RemoveHomeFiles({plugin.word});
        }
    }
}

// The stamp the check writes decides the next fetch: equal, not fetched; a
// library one second newer on the server, fetched; a staging server, always.
TEST_F(Commands, TheStampTheCheckWritesDecidesTheNextFetch) {
    Home(kPlugins[1], 0);
    const auto a = Package("StampA.exe", "stamp");
    Publish({SpecOf(a, "S1", 3)}, 1767225600);
    int ok = -1;
    ListPtr first(Check(&ok));
    ASSERT_TRUE(first);
    const std::string info = nox_test::ReadHostFile(Folder() + "AvailableUpdateInfo.xml");
    ClearLogs();
    ListPtr same(Check(&ok));
    EXPECT_TRUE(same);
    EXPECT_NE(std::string::npos, LogText().find("Hence Available update info file not downloaded"));
    EXPECT_EQ(info, nox_test::ReadHostFile(Folder() + "AvailableUpdateInfo.xml"));
    Publish({SpecOf(a, "S1", 3)}, 1767225601);
    server_->ClearRequests();
    ClearLogs();
    ListPtr newer(Check(&ok));
    EXPECT_EQ(std::string::npos, LogText().find("Hence Available update info file not downloaded"));
    EXPECT_EQ(StampTime(1767225601), Setting("Time"));
    // Staging: fetched although unchanged, and 0 and 0 written.
    patch_test::WriteServerSettings(1, "HTTP", server_->Port(), updates_ + "\\QorAppUpdates");
    ClearLogs();
    ListPtr staging(Check(&ok));
    EXPECT_TRUE(staging);
    EXPECT_EQ(std::string::npos, LogText().find("Hence Available update info file not downloaded"));
    EXPECT_EQ("0", Setting("Date"));
    EXPECT_EQ("0", Setting("Time"));
}

// Check then download (what AutoDownload 1 runs), then the next run; also
// for a product named as the installation names it, whose name does not hold
// the one of the downloaded file the update manager made.
TEST_F(Commands, DownloadRecordsEachPackageAndTheNextRunTransfersNothing) {
    for (const auto& [serverType, name] : {std::pair{0, ""}, std::pair{1, ""}, std::pair{1, "ZQ Lumeno Vantor DOV"}}) {
        SCOPED_TRACE(std::string(serverType ? "staging" : "vendor") + " " + name);
        Home(kPlugins[2], serverType, "HTTP", name);
        const auto a = Package("RoadA.exe", "road package a");
        const auto b = Package("RoadB.exe", std::string(300000, 'b'));
        Publish({SpecOf(a, "R1", 7), SpecOf(b, "R2", 8)});
        int ok = -1;
        ListPtr list(Check(&ok));
        ASSERT_TRUE(list);
        server_->ClearRequests();
        EXPECT_EQ(1, Download(list.get()));
        const std::string downloaded = Folder() + "AlreadyDownloadedUpdateInfo.xml";
        const std::string status = Folder() + "Status.xml";
        for (const auto& [p, id] : {std::pair{&a, "R1"}, std::pair{&b, "R2"}}) {
            EXPECT_EQ("1", PackageValue(status, id, "DownloadStatus"));
            EXPECT_EQ(PackageHost(p->update), HostOf(PackageValue(status, id, "Downloadedlocation")));
            EXPECT_LE(1u, server_->CountRequests(p->update + " 200"));
        }
        // One release keeps a record per package, and both files.
        for (const auto& [p, id] : {std::pair{&a, "R1"}, std::pair{&b, "R2"}}) {
            EXPECT_EQ(0, nox_test::RunProgram({"cmp", PackageHost(p->update),
                                               server_->ServedPath(patch_test::Layout::Vendor, "DOV", p->update)}));
            EXPECT_EQ(p->checksum, PackageValue(downloaded, id, "Checksum"));
            EXPECT_EQ("1", PackageValue(downloaded, id, "DownloadStatus"));
            EXPECT_EQ(PackageHost(p->update), HostOf(PackageValue(downloaded, id, "Downloadedlocation")));
        }
        EXPECT_EQ(2u, PackageCount(downloaded));
        EXPECT_EQ(2u, PackageCount(status));
        EXPECT_TRUE(Jobs().empty()) << "successful packages are not reported";
        // A package the request marks as downloaded is passed over.
        for (const auto& [pid, product] : list->Products())
            for (const auto& [id, package] : product->Patches()) package->AlreadyDownloaded = 1;
        server_->ClearRequests();
        ClearLogs();
        EXPECT_EQ(1, Download(list.get()));
        EXPECT_NE(std::string::npos, LogText().find("RoadB.exe update is already downloaded."));
        EXPECT_EQ(0u, server_->CountRequests(".exe"));
        // The next run: both count as downloaded, each by its own record.
        server_->ClearRequests();
        ClearLogs();
        ListPtr again(Check(&ok));
        EXPECT_EQ(1, ok);
        EXPECT_FALSE(again) << "nothing left to offer";
        EXPECT_NE(std::string::npos, LogText().find("Latest available update was already downloaded"));
        EXPECT_EQ(0u, server_->CountRequests(".exe"));
        patch_test::RemoveHomeFiles({"DOV"});
    }
}

// The server's folder of a product need not be its component word: the
// latest version a check reads back (what activity 546 and text 7171 carry)
// comes from the status file the check's report wrote.
TEST_F(Commands, TheLatestVersionIsReadFromTheStatusFileTheCheckWrote) {
    for (const char* serverFolder : {"DOV", "dov-r17"}) {
        SCOPED_TRACE(serverFolder);
        Home(kPlugins[2], 0);
        product_.folder = serverFolder;
        patch_test::WriteClientXml({product_});
        patch_test::PublishedPackage a;
        std::string why;
        ASSERT_TRUE(server_->PublishPackage(serverFolder, "LatestA.exe", "latest a", Signer::Maker, &a, &why)) << why;
        ASSERT_TRUE(server_->PublishDescription(serverFolder, Description({SpecOf(a, "L1", 7)}), Signer::Maker,
                                                1767225600, &why))
            << why;
        int ok = -1;
        ListPtr list(Check(&ok));
        ASSERT_TRUE(list);
        EXPECT_EQ(1, Download(list.get()));
        LatestVersionsRead().clear();
        ListPtr again(Check(&ok));
        EXPECT_EQ(1, ok);
        EXPECT_FALSE(again);
        EXPECT_EQ(std::vector<std::wstring>{L"7"}, LatestVersionsRead());
        patch_test::RemoveHomeFiles({"DOV"});
    }
}

// A check that offers a newer package keeps in the status file the
// downloaded packages of the release still waiting for their install (while
// they are published), so that the installers go on with each of them.
TEST_F(Commands, TheStatusFileKeepsDownloadedPackagesThatWaitForTheirInstall) {
    Home(kPlugins[2], 0);
    const auto a = Package("WaitA.exe", "waiting a");
    const auto b = Package("WaitB.exe", "waiting b");
    Publish({SpecOf(a, "W1", 7), SpecOf(b, "W2", 8)});
    int ok = -1;
    ListPtr first(Check(&ok));
    ASSERT_TRUE(first);
    ASSERT_EQ(1, Download(first.get()));
    const auto c = Package("WaitC.exe", "newer c");
    Publish({SpecOf(a, "W1", 7), SpecOf(b, "W2", 8), SpecOf(c, "W3", 9)}, 1767225700);
    ListPtr second(Check(&ok));
    ASSERT_TRUE(second);
    EXPECT_EQ(1u, second->Products().begin()->second->PatchCount()) << "only the newer one is offered";
    const std::string status = Folder() + "Status.xml";
    EXPECT_EQ(3u, PackageCount(status));
    for (const auto& [p, id] : {std::pair{&a, "W1"}, std::pair{&b, "W2"}}) {
        EXPECT_EQ("1", PackageValue(status, id, "DownloadStatus")) << id;
        EXPECT_EQ("1", PackageValue(status, id, "AvailableStatus")) << id;
        EXPECT_EQ("-1", PackageValue(status, id, "InstallStatus")) << id;
        EXPECT_EQ(PackageHost(p->update), HostOf(PackageValue(status, id, "Downloadedlocation")));
    }
    EXPECT_EQ("-1", PackageValue(status, "W3", "DownloadStatus"));
    // Withdrawn by the maker: no longer kept.
    Publish({SpecOf(c, "W3", 9)}, 1767225800);
    ListPtr third(Check(&ok));
    ASSERT_TRUE(third);
    EXPECT_EQ(1u, PackageCount(status));
    EXPECT_EQ("-1", PackageValue(status, "W3", "DownloadStatus"));
    patch_test::RemoveHomeFiles({"DOV"});
}

// A package published under the file name of another package's downloaded
// file fails while that package waits for its install: that file and its
// record stay. Once the other package is installed, its file makes room.
TEST_F(Commands, AFileAnotherPackageRecordsIsNotReplacedBeforeItsInstall) {
    const std::wstring key = std::wstring(patch_test::kRootKey) + L"\\WebServer";
    patch_test::SetRegistryText(key, L"UpdateVersionNumber", L"1");
    Home(kPlugins[2], 0);
    const auto a = Package("Shared.exe", "first package");
    Publish({SpecOf(a, "WebServerS1", 5)});
    int ok = -1;
    ListPtr first(Check(&ok));
    ASSERT_TRUE(first);
    ASSERT_EQ(1, Download(first.get()));
    const auto b = Package("Shared.exe", "second package under the same name");
    Publish({SpecOf(a, "WebServerS1", 5), SpecOf(b, "WebServerS2", 6)}, 1767225700);
    ListPtr second(Check(&ok));
    ASSERT_TRUE(second);
    Jobs().clear();
    ASSERT_EQ(1, Download(second.get()));
    EXPECT_EQ(a.bytes, nox_test::ReadHostFile(PackageHost("Shared.exe")));
    const std::string downloaded = Folder() + "AlreadyDownloadedUpdateInfo.xml";
    EXPECT_EQ("1", PackageValue(downloaded, "WebServerS1", "DownloadStatus"));
    EXPECT_EQ(a.checksum, PackageValue(downloaded, "WebServerS1", "Checksum"));
    EXPECT_EQ("0", PackageValue(downloaded, "WebServerS2", "DownloadStatus"));
    EXPECT_EQ("N/A", PackageValue(downloaded, "WebServerS2", "Downloadedlocation"));
    ASSERT_EQ(1u, Jobs().size());
    EXPECT_STREQ(L"Failed", Jobs()[0].JobStatus);
    EXPECT_STREQ(L"WebServerS2", Jobs()[0].PatchId);
    // The first is installed: the second takes its file name.
    patch_test::SetRegistryText(key, L"UpdateVersionNumber", L"5");
    ListPtr third(Check(&ok));
    ASSERT_TRUE(third);
    Jobs().clear();
    ASSERT_EQ(1, Download(third.get()));
    EXPECT_TRUE(Jobs().empty());
    EXPECT_EQ(b.bytes, nox_test::ReadHostFile(PackageHost("Shared.exe")));
    EXPECT_EQ("1", PackageValue(downloaded, "WebServerS2", "DownloadStatus"));
    EXPECT_EQ("<none>", PackageValue(downloaded, "WebServerS1", "DownloadStatus")) << "its file is not its own";
    // The next check keeps the file and offers nothing.
    ListPtr fourth(Check(&ok));
    EXPECT_EQ(1, ok);
    EXPECT_FALSE(fourth);
    EXPECT_EQ(b.bytes, nox_test::ReadHostFile(PackageHost("Shared.exe")));
    patch_test::SetRegistryText(key, L"UpdateVersionNumber", nullptr);
    patch_test::RemoveHomeFiles({"DOV"});
}

TEST_F(Commands, APackageChangedOnDiskIsDeletedAndFetchedAgain) {
    Home(kPlugins[3], 0);
    const auto a = Package("ChangedA.exe", "changed package");
    Publish({SpecOf(a, "C1", 4)});
    int ok = -1;
    ListPtr list(Check(&ok));
    ASSERT_TRUE(list);
    ASSERT_EQ(1, Download(list.get()));
    const std::string local = PackageHost("ChangedA.exe");
    std::string bytes = nox_test::ReadHostFile(local);
    bytes[bytes.size() / 2] ^= 1;
    nox_test::WriteHostFile(local, bytes);
    ClearLogs();
    ListPtr again(Check(&ok));
    ASSERT_TRUE(again) << "offered again";
    EXPECT_NE(std::string::npos,
              LogText().find("Checksum mismatch occured. considering this update as not downloaded."));
    EXPECT_NE(0, ::access(local.c_str(), F_OK)) << "the changed file is deleted";
    server_->ClearRequests();
    ASSERT_EQ(1, Download(again.get()));
    EXPECT_EQ(a.bytes, nox_test::ReadHostFile(local));
    EXPECT_LE(1u, server_->CountRequests("ChangedA.exe 200"));
}

// A release downloaded with one package (one record, as files of one record
// per release hold it) that gets a newer one: the newer gets a record of its
// own; the older keeps its record and its file, which its install needs.
TEST_F(Commands, ANewerPackageOfTheReleaseGetsARecordOfItsOwn) {
    Home(kPlugins[4], 1);
    const auto old = Package("OldV.exe", "old version");
    Publish({SpecOf(old, "V1", 1)});
    int ok = -1;
    ListPtr list(Check(&ok));
    ASSERT_TRUE(list);
    ASSERT_EQ(1, Download(list.get()));
    ASSERT_EQ(0, ::access(PackageHost("OldV.exe").c_str(), F_OK));
    const auto newer = Package("NewV.exe", "new version");
    Publish({SpecOf(old, "V1", 1), SpecOf(newer, "V2", 2)}, 1767225700);
    ListPtr next(Check(&ok));
    ASSERT_TRUE(next);
    EXPECT_EQ(1u, next->Products().begin()->second->PatchCount()) << "only the newer one is offered";
    ASSERT_EQ(1, Download(next.get()));
    const std::string downloaded = Folder() + "AlreadyDownloadedUpdateInfo.xml";
    EXPECT_EQ(2u, PackageCount(downloaded));
    for (const auto& [p, id] : {std::pair{&old, "V1"}, std::pair{&newer, "V2"}}) {
        EXPECT_EQ(p->bytes, nox_test::ReadHostFile(PackageHost(p->update))) << id;
        EXPECT_EQ("1", PackageValue(downloaded, id, "DownloadStatus"));
        EXPECT_EQ(PackageHost(p->update), HostOf(PackageValue(downloaded, id, "Downloadedlocation")));
    }
    ListPtr third(Check(&ok));
    EXPECT_EQ(1, ok);
    EXPECT_FALSE(third) << "nothing left to offer";
}

// ---- Refusals -------------------------------------------------------------------------

TEST_F(Commands, ARejectedLibraryLeavesThePreviousOneAndTheInformationFile) {
    Home(kPlugins[0], 1);
    const auto a = Package("LibA.exe", "lib a");
    Publish({SpecOf(a, "L1", 2)});
    int ok = -1;
    ListPtr first(Check(&ok));
    ASSERT_TRUE(first);
    const std::string info = Folder() + "AvailableUpdateInfo.xml";
    const std::string infoBefore = nox_test::ReadHostFile(info);
    const std::string libraryBefore = nox_test::ReadHostFile(LibraryHost());
    const auto b = Package("LibB.exe", "lib b");
    for (Signer signer : {Signer::OtherCa, Signer::None, Signer::OtherCase}) {
        Jobs().clear();
        Publish({SpecOf(a, "L1", 2), SpecOf(b, "L2", 3)}, 1767225900, signer);
        ListPtr list(Check(&ok));
        EXPECT_EQ(1, ok);
        EXPECT_FALSE(list);
        EXPECT_EQ(infoBefore, nox_test::ReadHostFile(info));
        EXPECT_EQ(libraryBefore, nox_test::ReadHostFile(LibraryHost())) << "the previous library is back";
        EXPECT_NE(0, ::access((LibraryHost() + "_Archived").c_str(), F_OK));
        ASSERT_EQ(1u, Jobs().size());
        EXPECT_STREQ(L"Failed", Jobs()[0].JobStatus);
        EXPECT_EQ(Text(6059), Jobs()[0].ErrorMessage);
        EXPECT_STREQ(L"Check Update", Jobs()[0].JobName);
        EXPECT_EQ(101, Jobs()[0].JobId);
    }
}

// One failing package each: its record, its file and one call-back.
TEST_F(Commands, PackageRefusals) {
    Home(kPlugins[1], 0);
    const auto good = Package("Good.exe", "good");
    const auto lower = Package("Case.exe", "checksum in capitals");
    const auto signer = Package("Signer.exe", "other signer", Signer::OtherCase);
    const auto unsignedOne = Package("Unsigned.exe", "unsigned", Signer::None);
    PackageSpec upper = SpecOf(lower, "F2", 2);
    for (char& c : upper.checksum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(upper.checksum, lower.checksum) << "the digest holds letters";
    Publish({SpecOf(good, "F1", 1), upper, SpecOf(signer, "F3", 3), SpecOf(unsignedOne, "F4", 4)});
    int ok = -1;
    ListPtr list(Check(&ok));
    ASSERT_TRUE(list);
    ASSERT_EQ(1, Download(list.get()));
    const std::string status = Folder() + "Status.xml";
    ASSERT_EQ(3u, Jobs().size());
    const struct {
        const char* id;
        const char* file;
        DWORD text;
    } rows[] = {{"F2", "Case.exe", 105}, {"F3", "Signer.exe", 106}, {"F4", "Unsigned.exe", 106}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(rows[i].id);
        EXPECT_EQ(Text(rows[i].text), Jobs()[i].ErrorMessage);
        EXPECT_STREQ(L"Failed", Jobs()[i].JobStatus);
        EXPECT_STREQ(L"Download", Jobs()[i].JobName);
        EXPECT_EQ(Wide(rows[i].id), Jobs()[i].PatchId);
        EXPECT_EQ("0", PackageValue(status, rows[i].id, "DownloadStatus"));
        EXPECT_EQ("N/A", PackageValue(status, rows[i].id, "Downloadedlocation"));
        EXPECT_NE(0, ::access(PackageHost(rows[i].file).c_str(), F_OK)) << "the file is deleted";
        EXPECT_NE(0, ::access((PackageHost(rows[i].file) + ".part").c_str(), F_OK));
    }
    EXPECT_EQ("1", PackageValue(status, "F1", "DownloadStatus"));
}

TEST_F(Commands, WithTheProtocolFtpNothingIsFetched) {
    Home(kPlugins[2], 0);
    const auto a = Package("FtpA.exe", "ftp a");
    const auto b = Package("FtpB.exe", "ftp b");
    Publish({SpecOf(a, "T1", 1), SpecOf(b, "T2", 2)});
    patch_test::WriteServerSettings(0, "fTp", server_->Port(), updates_ + "\\QorAppUpdates");
    int ok = -1;
    ListPtr list(Check(&ok));
    EXPECT_EQ(1, ok);
    EXPECT_FALSE(list);
    ASSERT_EQ(1u, Jobs().size());
    EXPECT_EQ(Text(101, L"Logs\\Updates.Log"), Jobs()[0].ErrorMessage);
    EXPECT_NE(std::string::npos, LogText().find("None of the configured servers are available."));
    // The download of a list from an earlier check: text 104 for each package.
    Jobs().clear();
    auto offered = std::make_unique<CProductList>();
    auto product = std::make_unique<CProduct>();
    product->SetAttribute(L"ProductID", L"44444001100");
    for (const char* id : {"T1", "T2"}) {
        auto package = new CPatchInfo;
        package->SetAttribute(L"Id", Wide(id).c_str());
        package->SetAttribute(L"Update", id[1] == '1' ? L"FtpA.exe" : L"FtpB.exe");
        product->AddPatchInfo(package);
    }
    offered->AddProduct(product.release());
    EXPECT_EQ(1, Download(offered.get()));
    ASSERT_EQ(2u, Jobs().size());
    for (const JobInfo& job : Jobs()) EXPECT_EQ(Text(104, L"Logs\\Updates.Log"), job.ErrorMessage);
    EXPECT_EQ(0u, server_->CountRequests(".exe"));
}

// No staging server answers when the download starts: text 101 naming the
// update log (never its bare "%1"), one call-back per package, no file.
TEST_F(Commands, ADownloaderThatFindsNoServerFailsEachPackage) {
    Home(kPlugins[4], 1);
    const auto a = Package("NoServer.exe", "no server");
    Publish({SpecOf(a, "W1", 1)});
    int ok = -1;
    ListPtr list(Check(&ok));
    ASSERT_TRUE(list);
    const uint16_t refused = nox_test::FreeLoopbackPort();
    patch_test::WriteServerSettings(1, "HTTP", refused, updates_ + "\\QorAppUpdates");
    EXPECT_EQ(1, Download(list.get()));
    ASSERT_EQ(1u, Jobs().size());
    EXPECT_STREQ(L"The update manager met an unexpected error. See Logs\\Updates.Log for details.",
                 Jobs()[0].ErrorMessage);
    EXPECT_NE(0, ::access(PackageHost("NoServer.exe").c_str(), F_OK));
    EXPECT_EQ("N/A", PackageValue(Folder() + "Status.xml", "W1", "Downloadedlocation"));
}

// The free space of the file system under the updates folder: exactly
// Size x 1024 bytes free passes, one kilobyte more does not.
TEST_F(Commands, ExactlyTheSizeInKilobytesOfFreeSpacePasses) {
    const std::string mountPoint = nox_test::MakeTempFolder("space");
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { (void)::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountPoint};
    Home(kPlugins[3], 0);
    patch_test::WriteServerSettings(0, "HTTP", server_->Port(), mountPoint + "\\QorAppUpdates");
    ASSERT_EQ(0, ::mkdir((mountPoint + "/QorAppUpdates").c_str(), 0777));
    const auto a = Package("SpaceA.exe", "space");
    Publish({SpecOf(a, "Z1", 1)});
    int ok = -1;
    ListPtr list(Check(&ok));
    ASSERT_TRUE(list);
    CDownload download;
    download.ComponentWord = L"Reporting";
    ASSERT_EQ(1, download.Initialise(nullptr));
    RevertToSelf();
    struct statvfs sv {};
    ASSERT_EQ(0, ::statvfs(mountPoint.c_str(), &sv));
    const uint64_t freeBytes = static_cast<uint64_t>(sv.f_bfree) * sv.f_frsize;
    ASSERT_EQ(0u, freeBytes % 1024);
    CPatchInfo* package = list->Products().begin()->second->Patches().begin()->second;
    package->Size = static_cast<int32_t>(freeBytes / 1024);
    EXPECT_EQ(1, download.CheckDiskSpaceBeforeDownload(package)) << freeBytes;
    package->Size += 1;
    EXPECT_EQ(0, download.CheckDiskSpaceBeforeDownload(package)) << freeBytes;
    EXPECT_EQ(list.get(), static_cast<ICommandBase&>(download).Execute(list.get(), ok));
    RevertToSelf();
    ASSERT_EQ(1u, Jobs().size());
    EXPECT_EQ(Text(103), Jobs()[0].ErrorMessage);
    EXPECT_EQ(0u, server_->CountRequests("SpaceA.exe"));
}

// A signed library whose resource is not XML: no list, ok 0, the information
// file as it was and the previous library kept aside.
TEST_F(Commands, ALibraryWhoseResourceIsNotXmlEndsWithOkZero) {
    Home(kPlugins[3], 1);
    const auto a = Package("ResA.exe", "res a");
    Publish({SpecOf(a, "E1", 1)});
    int ok = -1;
    ListPtr first(Check(&ok));
    ASSERT_TRUE(first);
    const std::string info = nox_test::ReadHostFile(Folder() + "AvailableUpdateInfo.xml");
    std::string why;
    ASSERT_TRUE(server_->PublishDescription("Reporting", "not xml at all", Signer::Maker, 1767226200, &why)) << why;
    ListPtr list(Check(&ok));
    EXPECT_EQ(0, ok);
    EXPECT_FALSE(list);
    EXPECT_EQ(info, nox_test::ReadHostFile(Folder() + "AvailableUpdateInfo.xml"));
    EXPECT_EQ(0, ::access((LibraryHost() + "_Archived").c_str(), F_OK)) << "the previous library stays aside";
    EXPECT_TRUE(Jobs().empty());
}

// What the environment checks of both commands need.
TEST_F(Commands, EnvironmentRows) {
    const struct {
        const char* name;
        const char* word;
        const char* remove;  // below the update manager folder
        const char* damage;
    } rows[] = {
        {"all there", "PYX", nullptr, nullptr},
        {"no PMClient.xml", "PYX", "PMClient.xml", nullptr},
        {"no downloaded file", "PYX", "PYX/AlreadyDownloadedUpdateInfo.xml", nullptr},
        {"no downloaded file, Common", "Common", "Common/AlreadyDownloadedUpdateInfo.xml", nullptr},
        {"a damaged downloaded file", "PYX", nullptr, "PYX/AlreadyDownloadedUpdateInfo.xml"},
        {"no settings file", "PYX", "PMSettings.INI", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Home(std::string(row.word) == "Common" ? kPlugins[0] : kPlugins[1], 0);
        if (row.remove) (void)std::remove((patch_test::KroHost() + row.remove).c_str());
        if (row.damage) nox_test::WriteHostFile(patch_test::KroHost() + row.damage, "<Product");
        const int expected = row.remove || row.damage ? 0 : 1;
        patch_test::TestCheck check(Wide(plugin_.id));
        check.ComponentWord = Wide(row.word);
        EXPECT_EQ(expected, check.Initialise(nullptr));
        CDownload download;
        download.ComponentWord = Wide(row.word);
        EXPECT_EQ(expected, download.Initialise(nullptr));
        int ok = -1;
        EXPECT_EQ(nullptr, static_cast<ICommandBase&>(download).Execute(nullptr, ok)) << "no list: nothing to do";
        EXPECT_EQ(1, ok);
        RevertToSelf();
    }
}

// ---- Files that lie elsewhere and names that are not one component ---------------------

TEST_F(Commands, ARecordedFileOutsideTheUpdatesFolderIsNeitherUsedNorDeleted) {
    Home(kPlugins[4], 0);
    const auto a = Package("OutA.exe", "outside a");
    Publish({SpecOf(a, "O1", 5)});
    int ok = -1;
    ListPtr list(Check(&ok));
    ASSERT_TRUE(list);
    ASSERT_EQ(1, Download(list.get()));
    // The record now names a file elsewhere that has the right content.
    const std::string outside = nox_test::MakeTempFolder("outside") + "/OutA.exe";
    nox_test::WriteHostFile(outside, a.bytes);
    const std::string downloaded = Folder() + "AlreadyDownloadedUpdateInfo.xml";
    std::string text = nox_test::ReadHostFile(downloaded);
    const std::string inside = PackageHost("OutA.exe");
    const std::string recorded = PackageValue(downloaded, "O1", "Downloadedlocation");
    ASSERT_NE(std::string::npos, text.find(recorded));
    text.replace(text.find(recorded), recorded.size(), outside);
    nox_test::WriteHostFile(downloaded, text);
    ListPtr again(Check(&ok));
    ASSERT_TRUE(again) << "a file elsewhere counts as not downloaded";
    EXPECT_EQ(a.bytes, nox_test::ReadHostFile(outside)) << "and stays";
    // A newer download of the release does not delete it either.
    ASSERT_EQ(1, Download(again.get()));
    EXPECT_EQ(a.bytes, nox_test::ReadHostFile(outside));
    EXPECT_EQ(inside, HostOf(PackageValue(downloaded, "O1", "Downloadedlocation")));
}

TEST_F(Commands, AFileNameThatIsNotOneComponentFailsBeforeAnythingIsDeleted) {
    Home(kPlugins[0], 0);
    const auto a = Package("Plain.exe", "plain");
    const std::string victim = updates_ + "/QorAppUpdates/victim.exe";
    ASSERT_EQ(0u, plat::CreateDirectoryTree(Wide(updates_ + "/QorAppUpdates")));
    nox_test::WriteHostFile(victim, "keep me");
    for (const char* name : {"../victim.exe", "..\\victim.exe", ".."}) {
        SCOPED_TRACE(name);
        Jobs().clear();
        PackageSpec spec = SpecOf(a, "N1", 1);
        spec.update = name;
        Publish({spec}, 1767226100 + static_cast<time_t>(std::strlen(name)));
        int ok = -1;
        ListPtr list(Check(&ok));
        ASSERT_TRUE(list);
        ASSERT_EQ(1, Download(list.get()));
        ASSERT_EQ(1u, Jobs().size());
        EXPECT_STREQ(L"Failed", Jobs()[0].JobStatus);
        EXPECT_EQ("keep me", nox_test::ReadHostFile(victim));
        EXPECT_EQ("N/A", PackageValue(Folder() + "Status.xml", "N1", "Downloadedlocation"));
    }
    EXPECT_EQ(0u, server_->CountRequests("victim"));
}

// A package whose place under the updates folder would be longer than a
// path may be fails before any transfer, and nothing is written anywhere.
TEST_F(Commands, APackagePathTooLongFailsBeforeAnyTransfer) {
    Home(kPlugins[0], 0);
    const std::string name = "Long_" + std::string(30, 'L') + ".exe";
    const auto a = Package(name, "long");
    Publish({SpecOf(a, "T1", 1)});
    int ok = -1;
    ListPtr list(Check(&ok));
    ASSERT_TRUE(list);
    // The updates root moves deep enough that the root fits a path and the
    // package's place under it does not.
    const std::string deep = updates_ + "/" + std::string(235 - std::min<size_t>(updates_.size(), 200), 'D');
    ASSERT_EQ(0u, plat::CreateDirectoryTree(Wide(deep)));
    patch_test::WriteServerSettings(0, "HTTP", server_->Port(), deep + "\\QorAppUpdates");
    server_->ClearRequests();
    ASSERT_EQ(1, Download(list.get()));
    ASSERT_EQ(1u, Jobs().size());
    EXPECT_STREQ(L"Failed", Jobs()[0].JobStatus);
    EXPECT_EQ(Text(101, L"Logs\\Updates.Log"), Jobs()[0].ErrorMessage);
    EXPECT_EQ("0", PackageValue(Folder() + "Status.xml", "T1", "DownloadStatus"));
    EXPECT_EQ(0u, server_->CountRequests(name)) << "nothing was asked";
    std::error_code error;
    for (const auto& e : std::filesystem::recursive_directory_iterator(updates_, error))
        EXPECT_EQ(std::string::npos, e.path().filename().string().find("Long_")) << e.path();
}

// A signed description declares a package's size: a server sending more is
// refused before a byte is written, and the package fails with the
// download's text; nothing is left.
TEST_F(Commands, APackageLargerThanItsDeclaredSizeIsRefusedUnwritten) {
    Home(kPlugins[1], 0);
    const auto big = Package("Big.exe", std::string(300 * 1024, 'b'));
    PackageSpec spec = SpecOf(big, "B1", 1);
    spec.sizeKb = 10;
    Publish({spec});
    int ok = -1;
    ListPtr list(Check(&ok));
    ASSERT_TRUE(list);
    server_->ClearRequests();
    ASSERT_EQ(1, Download(list.get()));
    ASSERT_EQ(1u, Jobs().size());
    EXPECT_STREQ(L"Failed", Jobs()[0].JobStatus);
    EXPECT_EQ(patch::UpdateText(111), Jobs()[0].ErrorMessage);
    EXPECT_EQ("0", PackageValue(Folder() + "Status.xml", "B1", "DownloadStatus"));
    EXPECT_NE(0, ::access(PackageHost("Big.exe").c_str(), F_OK));
    EXPECT_NE(0, ::access((PackageHost("Big.exe") + ".part").c_str(), F_OK));
    EXPECT_EQ(2u, server_->CountRequests("Big.exe")) << "the availability test's and one attempt, not retried";
}

// The impersonation a command leaves on its thread holds the administrator
// write access its writes need (the restore privilege) and not the backup
// privilege, which would let it read past the account's rights.
TEST_F(Commands, TheImpersonationOfACommandHoldsOnlyTheWritePrivilege) {
    Home(kPlugins[1], 0);
    const auto a = Package("Own.exe", "own");
    Publish({SpecOf(a, "O1", 1)});
    int ok = -1;
    ListPtr list(Check(&ok));
    ASSERT_TRUE(list);
    CDownload download;
    download.ComponentWord = Wide(plugin_.word);
    ASSERT_TRUE(download.Initialise(nullptr));
    (void)static_cast<ICommandBase&>(download).Execute(list.get(), ok);
    HANDLE token = nullptr;
    const DWORD opened = plat::OpenThreadToken(&token);
    const bool restore = token && plat::IsTokenPrivilegeEnabled(token, SE_RESTORE_NAME);
    const bool backup = token && plat::IsTokenPrivilegeEnabled(token, SE_BACKUP_NAME);
    if (token) CloseHandle(token);
    RevertToSelf();
    ASSERT_EQ(0u, opened) << "the impersonation outlasts the command";
    EXPECT_TRUE(restore);
    EXPECT_FALSE(backup);
    EXPECT_EQ("1", PackageValue(Folder() + "Status.xml", "O1", "DownloadStatus")) << "the command's writes were made";
    struct stat st {};
    ASSERT_EQ(0, ::stat(PackageHost("Own.exe").c_str(), &st));
    EXPECT_EQ(account_->uid(), st.st_uid) << "written as the account";
}

// Ids go into the queries as quoted literals: an apostrophe finds nothing.
TEST_F(Commands, AnIdWithAnApostropheSelectsNothing) {
    Home(kPlugins[1], 0);
    const auto a = Package("Quote.exe", "quote");
    Publish({SpecOf(a, "Q1", 1)});
    int ok = -1;
    ListPtr list(Check(&ok));
    ASSERT_TRUE(list);
    const std::string status = Folder() + "Status.xml";
    const std::string location = PackageValue(status, "Q1", "Downloadedlocation");
    CDownload download;
    download.ComponentWord = L"PYX";
    ASSERT_EQ(1, download.Initialise(nullptr));
    RevertToSelf();
    CPatchInfo package;
    package.SetAttribute(L"Id", L"Q1' or @Id='Q1");
    package.SetAttribute(L"DownloadStatus", L"1");
    package.SetAttribute(L"Downloadedlocation", L"C:\\elsewhere.exe");
    package.UpdateVersionNumber = 100;
    EXPECT_EQ(1, download.UpdateStatusXMLFile(&package));
    EXPECT_EQ("-1", PackageValue(status, "Q1", "DownloadStatus"));
    EXPECT_EQ(location, PackageValue(status, "Q1", "Downloadedlocation"));
}

}  // namespace
