// Requests through the products manager: the five plug-ins beside the
// program, checks against the loopback update server, the responses handed
// to the app-manager thread (here the test's thread) one by one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "KernelObjects.h"
#include "ProductsManager.h"
#include "RoadFixture.h"

namespace service_test {
namespace {

class Requests : public RoadHome {};

TEST_F(Requests, TwoProductsAnswerInOneSequence) {
    Publish(kCommon, 1);
    Publish(kStandby, 2);
    CProductsManager manager;
    Run(&manager, Request(L"R-1", {L"ZQ Lumeno Nox Common", L"ZQ Lumeno Nox Standby"}));
    EXPECT_EQ(L"44444001,44444002,44444003,44444004,44444005", manager.PluginIds());
    std::vector<std::wstring> responses;
    bool done = false;
    ASSERT_TRUE(Collect(&responses, &done)) << LogText();
    manager.JoinRequestThread();
    ASSERT_EQ(2u, responses.size()) << LogText();
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(std::to_wstring(k), At(responses[k], L"/Message/Header/SequenceNumber"));
        EXPECT_EQ(k == 1 ? L"1" : L"0", At(responses[k], L"/Message/Header/Flags"));
        EXPECT_EQ(k == 1 ? L"1" : L"0", At(responses[k], L"/Message/Header/ReturnStatusCode"));
        EXPECT_EQ(L"R-1", At(responses[k], L"/Message/Header/Id"));
    }
    EXPECT_EQ(1, Packages(responses[0]));
    EXPECT_EQ(2, Packages(responses[1]));
    EXPECT_EQ(1, State().lastResponse.load());
    // The request mutex is free again.
    std::unique_ptr<plat::NamedMutex> mutex;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, plat::NamedMutex::Open(State().requestMutexName, &mutex));
}

TEST_F(Requests, FortyPackagesComeAsSixteenSixteenAndEight) {
    Publish(kCommon, 40);
    CProductsManager manager;
    Run(&manager, Request(L"R-2", {L"ZQ Lumeno Nox Common"}));
    std::vector<std::wstring> responses;
    bool done = false;
    ASSERT_TRUE(Collect(&responses, &done)) << LogText();
    manager.JoinRequestThread();
    ASSERT_EQ(3u, responses.size());
    EXPECT_EQ(16, Packages(responses[0]));
    EXPECT_EQ(16, Packages(responses[1]));
    EXPECT_EQ(8, Packages(responses[2]));
}

TEST_F(Requests, WithoutAnythingToSayTheRequestEndsIdle) {
    CProductsManager manager;
    // An unknown product: no response, the request ends with its done message.
    Run(&manager, Request(L"R-3", {L"Nox Unknown"}));
    std::vector<std::wstring> responses;
    bool done = false;
    ASSERT_TRUE(Collect(&responses, &done));
    EXPECT_TRUE(done);
    EXPECT_TRUE(responses.empty());
    EXPECT_NE(std::string::npos, LogText().find("The Nox Unknown product is not supported by Updates."));

    // While another holds the request mutex nothing runs, and the process is
    // told the request ended.
    std::unique_ptr<plat::NamedMutex> held;
    ASSERT_EQ(0u, plat::NamedMutex::Create(State().requestMutexName, true, &held));
    Publish(kCommon, 1);
    ASSERT_EQ(1, manager.SetRequest(Request(L"R-4", {L"ZQ Lumeno Nox Common"})));
    ASSERT_EQ(1, manager.StartRequestThread());
    done = false;
    ASSERT_TRUE(Collect(&responses, &done));
    EXPECT_TRUE(done);
    EXPECT_TRUE(responses.empty());

    // An unreadable request likewise.
    held.reset();
    ASSERT_EQ(1, manager.SetRequest(L"<Message><Header><Type>UICommand</Type></Header></Message>"));
    ASSERT_EQ(1, manager.StartRequestThread());
    done = false;
    ASSERT_TRUE(Collect(&responses, &done));
    EXPECT_TRUE(done);
    manager.JoinRequestThread();
}

