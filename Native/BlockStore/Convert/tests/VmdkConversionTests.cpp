// A session disk converted into a VMDK through the whole job: the entry, the
// reader, writer and watchdog threads and the writer library over both
// transports; the disk read back by qemu-img and vmdkinfo.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "Coding.h"
#include "Convert/ConversionStatus.h"
#include "Convert/VmdkConversion.h"
#include "Module.h"
#include "Readers/tests/ReaderTestSupport.h"
#include "RecoveryCore.h"
#include "TestSupport.h"
#include "Text.h"
#include "VmdkStream.h"

using namespace reader_test;

namespace {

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

// Windows separators for the session folder and file (the entry's name rules read backslashes).
std::wstring WindowsTail(std::wstring path) {
    for (int i = 0; i < 2; ++i) {
        const size_t s = path.find_last_of(L'/');
        if (s != std::wstring::npos) path[s] = L'\\';
    }
    return path;
}

std::unique_ptr<plat::FileMapping> StatusRecord() {
    static int n = 0;
    std::unique_ptr<plat::FileMapping> m;
    EXPECT_EQ(0u, plat::FileMapping::Create(L"ConvJob" + std::to_wstring(++n), conv::kStatusViewBytes, &m));
    plat::MappedView v;
    EXPECT_EQ(0u, m->Map(0, conv::kStatusViewBytes, &v));
    plat::StoreLe<uint32_t>(static_cast<unsigned char*>(v.data()), conv::kStatusTag);
    plat::StoreLe<uint32_t>(static_cast<unsigned char*>(v.data()) + 4, conv::kStatusPayloadBytes);
    return m;
}

struct ConvCase {
    const char* name;
    bool nbd;
    uint64_t diskSize;
};

class VmdkConversion : public ::testing::TestWithParam<ConvCase> {};

TEST_P(VmdkConversion, SessionDiskBecomesAnIdenticalVmdk) {
    const ConvCase& c = GetParam();
    if (::access("/usr/bin/qemu-img", X_OK) != 0) GTEST_SKIP() << "qemu-img is not installed (package qemu-utils)";
    const Chain chain = MakeChain(Format::Native, false, c.diskSize, 0, 5);
    const std::wstring disk = WindowsTail(chain.sessions[0].path);
    BackupInfoRecord info;
    info.BackupDetail.EncryptType = L"0";
    const std::wstring folder = disk.substr(0, disk.find_last_of(L'\\') + 1);
    ASSERT_EQ(0u, WriteBackupInfoXml(&info, (folder + L"BackupInfo.XML").c_str()));
    const std::string ds = nox_test::MakeTempFolder("ds");
    nox_test::WriteHostFile(nox_test::TestDataRoot() + "/VmdkStream.ini", "[esx01]\ndatastore1 = " + ds + "\n");
    // The target disk, as the standby machine's creation makes it.
    plat::Library lib;
    ASSERT_EQ(0u, lib.Load(plat::FromUtf8(nox_test::ProgramFolder() + "/libVmdkStream.so")));
    auto init = reinterpret_cast<PFN_RAVEVeLib_Init>(lib.GetProc("RAVEVeLib_Init"));
    auto connect = reinterpret_cast<PFN_RAVEVe_Connect>(lib.GetProc("RAVEVe_Connect"));
    auto create = reinterpret_cast<PFN_RAVEVe_CreateVMDKFileA>(lib.GetProc("RAVEVe_CreateVMDKFileA"));
    ASSERT_TRUE(init && connect && create);
    init(nullptr);
    void* conn = nullptr;
    ASSERT_EQ(0u, connect("vm-1", "esx01", "u", "p", 902, "s", 0, &conn));
    ASSERT_EQ(0u, create(conn, "[datastore1] vm1/disk7.vmdk", c.diskSize / 512, kVmdkThin));
    auto status = StatusRecord();
    const DWORD rc = Nox2VmdkConversion(disk, L"moref=vm-1", L"esx01", L"root", L"secret",
                                        L"[datastore1] vm1/disk7.vmdk", 902, 0, c.nbd ? L"" : L"snap-1", L"77",
                                        L"uid-1", 1 << 20, status.get());
    EXPECT_EQ(c.nbd ? 0u : 3u, rc);
    const std::string raw = nox_test::MakeTempFolder("raw") + "/disk.raw";
    nox_test::WriteHostFile(raw, std::string(chain.sessions[0].raw.begin(), chain.sessions[0].raw.end()));
    const std::string vmdk = ds + "/vm1/disk7.vmdk";
    std::string out;
    EXPECT_EQ(0, RunTool("/usr/bin/qemu-img check -f vmdk '" + vmdk + "'", &out)) << out;
    EXPECT_EQ(0, RunTool("/usr/bin/qemu-img compare -f vmdk -F raw '" + vmdk + "' '" + raw + "'", &out)) << out;
    if (::access("/usr/bin/vmdkinfo", X_OK) == 0) {
        EXPECT_EQ(0, RunTool("/usr/bin/vmdkinfo '" + vmdk + "'", &out)) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, VmdkConversion,
                         ::testing::Values(ConvCase{"direct", false, (8u << 20) + 5 * 512},
                                           ConvCase{"nbd", true, (8u << 20) + 5 * 512}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
