// The VMDK writer library as its callers use it: loaded by absolute path,
// every export bound by name, disks written through both transports and read
// back by the real outside tools (qemu-img check and compare, vmdkinfo).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Module.h"
#include "TestSupport.h"
#include "Text.h"
#include "VmdkStream.h"

namespace {

// Returns the tool's exit code, or -1 when the pipe can't be opened or the tool was ended by a
// signal. Standard error is folded into the output, so a failed check can print what the tool
// complained about.
int RunTool(const std::string& command, std::string* output = nullptr) {
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int status = ::pclose(p);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveTool(const char* path) { return ::access(path, X_OK) == 0; }

struct Api {
    PFN_RAVEVeLib_Init init = nullptr;
    PFN_RAVEVeLib_Exit exit = nullptr;
    PFN_RAVEVe_Connect connect = nullptr;
    PFN_RAVEVe_DisConnect disconnect = nullptr;
    PFN_RAVEVe_Cleanup cleanup = nullptr;
    PFN_RAVEVe_CreateVMDKFileA create = nullptr;
    PFN_OpenVMDKFileA open = nullptr;
    PFN_RAVEVe_GetTransportUsedforDisk transport = nullptr;
    PFN_WriteVMDKSectors write = nullptr;
    PFN_CloseVMDKFile close = nullptr;
    PFN_RAVEVe_GetErrorStringW errorText = nullptr;
    PFN_RAVEVe_FreeErrorStringW freeText = nullptr;
};

// Filled by Sink. It is a global because the callback is a plain function without a context
// argument, so lines from earlier tests in the same process stay until someone clears it.
std::vector<std::string> g_messages;
void Sink(const char* format, va_list args) {
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    g_messages.push_back(line);
}

class VmdkStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0u, lib_.Load(plat::FromUtf8(nox_test::ProgramFolder() + "/libVmdkStream.so")));
        Bind(&api_.init, "RAVEVeLib_Init");
        Bind(&api_.exit, "RAVEVeLib_Exit");
        Bind(&api_.connect, "RAVEVe_Connect");
        Bind(&api_.disconnect, "RAVEVe_DisConnect");
        Bind(&api_.cleanup, "RAVEVe_Cleanup");
        Bind(&api_.create, "RAVEVe_CreateVMDKFileA");
        Bind(&api_.open, "OpenVMDKFileA");
        Bind(&api_.transport, "RAVEVe_GetTransportUsedforDisk");
        Bind(&api_.write, "WriteVMDKSectors");
        Bind(&api_.close, "CloseVMDKFile");
        Bind(&api_.errorText, "RAVEVe_GetErrorStringW");
        Bind(&api_.freeText, "RAVEVe_FreeErrorStringW");
        ds_ = nox_test::MakeTempFolder("ds");
        // Maps datastore1 of host esx01 to the temporary folder, so "[datastore1] vm01/a.vmdk" is
        // the file vm01/a.vmdk under ds_. Names left out here, such as esx99 and datastore2, serve
        // as the not-found cases.
        nox_test::WriteHostFile(nox_test::TestDataRoot() + "/VmdkStream.ini", "[esx01]\ndatastore1 = " + ds_ + "\n");
        ASSERT_EQ(0u, api_.init(&Sink));
    }
    void TearDown() override {
        if (api_.exit) api_.exit(1);
    }

    // F is deduced from the field's own type, so each address is cast to the signature that the
    // library's header declares for it.
    template <class F>
    void Bind(F* fn, const char* name) {
        *fn = reinterpret_cast<F>(lib_.GetProc(name));
        ASSERT_NE(nullptr, *fn) << name;
    }

    // The snapshot argument decides the transport: null leads to nbd, a snapshot name to hotadd,
    // which the disk test confirms through Transport. The checks are EXPECT because gtest's ASSERT
    // can't be used in a function that returns a value.
    void* Connect(bool nbd) {
        void* c = nullptr;
        EXPECT_EQ(0u, api_.connect("vm-7", "esx01", "root", "secret", 902, nbd ? nullptr : "snapshot-3", 0, &c));
        EXPECT_NE(nullptr, c);
        return c;
    }

    // The text belongs to the library, so it is copied into a std::string first and then handed
    // back through freeText, not released by the test's own runtime.
    std::string Transport(uint64_t handle) {
        wchar_t* text = nullptr;
        EXPECT_EQ(0u, api_.transport(handle, &text));
        std::string t = text ? plat::ToUtf8(text) : "";
        api_.freeText(text);
        return t;
    }

    // Writes a mixed pattern into the disk and the same into raw: whole grains,
    // pieces of grains, zeros into unwritten grains, overwrites, the last sector.
    void WritePattern(uint64_t h, std::vector<char>* raw, uint64_t sectors, unsigned seed) {
        // mt19937 gives the same numbers on every platform for one seed, so a failing run can be
        // repeated exactly. Data, lengths and positions share one sequence: resizing a random put
        // changes the random values after it.
        std::mt19937 rng(seed);
        // raw is the model of what the disk must hold, and it changes only after the library has
        // accepted the same bytes. An ASSERT in the lambda leaves just the lambda, so callers of
        // WritePattern test HasFatalFailure afterwards.
        auto put = [&](uint64_t sector, uint64_t count, bool zeros) {
            std::vector<char> data(count * 512);
            if (!zeros)
                for (auto& b : data) b = static_cast<char>(rng() & 0xFF);
            ASSERT_EQ(0u, api_.write(h, sector, count, data.data())) << sector << "+" << count;
            std::memcpy(raw->data() + sector * 512, data.data(), data.size());
        };
        put(0, 128, false);               // one whole grain
        put(128 * 3 + 5, 7, false);       // inside a grain never written
        put(128 * 6, 128 * 4, false);     // four grains at once
        put(128 * 7 + 10, 20, false);     // overwrite inside a written grain
        put(128 * 20, 256, true);         // zeros: nothing to allocate
        // Sectors 3940 to 4239: the last 28 of grain 30, all of grains 31 and 32, and the first 16
        // of grain 33. A disk given to WritePattern therefore needs at least 4240 sectors.
        put(128 * 30 + 100, 300, false);  // across grain boundaries
        put(sectors - 1, 1, false);       // the last sector
        for (int i = 0; i < 30; ++i) {
            const uint64_t count = 1 + rng() % 400;
            // The start is at most sectors - count - 1, so a random write can't run past the end.
            // It can't reach the last sector either, which is why that one has its own put above.
            const uint64_t sector = rng() % (sectors - count);
            // Zeros go out at i = 0, 7, 14, 21 and 28. They may fall on grains that already hold
            // data, and then have to replace it instead of being skipped.
            put(sector, count, i % 7 == 0);
        }
    }

    // The check command looks at the VMDK's own structure, compare at the content against raw.
    // qemu-img compare exits with 1 when the images differ, so 0 is the only good answer from
    // both. vmdkinfo is an extra that may be absent.
    void CheckWithTools(const std::string& vmdk, const std::vector<char>& raw) {
        if (!HaveTool("/usr/bin/qemu-img")) GTEST_SKIP() << "qemu-img is not installed (package qemu-utils)";
        const std::string rawPath = nox_test::MakeTempFolder("raw") + "/disk.raw";
        nox_test::WriteHostFile(rawPath, std::string(raw.begin(), raw.end()));
        std::string out;
        EXPECT_EQ(0, RunTool("/usr/bin/qemu-img check -f vmdk '" + vmdk + "'", &out)) << out;
        EXPECT_EQ(0, RunTool("/usr/bin/qemu-img compare -f vmdk -F raw '" + vmdk + "' '" + rawPath + "'", &out)) << out;
        if (HaveTool("/usr/bin/vmdkinfo")) {
            EXPECT_EQ(0, RunTool("/usr/bin/vmdkinfo '" + vmdk + "'", &out)) << out;
        } else {
            std::printf("vmdkinfo is not installed (package libvmdk-utils): not checked\n");
        }
    }

    plat::Library lib_;
    Api api_;
    std::string ds_;
};