TEST_F(Requests, WithoutProductCodesNothingLoads) {
    (void)std::remove((patch_test::KroHost() + "PMProductCodes.xml").c_str());
    CProductsManager manager;
    EXPECT_EQ(0, manager.InitialisePlugins());
    DWORD code = 0;
    KroGetLastError(&code);
    EXPECT_EQ(8u, code);
    EXPECT_NE(std::string::npos, LogText().find("Failed to locate file: "));
}

TEST_F(Requests, ADownloadFetchesAndRecordsThePackage) {
    patch_test::PublishedPackage package;
    ASSERT_TRUE(
        server_->PublishPackage(kCommon.folder, "Fix_road.exe", "payload of the road", Signer::Maker, &package, &why_))
        << why_;
    const std::string xml =
        patch_test::DescriptionXml(kCommon.name, {{"1", "0", "0", {patch_test::SpecOf(package, "PKG1", 5)}}});
    ASSERT_TRUE(server_->PublishDescription(kCommon.folder, xml, Signer::Maker, 1767225600, &why_)) << why_;
    std::wstring request = Request(L"R-9", {L"ZQ Lumeno Nox Common"}, L"UICommand", L"102");
    request.replace(request.find(L"ServicePack=\"0\"/>"), 17, L"ServicePack=\"0\"><Package Id=\"PKG1\"/></Release>");
    CProductsManager manager;
    // The check comes first: the download reads what it found.
    std::vector<std::wstring> responses;
    bool done = false;
    Run(&manager, Request(L"R-8", {L"ZQ Lumeno Nox Common"}));
    ASSERT_TRUE(Collect(&responses, &done)) << LogText();
    manager.JoinRequestThread();
    responses.clear();
    Run(&manager, request);
    ASSERT_TRUE(Collect(&responses, &done)) << LogText();
    manager.JoinRequestThread();
    ASSERT_EQ(1u, responses.size()) << LogText();
    EXPECT_EQ(L"1", At(responses[0], L"//Package[@Id='PKG1']/DownloadStatus"));
    EXPECT_EQ(package.bytes,
              nox_test::ReadHostFile(updates_ + "/QorAppUpdates/" + kCommon.folder + "/" + package.update));
    const std::string record = nox_test::ReadHostFile(patch_test::KroHost() + "Common/AlreadyDownloadedUpdateInfo.xml");
    EXPECT_NE(std::string::npos, record.find("PKG1")) << record;
    server_->Unpublish(kCommon.folder, package.update);
}

// A product whose run fails ends the request at once: no response, the
// internal-error status kept as the alert, the process idle again.
TEST_F(Requests, AFailedProductEndsTheRequestWithTheInternalErrorStatus) {
    Publish(kCommon, 1);
    CProductsManager manager;
    // A download without a check before it has nothing to read and fails.
    Run(&manager, Request(L"R-10", {L"ZQ Lumeno Nox Common", L"ZQ Lumeno Nox Standby"}, L"UICommand", L"102"));
    std::vector<std::wstring> responses;
    bool done = false;
    ASSERT_TRUE(Collect(&responses, &done));
    manager.JoinRequestThread();
    EXPECT_TRUE(done);
    EXPECT_TRUE(responses.empty());
    EXPECT_EQ(L"ServiceInternalError", At(AlertText(), L"/Message/Body/JobName"));
    EXPECT_EQ(L"117", At(AlertText(), L"/Message/Body/JobId"));
    EXPECT_EQ(L"Failed", At(AlertText(), L"/Message/Body/JobStatus"));
    EXPECT_EQ(std::string::npos, LogText().find("Checking updates for product: ZQ Lumeno Nox Standby")) << "not run";
}

}  // namespace
}  // namespace service_test
