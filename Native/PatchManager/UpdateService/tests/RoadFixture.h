// The road of the update manager's tests: a test home with two products
// (ZQ Lumeno Nox Common and Standby) served by the loopback update server,
// the stored admin account the commands run under, and the request texts of
// a client. The home holds what an installation writes; the road itself
// makes the rest (the information files of downloaded updates, the status
// files).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HostAccounts.h"
#include "ProductsManager.h"
#include "Registry.h"
#include "ServiceFixture.h"
#include "ServiceState.h"
#include "Token.h"
#include "UpdateServer.h"
#include "WinTrust.h"
#include "XmlHelpers.h"

namespace service_test {

using patch_test::Signer;
using patch_test::UpdateServer;

// The 1, 0, 0 given for both products reappears in the Release element that Request writes and in
// the descriptions that Publish builds, so the three places change together.
inline const patch_test::HomeProduct kCommon{"ZQ Lumeno Nox Common", "common", "1", "0", "0", "44444005"};
inline const patch_test::HomeProduct kStandby{"ZQ Lumeno Nox Standby", "standby", "1", "0", "0", "44444002"};

// Names and ids are pasted in without escaping, so they must hold no XML markup characters. The
// download test searches the result for the self-closed end of the Release element and replaces
// exactly 17 characters there, so that spelling must stay. Length is a fixed 300 whatever the body
// holds.
inline std::wstring Request(const std::wstring& id, const std::vector<std::wstring>& products,
                            const wchar_t* type = L"UICommand", const wchar_t* command = L"101") {
    std::wstring body;
    for (const auto& p : products)
        body += L"<Product Name=\"" + p +
                L"\"><Release MajorVersion=\"1\" MinorVersion=\"0\" ServicePack=\"0\"/></Product>";
    return L"<?xml version=\"1.0\"?><Message><Header><Id>" + id + L"</Id><Source>UI</Source><Type>" + type +
           L"</Type><Length>300</Length><Flags>1</Flags><SequenceNumber>1</SequenceNumber><Command Id=\"" + command +
           L"\"/></Header><Body>" + body + L"</Body></Message>";
}

// Text that does not parse and a path without a match both give an empty string, so an expectation
// of empty cannot tell them from an empty element.
inline std::wstring At(const std::wstring& text, const wchar_t* path) {
    XmlRef<IXMLDOMDocument> document(XmlLoadFromString(text.c_str()));
    XmlRef<IXMLDOMNode> node(document ? XmlSelectSingleNode(document.get(), path) : nullptr);
    std::wstring value;
    if (node) XmlGetElementString(node.get(), &value, SIZE_MAX);
    return value;
}

inline int Packages(const std::wstring& text) {
    XmlRef<IXMLDOMDocument> document(XmlLoadFromString(text.c_str()));
    int n = 0;
    while (document) {
        // The parentheses number the packages over the whole document. With one package under each
        // of two products, (//Package)[2] finds the second, while //Package[2] would want a second
        // one within a single parent and find none.
        const std::wstring query = L"(//Package)[" + std::to_wstring(n + 1) + L"]";
        XmlRef<IXMLDOMNode> node(XmlSelectSingleNode(document.get(), query.c_str()));
        if (!node) break;
        ++n;
    }
    return n;
}

class RoadHome : public Service {
protected:
    // gtest still runs TearDown after a skip in here, so TearDown must cope with server_ null and
    // account_ unset.
    void SetUp() override {
        Service::SetUp();
        server_ = UpdateServer::Get(&why_);
        if (!server_) GTEST_SKIP() << why_;
        why_ = nox_test::AccountTestsUnavailable();
        if (!why_.empty()) GTEST_SKIP() << "account tests skipped: " << why_;
        ASSERT_NO_FATAL_FAILURE(patch_test::StoreHostAdmin(&account_, "us", "Us-p4ss!w0rd"));
        ASSERT_EQ(0u, plat::SetTrustAnchorsFile(plat::FromUtf8(server_->TrustAnchor())));
        updates_ = patch_test::SharedUpdatesFolder();
        patch_test::RemoveHomeFiles({"Common", "PYX"});
        patch_test::WriteClientXml({kCommon, kStandby});
        patch_test::WriteProductCodes({kCommon, kStandby});
        patch_test::WriteServerSettings(0, "HTTP", server_->Port(), updates_ + "\\QorAppUpdates");
        // OwnQueue creates the queue before any request thread starts, so messages posted to this
        // thread id have somewhere to land.
        State().appManagerThread.store(OwnQueue());
        // The process id keeps test processes running side by side from sharing one Global mutex.
        State().requestMutexName = L"Global\\requests-" + std::to_wstring(::getpid());
        UINT id;
        std::wstring text;
        // Drains what an earlier test left in this thread's queue; Collect would otherwise take it
        // for an answer.
        while (NextMessage(&id, &text)) {
        }
    }
    void TearDown() override {
        (void)RevertToSelf();
        patch_test::RemoveHomeFiles({"Common", "PYX"});
        Service::TearDown();
    }
    // Starts the request's thread, the plug-ins loaded first.
    void Run(CProductsManager* manager, const std::wstring& request) {
        // These assertions return from Run alone: the test body goes on, and a Collect after a
        // failed start waits out its whole time limit.
        ASSERT_EQ(1, manager->InitialisePlugins()) << LogText();
        ASSERT_EQ(1, manager->SetRequest(request));
        ASSERT_EQ(1, manager->StartRequestThread());
    }
    // The responses (2030) handed to this thread until the last one, or the
    // end of a request without any (2034, done); false on a time-out.
    bool Collect(std::vector<std::wstring>* responses, bool* done) {
        // Neither output is reset here: responses are appended and done is only ever set to true,
        // so a caller that reuses them clears them first.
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
            // With two products the first response carries 0 and the second 1, which ends the
            // wait. done keeps the caller's value on this path.
            if (At(text, L"/Message/Header/Flags") == L"1") return true;
        }
        return false;
    }
    // Only the description is published, not the package files, so a test that downloads publishes
    // its package itself. With 40 packages the ids run from PKG100 to PKG139 and the versions from
    // 1 to 40.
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
    UpdateServer* server_ = nullptr;
    std::unique_ptr<nox_test::HostAccount> account_;
    std::string updates_;
    std::string why_;
};

}  // namespace service_test
