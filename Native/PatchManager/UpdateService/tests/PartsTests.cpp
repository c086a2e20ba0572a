// The job-status call-back without mails, the message dumps and the thread
// messages' own copies of their texts.
#include <gtest/gtest.h>

#include <string>

#include "MessageDumps.h"
#include "PatchUtilities.h"
#include "ProductRecords.h"
#include "RequestMessages.h"
#include "ServiceFixture.h"
#include "ServiceState.h"
#include "StatusCallBack.h"

namespace {

using service_test::Service;

class Parts : public Service {
protected:
    void SetUp() override {
        Service::SetUp();
        State().pacingMs.store(10);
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

}  // namespace
