// The Java bridge: the failure and success mails through the web service's
// Java entry points in a VM of this process (the home's TOMCAT\JRE\jre7 is
// the machine's JDK), and a mail without the VM library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "CommunicationManager.h"
#include "PatchUtilities.h"
#include "ProductRecords.h"
#include "ServiceFixture.h"
#include "ServiceState.h"
#include "StatusCallBack.h"

namespace {

using service_test::Service;

class Mail : public Service {
protected:
    static std::string WebServiceLog() { return nox_test::ReadHostFile(patch_test::HomeHost(L"Logs\\WebService.log")); }
    static void InstallRuntime() {
        namespace fs = std::filesystem;
        const fs::path jre = patch_test::HomeHost(L"TOMCAT\\JRE\\jre7");
        fs::create_directories(jre.parent_path());
        std::error_code ec;
        fs::remove(jre, ec);
        fs::create_directory_symlink(NOX_JAVA_HOME, jre);
        const fs::path lib = patch_test::HomeHost(L"TOMCAT\\lib");
        fs::create_directories(lib);
        fs::copy_file(NOX_WEB_SERVICE_MAIL_JAR, lib / "glint-webservice-impl.jar",
                      fs::copy_options::overwrite_existing);
    }
};

// One VM per process: the cases run in this order in one test.
TEST_F(Mail, MailsReachTheJavaSide) {
    std::error_code ec;
    std::filesystem::remove(patch_test::HomeHost(L"TOMCAT\\JRE\\jre7"), ec);
    NoxCommunicationMngr bridge;
    EXPECT_EQ(0, bridge.SendFailureMail(L"no runtime"));
    const std::string log = LogText();
    EXPECT_NE(std::string::npos, log.find("Can't load JVM dll with Error:")) << log;
    EXPECT_NE(std::string::npos, log.find("Failed to create JVM")) << log;

    InstallRuntime();
    const std::string classPath = bridge.ClassPathOption();
    EXPECT_EQ(0u, classPath.find("-Djava.class.path=/"));
    EXPECT_NE(std::string::npos, classPath.find(":")) << "host paths joined with ':'";
    EXPECT_EQ(std::string::npos, classPath.find(";"));

    // A failed status mails its error once; an alert mails nothing.
    State().appManagerThread.store(OwnQueue());
    State().mailer.store(&bridge);
    State().pacingMs.store(10);
    JobInfo info{};
    InitializeJobInfo(&info);
    CopyRecordText(info.ErrorMessage, L"download failed: \u00e9t\u00e9");
    ASSERT_EQ(1, PatchManagerStatusCallBack(&info));
    info.IsAlert = 1;
    ASSERT_EQ(1, PatchManagerStatusCallBack(&info));
    EXPECT_EQ("PMEmailStartOnFailure\tdownload failed: \xc3\xa9t\xc3\xa9\n", WebServiceLog());

    // Another thread attaches for its mail and leaves detached.
    int sent = 0;
    std::thread other([&] { sent = bridge.SendSuccessMail(); });
    other.join();
    EXPECT_EQ(1, sent);
    EXPECT_EQ(1, bridge.SendSuccessMail());
    EXPECT_NE(std::string::npos, WebServiceLog().find("PMEmailStartOnSuccess\t\nPMEmailStartOnSuccess\t\n"));
    State().appManagerThread.store(0);
    State().mailer.store(nullptr);
    UINT id = 0;
    std::wstring text;
    while (NextMessage(&id, &text)) {
    }
}

}  // namespace
