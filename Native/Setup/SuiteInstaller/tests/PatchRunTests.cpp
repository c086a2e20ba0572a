// The run of a patch: prechecks, operations in sequence with their
// conditions, restarts, failures and test mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "InstallerTest.h"
#include "Patch/Patch.h"
#include "Utility/ResultCodes.h"
#include "XmlFragment.h"

namespace {

using installer_test::LogText;

// An operation whose run gives a set code and records that it ran; a restart
// request is a success, as for a command line's reboot codes.
class Scripted : public COperation {
public:
    Scripted(int seq, int code, std::vector<int>* ran) : code_(code), ran_(ran) { sequence = seq; }
    int Run() override {
        ran_->push_back(sequence);
        return code_;
    }
    DWORD Read(xmlNode*) override { return 0; }
    bool IsSucceeded() const override { return result == 0 || NeedReboot(); }
    std::wstring GetSuccessText() const override { return L"ok " + std::to_wstring(sequence); }
    std::wstring GetFailureText() const override { return L"failed " + std::to_wstring(sequence); }

private:
    int code_;
    std::vector<int>* ran_;
};

class PatchRun : public installer_test::Fixture {
protected:
    Scripted* Add(int seq, int code) {
        auto op = std::make_unique<Scripted>(seq, code, &ran_);
        Scripted* raw = op.get();
        OperationPtr p(std::move(op));
        EXPECT_EQ(0u, InsertOperationBySequence(&p, &patch_.operations));
        return raw;
    }
    void Condition(ConditionList* list, bool holds, const std::string& attributes = "") {
        XmlFragment f("<Condition " + attributes + "><File type='Exist'><Path>" +
                      (holds ? folder_ : folder_ + "/absent") + "</Path></File></Condition>");
        ASSERT_EQ(0u, CCondition::Create(f.root(), list));
    }
    CPatch patch_;
    CInstallState state_;
    std::vector<int> ran_;
};

TEST_F(PatchRun, NothingToDo) {
    EXPECT_EQ(0u, InstallThreadProc(&patch_, &state_, nullptr));
    EXPECT_EQ(0u, state_.exitCode);
    EXPECT_NE(std::wstring::npos, LogText().find(L"No valid operations are defined."));
}

TEST_F(PatchRun, AFailedPrecheckRunsNothing) {
    Condition(&patch_.preChecks, true);
    Condition(&patch_.preChecks, false, "reason='42' errcode='0xE1010577'");
    Add(10, 0);
    InstallThreadProc(&patch_, &state_, nullptr);
    EXPECT_EQ(0xE1010577u, state_.exitCode);
    EXPECT_EQ(42, state_.failureReason);
    EXPECT_TRUE(ran_.empty());
}

TEST_F(PatchRun, RestartsFailuresAndConditions) {
    struct Step {
        int seq, code;
        const char* reboot;
        bool rebootSkip, errorContinue, conditionHolds;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        DWORD result;
        std::vector<int> ran;
        int reason;
    } cases[] = {
        {"a restart going on, a skip once pending",
         {{10, 3010, "ReallySuppress", false, false, true},
          {20, 0, "", true, false, true},
          {30, 0, "", false, false, true}},
         3010,
         {10, 30},
         0},
        {"a restart that stops the run",
         {{10, 3010, "suppress", false, false, true}, {20, 0, "", false, false, true}, {30, 0, "", false, false, true}},
         3010,
         {10},
         0},
        {"force stops too", {{10, 3010, "Force", false, false, true}, {20, 0, "", false, false, true}}, 3010, {10}, 0},
        {"a failure that goes on", {{10, 5, "", false, true, true}, {20, 0, "", false, false, true}}, 0, {10, 20}, 0},
        {"a failure that stops",
         {{10, static_cast<int>(SI_E_COMMAND_START), "", false, false, true}, {20, 0, "", false, false, true}},
         SI_E_COMMAND_START,
         {10},
         10},
        {"a condition that does not hold",
         {{10, 0, "", false, false, false}, {20, 7, "", false, true, true}},
         0,
         {20},
         0},
    };
    for (const Case& c : cases) {
        patch_.operations.clear();
        ran_.clear();
        state_ = CInstallState();
        for (const Step& s : c.steps) {
            Scripted* op = Add(s.seq, s.code);
            if (*s.reboot) op->rebootMode = plat::FromUtf8(s.reboot);
            op->rebootSkip = s.rebootSkip;
            op->errorContinue = s.errorContinue;
            if (!s.conditionHolds) Condition(&op->conditions, false);
        }
        EXPECT_EQ(c.result, patch_.ExecuteOperation(&state_)) << c.what;
        EXPECT_EQ(c.ran, ran_) << c.what;
        EXPECT_EQ(c.reason, state_.failureReason) << c.what;
        EXPECT_EQ(c.result == 3010, state_.rebootPending) << c.what;
    }
}

TEST_F(PatchRun, TestMode) {
    struct Case {
        bool info, ignorePreCheck, ignoreDetail;
        DWORD exitCode;
        std::vector<int> ran;
    } cases[] = {
        {false, false, false, 0xE1010500u, {}},  // the switch alone: prechecks run, nothing is listed
        {true, true, true, 0, {20, 30}},         // prechecks skipped, 30's condition not asked
        {true, true, false, 0, {20}},            // 30's condition decides
        {true, false, true, 0xE1010500u, {}},    // prechecks run and fail
    };
    for (const Case& c : cases) {
        CPatch patch;
        ran_.clear();
        Condition(&patch.preChecks, false);
        for (int seq : {10, 20, 30}) {
            OperationPtr op = std::make_unique<Scripted>(seq, 0, &ran_);
            if (seq == 30) Condition(&op->conditions, false);
            ASSERT_EQ(0u, InsertOperationBySequence(&op, &patch.operations));
        }
        if (c.info) {
            patch.testInfo = std::make_unique<CTestInfo>();
            patch.testInfo->sequences = {20, 30};
            patch.testInfo->ignorePreCheck = c.ignorePreCheck;
            patch.testInfo->ignoreDetailCondition = c.ignoreDetail;
        }
        CInstallState state;
        state.testMode = true;
        InstallThreadProc(&patch, &state, nullptr);
        EXPECT_EQ(c.exitCode, state.exitCode) << c.info << c.ignorePreCheck << c.ignoreDetail;
        EXPECT_EQ(c.ran, ran_) << c.info << c.ignorePreCheck << c.ignoreDetail;
    }
    // The switch without test information, prechecks holding: every operation ignored.
    CPatch patch;
    ran_.clear();
    OperationPtr op = std::make_unique<Scripted>(10, 0, &ran_);
    ASSERT_EQ(0u, InsertOperationBySequence(&op, &patch.operations));
    CInstallState state;
    state.testMode = true;
    InstallThreadProc(&patch, &state, nullptr);
    EXPECT_EQ(0u, state.exitCode);
    EXPECT_TRUE(ran_.empty());
    EXPECT_NE(std::wstring::npos, LogText().find(L"Ignoring operation 10..."));
}

// A wizard's page is told each stage; a missing string repeats the last text.
TEST_F(PatchRun, TheInstallPageHearsEachStage) {
    struct Page : IInstallProgress {
        std::wstring LoadString(int id) override { return id == 364 ? L"" : L"s" + std::to_wstring(id); }
        void Status(const std::wstring& text) override { texts.push_back(text); }
        void Ended() override { ended = true; }
        std::vector<std::wstring> texts;
        bool ended = false;
    } page;
    Add(10, 0);
    InstallThreadProc(&patch_, &state_, &page);
    EXPECT_EQ((std::vector<std::wstring>{L"s363", L"s363", L"s365"}), page.texts);
    EXPECT_TRUE(page.ended);
}

}  // namespace
