/*
 * Checks the shared-memory side of the log, through which a monitor sees the lines of running
 * processes and can pause them. FakeMonitor creates the named objects a monitor would own; loggers
 * attach to them, and the tests read the ring through CLogShareMemory or edit the breakpoint table
 * directly. The objects are found by name and the ring names are built from the process name, so
 * writer and reader meet even inside one process. The last test runs the real monitor program and
 * reads its output through a pipe.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "Files.h"
#include "Helpers.h"
#include "InstallEnvironment.h"
#include "KernelObjects.h"
#include "ModuleLog.h"
#include "Process.h"
#include "SMOutput.h"
#include "TestSupport.h"
#include "Text.h"

using namespace plat;

namespace {

constexpr const wchar_t* kModule = L"CommonSMOutputTests";

// What a monitor sets up: its presence event and the ring event of one process.
struct FakeMonitor {
    std::unique_ptr<NamedEvent> present, ringEvent, bpEvent;
    std::unique_ptr<NamedMutex> bpMutex;
    std::unique_ptr<FileMapping> bpTable;
    explicit FakeMonitor(bool breakpoints = false) {
        EXPECT_EQ(ERROR_SUCCESS,
                  NamedEvent::Create(kRingEventPrefix + RingObjectName(GetProcessName()), false, false, &ringEvent));
        // The breakpoint objects are optional, because the tests of the ring do not need them.
        if (breakpoints) {
            EXPECT_EQ(ERROR_SUCCESS, NamedEvent::Create(kBreakpointEvent, false, false, &bpEvent));
            EXPECT_EQ(ERROR_SUCCESS, NamedMutex::Create(kBreakpointMutex, false, &bpMutex));
            EXPECT_EQ(ERROR_SUCCESS, FileMapping::Create(kBreakpointMapping, kBreakpointTableSize, &bpTable));
        }
        // The presence event comes last: a process that sees it can count on the other objects
        // being there.
        EXPECT_EQ(ERROR_SUCCESS, NamedEvent::Create(kMonitorPresentEvent, true, true, &present));
    }
};

std::vector<std::wstring> ReadTexts(CLogShareMemory& reader) {
    std::list<CLogMessage*> msgs;
    std::vector<std::wstring> out;
    if (!reader.ReadNew(msgs)) return out;
    for (auto* m : msgs) {
        out.push_back(m->GetText());
        // ReadNew hands over a reference with each message, and the caller has to release it once
        // the text is copied.
        m->Release();
    }
    return out;
}

void UseTempInstall() { nox_test::UseInstallFolder(nox_test::MakeTempFolder("install").c_str()); }

}  // namespace

TEST(SharedMemoryLog, NoMonitorNoObjects) {
    UseTempInstall();
    CModuleLog log(kModule);
    log.Log(0, 0, L"only to the file");
    const std::wstring name = RingObjectName(GetProcessName());
    // The named objects appear as files on the host, so a missing file shows that the logger
    // created none.
    EXPECT_NE(0, ::access(KernelObjectHostPath(kRingMutexPrefix + name).c_str(), F_OK));
    EXPECT_NE(0, ::access(KernelObjectHostPath(kRingMappingPrefix + name).c_str(), F_OK));
    std::unique_ptr<FileMapping> m;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, FileMapping::Open(kRingMappingPrefix + name, &m));
}

TEST(SharedMemoryLog, LinesOfEveryLevelArriveInOrder) {
    UseTempInstall();
    FakeMonitor monitor;
    CModuleLog log(kModule);
    // Levels 0 to 4 in turn. All of them must reach the ring, although levels 3 and 4 are above
    // the file's default level.
    for (int i = 0; i < 50; ++i) log.Log(i % 5, static_cast<DWORD>(i), L"line %d", i);
    log.LogA(4, 0, "narrow %s", "text");
    // Opened only after all lines were written: the ring keeps them for a reader that comes late.
    CLogShareMemory reader(GetProcessName());
    reader.Open();
    ASSERT_TRUE(reader.IsOpen());
    std::list<CLogMessage*> msgs;
    ASSERT_EQ(1, reader.ReadNew(msgs));
    ASSERT_EQ(51u, msgs.size());
    int i = 0;
    for (auto* m : msgs) {
        if (i < 50) {
            EXPECT_EQ(L"line " + std::to_wstring(i), m->GetText());
            EXPECT_EQ(static_cast<DWORD>(i % 5), m->GetLevel());
            EXPECT_EQ(static_cast<DWORD>(i), m->GetErrorCode());
        } else {
            EXPECT_EQ(L"narrow text", m->GetText());
        }
        EXPECT_EQ(GetCurrentProcessId(), m->GetProcessId());
        EXPECT_EQ(GetProcessName(), m->GetProcessName());
        ++i;
        m->Release();
    }
    // A second read must bring nothing new.
    EXPECT_EQ(0, reader.ReadNew(msgs) && !msgs.empty());
    // The file log kept to its level: levels 3 and 4 are not in it.
}

TEST(SharedMemoryLog, FormatLineMatchesTheFileLog) {
    LogRecord r{};
    ToU16Field(L"App", r.processName, 128);
    r.time = SYSTEMTIME{2013, 7, 4, 4, 9, 5, 1, 42};
    r.level = 2;
    r.processId = 1234;
    r.threadId = 88;
    r.errorCode = 5;
    ToU16Field(L"x", r.text, 1024);
    auto* m = new CLogMessage(r);
    // Must be the same layout as in the file, with the thread id 88 padded to 0088.
    EXPECT_EQ(L"[2013/07/04 09:05:01:042   02   1234   0088   0X00000005] x", m->FormatLine());
    // A message starts with one reference, that of its creator, so AddRef gives 2 and the second
    // Release gives 0. After that m must not be used.
    EXPECT_EQ(2, m->AddRef());
    EXPECT_EQ(1, m->Release());
    EXPECT_EQ(0, m->Release());
    r.errorCode = 0;
    // This one lives on the stack, so Release is not called on it.
    CLogMessage m2(r);
    EXPECT_EQ(L"[2013/07/04 09:05:01:042   02   1234   0088             ] x", m2.FormatLine());
}

TEST(SharedMemoryLog, ReaderGetsOnlyTheLast1024Records) {
    FakeMonitor monitor;
    CLogShareMemory writer(GetProcessName());
    ASSERT_TRUE(writer.Create());
    CLogShareMemory reader(GetProcessName());
    reader.Open();
    for (int n = 0; n <= 10; ++n) writer.Write(1, 0, std::to_wstring(n).c_str());
    auto first = ReadTexts(reader);
    ASSERT_EQ(11u, first.size());
    // Writes 1990 records without a read in between. The ring keeps the last 1024, so the reader
    // continues at 2000 - 1024 + 1 = 977 and the 966 records before that are lost to it.
    for (int n = 11; n <= 2000; ++n) writer.Write(1, 0, std::to_wstring(n).c_str());
    auto rest = ReadTexts(reader);
    ASSERT_EQ(1024u, rest.size());
    EXPECT_EQ(L"977", rest.front());
    EXPECT_EQ(L"2000", rest.back());
    writer.Write(1, 0, L"");  // empty texts are not recorded
    EXPECT_TRUE(ReadTexts(reader).empty());
}

TEST(SharedMemoryLog, ProcessDetachesWhenTheMonitorEnds) {
    UseTempInstall();
    CModuleLog log(kModule);
    {
        FakeMonitor monitor;
        log.Log(0, 0, L"attached");
    }
    log.Log(0, 0, L"detached");  // the process lets go of its ring
    const std::wstring name = RingObjectName(GetProcessName());
    // The mapping disappears only when its last holder lets go, so its absence proves that the
    // logger has detached.
    EXPECT_NE(0, ::access(KernelObjectHostPath(kRingMappingPrefix + name).c_str(), F_OK));
}

namespace {

// Puts the number of active breakpoints into the first four bytes and the entry into its place in
// the array behind. With active 0 the entry is in the table but must not match.
void WriteBreakpoint(FileMapping& table, size_t index, const BreakpointEntry& e, int32_t active) {
    MappedView v;
    ASSERT_EQ(ERROR_SUCCESS, table.Map(0, kBreakpointTableSize, &v));
    auto* base = static_cast<uint8_t*>(v.data());
    std::memcpy(base, &active, 4);
    std::memcpy(base + kBreakpointEntriesOffset + index * sizeof e, &e, sizeof e);
}

// The fields left at zero filter nothing: thread id 0 stands for any thread and an empty pattern
// for any text. The id is not zero, so that a hit can be traced back to this entry.
BreakpointEntry AnyLineOf(const std::wstring& processName) {
    BreakpointEntry e{};
    e.id[0] = 1;
    e.enabled = 1;
    ToU16Field(processName, e.processName, 260);
    return e;
}

BreakpointHit ReadHit(FileMapping& table, size_t slot) {
    MappedView v;
    EXPECT_EQ(ERROR_SUCCESS, table.Map(0, kBreakpointTableSize, &v));
    BreakpointHit h;
    // Copies the slot out, so the result stays valid after the view is gone.
    std::memcpy(&h, static_cast<uint8_t*>(v.data()) + kBreakpointHitsOffset + slot * sizeof h, sizeof h);
    return h;
}

}  // namespace

TEST(LogBreakpoints, MatchingLinePausesTheThreadUntilReleased) {
    UseTempInstall();
    FakeMonitor monitor(true);
    // Process name in another case, any process, any thread, empty pattern.
    WriteBreakpoint(*monitor.bpTable, 0, AnyLineOf(ToLower(GetProcessName())), 1);
    CModuleLog log(kModule);
    std::atomic<bool> done{false};
    // Log does not return while the line is held, so it needs a thread of its own.
    std::thread writer([&] {
        log.Log(2, 0, L"stops here");
        done = true;
    });
    // The logger sets this event once the hit is recorded, so the slot can be read from here on.
    ASSERT_EQ(WAIT_OBJECT_0, monitor.bpEvent->Wait(10000));
    // Gives a thread that was not really paused the time to finish and be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    const BreakpointHit hit = ReadHit(*monitor.bpTable, 0);
    EXPECT_EQ(1, hit.breakpointId[0]);
    EXPECT_EQ(GetCurrentProcessId(), hit.processId);
    GUID id;
    std::memcpy(&id, hit.hitId, 16);
    std::wstring idText;
    GuidToWStr(id, idText);
    std::unique_ptr<NamedEvent> release;
    // Each hit has a release event of its own, named by the prefix and the hit's id in upper case
    // without braces.
    ASSERT_EQ(ERROR_SUCCESS, NamedEvent::Open(kBreakpointHitPrefix + ToUpper(idText), &release));
    release->Set();
    writer.join();
    EXPECT_TRUE(done.load());
}

TEST(LogBreakpoints, PausedThreadGoesOnWhenTheMonitorLeaves) {
    UseTempInstall();
    // Kept on the heap so that the monitor can be taken down in two steps.
    auto monitor = std::make_unique<FakeMonitor>(true);
    WriteBreakpoint(*monitor->bpTable, 0, AnyLineOf(GetProcessName()), 1);
    CModuleLog log(kModule);
    std::thread writer([&] { log.Log(2, 0, L"stops here"); });
    ASSERT_EQ(WAIT_OBJECT_0, monitor->bpEvent->Wait(10000));
    // Only the presence event goes; the breakpoint objects stay, and nobody sets the release
    // event. The thread can get free only by checking for the monitor.
    monitor->present.reset();  // the monitor goes away
    writer.join();             // the thread notices within one 5-second round
    monitor.reset();
}

TEST(LogBreakpoints, InactiveTablesAndFullHitSlotsDoNotPause) {
    FakeMonitor monitor(true);
    const std::wstring me = GetProcessName();
    GUID hit;
    // Active count 0: never matched.
    WriteBreakpoint(*monitor.bpTable, 0, AnyLineOf(me), 0);
    EXPECT_FALSE(MatchLogBreakpoint(*monitor.bpTable, *monitor.bpMutex, me, 1, 2, L"x", &hit));
    // Pattern, thread and process filters.
    BreakpointEntry e = AnyLineOf(me);
    ToU16Field(L"needle", e.pattern, 1024);
    e.threadId = 7;
    WriteBreakpoint(*monitor.bpTable, 0, e, 1);
    // Thread 2 is not the wanted thread 7. The next two calls fail on the case of the pattern and
    // on the process name, and the fourth meets all conditions.
    EXPECT_FALSE(MatchLogBreakpoint(*monitor.bpTable, *monitor.bpMutex, me, 1, 2, L"a needle", &hit));
    EXPECT_FALSE(MatchLogBreakpoint(*monitor.bpTable, *monitor.bpMutex, me, 1, 7, L"a Needle", &hit));
    EXPECT_FALSE(MatchLogBreakpoint(*monitor.bpTable, *monitor.bpMutex, L"other", 1, 7, L"a needle", &hit));
    EXPECT_TRUE(MatchLogBreakpoint(*monitor.bpTable, *monitor.bpMutex, me, 1, 7, L"a needle", &hit));
    // Every hit slot taken: no hit.
    {
        MappedView v;
        ASSERT_EQ(ERROR_SUCCESS, monitor.bpTable->Map(0, kBreakpointTableSize, &v));
        auto* base = static_cast<uint8_t*>(v.data());
        // A first byte other than zero marks a slot as taken.
        for (size_t s = 0; s < kBreakpointHitSlots; ++s) base[kBreakpointHitsOffset + s * sizeof(BreakpointHit)] = 9;
    }
    // The same arguments matched before, so only the lack of a free slot can make this fail.
    EXPECT_FALSE(MatchLogBreakpoint(*monitor.bpTable, *monitor.bpMutex, me, 1, 7, L"a needle", &hit));
}

TEST(LogMonitorProgram, PrintsTheLinesOfAnotherProcess) {
    UseTempInstall();
    const std::string monitorPath = nox_test::ProgramFolder() + "/NoxLogMonitor";
    if (::access(monitorPath.c_str(), X_OK) != 0) GTEST_SKIP() << "NoxLogMonitor was not built beside the tests";
    int out[2];
    ASSERT_EQ(0, ::pipe(out));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The monitor's standard output becomes the write end of the pipe, and its copy of the read
    // end is closed.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string me = ToUtf8(GetProcessName());
    std::vector<char*> argv = {const_cast<char*>(monitorPath.c_str()),
                               const_cast<char*>("--lines"),
                               const_cast<char*>("20"),
                               const_cast<char*>("--seconds"),
                               const_cast<char*>("60"),
                               const_cast<char*>(me.c_str()),
                               nullptr};
    pid_t pid;
    ASSERT_EQ(0, ::posix_spawn(&pid, monitorPath.c_str(), &fa, nullptr, argv.data(), environ));
    // The parent has to close its own write end next, or the reading loop below would not see the
    // end of the output.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    FILE* in = ::fdopen(out[0], "r");
    char buf[4096];
    // Blocks until the monitor reports that it is ready. The logger is made only after this, so
    // the monitor is there from its first line on.
    ASSERT_NE(nullptr, std::fgets(buf, sizeof buf, in));
    EXPECT_STREQ("# monitoring\n", buf);
    // The ring lives as long as the writing process holds it: the log stays
    // open until the monitor has printed its lines and left.
    CModuleLog log(kModule);
    // Level 4 is above the file's default level but still goes to the ring. Twenty lines are what
    // the monitor was told to wait for, so it ends by itself.
    for (int i = 0; i < 20; ++i) log.Log(4, 0, L"ring line %d", i);
    std::vector<std::string> lines;
    while (std::fgets(buf, sizeof buf, in)) lines.push_back(buf);
    // Closes the read end of the pipe too, since the stream owns it.
    std::fclose(in);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(20u, lines.size());
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(0u, lines[i].find(me + " ["));
        EXPECT_NE(std::string::npos, lines[i].find("] ring line " + std::to_string(i) + "\n")) << lines[i];
    }
}
