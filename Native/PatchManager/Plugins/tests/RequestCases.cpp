// A request through the product manager: the current product, the commands
// a request makes, the requested packages and releases, and the notice
// before a download.
#include <algorithm>
#include <memory>
#include <vector>

#include "EventHandle.h"
#include "KernelObjects.h"
#include "NoxCheckUpdateCommand.h"
#include "PatchCommand.h"
#include "PatchUtilities.h"
#include "PluginFixture.h"
#include "Requests.h"
#include "UiResponse.h"

namespace {

// The plug-in's wait for the user's answer while a case asks for a short one
// (0: the plug-in's own).
DWORD g_noticeWaitMs = 0;

}  // namespace

extern "C" void NoxUiResponseWait(DWORD* waitMs) {
    if (g_noticeWaitMs) *waitMs = g_noticeWaitMs;
}

namespace {

using plugin_test::PluginRules;
using plugin_test::TestManager;

stRequest Request(const wchar_t* type, const wchar_t* command, const wchar_t* product = L"Nox Common") {
    return plugin_test::OneReleaseRequest(type, command, product, L"7", {L"p1", L"P1"});
}

std::vector<DWORD> CommandIds(TestManager& manager) {
    std::vector<DWORD> ids;
    for (ICommandBase* command : manager.m_vecCommands) ids.push_back(command->GetCommand());
    return ids;
}

// Two releases of the product with two packages each.
std::unique_ptr<CProductList> Available() {
    auto list = std::make_unique<CProductList>();
    for (const wchar_t* minor : {L"0", L"1"}) {
        auto* product = new CProduct();
        product->SetAttribute(L"Name", L"Nox Common");
        product->SetAttribute(L"MajorVersion", L"7");
        product->SetAttribute(L"MinorVersion", minor);
        product->SetAttribute(L"ServicePack", L"0");
        product->SetAttribute(L"ProductID", MakeProductID(L"44444005", L"7", minor, L"0").c_str());
        for (const wchar_t* id : {L"P1", L"P2"}) {
            auto* patch = new CPatchInfo();
            patch->SetAttribute(L"Id", id);
            product->AddPatchInfo(patch);
        }
        list->AddProduct(product);
    }
    return list;
}

TEST_F(PluginRules, TheCommandsOfEachRequest) {
    struct Row {
        const char* name;
        const char* schedule;
        const wchar_t* type;
        const wchar_t* command;
        std::vector<DWORD> expected;
    } rows[] = {
        {"check without automatic download", "AutoDownload=0", L"UICommand", L"101", {101}},
        {"check with automatic download", "AutoDownload=1", L"UICommand", L"101", {101, 102}},
        {"download request", "AutoDownload=0", L"UICommand", L"102", {101, 102}},
        {"the type in other letter case", "", L"uicommand", L"101", {101}},
        {"unknown command number", "AutoDownload=1", L"UICommand", L"109", {}},
        {"scheduler without automatic check", "AutoCheckUpdate=0\r\nAutoDownload=1", L"SchedulerCommand", L"101", {}},
        {"scheduler with automatic check", "AutoCheckUpdate=1", L"SchedulerCommand", L"101", {101}},
        {"scheduler with check and download",
         "AutoCheckUpdate=1\r\nAutoDownload=1",
         L"SchedulerCommand",
         L"0",
         {101, 102}},
        {"unknown type", "AutoCheckUpdate=1\r\nAutoDownload=1", L"ServiceImportCommand", L"101", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteSettings(std::string("[Schedule]\r\n") + row.schedule + "\r\n");
        TestManager manager;
        ASSERT_EQ(1, manager.Initialise());
        stRequest request = Request(row.type, row.command);
        manager.m_pCurrentRequest = &request;
        ASSERT_EQ(1, manager.CreateCommands());
        EXPECT_EQ(row.expected, CommandIds(manager));
        if (!row.expected.empty() && std::wstring(row.type) == L"UICommand") {
            EXPECT_EQ(L"Common", manager.m_vecCommands.front()->ComponentWord);
        }
        manager.DeleteCommandObjects();
        EXPECT_TRUE(manager.m_vecCommands.empty());
        // A request without commands answers no list and leaves ok as it was.
        if (row.expected.empty()) {
            int ok = 1;
            EXPECT_EQ(nullptr, manager.Execute(&request, ok));
            EXPECT_EQ(1, ok);
        }
    }
}

TEST_F(PluginRules, AManagerTheHostDeletesReleasesWhatItHolds) {
    // A list and a command that count their own destruction.
    static int listsGone = 0, commandsGone = 0;
    struct CountedList : CProductList {
        ~CountedList() override { ++listsGone; }
    };
    struct CountedDownload : CDownload {
        ~CountedDownload() override { ++commandsGone; }
    };
    listsGone = commandsGone = 0;
    auto* manager = new TestManager();
    manager->m_pCurrentList = new CountedList();
    manager->m_vecCommands.push_back(new CountedDownload());
    manager->m_vecCommands.push_back(new CountedDownload());
    IProductManagerInterface* host = manager;
    // The host deletes through the interface; the leak checker also finds what stays.
    delete host;
    EXPECT_EQ(1, listsGone);
    EXPECT_EQ(2, commandsGone);
}

TEST_F(PluginRules, WithoutSettingsTheManagerIsNotReady) {
    (void)std::remove((plugin_test::KroHost() + "PMSettings.INI").c_str());
    TestManager manager;
    EXPECT_EQ(0, manager.Initialise());
}

TEST_F(PluginRules, TheCurrentProductComesFromTheProductCodes) {
    gvantorAppsMap.erase(L"Nox Common");
    TestManager manager;
    ASSERT_EQ(1, manager.SetCommandBaseProductContext());
    EXPECT_STREQ(L"Nox Common", gszCurrentProduct);
    EXPECT_EQ(7169u, gvantorAppsMap.at(L"Nox Common"));
    // A name already registered keeps its text id.
    gvantorAppsMap[L"Nox Common"] = 1;
    ASSERT_EQ(1, manager.SetCommandBaseProductContext());
    EXPECT_EQ(1u, gvantorAppsMap.at(L"Nox Common"));
    gvantorAppsMap.erase(L"Nox Common");

    // A name of 50 characters does not fit: the current product is empty.
    const std::string longName(50, 'N');
    WriteKroFile("PMProductCodes.xml", "<Products><Product Name=\"" + longName + "\" ID=\"44444005\"/></Products>");
    ASSERT_EQ(1, manager.SetCommandBaseProductContext());
    EXPECT_STREQ(L"", gszCurrentProduct);
    gvantorAppsMap.erase(L"");

    // Without the plug-in's product the request fails and changes nothing.
    WriteKroFile("PMProductCodes.xml", "<Products><Product Name=\"Other\" ID=\"44444001\"/></Products>");
    CopyRecordText(gszCurrentProduct, L"Before");
    stRequest request = Request(L"UICommand", L"101");
    int ok = 1;
    EXPECT_EQ(nullptr, manager.Execute(&request, ok));
    EXPECT_EQ(0, ok);
    EXPECT_STREQ(L"Before", gszCurrentProduct);
    EXPECT_NE(std::string::npos, LogText().find("ProductCodes Xml has some missing elements"));
}

TEST_F(PluginRules, ADownloadRequestForAnotherProductFailsAtThePathOfItsInformationFile) {
    TestManager manager;
    ASSERT_EQ(1, manager.Initialise());
    stRequest request = Request(L"UICommand", L"102", L"Nox Standby");
    int ok = 1;
    EXPECT_EQ(nullptr, manager.Execute(&request, ok));
    EXPECT_EQ(0, ok);
    EXPECT_NE(std::string::npos, LogText().find("Failed: Failed to get Available xml file path"));
    EXPECT_TRUE(manager.m_vecCommands.empty());

    stRequest empty = Request(L"UICommand", L"102");
    empty.products.clear();
    ok = 1;
    EXPECT_EQ(nullptr, manager.Execute(&empty, ok));
    EXPECT_EQ(0, ok);
}

TEST_F(PluginRules, TheRequestedPackagesOfTheRequestedReleases) {
    std::unique_ptr<CProductList> available = Available();
    TestManager manager;
    stRequest request = Request(L"UICommand", L"102");
    int ok = 1;
    std::unique_ptr<CProductList> prepared(manager.PrepareProductListFromstRequest(available.get(), &request, ok));
    EXPECT_EQ(1, ok);
    ASSERT_NE(nullptr, prepared);
    ASSERT_EQ(1u, prepared->Count());
    const CProduct* product = prepared->Find(L"44444005700");
    ASSERT_NE(nullptr, product);
    // "p1" and "P1" name the same package, held once.
    ASSERT_EQ(1u, product->PatchCount());
    EXPECT_EQ(L"P1", product->Patches().begin()->second->Id);

    // Releases the file does not have give an empty list; the run goes on with it.
    CopyRecordText(request.products[0].releases[0].MinorVersion, L"9");
    prepared.reset(manager.PrepareProductListFromstRequest(available.get(), &request, ok));
    EXPECT_EQ(1, ok);
    ASSERT_NE(nullptr, prepared);
    EXPECT_EQ(0u, prepared->Count());
}

// A release published without a service pack ("" or "0") is found by a
// request that asks with either form; another service pack is not.
TEST_F(PluginRules, ServicePacksEmptyAndZeroMatchInRequests) {
    const struct {
        const wchar_t *published, *asked;
        size_t found;
    } rows[] = {
        {L"0", L"", 1}, {L"", L"0", 1}, {L"", L"", 1},    {L"0", L"0", 1},
        {L"1", L"", 0}, {L"", L"1", 0}, {L"0", L"00", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(plat::ToUtf8(std::wstring(L"published '") + row.published + L"', asked '" + row.asked + L"'"));
        CProductList available;
        auto* product = new CProduct();
        product->SetAttribute(L"Name", L"Nox Common");
        product->SetAttribute(L"MajorVersion", L"7");
        product->SetAttribute(L"MinorVersion", L"0");
        product->SetAttribute(L"ServicePack", row.published);
        product->SetAttribute(L"ProductID", MakeProductID(L"44444005", L"7", L"0", row.published).c_str());
        auto* patch = new CPatchInfo();
        patch->SetAttribute(L"Id", L"P1");
        product->AddPatchInfo(patch);
        available.AddProduct(product);
        TestManager manager;
        for (const wchar_t* command : {L"101", L"102"}) {
            stRequest request = Request(L"UICommand", command);
            CopyRecordText(request.products[0].releases[0].ServicePack, row.asked);
            int ok = 1;
            std::unique_ptr<CProductList> result(std::wstring(command) == L"102"
                                                     ? manager.PrepareProductListFromstRequest(&available, &request, ok)
                                                     : manager.FilterProductListAsPerTheRelease(&available, &request));
            ASSERT_NE(nullptr, result);
            EXPECT_EQ(row.found, result->Count()) << plat::ToUtf8(command);
            if (row.found) {
                ASSERT_EQ(1u, result->Products().begin()->second->PatchCount());
            }
        }
    }
}

TEST_F(PluginRules, TheReleaseFilterCopiesTheRequestedReleasesWhole) {
    std::unique_ptr<CProductList> available = Available();
    TestManager manager;
    stRequest request = Request(L"UICommand", L"101");
    std::unique_ptr<CProductList> filtered(manager.FilterProductListAsPerTheRelease(available.get(), &request));
    ASSERT_NE(nullptr, filtered);
    ASSERT_EQ(1u, filtered->Count());
    EXPECT_EQ(2u, filtered->Find(L"44444005700")->PatchCount());
    EXPECT_EQ(2u, available->Count());
    EXPECT_NE(filtered->Find(L"44444005700"), available->Find(L"44444005700"));
    CopyRecordText(request.products[0].releases[0].MinorVersion, L"9");
    filtered.reset(manager.FilterProductListAsPerTheRelease(available.get(), &request));
    ASSERT_NE(nullptr, filtered);
    EXPECT_EQ(0u, filtered->Count());
}

// The notice before a download, switched on for the case. The host's side
// (the user's answer) is played by the job-status call-back.
class NoticeBeforeDownload : public PluginRules {
protected:
    static inline int answer = -1;  // -1 no answer, else the user's answer
    static inline std::vector<std::wstring> statuses;
    static int Callback(JobInfo* info) {
        EXPECT_EQ(114, info->JobId);
        EXPECT_STREQ(L"PM Schedule Job", info->JobName);
        EXPECT_STREQ(L"Nox Common", info->ProductName);
        statuses.push_back(info->JobStatus);
        if (answer >= 0 && statuses.size() == 1) {
            giUIResponseForScheduleJob = answer;
            // The named event, and the update manager's way to it: the exported handle.
            EXPECT_TRUE(plat::NamedEvent::Exists(plugin::kUiResponseEventName));
            const auto event = plat::EventOfHandle(g_hUIResponseReceivedEvent);
            EXPECT_NE(nullptr, event);
            if (event) event->Set();
        }
        return 1;
    }
    void SetUp() override {
        PluginRules::SetUp();
        statuses.clear();
        g_noticeWaitMs = 50;
        previous_ = SetPatchManagerServiceCallBack(&Callback);
        CopyRecordText(gszCurrentProduct, L"Nox Common");
    }
    void TearDown() override {
        SetPatchManagerServiceCallBack(previous_);
        g_noticeWaitMs = 0;
        giUIResponseForScheduleJob = 1;
        PluginRules::TearDown();
    }
    // Runs a scheduled download of the list with the notice on; ok and the
    // manager's flag afterwards.
    CProductList* RunScheduled(TestManager& manager, int& ok) {
        manager.m_iNotifyBeforeDownload = 1;
        manager.m_pCurrentRequest = &request_;
        manager.m_pCurrentList = Available().release();
        manager.m_vecCommands.push_back(new CDownload());
        ok = 1;
        return manager.RunCommands(ok);
    }
    PFN_PatchManagerServiceCallBack previous_ = nullptr;
    stRequest request_ = Request(L"SchedulerCommand", L"0");
};

TEST_F(NoticeBeforeDownload, APostponedDownloadDoesNotRunAndKeepsTheList) {
    answer = 0;
    TestManager manager;
    int ok = 1;
    std::unique_ptr<CProductList> list(RunScheduled(manager, ok));
    EXPECT_EQ(1, ok);
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(2u, list->Count());
    EXPECT_EQ(std::vector<std::wstring>{L"Active"}, statuses);
    EXPECT_EQ(1, giUIResponseForScheduleJob);
    EXPECT_EQ(nullptr, g_hUIResponseReceivedEvent);
    EXPECT_FALSE(plat::NamedEvent::Exists(plugin::kUiResponseEventName));
    EXPECT_TRUE(manager.m_vecCommands.empty());
    EXPECT_NE(std::string::npos, LogText().find("User requested to postpone the job to next schedule"));
    EXPECT_EQ(std::string::npos, LogText().find("Command failed"));
}

TEST_F(NoticeBeforeDownload, AnAnswerToGoOnRunsTheDownload) {
    answer = 1;
    TestManager manager;
    int ok = 1;
    std::unique_ptr<CProductList> list(RunScheduled(manager, ok));
    EXPECT_EQ(std::vector<std::wstring>{L"Active"}, statuses);
    EXPECT_EQ(0, manager.m_iNotifyBeforeDownload);
    EXPECT_EQ(nullptr, g_hUIResponseReceivedEvent);
    EXPECT_NE(std::string::npos, LogText().find("User requested to continue with the current scheduled job."));
    // The download ran: here it finds no environment and the request fails.
    EXPECT_EQ(0, ok);
    EXPECT_EQ(nullptr, list);
    EXPECT_NE(std::string::npos, LogText().find("FAILED: 102 Command failed"));
}

TEST_F(NoticeBeforeDownload, WithoutAnAnswerTheDownloadGoesOn) {
    answer = -1;
    giUIResponseForScheduleJob = 0;
    TestManager manager;
    int ok = 1;
    std::unique_ptr<CProductList> list(RunScheduled(manager, ok));
    EXPECT_EQ((std::vector<std::wstring>{L"Active", L"Completed"}), statuses);
    EXPECT_EQ(1, giUIResponseForScheduleJob);
    EXPECT_EQ(0, manager.m_iNotifyBeforeDownload);
    EXPECT_NE(std::string::npos, LogText().find("User didn't respond before 5 minutes."));
    EXPECT_NE(std::string::npos, LogText().find("FAILED: 102 Command failed"));
}

}  // namespace
