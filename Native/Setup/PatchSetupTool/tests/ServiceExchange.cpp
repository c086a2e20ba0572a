// The pipe client against the real update manager: UpdateService copied
// into this test's update manager folder (with the update core and the
// product plug-ins beside it), under its own pipe and mutex names, checking
// a product published on the loopback update server (nginx) under the
// stored admin account. Command 101 gets its matching response; a request
// the update manager fails ends the exchange with its failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "HostAccounts.h"
#include "ManagerClient.h"
#include "ProcessSnapshot.h"
#include "ProcessStart.h"
#include "Registry.h"
#include "SignedImages.h"
#include "UpdateFixture.h"
#include "UpdateServer.h"
#include "UpdateToolsBase.h"

namespace {

using namespace patchsetup;

// Ends every process whose program lies in this test's folder (the update
// manager's copies); the number ended.
int EndProgramsOfThisFolder() {
    std::vector<plat::ProcessSnapshotEntry> entries;
    if (plat::SnapshotProcesses(&entries) != 0) return -1;
    const std::wstring folder = plat::FromUtf8(patch_test::KroHost());
    int ended = 0;
    for (plat::ProcessSnapshotEntry& e : entries) {
        if (!e.watch || e.imagePath.rfind(folder, 0) != 0 || e.pid == static_cast<DWORD>(::getpid())) continue;
        if (e.watch->Terminate() == 0) (void)e.watch->Wait(10000);
        ++ended;
    }
    return ended;
}

const patch_test::HomeProduct kReporting{"ZQ Lumeno Vantor Reporting", "report", "1", "0", "0", "44444005"};

class ServiceExchange : public patch_test::UpdateCore {
protected:
    // Nothing this case started outlives it, whatever failed.
    void TearDown() override {
        if (pid_ != 0 && ::kill(static_cast<pid_t>(pid_), 0) == 0) {
            ::kill(static_cast<pid_t>(pid_), SIGKILL);
            int status = 0;
            ::waitpid(static_cast<pid_t>(pid_), &status, 0);
        }
        (void)EndProgramsOfThisFolder();
        if (!program_.empty()) (void)std::remove(program_.c_str());
        patch_test::RemoveHomeFiles({"Common", "Reporting"});
        UpdateCore::TearDown();
    }

