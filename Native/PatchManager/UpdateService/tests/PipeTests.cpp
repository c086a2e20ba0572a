// The road of a request over the update manager's pipe: a client sends it,
// the pipe server hands it to the app-manager thread, the products manager
// runs it through the plug-ins against the loopback update server and the
// responses come back on the pipe.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AppManagerThread.h"
#include "CommunicationInterface.h"
#include "Handle.h"
#include "EventHandle.h"
#include "KernelObjects.h"
#include "PatchCommandsGlobals.h"
#include "Pipes.h"
#include "ProductsManager.h"
#include "RoadFixture.h"
#include "Scheduler.h"
#include "SignedImages.h"

namespace service_test {
namespace {

std::string Bytes(const std::wstring& text) { return plat::ToUtf16LeBytes(text); }

class Pipe : public RoadHome {
protected:
    void SetUp() override {
        RoadHome::SetUp();
        if (IsSkipped()) return;
        State().pipeName = L"\\\\.\\PIPE\\um-" + std::to_wstring(::getpid());
        State().stop.store(0);
        SetContext(CONTEXT_IDLE);
        pipe_ = std::make_unique<CNPipeCommunicationInterface>();
        products_ = std::make_unique<CProductsManager>();
        app_ = std::make_unique<CKROAppManagerThread>(products_.get(), pipe_.get());
        ASSERT_TRUE(app_->Start());
        ASSERT_EQ(1, pipe_->Initialise());
        ASSERT_EQ(15, pipe_->Start());
        for (int i = 0; i < 100 && !pipe_->Serving(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(pipe_->Serving());
    }
    void TearDown() override {
        if (app_) {
            PostThreadMessageW(app_->ThreadId(), THREAD_MESSAGE_SERVICE_STOP, 0, 0);
            app_->Join();
        }
        app_.reset();
        products_.reset();
        pipe_.reset();
        RoadHome::TearDown();
    }
    static std::unique_ptr<plat::PipeClient> Client() {
        std::unique_ptr<plat::PipeClient> client;
        EXPECT_EQ(0u, plat::PipeClient::Open(State().pipeName, &client));
        return client;
    }
    // The messages of one answer: until Flags 1, or nothing within the wait.
    static std::vector<std::wstring> Answer(plat::PipeClient* client, DWORD firstWaitMs = 30000) {
        std::vector<std::wstring> out;
        std::string bytes;
        DWORD wait = firstWaitMs;
        while (client->Read(&bytes, wait) == 0) {
            out.push_back(plat::FromU16Field(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2));
            if (At(out.back(), L"/Message/Header/Flags") == L"1") break;
            wait = 30000;
        }
        return out;
    }
    static bool Idle(int polls = 200) {
        for (int i = 0; i < polls; ++i) {
            if (State().context.load() == CONTEXT_IDLE) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // A scheduled check due at once: automatic checks on, an installed
    // application, its last scheduled success two days old (returned).
    uint64_t MakeScheduledCheckDue(plat::RegKey* key) {
        patch_test::WriteServerSettings(0, "HTTP", server_->Port(), updates_ + "\\QorAppUpdates",
                                        "[Schedule]\nAutoCheckUpdate=1\nWeekDay=0\nHour=" +
                                            std::to_string((std::time(nullptr) / 3600 + 12) % 24) + "\n");
        patch_test::SetRegistryText(kProductRoot + L"\\WebServer", L"Version", L"1.0");
        EXPECT_EQ(0, key->Create(HKEY_LOCAL_MACHINE, kProductRoot + L"\\Update Manager"));
        const uint64_t twoDaysAgo = static_cast<uint64_t>(std::time(nullptr)) - 2 * 86400;
        EXPECT_EQ(0, plat::RegSetQword(key->get(), L"LastScheduleSuccessTime_Vantor", twoDaysAgo));
        return twoDaysAgo;
    }
    const std::wstring kProductRoot = L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane";
    std::unique_ptr<CNPipeCommunicationInterface> pipe_;
    std::unique_ptr<CProductsManager> products_;
    std::unique_ptr<CKROAppManagerThread> app_;
};

TEST_F(Pipe, ACheckOfTwoProductsAnswersInOrder) {
    Publish(kCommon, 1);
    Publish(kStandby, 2);
    auto client = Client();
    const std::string request = Bytes(Request(L"P-1", {L"ZQ Lumeno Nox Common", L"ZQ Lumeno Nox Standby"}));
    ASSERT_EQ(0u, client->Write(request.data(), request.size()));
    const auto answer = Answer(client.get());
    ASSERT_EQ(2u, answer.size()) << LogText();
    EXPECT_EQ(L"0", At(answer[0], L"/Message/Header/SequenceNumber"));
    EXPECT_EQ(L"0", At(answer[0], L"/Message/Header/Flags"));
    EXPECT_EQ(L"1", At(answer[1], L"/Message/Header/SequenceNumber"));
    EXPECT_EQ(L"1", At(answer[1], L"/Message/Header/ReturnStatusCode"));
    EXPECT_EQ(1, Packages(answer[0]));
    EXPECT_EQ(2, Packages(answer[1]));
    EXPECT_TRUE(Idle());
    products_->JoinRequestThread();
}

TEST_F(Pipe, ARequestWhileOneRunsGetsNoAnswer) {
    Publish(kCommon, 40);
    clock_.percent.store(30);  // 300 ms after each response: the first request is still running
    auto first = Client();
    auto second = Client();
    const std::string a = Bytes(Request(L"P-2", {L"ZQ Lumeno Nox Common"}));
    const std::string b = Bytes(Request(L"P-3", {L"ZQ Lumeno Nox Common"}));
    ASSERT_EQ(0u, first->Write(a.data(), a.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(0u, second->Write(b.data(), b.size()));
    const auto answer = Answer(first.get());
    ASSERT_EQ(3u, answer.size()) << LogText();
    for (const auto& m : answer) EXPECT_EQ(L"P-2", At(m, L"/Message/Header/Id"));
    std::string none;
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), second->Read(&none, 300));
    EXPECT_TRUE(Idle());
    products_->JoinRequestThread();
}

TEST_F(Pipe, BadRequestsGetNoAnswerAndTheNextGoodOneDoes) {
    Publish(kCommon, 1);
    auto client = Client();
    const std::wstring noCommand = L"<Message><Header><Id>x</Id><Type>UICommand</Type></Header><Body/></Message>";
    const std::wstring unknown = Request(L"P-4", {L"ZQ Lumeno Nox Common"}, L"UICommand", L"150");
    const std::wstring longText(16384, L'a');
    for (const std::wstring& bad : {std::wstring(L"not xml"), noCommand, unknown, longText}) {
        const std::string bytes = Bytes(bad);
        ASSERT_EQ(0u, client->Write(bytes.data(), bytes.size()));
        std::string none;
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), client->Read(&none, 300)) << plat::ToUtf8(bad.substr(0, 40));
        EXPECT_TRUE(Idle());
    }
    // Too long, and empty: the client is disconnected.
    for (const std::string& bytes : {std::string(32769, 'a'), std::string()}) {
        auto other = Client();
        ASSERT_EQ(0u, other->Write(bytes.data(), bytes.size()));
        std::string none;
        EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), other->Read(&none, 5000)) << bytes.size();
    }
    auto good = Client();
    const std::string request = Bytes(Request(L"P-5", {L"ZQ Lumeno Nox Common"}));
    ASSERT_EQ(0u, good->Write(request.data(), request.size()));
    const auto answer = Answer(good.get());
    ASSERT_EQ(1u, answer.size()) << LogText();
    EXPECT_EQ(L"P-5", At(answer[0], L"/Message/Header/Id"));
    products_->JoinRequestThread();
}

// The plug-in's event reaches the update manager only through the exported
// handle: an event without a name, which nothing could open by name.
TEST_F(Pipe, TheUsersAnswerToAScheduledJobSetsTheFlagAndTheEvent) {
    std::unique_ptr<plat::NamedEvent> made;
    ASSERT_EQ(0u, plat::NamedEvent::Create(L"", true, false, &made));
    const std::shared_ptr<plat::NamedEvent> event = std::move(made);
    g_hUIResponseReceivedEvent = plat::NewEventHandle(event);
    SetContext(CONTEXT_SCHEDULER_JOB);
    giUIResponseForScheduleJob = 1;
    auto client = Client();
    auto answerWith = [&](const wchar_t* id, const wchar_t* status) {
        const std::wstring text = L"<Message><Header><Command Id=\"110\"/></Header><Body><JobId>" + std::wstring(id) +
                                  L"</JobId><JobStatus>" + status + L"</JobStatus></Body></Message>";
        const std::string bytes = Bytes(text);
        ASSERT_EQ(0u, client->Write(bytes.data(), bytes.size()));
    };
    answerWith(L"113", L"Postpone");
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), event->Wait(500));
    EXPECT_EQ(1, giUIResponseForScheduleJob);
    answerWith(L"114", L"postpone");
    EXPECT_EQ(0u, event->Wait(5000));
    EXPECT_EQ(0, giUIResponseForScheduleJob);
    event->Reset();
    answerWith(L"114", L"Continue");
    EXPECT_EQ(0u, event->Wait(5000));
    EXPECT_EQ(1, giUIResponseForScheduleJob);
    EXPECT_EQ(CONTEXT_SCHEDULER_JOB, State().context.load());
    (void)CloseHandle(g_hUIResponseReceivedEvent);
    g_hUIResponseReceivedEvent = nullptr;
    SetContext(CONTEXT_IDLE);
}

