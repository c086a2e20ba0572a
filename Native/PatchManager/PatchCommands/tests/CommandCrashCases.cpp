// A process that runs checks and downloads is killed at random points: what
// it leaves is always sound. The information file holds only what a
// verified library carried, every information file parses, and a package
// recorded as downloaded has its file, matching its Checksum and signed.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <thread>

#include "CommandFixture.h"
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

}  // namespace
