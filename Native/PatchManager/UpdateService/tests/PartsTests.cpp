// The job-status call-back without mails, the message dumps and the thread
// messages' own copies of their texts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "MessageDumps.h"
#include "PatchReports.h"
#include "PatchUtilities.h"
#include "ProductRecords.h"
#include "RequestMessages.h"
#include "ServiceFixture.h"
#include "ServiceState.h"
#include "Startup.h"
#include "StatusCallBack.h"
#include "WinTrust.h"
#include "XmlHelpers.h"

namespace {

using service_test::Service;

class Parts : public Service {
protected:
    void SetUp() override {
        Service::SetUp();
        while (NextMessage(&id_, &text_)) {
        }
    }
    UINT id_ = 0;
    std::wstring text_;
};

TEST_F(Parts, PostedTextsAreTheirOwnCopies) {
    const DWORD self = OwnQueue();
    std::wstring buffer = L"first";
    ASSERT_TRUE(PostTextMessage(self, THREAD_MESSAGE_UI_REQUEST, buffer));
    buffer = L"overwritten by the sender";
    ASSERT_TRUE(NextMessage(&id_, &text_));
    EXPECT_EQ(THREAD_MESSAGE_UI_REQUEST, id_);
    EXPECT_EQ(L"first", text_);
    EXPECT_FALSE(PostTextMessage(0x7FFFFFF0, THREAD_MESSAGE_UI_REQUEST, buffer));
}

TEST_F(Parts, FailedStatusIsPostedAnAlertIsNot) {
    State().appManagerThread.store(OwnQueue());
    State().mailer.store(nullptr);
    ClearJobStatusPosted();
    JobInfo info{};
    InitializeJobInfo(&info);
    info.JobId = 101;
    CopyRecordText(info.JobStatus, L"Failed");
    CopyRecordText(info.ErrorMessage, L"the server did not answer");
    ASSERT_EQ(1, PatchManagerStatusCallBack(&info));
    EXPECT_TRUE(JobStatusPosted());
    ASSERT_TRUE(NextMessage(&id_, &text_));
    EXPECT_EQ(THREAD_MESSAGE_JOB_STATUS, id_);
    EXPECT_EQ(text_, ActiveJobText());
    JobInfo back{};
    InitializeJobInfo(&back);
    GetJobStatusFromXmlRequest(text_.c_str(), &back);
    EXPECT_STREQ(L"the server did not answer", back.ErrorMessage);
    EXPECT_FALSE(NextMessage(&id_, &text_));

    ClearJobStatusPosted();
    info.IsAlert = 1;
    ASSERT_EQ(1, PatchManagerStatusCallBack(&info));
    EXPECT_FALSE(JobStatusPosted());
    EXPECT_FALSE(NextMessage(&id_, &text_));
    State().appManagerThread.store(0);
    State().mailer.store(nullptr);
}

std::string Request(int command, int sequence) {
    return "<?xml version=\"1.0\"?><Message><Header><Id>a</Id><SequenceNumber>" + std::to_string(sequence) +
           "</SequenceNumber><Command Id=\"" + std::to_string(command) + "\"/></Header><Body/></Message>";
}

TEST_F(Parts, DumpsFollowTheirSwitches) {
    const std::string requests = patch_test::KroHost() + "Requests/";
    const std::string alerts = patch_test::KroHost() + "Alerts/";
    (void)std::remove((requests + "101_Request.xml.3").c_str());
    DumpRequest(plat::FromUtf8(Request(101, 3)));
    EXPECT_FALSE(plat::PathExists(plat::FromUtf8(requests + "101_Request.xml.3"))) << "switched off";

    WriteSettings("[AUTOMATION]\r\nDumpRequest=1\r\nDumpAlert=1\r\n");
    DumpRequest(plat::FromUtf8(Request(101, 3)));
    const std::string first = nox_test::ReadHostFile(requests + "101_Request.xml.3");
    EXPECT_NE(std::string::npos, first.find("<Id>a</Id>"));
    std::string second = Request(101, 3);
    second.replace(second.find("<Id>a</Id>"), 10, "<Id>b</Id>");
    DumpRequest(plat::FromUtf8(second));
    EXPECT_EQ(second, nox_test::ReadHostFile(requests + "101_Request.xml.3"));
    DumpRequest(L"not xml");
    EXPECT_TRUE(plat::PathExists(plat::FromUtf8(requests + "-1_Request.xml.-1")));

    DumpAlert(L"<alert>1</alert>");
    DumpAlert(L"<alert>2</alert>");
    DumpResponse(plat::FromUtf8(Request(101, 0)));
    EXPECT_FALSE(plat::PathExists(plat::FromUtf8(patch_test::KroHost() + "Responses")));
    EXPECT_EQ("<alert>1</alert>", nox_test::ReadHostFile(alerts + "Alert.xml.1"));
    EXPECT_EQ("<alert>2</alert>", nox_test::ReadHostFile(alerts + "Alert.xml.2"));
    for (const char* f : {"101_Request.xml.3", "-1_Request.xml.-1"}) (void)std::remove((requests + f).c_str());
    for (const char* f : {"Alert.xml.1", "Alert.xml.2"}) (void)std::remove((alerts + f).c_str());
}

std::string Package(const char* id, int version) {
    return std::string("<Package Id=\"") + id + "\"><UpdateVersionNumber>" + std::to_string(version) +
           "</UpdateVersionNumber><InstallStatus>0</InstallStatus></Package>";
}

// The text of the node the query selects, or "(none)".
std::wstring NodeText(IXMLDOMDocument* document, const wchar_t* path) {
    XmlRef<IXMLDOMNode> node(XmlSelectSingleNode(document, path));
    std::wstring value = L"(none)";
    if (node) XmlGetElementString(node.get(), &value, 99);
    return value;
}

TEST_F(Parts, StatusFileFollowsTheInstalledVersion) {
    const std::wstring key = std::wstring(patch_test::kRootKey) + L"\\WebServer";
    patch_test::SetRegistryText(key, L"UpdateVersionNumber", L"5");
    const std::string status = patch_test::KroHost() + "Status.xml";
    // Every package older than the installed version: the file goes.
    nox_test::WriteHostFile(
        status, "<Product><Release>" + Package("WebServerA", 3) + Package("WebServerB", 4) + "</Release></Product>");
    CheckAndSetUpdateInstallStatus();
    EXPECT_FALSE(plat::PathExists(plat::FromUtf8(status)));

    nox_test::WriteHostFile(status, "<Product><Release>" + Package("WebServerA", 3) + "</Release><Release>" +
                                        Package("WebServerB", 5) + Package("WebServerC", 7) + Package("WebServerD", 2) +
                                        "</Release></Product>");
    CheckAndSetUpdateInstallStatus();
    XmlRef<IXMLDOMDocument> document(XmlLoadFromFile(plat::FromUtf8(status).c_str()));
    ASSERT_TRUE(document);
    auto text = [&](const wchar_t* path) { return NodeText(document.get(), path); };
    EXPECT_EQ(1, XmlGetChildElementCount(XmlRef<IXMLDOMElement>(XmlGetDocumentElement(document.get())).get()));
    EXPECT_EQ(L"1", text(L"//Package[@Id='WebServerB']/InstallStatus"));
    EXPECT_EQ(L"-1", text(L"//Package[@Id='WebServerC']/InstallStatus"));
    EXPECT_EQ(L"(none)", text(L"//Package[@Id='WebServerD']/InstallStatus"));
    EXPECT_EQ(L"(none)", text(L"//Package[@Id='WebServerA']/InstallStatus"));
    (void)std::remove(status.c_str());
    patch_test::SetRegistryText(key, L"UpdateVersionNumber", nullptr);
}

// The commands write a status file per product folder: each is reconciled,
// the folder's own one too.
TEST_F(Parts, EveryProductFoldersStatusFileFollowsTheInstalledVersion) {
    const std::wstring key = std::wstring(patch_test::kRootKey) + L"\\WebServer";
    patch_test::SetRegistryText(key, L"UpdateVersionNumber", L"1");
    const std::string kro = patch_test::KroHost();
    // What each status file lists, written by the update core's status writer.
    const struct {
        const char* folder;
        std::vector<std::pair<const wchar_t*, int>> packages;
        bool kept;
    } files[] = {
        {"", {{L"WebServerE", 3}}, false},
        {"Common", {{L"WebServerA", 3}}, false},
        {"DOV", {{L"WebServerD", 2}, {L"WebServerF", 4}}, false},
        {"Reporting", {{L"WebServerB", 5}, {L"WebServerC", 7}}, true},
    };
    for (const auto& f : files) {
        if (*f.folder) {
            ASSERT_TRUE(::mkdir((kro + f.folder).c_str(), 0700) == 0 || errno == EEXIST) << f.folder;
        }
        CProductList list;
        auto* product = new CProduct;
        product->SetAttribute(L"Name", L"ZQ Lumeno Vantor");
        product->SetAttribute(L"ProductID", L"WebServer");
        for (const auto& [id, version] : f.packages) {
            auto* patch = new CPatchInfo;
            patch->Id = id;
            patch->UpdateVersionNumber = version;
            patch->AvailableStatus = 1;
            patch->DownloadStatus = 1;
            product->AddPatchInfo(patch);
        }
        list.AddProduct(product);
        CReportGenerator generator;
        generator.ComponentWord = plat::FromUtf8(f.folder);
        ASSERT_EQ(1, generator.GenerateStatusXml(&list)) << f.folder;
        ASSERT_TRUE(
            plat::PathExists(plat::FromUtf8(kro + (*f.folder ? std::string(f.folder) + "/" : "") + "Status.xml")));
    }
    patch_test::SetRegistryText(key, L"UpdateVersionNumber", L"5");
    CheckAndSetUpdateInstallStatus();
    for (const auto& f : files) {
        const std::string path = kro + (*f.folder ? std::string(f.folder) + "/" : "") + "Status.xml";
        EXPECT_EQ(f.kept, plat::PathExists(plat::FromUtf8(path))) << f.folder;
    }
    const std::string reporting = kro + "Reporting/Status.xml";
    XmlRef<IXMLDOMDocument> document(XmlLoadFromFile(plat::FromUtf8(reporting).c_str()));
    ASSERT_TRUE(document);
    auto text = [&](const wchar_t* path) { return NodeText(document.get(), path); };
    EXPECT_EQ(L"1", text(L"//Package[@Id='WebServerB']/InstallStatus"));
    EXPECT_EQ(L"-1", text(L"//Package[@Id='WebServerC']/InstallStatus"));
    (void)std::remove(reporting.c_str());
    for (const char* folder : {"Common", "DOV", "Reporting"}) (void)::rmdir((kro + folder).c_str());
    patch_test::SetRegistryText(key, L"UpdateVersionNumber", nullptr);
}

TEST_F(Parts, EnvironmentCheckMakesTheDownloadedInformationFile) {
    const std::string kro = patch_test::KroHost();
    const std::string downloaded = kro + "AlreadyDownloadedUpdateInfo.xml";
    (void)std::remove(downloaded.c_str());
    (void)std::remove((kro + "PMProductCodes.xml").c_str());
    EXPECT_EQ(0, CheckEnvironment());
    EXPECT_NE(std::string::npos, LogText().find("PMProductCodes.xml"));

    nox_test::WriteHostFile(kro + "PMProductCodes.xml", "<Products/>");
    nox_test::WriteHostFile(kro + "PMClient.xml", "<client/>");
    EXPECT_EQ(0, CheckEnvironment()) << "no settings file";
    WriteSettings("[DEBUG]\r\nDebugLevel=4\r\n");
    ASSERT_EQ(1, CheckEnvironment()) << LogText();
    XmlRef<IXMLDOMDocument> document(XmlLoadFromFile(plat::FromUtf8(downloaded).c_str()));
    ASSERT_TRUE(document);
    XmlRef<IXMLDOMElement> root(XmlGetDocumentElement(document.get()));
    std::wstring name, schema, server;
    EXPECT_TRUE(XmlGetAttributeString(root.get(), L"Name", &name));
    EXPECT_TRUE(XmlGetAttributeString(root.get(), L"SchemaVersion", &schema));
    EXPECT_TRUE(XmlGetAttributeString(root.get(), L"Server", &server));
    EXPECT_EQ(L"ZQ Lumeno Nox", name);
    EXPECT_EQ(L"1.0", schema);
    EXPECT_EQ(L"", server);
    EXPECT_EQ(0, XmlGetChildElementCount(root.get()));

    // A damaged file is made again.
    nox_test::WriteHostFile(downloaded, "<Product");
    ASSERT_EQ(1, CheckEnvironment());
    EXPECT_EQ(0, nox_test::RunXmllint(downloaded));
    for (const char* f : {"AlreadyDownloadedUpdateInfo.xml", "PMProductCodes.xml", "PMClient.xml"})
        (void)std::remove((kro + f).c_str());
}

// The start names the installation's own CA file as the trust anchors when
// the setting names none; a setting that names a file stays; without either
// the log says that every package will be refused.
TEST_F(Parts, EnvironmentCheckNamesTheInstallationsCaFileAsTheTrustAnchors) {
    const std::string kro = patch_test::KroHost();
    nox_test::WriteHostFile(kro + "PMProductCodes.xml", "<Products/>");
    nox_test::WriteHostFile(kro + "PMClient.xml", "<client/>");
    WriteSettings("[DEBUG]\r\nDebugLevel=4\r\n");
    const std::string own = kro + "TrustAnchors.pem";
    const auto setting = [] {
        plat::RegKey key;
        std::wstring file;
        if (key.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nox\\Platform") != 0 ||
            plat::RegGetString(key.get(), L"TrustAnchorsFile", &file) != 0)
            return std::wstring(L"<unset>");
        return file;
    };
    const auto unset = [] {
        plat::RegKey key;
        if (key.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nox\\Platform") == 0)
            (void)RegDeleteValueW(key.get(), L"TrustAnchorsFile");
    };
    // Neither: refused packages, said at the start.
    unset();
    (void)std::remove(own.c_str());
    ASSERT_EQ(1, CheckEnvironment()) << LogText();
    EXPECT_EQ(L"<unset>", setting());
    EXPECT_NE(std::string::npos, LogText().find("no trust-anchor file is set")) << LogText();
    EXPECT_NE(std::string::npos, LogText().find("Every update package will be refused.")) << LogText();
    // The installation's file: named in the setting.
    nox_test::WriteHostFile(own, "-----BEGIN CERTIFICATE-----\n");
    ASSERT_EQ(1, CheckEnvironment()) << LogText();
    std::string host;
    ASSERT_EQ(0u, plat::MapPath(plat::FromUtf8(own), &host));
    EXPECT_EQ(plat::FromUtf8(host), setting());
    std::wstring named;
    EXPECT_EQ(0u, plat::TrustAnchorsFile(&named));
    // A setting that names another file stays.
    const std::string other = kro + "other.pem";
    nox_test::WriteHostFile(other, "-----BEGIN CERTIFICATE-----\n");
    ASSERT_EQ(0u, plat::SetTrustAnchorsFile(plat::FromUtf8(other)));
    ASSERT_EQ(1, CheckEnvironment());
    EXPECT_EQ(plat::FromUtf8(other), setting());
    unset();
    for (const std::string& f :
         {own, other, kro + "AlreadyDownloadedUpdateInfo.xml", kro + "PMProductCodes.xml", kro + "PMClient.xml"})
        (void)std::remove(f.c_str());
}

}  // namespace