    // The installation with the reporting product, its signed description
    // published (cut in half when asked: a description the check cannot use),
    // and the update manager started; the case is skipped without the server
    // or the accounts.
    void StartManager(bool cut) {
        std::string whyNot;
        patch_test::UpdateServer* server = patch_test::UpdateServer::Get(&whyNot);
        if (!server) GTEST_SKIP() << whyNot;
        SKIP_WITHOUT_ACCOUNTS();
        static nox_test::HostAccount account("pe", "Pe-p4ss!w0rd", true);
        ASSERT_TRUE(account.ok());
        patch_test::StoreAdminAccount(account.wname().c_str(), L"Pe-p4ss!w0rd");
        plat::RegKey trust;
        ASSERT_EQ(0, trust.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nox\\Platform"));
        ASSERT_EQ(0, plat::RegSetString(trust.get(), L"TrustAnchorsFile", plat::FromUtf8(server->TrustAnchor())));
        plat::RegKey web;
        ASSERT_EQ(web.Create(HKEY_LOCAL_MACHINE, kWebServerKey), 0);
        ASSERT_EQ(plat::RegSetString(web.get(), L"Version", L"1.0.0"), 0);
        const std::string updates = nox_test::MakeTempFolder("updates");
        patch_test::RemoveHomeFiles({"Common", "Reporting"});
        patch_test::WriteClientXml({kReporting});
        patch_test::WriteProductCodes({kReporting});
        patch_test::WriteServerSettings(0, "HTTP", server->Port(), updates + "\\QorAppUpdates");
        patch_test::PackageSpec spec;
        spec.id = "PKG100";
        spec.update = "Fix_0.exe";
        spec.checksum = "0123456789abcdef0123456789abcdef";
        spec.sizeKb = 1;
        const std::string xml = patch_test::DescriptionXml(kReporting.name, {{"1", "0", "0", {spec}}});
        ASSERT_TRUE(server->PublishDescription(kReporting.folder, cut ? xml.substr(0, xml.size() / 2) : xml,
                                               patch_test::Signer::Maker, 1767225600, &whyNot))
            << whyNot;

        // A name of this test's own: tools that end the update manager by name
        // elsewhere on the machine do not end this one.
        program_ = patch_test::KroHost() + "UpdSvcX" + std::to_string(::getpid());
        std::filesystem::copy_file(NOX_UPDATE_SERVICE, program_, std::filesystem::copy_options::overwrite_existing);
        ::setenv("LD_LIBRARY_PATH", std::filesystem::path(NOX_UPDATE_SERVICE).parent_path().parent_path().c_str(), 1);
        const std::wstring tag = std::to_wstring(::getpid());
        names_ = ManagerNames{L"\\\\.\\PIPE\\exchange-" + tag, L"Global\\exchange-running-" + tag,
                              L"Global\\exchange-busy-" + tag};
        plat::ProcessStart start;
        start.program = plat::FromUtf8(program_);
        start.args = {names_.pipe, names_.runningMutex, names_.busyMutex, L"x"};
        ASSERT_EQ(0u, plat::StartProcess(start, &pid_));
        ::unsetenv("LD_LIBRARY_PATH");
        int rc = 2;
        for (int i = 0; i < 5 && rc != 0; ++i) rc = WaitForUpdateManager(names_);
        for (int i = 0; i < 250 && plat::PipeClient::Open(names_.pipe, &pipe_) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(0, rc);
        ASSERT_TRUE(pipe_) << LogText();
    }

    // Command 199 ends the update manager.
    void Quit() {
        std::wstring quit;
        ASSERT_EQ(0, BuildUpdateRequest(MakeRequestId(), kCommandTerminate, updt::kProductReporting, &quit));
        const std::string bytes = plat::ToUtf16LeBytes(quit);
        EXPECT_EQ(0u, pipe_->Write(bytes.data(), bytes.size()));
        int status = 0;
        for (int i = 0; i < 500 && ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (::kill(static_cast<pid_t>(pid_), 0) == 0) ADD_FAILURE() << "command 199 did not end the update manager";
    }

    std::string program_;
    ManagerNames names_;
    DWORD pid_ = 0;
    std::unique_ptr<plat::PipeClient> pipe_;
};

TEST_F(ServiceExchange, Command101GetsItsMatchingResponse) {
    StartManager(false);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::wstring id = MakeRequestId();
    std::wstring request;
    ASSERT_EQ(0, BuildUpdateRequest(id, kCommandCheck, updt::kProductReporting, &request));
    std::wstring returnMessage = L"unset";
    EXPECT_EQ(kExchangeFound, ExchangeRequest(pipe_.get(), id, request, &returnMessage, 60000)) << LogText();
    EXPECT_EQ(L"", returnMessage);
    Quit();
}

// A request the update manager cannot carry out (the signed description is
// cut) is answered with the failed job status that ends it: the exchange
// fails at once with it, not at the read time-out.
TEST_F(ServiceExchange, AFailedRequestEndsTheExchangeAtOnce) {
    StartManager(true);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::wstring id = MakeRequestId();
    std::wstring request;
    ASSERT_EQ(0, BuildUpdateRequest(id, kCommandCheck, updt::kProductReporting, &request));
    std::wstring returnMessage = L"unset";
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(kExchangeRequestFailed, ExchangeRequest(pipe_.get(), id, request, &returnMessage, 120000)) << LogText();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(60));
    EXPECT_EQ(L"", returnMessage);
    Quit();
}

}  // namespace