// The name is used twice, as the VMDK's file name and as the suffix of the test's name, so it must
// be unique and hold only characters gtest accepts there: letters, digits and underscores.
struct DiskCase {
    const char* name;
    uint32_t kind;
    bool nbd;
};

class VmdkStreamDisks : public VmdkStreamTest, public ::testing::WithParamInterface<DiskCase> {};

TEST_P(VmdkStreamDisks, WrittenDiskReadsBackEqualInTheOutsideTools) {
    const DiskCase& c = GetParam();
    if (c.nbd && !HaveTool("/usr/bin/qemu-nbd")) GTEST_SKIP() << "qemu-nbd is not installed (package qemu-utils)";
    // That is 32845 sectors: 256 whole grains of 128 and 77 sectors over, so the write to the last
    // sector lands in a short final grain.
    const uint64_t sectors = 16 * 2048 + 77;  // 16 MiB and a part of a grain
    void* conn = Connect(c.nbd);
    const std::string url = std::string("[datastore1] vm01/") + c.name + ".vmdk";
    ASSERT_EQ(0u, api_.create(conn, url.c_str(), sectors, c.kind));
    uint64_t h = kVmdkNoHandle;
    ASSERT_EQ(0u, api_.open(conn, url.c_str(), &h));
    ASSERT_NE(kVmdkNoHandle, h);
    EXPECT_EQ(c.nbd ? "nbd" : "hotadd", Transport(h));
    std::vector<char> raw(sectors * 512, 0);
    WritePattern(h, &raw, sectors, 11);
    // A failed assert in WritePattern returns only from WritePattern. Without this line the test
    // would go on to compare a half-written disk.
    if (HasFatalFailure()) return;
    EXPECT_EQ(0u, api_.close(h));
    EXPECT_EQ(0u, api_.disconnect(conn));
    EXPECT_EQ(0u, api_.cleanup("vm-7", "esx01", "root", "secret", 902));
    CheckWithTools(ds_ + "/vm01/" + c.name + ".vmdk", raw);

    // A second session of writes into the same disk (how a smart copy updates it).
    conn = Connect(c.nbd);
    ASSERT_EQ(0u, api_.open(conn, url.c_str(), &h));
    // raw is not reset, so it still holds the first session's data and the next compare also shows
    // that grains not touched now have survived. Seed 12 brings other bytes and other random
    // positions.
    WritePattern(h, &raw, sectors, 12);
    if (HasFatalFailure()) return;
    EXPECT_EQ(0u, api_.close(h));
    EXPECT_EQ(0u, api_.disconnect(conn));
    CheckWithTools(ds_ + "/vm01/" + c.name + ".vmdk", raw);
}

