// Crashes of the key store's writers: a power cut after every file operation
// in turn (in process, through the fault-injecting file system), and SIGKILLs
// of a writing process at random moments.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "FaultFs.h"
#include "KeyStore/PasswordManagement.h"
#include "KeyStoreTestSupport.h"

using namespace plat;
using namespace nox_test;

namespace {

// Adds the journal says were completed.
size_t CountCommitted(const std::string& journal) {
    std::ifstream in(journal);
    char what;
    unsigned n;
    size_t count = 0;
    while (in >> what >> n) count += what == 'A';
    return count;
}

struct CrashCase {
    const char* name;
    std::function<void()> run;
    std::set<uint32_t> before, after;
};

}  // namespace

// Every file operation of each writer is followed, in turn, by a power cut;
// what the cut leaves must open under the saved account and hold the records
// of before or of after the operation, never anything else.
TEST(KeyStoreCrash, PowerCutAfterEveryFileOperation) {
    KeyStoreInstall inst;
    for (unsigned n : {1u, 2u, 3u}) ASSERT_EQ(0u, AddTestPassword(n));
    ASSERT_EQ(0u, QxRemoveSessPwdInKeyMgmtDB(TestGuid(3)));
    const std::string baseline = inst.Bytes();

    const CrashCase cases[] = {
        {"add", [] { AddTestPassword(4); }, {1, 2}, {1, 2, 4}},
        {"remove", [] { QxRemoveSessPwdInKeyMgmtDB(TestGuid(1)); }, {1, 2}, {2}},
        {"shrink", [] { QxShrinkKeyMgmtDBFile(); }, {1, 2}, {1, 2}},
        {"account change", [] { QxSetAdminAccount(L"svc2", L"Svc-pw2"); }, {1, 2}, {1, 2}},
    };
    for (const CrashCase& c : cases) {
        bool finished = false;
        uint64_t n = 1;
        for (; !finished && n < 400; ++n) {
            SCOPED_TRACE(std::string(c.name) + " cut after operation " + std::to_string(n));
            ASSERT_EQ(ERROR_SUCCESS, WriteFileAtomic(FromUtf8(inst.HostPath()), baseline, 0600));
            ::unlink(inst.HostPath(".tmp").c_str());
            KeyStoreInstall::SetAccount(L"svc", L"Svc-pw1");
            {
                nox_test::FaultFs fs;
                nox_test::ScopedFs scoped(fs);
                fs.CrashAfter(n);
                c.run();
                finished = !fs.PowerIsCut();
                fs.Recover();
            }
            std::set<uint32_t> live;
            ASSERT_TRUE(nox_test::LiveRecords(&live)) << "passwords do not match";
            ASSERT_TRUE(live == c.before || live == c.after) << "records: " << live.size();
            if (finished) {
                EXPECT_EQ(c.after, live);
            }
            if (std::string(c.name) == "account change" && finished) {
                EXPECT_EQ(L"svc2", StoredUser());
            }
            EXPECT_FALSE(inst.Exists(".tmp") && finished);
        }
        EXPECT_TRUE(finished) << c.name;
        std::printf("%s: %u cut points\n", c.name, static_cast<unsigned>(n - 1));
    }
}

// A process that adds, removes, shrinks and changes the account in a loop is
// killed at random moments; each time the store must open under the saved
// account with every record whose add completed and whose remove did not
// start.
TEST(KeyStoreCrash, SigkillAtRandomMoments) {
    KeyStoreInstall inst;
    const std::string journal = nox_test::MakeTempFolder("journal") + "/ops";
    std::mt19937 rng(12345);
    unsigned next = 1;
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        const unsigned start = next;
        const pid_t child = nox_test::RunInChild([&journal, start] {
            std::FILE* f = std::fopen(journal.c_str(), "a");
            if (!f) return 2;
            auto note = [f](char what, unsigned n) {
                std::fprintf(f, "%c %u\n", what, n);
                std::fflush(f);
            };
            for (unsigned i = start;; ++i) {
                note('a', i);
                if (AddTestPassword(i) == 0) note('A', i);
                if (i % 3 == 0) {
                    note('r', i - 2);
                    if (QxRemoveSessPwdInKeyMgmtDB(TestGuid(i - 2)) == 0) note('R', i - 2);
                }
                if (i % 4 == 0) QxShrinkKeyMgmtDBFile();
                if (i % 5 == 0)
                    QxSetAdminAccount((i / 5) % 2 ? L"svc2" : L"svc", (i / 5) % 2 ? L"Svc-pw2" : L"Svc-pw1");
            }
        });
        // Once this round has committed something, kill at a random moment.
        const size_t committedBefore = CountCommitted(journal);
        for (int waited = 0; waited < 600 && CountCommitted(journal) <= committedBefore; ++waited) ::usleep(50000);
        ::usleep(rng() % 900000);
        ::kill(child, SIGKILL);
        EXPECT_EQ(128 + SIGKILL, nox_test::WaitChild(child));

        std::ifstream in(journal);
        char what;
        unsigned n;
        std::set<unsigned> added, removed, inFlightRemove;
        while (in >> what >> n) {
            if (what == 'A') added.insert(n);
            if (what == 'R') removed.insert(n), inFlightRemove.erase(n);
            if (what == 'r') inFlightRemove.insert(n);
            next = std::max(next, n + 1);
        }
        std::set<uint32_t> live;
        ASSERT_TRUE(nox_test::LiveRecords(&live)) << "round " << round;
        for (unsigned a : added) {
            if (removed.count(a) || inFlightRemove.count(a)) continue;
            EXPECT_TRUE(live.count(a)) << "round " << round << ": committed record " << a << " is missing";
        }
        for (unsigned r : removed) EXPECT_FALSE(live.count(r)) << "round " << round << ": removed record " << r;
        ASSERT_FALSE(added.empty());
    }
}
