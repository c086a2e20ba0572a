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
#include "RoadFixture.h"
#include "ServiceFixture.h"
#include "ServiceState.h"
#include "StatusCallBack.h"

namespace {

using service_test::Service;

std::string WebServiceLog() { return nox_test::ReadHostFile(patch_test::HomeHost(L"Logs\\WebService.log")); }

// The home's Java runtime (the machine's JDK) and the web service's jar.
void InstallRuntime() {
    namespace fs = std::filesystem;
    const fs::path jre = patch_test::HomeHost(L"TOMCAT\\JRE\\jre7");
    fs::create_directories(jre.parent_path());
    std::error_code ec;
    fs::remove(jre, ec);
    fs::create_directory_symlink(NOX_JAVA_HOME, jre);
    const fs::path lib = patch_test::HomeHost(L"TOMCAT\\lib");
    fs::create_directories(lib);
    fs::copy_file(NOX_WEB_SERVICE_MAIL_JAR, lib / "glint-webservice-impl.jar", fs::copy_options::overwrite_existing);
}

// The process's one bridge: a VM cannot be made twice in one process.
NoxCommunicationMngr& Bridge() {
    static NoxCommunicationMngr* bridge = new NoxCommunicationMngr;  // lives to the end of the process
    return *bridge;
}

class Mail : public Service {};

// The cases of the bridge itself, in this order in one test.
TEST_F(Mail, MailsReachTheJavaSide) {
    std::error_code ec;
    std::filesystem::remove(patch_test::HomeHost(L"TOMCAT\\JRE\\jre7"), ec);
    NoxCommunicationMngr& bridge = Bridge();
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

// The road of a check: one that finds updates mails their success through
// the Java side; one that finds none answers without a mail. (After the case
// above: the VM it made serves this process.)
class MailRoad : public service_test::RoadHome {};

TEST_F(MailRoad, ACheckThatFindsUpdatesMailsThem) {
    InstallRuntime();
    State().mailer.store(&Bridge());
    const std::wstring name = plat::FromUtf8(service_test::kCommon.name);
    Publish(service_test::kCommon, 2);
    // A failed status of an earlier request that ended without a response
    // holds no later success mail back.
    JobInfo failed{};
    InitializeJobInfo(&failed);
    CopyRecordText(failed.ErrorMessage, L"an earlier request failed");
    ASSERT_EQ(1, PatchManagerStatusCallBack(&failed));
    std::error_code ec;
    std::filesystem::remove(patch_test::HomeHost(L"Logs\\WebService.log"), ec);
    CProductsManager manager;
    Run(&manager, service_test::Request(L"M-1", {name}));
    std::vector<std::wstring> responses;
    bool done = false;
    ASSERT_TRUE(Collect(&responses, &done)) << LogText();
    manager.JoinRequestThread();
    ASSERT_EQ(1u, responses.size()) << LogText();
    EXPECT_EQ(2, service_test::Packages(responses[0]));
    EXPECT_EQ("PMEmailStartOnSuccess\t\n", WebServiceLog());

    // A release the server does not offer: an answer, no mail.
    std::wstring other = service_test::Request(L"M-2", {name});
    other.replace(other.find(L"MajorVersion=\"1\""), 16, L"MajorVersion=\"2\"");
    responses.clear();
    Run(&manager, other);
    ASSERT_TRUE(Collect(&responses, &done)) << LogText();
    manager.JoinRequestThread();
    EXPECT_EQ(1u, responses.size()) << LogText();
    EXPECT_EQ(0, service_test::Packages(responses[0]));
    EXPECT_NE(std::string::npos, LogText().find("Not sending any email notification as no new updates found"));
    EXPECT_EQ("PMEmailStartOnSuccess\t\n", WebServiceLog());
    State().mailer.store(nullptr);
}

// Forty packages come in three messages: one request, one mail.
TEST_F(MailRoad, ACheckAnsweredInThreeMessagesMailsOnce) {
    InstallRuntime();
    State().mailer.store(&Bridge());
    Publish(service_test::kCommon, 40);
    std::error_code ec;
    std::filesystem::remove(patch_test::HomeHost(L"Logs\\WebService.log"), ec);
    CProductsManager manager;
    Run(&manager, service_test::Request(L"M-3", {plat::FromUtf8(service_test::kCommon.name)}));
    std::vector<std::wstring> responses;
    bool done = false;
    ASSERT_TRUE(Collect(&responses, &done)) << LogText();
    manager.JoinRequestThread();
    EXPECT_EQ(3u, responses.size()) << LogText();
    EXPECT_EQ("PMEmailStartOnSuccess\t\n", WebServiceLog());
    State().mailer.store(nullptr);
}

}  // namespace