// The scheduler's first tick, with the last scheduled success two days old:
// a SchedulerCommand check runs and stores the new success time; during a
// job of the user interface the tick is skipped.
TEST_F(Pipe, TheFirstTickRunsADueScheduledCheck) {
    Publish(kCommon, 1);
    plat::RegKey key;
    const uint64_t twoDaysAgo = MakeScheduledCheckDue(&key);
    ASSERT_EQ(1, products_->InitialisePlugins()) << LogText();

    // Busy with a job of the user interface: the tick is skipped.
    SetContext(CONTEXT_UI_JOB);
    {
        CKROScheduler scheduler(products_.get());
        scheduler.SchedulerTick();
        for (int i = 0; i < 100 && LogText().find("Service is busy with UI job") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_NE(std::string::npos, LogText().find("Service is busy with UI job, Schedular job is skipped."));
    }
    SetContext(CONTEXT_IDLE);

    // Stored again so that the check is due once more.
    ASSERT_EQ(0, plat::RegSetQword(key.get(), L"LastScheduleSuccessTime_Vantor", twoDaysAgo));
    CKROScheduler scheduler(products_.get());
    ASSERT_EQ(25, scheduler.Init());
    ASSERT_EQ(1, scheduler.Start(100, 600000));
    uint64_t stored = twoDaysAgo;
    for (int i = 0; i < 1500 && stored == twoDaysAgo; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)plat::RegGetQword(key.get(), L"LastScheduleSuccessTime_Vantor", &stored);
    }
    EXPECT_GE(stored, twoDaysAgo + 86400) << LogText();
    EXPECT_NE(std::string::npos, LogText().find("Scheduler is posting the request to process."));
    EXPECT_TRUE(Idle());
    scheduler.Stop();
    products_->JoinRequestThread();
    patch_test::SetRegistryText(kProductRoot + L"\\WebServer", L"Version", nullptr);
}