INSTANTIATE_TEST_SUITE_P(Kinds, VmdkStreamDisks,
                         ::testing::Values(DiskCase{"thin", kVmdkThin, false}, DiskCase{"thick", kVmdkThick, false},
                                           DiskCase{"thinnbd", kVmdkThin, true},
                                           DiskCase{"thicknbd", kVmdkThick, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(VmdkStreamTest, ThinDiskAllocatesOnlyWhatHoldsData) {
    void* conn = Connect(false);
    const uint64_t sectors = 64 * 2048;  // 64 MiB
    ASSERT_EQ(0u, api_.create(conn, "[datastore1] vm02/thin.vmdk", sectors, kVmdkThin));
    uint64_t h = kVmdkNoHandle;
    ASSERT_EQ(0u, api_.open(conn, "[datastore1] vm02/thin.vmdk", &h));
    std::vector<char> zeros(2048 * 512, 0), data(128 * 512, 'x');
    for (uint64_t s = 0; s < sectors; s += 2048) ASSERT_EQ(0u, api_.write(h, s, 2048, zeros.data()));
    ASSERT_EQ(0u, api_.write(h, 4096, 128, data.data()));
    ASSERT_EQ(0u, api_.close(h));
    struct stat st;
    ASSERT_EQ(0, ::stat((ds_ + "/vm02/thin.vmdk").c_str(), &st));
    // st_size is the file's length with holes included, so zeros stored as a sparse range would be
    // caught too. Only one 64 KiB grain holds data; the 1 MiB limit leaves room for header and
    // tables, while stored zeros would need 64 MiB.
    EXPECT_LT(st.st_size, 1 << 20) << "zeros were allocated";
    api_.disconnect(conn);
}

TEST_F(VmdkStreamTest, DiskMadeByQemuImgIsWrittenInPlace) {
    if (!HaveTool("/usr/bin/qemu-img")) GTEST_SKIP() << "qemu-img is not installed (package qemu-utils)";
    const uint64_t sectors = 8 * 2048;
    ::mkdir((ds_ + "/vm03").c_str(), 0700);
    std::string out;
    // The library's create isn't used here, so open and write have to work with tables laid out by
    // another program. 8M is 16384 sectors, the same as 8 * 2048 above; raw would not match the
    // disk otherwise.
    ASSERT_EQ(0, RunTool("/usr/bin/qemu-img create -q -f vmdk '" + ds_ + "/vm03/q.vmdk' 8M", &out)) << out;
    void* conn = Connect(false);
    uint64_t h = kVmdkNoHandle;
    ASSERT_EQ(0u, api_.open(conn, "[datastore1] vm03/q.vmdk", &h));
    std::vector<char> raw(sectors * 512, 0);
    WritePattern(h, &raw, sectors, 13);
    if (HasFatalFailure()) return;
    ASSERT_EQ(0u, api_.close(h));
    api_.disconnect(conn);
    CheckWithTools(ds_ + "/vm03/q.vmdk", raw);
}

TEST_F(VmdkStreamTest, BadCallsGetTheirCodes) {
    void* conn = nullptr;
    // Only the low 16 bits are compared, since they carry the kVmdk code. The same mask is used
    // for the other error results in these tests.
    EXPECT_EQ(kVmdkNotFound, api_.connect("vm-7", "esx99", "u", "p", 902, nullptr, 0, &conn) & 0xFFFF);
    EXPECT_EQ(nullptr, conn);
    EXPECT_EQ(kVmdkInvalidArg, api_.connect("vm-7", "", "u", "p", 902, nullptr, 0, &conn) & 0xFFFF);
    conn = Connect(false);
    struct UrlCase {
        const char* url;
        uint32_t code;
    } urls[] = {
        {"[datastore1] ../escape.vmdk", kVmdkInvalidArg}, {"[datastore1] vm/../../x.vmdk", kVmdkInvalidArg},
        {"[datastore1] vm//x.vmdk", kVmdkInvalidArg},     {"datastore1 vm/x.vmdk", kVmdkInvalidArg},
        {"[datastore2] vm/x.vmdk", kVmdkNotFound},        {"[datastore1] vm/missing.vmdk", kVmdkNotFound},
    };
    for (const auto& u : urls) {
        uint64_t h = 0;
        EXPECT_EQ(u.code, api_.open(conn, u.url, &h) & 0xFFFF) << u.url;
        EXPECT_EQ(kVmdkNoHandle, h) << u.url;
    }
    ASSERT_EQ(0u, api_.create(conn, "[datastore1] vm/x.vmdk", 2048, kVmdkThin));
    EXPECT_EQ(kVmdkAlreadyExists, api_.create(conn, "[datastore1] vm/x.vmdk", 2048, kVmdkThick) & 0xFFFF);
    uint64_t h = kVmdkNoHandle;
    ASSERT_EQ(0u, api_.open(conn, "[datastore1] vm/x.vmdk", &h));
    std::vector<char> data(4 * 512, 1);
    // The write starts inside the disk but ends at 2046 + 4 = 2050, past its 2048 sectors.
    EXPECT_EQ(kVmdkOutOfRange, api_.write(h, 2046, 4, data.data()) & 0xFFFF);
    EXPECT_EQ(kVmdkInvalidArg, api_.write(h + 1000, 0, 1, data.data()) & 0xFFFF);
    EXPECT_EQ(kVmdkInvalidArg, api_.write(h, 0, 1, nullptr) & 0xFFFF);
    EXPECT_EQ(0u, api_.close(h));
    EXPECT_EQ(kVmdkInvalidArg, api_.close(h) & 0xFFFF);
    for (uint64_t code : {uint64_t{0}, uint64_t{1}, uint64_t{13}, uint64_t{0x7777}, uint64_t{0xABCD0004}}) {
        wchar_t* text = api_.errorText(code);
        ASSERT_NE(nullptr, text);
        EXPECT_GT(std::wcslen(text), 0u);
        api_.freeText(text);
    }
    api_.disconnect(conn);
    EXPECT_EQ(kVmdkInvalidArg, api_.disconnect(conn) & 0xFFFF);
    api_.exit(1);
    EXPECT_EQ(kVmdkNotInitialized, api_.connect("vm-7", "esx01", "u", "p", 902, nullptr, 0, &conn) & 0xFFFF);
}

TEST_F(VmdkStreamTest, DamagedDisksAreRefused) {
    void* conn = Connect(false);
    ASSERT_EQ(0u, api_.create(conn, "[datastore1] vm/d.vmdk", 4096, kVmdkThin));
    const std::string path = ds_ + "/vm/d.vmdk";
    const std::string good = nox_test::ReadHostFile(path);
    // The first grain table entry pointing into the header; the grain
    // directory pointing past the end; a cut file; a flat extent that leaves
    // its folder.
    const uint64_t gd = 21 + 1 + 4;  // as this library lays a 2 MiB disk out
    struct Damage {
        const char* what;
        std::string bytes;
        uint32_t code;
    };
    std::string entryIntoHeader = good;
    // Table entries are little-endian sector numbers. The directory is in sector 26 and the first
    // grain table in sector 27, so this makes the first grain claim sector 2, which lies before
    // both.
    std::memcpy(entryIntoHeader.data() + (gd + 1) * 512, "\x02\x00\x00\x00", 4);
    std::string dirPastEnd = good;
    // The first directory entry becomes sector 65535, almost 32 MiB into a file that describes a 2
    // MiB disk.
    std::memcpy(dirPastEnd.data() + gd * 512, "\xFF\xFF\x00\x00", 4);
    const Damage damages[] = {
        {"entry into header", entryIntoHeader, kVmdkCorrupt},
        {"directory past end", dirPastEnd, kVmdkCorrupt},
        {"cut", good.substr(0, 700), kVmdkCorrupt},
        {"extent outside", "# Disk DescriptorFile\nRW 100 FLAT \"../x-flat.vmdk\" 0\n", kVmdkCorrupt},
        {"no extent", "# Disk DescriptorFile\nversion=1\n", kVmdkCorrupt},
    };
    for (const auto& d : damages) {
        // Each round replaces the whole file, so the damages don't add up. The last two cases turn
        // the sparse disk into a plain text descriptor.
        nox_test::WriteHostFile(path, d.bytes);
        uint64_t h = 0;
        EXPECT_EQ(d.code, api_.open(conn, "[datastore1] vm/d.vmdk", &h) & 0xFFFF) << d.what;
        EXPECT_EQ(kVmdkNoHandle, h) << d.what;
    }
    api_.disconnect(conn);
}

TEST_F(VmdkStreamTest, MessagesGoToTheCallersSink) {
    g_messages.clear();
    void* conn = nullptr;
    // The result is left unchecked because the message is what counts: the failed connect has to
    // name the host in the last line it sent.
    api_.connect("vm-7", "nohost", "u", "p", 902, nullptr, 0, &conn);
    ASSERT_FALSE(g_messages.empty());
    EXPECT_NE(std::string::npos, g_messages.back().find("nohost"));
}

}  // namespace
