/*
 * Checks mailslots from both ends: a reader creates the slot, a writer opens it by name, and each
 * Write comes out of one Read as a whole message. The slot lives only as long as its reader, so
 * Create has to come before the writer's Open. The calls return a Windows error code, with 0 for
 * success.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "Errors.h"
#include "Mailslots.h"
#include "TestSupport.h"

namespace {

// Both tests that create a slot share this name, which works because the first reader's end frees
// it.
const std::wstring kSlot = L"\\\\.\\mailslot\\0F1E2D3C-Test-Slot";

TEST(Mailslots, WriterNeedsAReaderAndEachWriteIsOneMessage) {
    plat::MailslotWriter writer;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, writer.Open(kSlot));
    {
        plat::MailslotReader reader;
        ASSERT_EQ(0u, reader.Create(kSlot));
        plat::MailslotReader second;
        EXPECT_EQ(ERROR_ALREADY_EXISTS, second.Create(kSlot));
        // Names compare without case, as on Windows.
        ASSERT_EQ(0u, writer.Open(L"\\\\.\\MAILSLOT\\0f1e2d3c-test-slot"));
        // Exactly as long as the limit given to Read below, so the largest message that fits must
        // arrive uncut.
        const std::string big(4096, 'x');
        ASSERT_EQ(0u, writer.Write("abcdef", 6));
        ASSERT_EQ(0u, writer.Write(big.data(), big.size()));
        std::string message;
        ASSERT_EQ(0u, reader.Read(&message, 4096, 1000));
        EXPECT_EQ("abcdef", message);
        ASSERT_EQ(0u, reader.Read(&message, 4096, 1000));
        EXPECT_EQ(big, message);
        EXPECT_EQ(static_cast<DWORD>(ERROR_TIMEOUT), reader.Read(&message, 4096, 10));

        std::string host;
        ASSERT_EQ(0u, plat::MailslotHostPath(kSlot, &host));
        struct stat st {};
        // Cutting at the last slash leaves the folder that holds the slot.
        ASSERT_EQ(0, ::stat(host.substr(0, host.rfind('/')).c_str(), &st));
        EXPECT_EQ(0700u, st.st_mode & 0777) << "the mailslot folder is the owner's alone";
    }
    // The reader has gone: the mailslot is gone too.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, writer.Write("x", 1));
    // A writer already open learns of the loss at its next Write, a new one at Open.
    plat::MailslotWriter late;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, late.Open(kSlot));
}

TEST(Mailslots, NamesOtherThanOneComponentAreRefused) {
    std::string host;
    // A ".." or a slash of either kind would lead to another folder if it were taken into the host
    // path.
    for (const wchar_t* name : {L"", L"\\\\.\\mailslot\\", L"\\\\.\\pipe\\x", L"\\\\.\\mailslot\\a\\b",
                                L"\\\\.\\mailslot\\..", L"mailslot\\x", L"\\\\.\\mailslot\\a/b"})
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), plat::MailslotHostPath(name, &host)) << name;
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE),
              plat::MailslotHostPath(L"\\\\.\\mailslot\\" + std::wstring(200, L'n'), &host));
}

TEST(Mailslots, MessagesOfAnotherProcessArriveWhole) {
    plat::MailslotReader reader;
    ASSERT_EQ(0u, reader.Create(kSlot));
    // The child reports failure by its exit code, 1 for Open and 2 for Write, as a failed
    // expectation there would not reach the parent.
    const pid_t child = nox_test::RunInChild([] {
        plat::MailslotWriter writer;
        if (writer.Open(kSlot)) return 1;
        for (int i = 0; i < 20; ++i) {
            const std::string m = "message " + std::to_string(i);
            if (writer.Write(m.data(), m.size())) return 2;
        }
        return 0;
    });
    // More messages than the queue holds: the writer waits while the reader takes them.
    for (int i = 0; i < 20; ++i) {
        std::string message;
        ASSERT_EQ(0u, reader.Read(&message, 100, 5000));
        EXPECT_EQ("message " + std::to_string(i), message);
    }
    // Waited for only after the reads, since the child may be blocked in Write until its messages
    // are taken.
    EXPECT_EQ(0, nox_test::WaitChild(child));
}

}  // namespace
