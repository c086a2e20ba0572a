// Requests through the products manager: the five plug-ins beside the
// program, checks against the loopback update server, the responses handed
// to the app-manager thread (here the test's thread) one by one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "HostAccounts.h"
#include "KernelObjects.h"
#include "ProductsManager.h"
#include "Registry.h"
#include "ServiceFixture.h"
#include "ServiceState.h"
#include "Token.h"
#include "UpdateServer.h"
#include "XmlHelpers.h"

namespace {

using patch_test::Layout;
using patch_test::Signer;
using patch_test::UpdateServer;

const patch_test::HomeProduct kCommon{"Nox Common", "common", "1", "0", "0", "44444005"};
const patch_test::HomeProduct kStandby{"Nox Standby", "standby", "1", "0", "0", "44444002"};

std::wstring Request(const std::wstring& id, const std::vector<std::wstring>& products,
                     const wchar_t* type = L"UICommand") {
    std::wstring body;
    for (const auto& p : products)
        body += L"<Product Name=\"" + p +
                L"\"><Release MajorVersion=\"1\" MinorVersion=\"0\" ServicePack=\"0\"/></Product>";
    return L"<?xml version=\"1.0\"?><Message><Header><Id>" + id + L"</Id><Source>UI</Source><Type>" + type +
           L"</Type><Length>300</Length><Flags>1</Flags><SequenceNumber>1</SequenceNumber><Command Id=\"101\"/>"
           L"</Header><Body>" +
           body + L"</Body></Message>";
}

std::wstring At(const std::wstring& text, const wchar_t* path) {
    XmlRef<IXMLDOMDocument> document(XmlLoadFromString(text.c_str()));
    XmlRef<IXMLDOMNode> node(document ? XmlSelectSingleNode(document.get(), path) : nullptr);
    std::wstring value;
    if (node) XmlGetElementString(node.get(), &value, SIZE_MAX);
    return value;
}

int Packages(const std::wstring& text) {
    XmlRef<IXMLDOMDocument> document(XmlLoadFromString(text.c_str()));
    int n = 0;
    while (document) {
        const std::wstring query = L"(//Package)[" + std::to_wstring(n + 1) + L"]";
        XmlRef<IXMLDOMNode> node(XmlSelectSingleNode(document.get(), query.c_str()));
        if (!node) break;
        ++n;
    }
    return n;
}

class Requests : public service_test::Service {
protected:
    void SetUp() override {
        Service::SetUp();
        server_ = UpdateServer::Get(&why_);
        if (!server_) GTEST_SKIP() << why_;
        why_ = nox_test::AccountTestsUnavailable();
        if (!why_.empty()) GTEST_SKIP() << "account tests skipped: " << why_;
        account_ = std::make_unique<nox_test::HostAccount>("us", "Us-p4ss!w0rd", true);
        ASSERT_TRUE(account_->ok());
        patch_test::StoreAdminAccount(account_->wname().c_str(), L"Us-p4ss!w0rd");
        plat::RegKey trust;
        ASSERT_EQ(0, trust.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nox\\Platform"));
        ASSERT_EQ(0, plat::RegSetString(trust.get(), L"TrustAnchorsFile", plat::FromUtf8(server_->TrustAnchor())));
        updates_ = nox_test::MakeTempFolder("updates");
        ::chmod(updates_.c_str(), 0777);
        patch_test::RemoveHomeFiles({"Common", "PYX"});
        patch_test::WriteClientXml({kCommon, kStandby});
        patch_test::WriteProductCodes({kCommon, kStandby});
        patch_test::WriteServerSettings(0, "HTTP", server_->Port(), updates_ + "\\QorAppUpdates");
        patch_test::WriteEmptyDownloadedInfo("Common", kCommon.name);
        patch_test::WriteEmptyDownloadedInfo("PYX", kStandby.name);
        State().pacingMs.store(10);
        State().appManagerThread.store(OwnQueue());
        State().requestMutexName = L"Global\\requests-" + std::to_wstring(::getpid());
        UINT id;
        std::wstring text;
        while (NextMessage(&id, &text)) {
        }
    }
    void TearDown() override {
        (void)RevertToSelf();
        patch_test::RemoveHomeFiles({"Common", "PYX"});
        Service::TearDown();
    }
    void Publish(const patch_test::HomeProduct& product, int packages) {
        std::vector<patch_test::PackageSpec> specs;
        for (int i = 0; i < packages; ++i) {
            patch_test::PackageSpec spec;
            spec.id = "PKG" + std::to_string(100 + i);
            spec.update = "Fix_" + std::to_string(i) + ".exe";
            spec.checksum = "0123456789abcdef0123456789abcdef";
            spec.sizeKb = 1;
            spec.version = 1 + i;
            specs.push_back(spec);
        }
        const std::string xml = patch_test::DescriptionXml(product.name, {{"1", "0", "0", specs}});
        ASSERT_TRUE(server_->PublishDescription(product.folder, xml, Signer::Maker, 1767225600, &why_)) << why_;
    }
    // The responses (2030) until the last one, or 2034; false on a time-out.
    bool Collect(std::vector<std::wstring>* responses, bool* done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            UINT id = 0;
            std::wstring text;
            if (!NextMessage(&id, &text)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if (id == THREAD_MESSAGE_REQUEST_DONE) {
                *done = true;
                return true;
            }
            if (id != THREAD_MESSAGE_RESPONSE) continue;
            responses->push_back(text);
            if (At(text, L"/Message/Header/Flags") == L"1") return true;
        }
        return false;
    }
    void Run(CProductsManager* manager, const std::wstring& request) {
        ASSERT_EQ(1, manager->InitialisePlugins()) << LogText();
        ASSERT_EQ(1, manager->SetRequest(request));
        ASSERT_EQ(1, manager->StartRequestThread());
    }
    UpdateServer* server_ = nullptr;
    std::unique_ptr<nox_test::HostAccount> account_;
    std::string updates_;
    std::string why_;
};

TEST_F(Requests, TwoProductsAnswerInOneSequence) {
    Publish(kCommon, 1);
    Publish(kStandby, 2);
    CProductsManager manager;
    Run(&manager, Request(L"R-1", {L"Nox Common", L"Nox Standby"}));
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
    Run(&manager, Request(L"R-2", {L"Nox Common"}));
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
    ASSERT_EQ(1, manager.SetRequest(Request(L"R-4", {L"Nox Common"})));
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

}  // namespace