// Everything at once, as in a running update manager: the start-up loads
// the plug-ins while the first request comes in, clients ask side by side
// (one of them answers a scheduled job), and the scheduler ticks every few
// milliseconds with a check due. Each request is answered whole or not at
// all, and the process ends idle. (The threaded build runs this for races.)
TEST_F(Pipe, ClientsAndTicksTogether) {
    Publish(kCommon, 20);
    Publish(kStandby, 3);
    plat::RegKey key;
    (void)MakeScheduledCheckDue(&key);

    const int rounds = nox_test::LongTests() ? 6 : 2;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    // The fourth asks for downloads that fail when no check came first.
    const auto request = [](int c, const std::wstring& id) {
        if (c == 3) return Request(id, {L"ZQ Lumeno Nox Standby"}, L"UICommand", L"102");
        return c == 2 ? Request(id, {L"ZQ Lumeno Nox Standby", L"ZQ Lumeno Nox Common"})
                      : Request(id, {L"ZQ Lumeno Nox Common"});
    };
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&, c] {
            auto client = Client();
            // On a loaded machine every round of every client may meet a
            // running job; the clients then go on asking (for at most a
            // minute) until one request is answered whole.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (int r = 0;
                 client && (r < rounds || (answered.load() == 0 && std::chrono::steady_clock::now() < giveUp)); ++r) {
                const std::wstring id = L"T-" + std::to_wstring(c) + L"-" + std::to_wstring(r);
                const std::string bytes = Bytes(request(c, id));
                if (client->Write(bytes.data(), bytes.size()) != 0) return;
                // This request's messages and the job statuses of this
                // client's requests; nothing else. A request that came while
                // a job ran gets no answer; one whose answer came after the
                // read gave up (a loaded machine) may still answer during a
                // later round of the same client.
                std::string raw;
                while (client->Read(&raw, 1500) == 0) {
                    const std::wstring m =
                        plat::FromU16Field(reinterpret_cast<const char16_t*>(raw.data()), raw.size() / 2);
                    const std::wstring type = At(m, L"/Message/Header/Type");
                    EXPECT_NE(L"SchedulerCommand", type) << "a scheduled job's answer goes to nobody";
                    if (type == L"SchedulerCommand" || type == L"BackEnd Message") continue;
                    const std::wstring got = At(m, L"/Message/Header/Id");
                    const std::wstring mine = L"T-" + std::to_wstring(c) + L"-";
                    if (got != id && got.rfind(mine, 0) == 0 && std::stoi(got.substr(mine.size())) < r) continue;
                    EXPECT_EQ(id, got);
                    if (At(m, L"/Message/Header/Flags") == L"1") {
                        ++answered;
                        break;
                    }
                }
            }
        });
    clients.emplace_back([&] {
        auto client = Client();
        const std::string bytes = Bytes(
            L"<Message><Header><Command Id=\"110\"/></Header><Body><JobId>114</JobId><JobStatus>Continue"
            L"</JobStatus></Body></Message>");
        for (int r = 0; r < 4 * rounds && client; ++r) {
            if (client->Write(bytes.data(), bytes.size()) != 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    // The start-up's own load of the plug-ins, while the requests come in.
    EXPECT_EQ(1, products_->InitialisePlugins()) << LogText();
    CKROScheduler scheduler(products_.get());
    ASSERT_EQ(25, scheduler.Init());
    ASSERT_EQ(1, scheduler.Start(0, 25));
    for (auto& t : clients) t.join();
    scheduler.Stop();
    EXPECT_GE(answered.load(), 1) << LogText();
    EXPECT_NE(std::string::npos, LogText().find("Scheduler is posting the request to process."));
    EXPECT_TRUE(Idle(1500)) << "a scheduled job may still run";
    products_->JoinRequestThread();
    patch_test::SetRegistryText(kProductRoot + L"\\WebServer", L"Version", nullptr);
}

// A client written apart (Python) checks every message it gets: it parses
// and its Length follows the rule.
TEST_F(Pipe, AClientWrittenApartFindsEveryMessageWellFormed) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/python3";
    Publish(kCommon, 40);
    const std::string request = nox_test::MakeTempFolder("client") + "/request.xml";
    nox_test::WriteHostFile(request, Bytes(Request(L"P-6", {L"ZQ Lumeno Nox Common"})));
    std::string out;
    EXPECT_EQ(0, nox_test::RunProgram(
                     {"/usr/bin/python3",
                      std::string(NOX_SOURCE_DIR) + "/Native/PatchManager/UpdateService/tests/pipe_client.py",
                      plat::PipeHostPath(State().pipeName), request, "60"},
                     &out))
        << out;
    EXPECT_NE(std::string::npos, out.find("message 2 ")) << out;
    EXPECT_NE(std::string::npos, out.find("answered")) << out;
    EXPECT_TRUE(Idle());
    products_->JoinRequestThread();
}

}  // namespace
}  // namespace service_test
