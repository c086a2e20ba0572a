// A process that runs checks and downloads is killed at random points: what
// it leaves is always sound. The information file holds only what a
// verified library carried, every information file parses, and a package
// recorded as downloaded has its file, matching its Checksum and signed.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "CommandFixture.h"
#include "FaultFs.h"
#include "Signature/SignCheck.h"

namespace {

using patch_test::CommandCase;
using patch_test::kPlugins;
using patch_test::Signer;
using patch_test::SpecOf;
using patch_test::Wide;

class CommandCrash : public CommandCase {};

TEST_F(CommandCrash, KilledAtRandomPointsItLeavesSoundFiles) {
    if (!nox_test::XmllintInstalled()) GTEST_SKIP() << "xmllint is not installed (package libxml2-utils)";
    Home(kPlugins[2], 1);
    const auto a = Package("CrashA.exe", std::string(400000, 'a'));
    const auto b = Package("CrashB.exe", std::string(700000, 'b'));
    const auto c = Package("CrashC.exe", std::string(500000, 'c'));
    const std::vector<std::string> good = {
        Description({SpecOf(a, "K1", 1), SpecOf(b, "K2", 2)}),
        Description({SpecOf(a, "K1", 1), SpecOf(b, "K2", 2), SpecOf(c, "K3", 3)}),
    };
    const std::string rejected = Description({SpecOf(c, "K9", 9)});
    std::vector<std::string> canonical;
    for (const std::string& xml : good) {
        const std::string file = Folder() + "expected.xml";
        nox_test::WriteHostFile(file, xml);
        canonical.push_back(patch_test::Canonical(file));
        (void)std::remove(file.c_str());
    }
    std::mt19937 random(50);
    const int points = nox_test::LongTests() ? 100 : 20;
    int killedWhileRunning = 0;
    for (int point = 0; point < points; ++point) {
        SCOPED_TRACE("point " + std::to_string(point));
        // The server's description of this round: one of the good ones, or one the signature test refuses.
        const int variant = static_cast<int>(random() % 3);
        std::string why;
        ASSERT_TRUE(server_->PublishDescription(plugin_.word, variant < 2 ? good[variant] : rejected,
                                                variant < 2 ? Signer::Maker : Signer::OtherCa, 1767230000 + point,
                                                &why))
            << why;
        const pid_t child = nox_test::RunInChild([&] {
            for (;;) {
                int ok = -1;
                std::unique_ptr<CProductList> list(Check(&ok));
                if (list) (void)Download(list.get());
            }
            return 0;
        });
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 1500));
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == 0) ++killedWhileRunning;
        ::kill(child, SIGKILL);
        (void)::waitpid(child, &status, 0);
        RevertToSelf();

        const std::string info = Folder() + "AvailableUpdateInfo.xml";
        if (::access(info.c_str(), F_OK) == 0) {
            const std::string now = patch_test::Canonical(info);
            EXPECT_TRUE(now == canonical[0] || now == canonical[1]) << nox_test::ReadHostFile(info);
        }
        for (const char* name : {"AvailableUpdateInfo.xml", "AlreadyDownloadedUpdateInfo.xml", "Status.xml"}) {
            const std::string file = Folder() + name;
            if (::access(file.c_str(), F_OK) != 0) continue;
            XmlRef<IXMLDOMDocument> doc(XmlLoadFromFile(Wide(file).c_str()));
            EXPECT_TRUE(doc) << name << " does not parse";
        }
        int ok = 0;
        std::unique_ptr<CProductList> downloaded(patch_test::ParseInformationFile(
            Wide(Folder() + "AlreadyDownloadedUpdateInfo.xml").c_str(), L"44444001", &ok));
        EXPECT_EQ(1, ok);
        if (!downloaded) continue;
        CCryptography crypto;
        for (const auto& [id, product] : downloaded->Products()) {
            for (const auto& [packageId, package] : product->Patches()) {
                if (package->DownloadStatus != 1) continue;
                std::string host;
                ASSERT_EQ(0u, plat::MapPath(package->Downloadedlocation, &host));
                EXPECT_EQ(plat::ToUtf8(package->Checksum), patch_test::Md5sum(host)) << host;
                EXPECT_EQ(1, IsSignValidWith(crypto, package->Downloadedlocation)) << host;
            }
        }
    }
    EXPECT_GT(killedWhileRunning, points / 2) << "the kills landed while the commands ran";
}

// A download stopped after any one of its writes (its process gone): a new
// check and download leave the package recorded as downloaded in the status
// file, where the update tools look for what to install. A package that the
// downloaded-information file records is never offered again, so the status
// file may not be the one left behind.
TEST_F(CommandCrash, StoppedAfterAnyWriteTheStatusFileStillRecordsTheDownload) {
    Home(kPlugins[2], 1);
    const auto a = Package("StopA.exe", std::string(3000, 'a'));
    std::string why;
    ASSERT_TRUE(
        server_->PublishDescription(plugin_.word, Description({SpecOf(a, "S1", 1)}), Signer::Maker, 1767240000, &why))
        << why;
    auto fresh = [this] {
        patch_test::RemoveHomeFiles({plugin_.word});
        Home(kPlugins[2], 1);
        // Critical lines alone: the writes counted are the command's own.
        ASSERT_EQ(0u, plat::WritePrivateProfileString(L"DEBUG", L"DebugLevel", L"0", Wide(patch_test::SettingsHost())));
        std::error_code ec;
        std::filesystem::remove_all(updates_ + "/QorAppUpdates", ec);
    };
    // The fresh installation's check: the list it offers.
    auto freshCheck = [&] {
        fresh();
        int ok = -1;
        return std::unique_ptr<CProductList>(Check(&ok));
    };
    // The writes of one whole download.
    uint64_t writes = 0;
    {
        std::unique_ptr<CProductList> list = freshCheck();
        ASSERT_TRUE(list);
        nox_test::FaultFs counting;
        nox_test::ScopedFs scoped(counting);
        EXPECT_EQ(1, Download(list.get()));
        writes = counting.OperationCount();
    }
    ASSERT_EQ("1", PackageValue(Folder() + "Status.xml", "S1", "DownloadStatus"));
    ASSERT_GT(writes, 2u);
    // The records are written last, after the transfer: the short form stops
    // the download in its last quarter, NOX_LONG_TESTS=1 at every write.
    for (uint64_t n = nox_test::LongTests() ? 1 : writes * 3 / 4; n <= writes; ++n) {
        SCOPED_TRACE("stopped after write " + std::to_string(n) + " of " + std::to_string(writes));
        std::unique_ptr<CProductList> list = freshCheck();
        ASSERT_TRUE(list);
        {
            nox_test::FaultFs faulty;
            nox_test::ScopedFs scoped(faulty);
            faulty.CrashAfter(n);
            (void)Download(list.get());
            // A stopped process, not a power cut: what it wrote stays.
            faulty.SyncEverything();
            ASSERT_EQ(0u, faulty.Recover());
        }
        int ok = -1;
        std::unique_ptr<CProductList> again(Check(&ok));
        if (again) (void)Download(again.get());
        EXPECT_EQ("1", PackageValue(Folder() + "Status.xml", "S1", "DownloadStatus"))
            << nox_test::ReadHostFile(Folder() + "Status.xml");
        if (HasFailure()) break;
    }
}

}  // namespace
