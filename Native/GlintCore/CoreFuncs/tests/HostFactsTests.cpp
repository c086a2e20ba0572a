#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Dmi.h"
#include "Errors.h"
#include "FileVersion.h"
#include "Files.h"
#include "HostFacts/HostFacts.h"
#include "Registry.h"
#include "SysFacts.h"
#include "TestSupport.h"
#include "Text.h"

namespace fs = std::filesystem;

namespace {

std::wstring W(const std::string& s) { return plat::FromUtf8(s); }

// ---- A small PE file with a version resource, built here -------------------------------

void Put16(std::string& b, size_t at, uint16_t v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& b, size_t at, uint32_t v) {
    Put16(b, at, static_cast<uint16_t>(v & 0xFFFF));
    Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
void Pad4(std::string& b) {
    while (b.size() % 4) b.push_back('\0');
}
std::string U16z(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    out.append(2, '\0');
    return out;
}

// One version block: header, key, value and children, each 4-byte aligned.
std::string VersionBlock(const std::u16string& key, bool text, const std::string& value, uint16_t valueLength,
                         const std::vector<std::string>& children) {
    std::string b(6, '\0');
    b += U16z(key);
    Pad4(b);
    b += value;
    for (const std::string& c : children) {
        Pad4(b);
        b += c;
    }
    Put16(b, 0, static_cast<uint16_t>(b.size()));
    Put16(b, 2, valueLength);
    Put16(b, 4, text ? 1 : 0);
    return b;
}

std::string StringValue(const std::u16string& key, const std::u16string& text) {
    return VersionBlock(key, true, U16z(text), static_cast<uint16_t>(text.size() + 1), {});
}

struct PeLayout {
    uint16_t machine = 0x8664;
    bool pe32Plus = true;
    std::u16string fileVersion = u"6.5.2.1234";
    bool withTranslation = true;
    bool withPair = true;
    uint16_t language = 0x0409;
    uint16_t codePage = 0x04B0;
    bool withResource = true;
};

std::string VersionResource(const PeLayout& layout) {
    std::string fixed(52, '\0');
    Put32(fixed, 0, 0xFEEF04BD);
    char table[9];
    std::snprintf(table, sizeof table, "%04x%04x", layout.language, layout.codePage);
    std::u16string tableKey;
    for (const char* p = table; *p; ++p) tableKey.push_back(static_cast<char16_t>(*p));
    const std::string strings = VersionBlock(u"StringFileInfo", true, "", 0,
                                             {VersionBlock(tableKey, true, "", 0,
                                                           {StringValue(u"CompanyName", u"VMware, Inc."),
                                                            StringValue(u"FileVersion", layout.fileVersion)})});
    std::vector<std::string> children{strings};
    if (layout.withTranslation) {
        std::string pair;
        if (layout.withPair) {
            pair.resize(4);
            Put16(pair, 0, layout.language);
            Put16(pair, 2, layout.codePage);
        }
        children.push_back(
            VersionBlock(u"VarFileInfo", true, "", 0,
                         {VersionBlock(u"Translation", false, pair, static_cast<uint16_t>(pair.size()), {})}));
    }
    return VersionBlock(u"VS_VERSION_INFO", false, fixed, 52, children);
}

std::string BuildPe(const PeLayout& layout) {
    constexpr uint32_t kSectionRva = 0x1000;
    constexpr uint32_t kRawOffset = 0x400;
    // Resource tree: type 16 -> id 1 -> language 0x409 -> data entry -> version block.
    std::string rsrc;
    auto dir = [&](size_t at, uint16_t ids, uint32_t id, uint32_t offset) {
        Put16(rsrc, at + 14, ids);
        Put32(rsrc, at + 16, id);
        Put32(rsrc, at + 20, offset);
    };
    const std::string version = VersionResource(layout);
    dir(0x00, 1, 16, 0x80000000u | 0x18);
    dir(0x18, 1, 1, 0x80000000u | 0x30);
    dir(0x30, 1, 0x409, 0x48);
    Put32(rsrc, 0x48, kSectionRva + 0x58);
    Put32(rsrc, 0x4C, static_cast<uint32_t>(version.size()));
    rsrc.resize(0x58);
    rsrc += version;

    std::string pe(kRawOffset, '\0');
    pe[0] = 'M';
    pe[1] = 'Z';
    Put32(pe, 0x3C, 0x40);
    Put32(pe, 0x40, 0x00004550);
    const size_t coff = 0x44;
    const uint16_t optSize = layout.pe32Plus ? 240 : 224;
    Put16(pe, coff, layout.machine);
    Put16(pe, coff + 2, 1);
    Put16(pe, coff + 16, optSize);
    Put16(pe, coff + 18, 0x2022);
    const size_t opt = coff + 20;
    Put16(pe, opt, layout.pe32Plus ? 0x20B : 0x10B);
    Put32(pe, opt + (layout.pe32Plus ? 108 : 92), 16);
    if (layout.withResource) {
        Put32(pe, opt + (layout.pe32Plus ? 112 : 96) + 16, kSectionRva);
        Put32(pe, opt + (layout.pe32Plus ? 112 : 96) + 20, static_cast<uint32_t>(rsrc.size()));
    }
    const size_t section = opt + optSize;
    std::memcpy(&pe[section], ".rsrc", 5);
    Put32(pe, section + 8, static_cast<uint32_t>(rsrc.size()));
    Put32(pe, section + 12, kSectionRva);
    const uint32_t raw = static_cast<uint32_t>((rsrc.size() + 0x1FF) & ~size_t(0x1FF));
    Put32(pe, section + 16, raw);
    Put32(pe, section + 20, kRawOffset);
    pe.resize(kRawOffset);
    pe += rsrc;
    pe.resize(kRawOffset + raw);
    return pe;
}

void WriteHost(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// ---- Component versions -------------------------------------------------------------------

class ComponentVersionTest : public testing::Test {
protected:
    void SetUp() override {
        drive_ = nox_test::MakeTempFolder("vmware");
        plat::PathMap::SetDrive(L'V', drive_);
        DeleteKeys();
    }
    void TearDown() override { DeleteKeys(); }
    static void DeleteKeys() {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kVddkRegKey);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kVixRegKey);
    }
    static void SetInstallPath(const wchar_t* key, const std::wstring& path) {
        CRegistry reg;
        ASSERT_EQ(reg.Create(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS | KEY_WOW64_64KEY), 0);
        ASSERT_EQ(reg.SetString(L"InstallPath", path), 0);
    }
    std::string drive_;
};

TEST_F(ComponentVersionTest, VddkVersionFromItsLibrary) {
    SetInstallPath(kVddkRegKey, L"V:\\VMware\\VDDK");
    const std::string dll = drive_ + "/VMware/VDDK/bin/vddk64/bin/vixDiskLib.dll";
    const struct {
        const char* name;
        PeLayout layout;
        DWORD rc;
        DWORD major, minor, build;
    } cases[] = {
        {"64-bit", PeLayout{}, 0, 6, 5, 2},
        {"two numbers", PeLayout{.fileVersion = u"6.7"}, 0, 6, 7, 0},
        {"PE32 header on x64", PeLayout{.pe32Plus = false}, 0, 6, 5, 2},
        {"32-bit", PeLayout{.machine = 0x14C, .pe32Plus = false}, kVersionFailed, 0, 0, 0},
        {"no pair", PeLayout{.withPair = false}, 0, 0, 0, 0},
        {"other language", PeLayout{.language = 0x0407, .codePage = 0x04E4}, 0, 6, 5, 2},
        {"empty version text", PeLayout{.fileVersion = u""}, kVersionFailed, 0, 0, 0},
        {"no version resource", PeLayout{.withResource = false}, ERROR_RESOURCE_TYPE_NOT_FOUND, 0, 0, 0},
        {"no translation", PeLayout{.withTranslation = false}, ERROR_RESOURCE_NAME_NOT_FOUND, 0, 0, 0},
    };
    for (const auto& c : cases) {
        WriteHost(dll, BuildPe(c.layout));
        DWORD v[3] = {9, 9, 9};
        EXPECT_EQ(QxGetVddkVersion(&v[0], &v[1], &v[2]), c.rc) << c.name;
        EXPECT_EQ(v[0], c.major) << c.name;
        EXPECT_EQ(v[1], c.minor) << c.name;
        EXPECT_EQ(v[2], c.build) << c.name;
    }
    fs::remove(dll);
    DWORD v[3];
    EXPECT_EQ(QxGetVddkVersion(&v[0], &v[1], &v[2]), kVddkLibraryMissing);
    SetInstallPath(kVddkRegKey, L"V:\\VMware\\VDDK\\");  // a trailing backslash is kept single
    WriteHost(dll, BuildPe(PeLayout{}));
    EXPECT_EQ(QxGetVddkVersion(&v[0], &v[1], &v[2]), 0u);
    EXPECT_EQ(v[0], 6u);
}

TEST_F(ComponentVersionTest, VddkWithoutInstallPath) {
    DWORD v[3] = {9, 9, 9};
    EXPECT_EQ(QxGetVddkVersion(&v[0], &v[1], &v[2]), kVddkNotInstalled);
    EXPECT_EQ(v[0] + v[1] + v[2], 0u);
    CRegistry reg;
    ASSERT_EQ(reg.Create(HKEY_LOCAL_MACHINE, kVddkRegKey, KEY_ALL_ACCESS), 0);
    ASSERT_EQ(reg.SetString(L"Other", L"x"), 0);
    EXPECT_EQ(QxGetVddkVersion(&v[0], &v[1], &v[2]), kVddkNotInstalled);
    EXPECT_EQ(QxGetVddkVersion(nullptr, &v[1], &v[2]), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(ComponentVersionTest, VixBuildNumberFollowsTheHyphen) {
    DWORD v[3] = {9, 9, 9};
    EXPECT_EQ(QxGetVixVersion(&v[0], &v[1], &v[2]), kVixNotInstalled);
    SetInstallPath(kVixRegKey, L"V:\\VIX");
    EXPECT_EQ(QxGetVixVersion(&v[0], &v[1], &v[2]), static_cast<DWORD>(ERROR_PATH_NOT_FOUND)) << "no folder";
    const std::string dll = drive_ + "/VIX/VixCOM.dll";
    const struct {
        std::u16string text;
        uint16_t machine;
        DWORD major;
    } cases[] = {
        {u"1.15.0 build-1234567", 0x14C, 1234567},  // any machine type
        {u"1.15.0", 0x8664, 0},                     // no hyphen: 0.0.0 and 0
        {u"1.2-3-4", 0x8664, 3},                    // the first hyphen
        {u"1.2-x", 0x8664, 0},
    };
    for (const auto& c : cases) {
        WriteHost(dll, BuildPe(PeLayout{.machine = c.machine, .fileVersion = c.text}));
        v[0] = v[1] = v[2] = 9;
        EXPECT_EQ(QxGetVixVersion(&v[0], &v[1], &v[2]), 0u) << plat::ToUtf8(plat::FromU16(c.text));
        EXPECT_EQ(v[0], c.major);
        EXPECT_EQ(v[1], 0u);
        EXPECT_EQ(v[2], 0u);
    }
    WriteHost(dll, BuildPe(PeLayout{.fileVersion = u"1.15.0 build-"}));
    EXPECT_EQ(QxGetVixVersion(&v[0], &v[1], &v[2]), kVersionFailed) << "a hyphen at the end";
}

TEST(VersionTextTest, GetVersionByString) {
    const struct {
        const wchar_t* text;
        bool dotted;
        int rc;
        DWORD a, b, c;
    } cases[] = {
        {L"6.5.2", true, 0, 6, 5, 2},
        {L"6.5.2.1234", true, 0, 6, 5, 2},
        {L"6.5", true, 0, 6, 5, 7},
        {L"6", true, 0, 6, 7, 7},
        {L"", true, -1, 7, 7, 7},
        {L"   ", true, -1, 7, 7, 7},
        {L"abc", true, 0, 7, 7, 7},
        {L" 6.5.2", true, 0, 6, 5, 2},
        {L"6.", true, 0, 6, 7, 7},
        {L"99999999999.1.1", true, 0, 0x7FFFFFFF, 1, 1},
        {L"1.0 build-42", false, 0, 42, 7, 7},
        {L"no hyphen", false, 0, 7, 7, 7},
        {L"x-", false, -1, 7, 7, 7},
        {L"x-y", false, 0, 7, 7, 7},
        {L"x- 12", false, 0, 12, 7, 7},
    };
    for (const auto& c : cases) {
        DWORD a = 7, b = 7, d = 7;
        EXPECT_EQ(GetVersionByString(c.text, &a, &b, &d, c.dotted), c.rc) << plat::ToUtf8(c.text);
        EXPECT_EQ(a, c.a) << plat::ToUtf8(c.text);
        EXPECT_EQ(b, c.b) << plat::ToUtf8(c.text);
        EXPECT_EQ(d, c.c) << plat::ToUtf8(c.text);
    }
}

TEST(PeReaderTest, ImageHeaderChecks) {
    const std::string folder = nox_test::MakeTempFolder("pehead");
    WORD machine = 0;
    EXPECT_EQ(GetModuleImageVersion(W(folder + "/missing.dll"), &machine), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    std::string notPe = BuildPe(PeLayout{});
    notPe[0x41] = 'X';
    WriteHost(folder + "/notpe.dll", notPe);
    EXPECT_EQ(GetModuleImageVersion(W(folder + "/notpe.dll"), &machine), kVersionFailed);
    WriteHost(folder + "/short.dll", std::string(30, 'M'));
    EXPECT_EQ(GetModuleImageVersion(W(folder + "/short.dll"), &machine), static_cast<DWORD>(ERROR_HANDLE_EOF));
    WriteHost(folder + "/ok.dll", BuildPe(PeLayout{.machine = 0x14C}));
    EXPECT_EQ(GetModuleImageVersion(W(folder + "/ok.dll"), &machine), 0u);
    EXPECT_EQ(machine, 0x14C);
    EXPECT_EQ(QxGetImageVersionHelper(L"", nullptr, nullptr, nullptr, false), static_cast<DWORD>(E_INVALIDARG));
}

TEST(PeReaderTest, VersionValuesByPath) {
    const std::string path = nox_test::MakeTempFolder("pevalues") + "/lib.dll";
    WriteHost(path, BuildPe(PeLayout{}));
    DWORD handle = 5;
    const DWORD size = GetFileVersionInfoSizeW(W(path).c_str(), &handle);
    ASSERT_GT(size, 0u);
    EXPECT_EQ(handle, 0u);
    std::vector<uint8_t> small(size - 1);
    EXPECT_FALSE(GetFileVersionInfoW(W(path).c_str(), 0, size - 1, small.data()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<uint8_t> data(size);
    ASSERT_TRUE(GetFileVersionInfoW(W(path).c_str(), 0, size, data.data()));
    const void* value = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", &value, &len));
    EXPECT_EQ(len, 52u);
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\StringFileInfo\\040904B0\\CompanyName", &value, &len));
    EXPECT_EQ(plat::FromU16Field(static_cast<const char16_t*>(value), len), L"VMware, Inc.");
    EXPECT_EQ(len, 13u) << "characters with the terminating NUL";
    EXPECT_FALSE(VerQueryValueW(data.data(), L"\\StringFileInfo\\040904b0\\ProductName", &value, &len));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_FALSE(VerQueryValueW(data.data(), L"\\StringFileInfo\\040704b0\\FileVersion", &value, &len));
}

// Every shortened and every damaged form of a good file is answered with an
// error or a value inside the file, never by reading outside what was read
// (the sanitizers watch every access).
TEST(PeReaderTest, DamagedFilesAreBounded) {
    const std::string folder = nox_test::MakeTempFolder("pedamaged");
    const std::string good = BuildPe(PeLayout{});
    std::wstring path;
    int serial = 0;
    auto probe = [&](const std::string& bytes) {
        // A new file each time: rewriting one file in place is slow on some file systems.
        path = W(folder + "/damaged-" + std::to_string(++serial) + ".dll");
        WriteHost(plat::ToUtf8(path), bytes);
        const DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
        if (size == 0) return;
        std::vector<uint8_t> data(size);
        if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return;
        const void* value = nullptr;
        UINT len = 0;
        for (const wchar_t* q : {L"\\", L"\\VarFileInfo\\Translation", L"\\StringFileInfo\\040904b0\\FileVersion",
                                 L"\\StringFileInfo\\040904b0\\CompanyName"}) {
            if (VerQueryValueW(data.data(), q, &value, &len)) {
                const auto* v = static_cast<const uint8_t*>(value);
                ASSERT_GE(v, data.data());
                ASSERT_LE(v + len, data.data() + data.size());
            }
        }
    };
    for (size_t cut = 0; cut < good.size(); cut += 7) probe(good.substr(0, cut));
    for (size_t at = 0; at < good.size(); ++at) {
        if (at >= 0x200 && at < 0x400) continue;  // padding nobody reads
        std::string bad = good;
        bad[at] = static_cast<char>(bad[at] ^ 0xFF);
        probe(bad);
    }
    // Structures that point past the end of the file.
    std::string far = good;
    Put32(far, 0x3C, 0x7FFFFFF0);
    probe(far);
    EXPECT_EQ(GetFileVersionInfoSizeW(path.c_str(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
}

// ---- Virtual machines -------------------------------------------------------------------------

TEST(VirtualMachineTest, ManufacturersNameTheHypervisor) {
    const std::string dmi = nox_test::MakeTempFolder("dmi");
    plat::SetDmiRootForTesting(dmi);
    const struct {
        const char* board;
        const char* system;
        bool hyperV;
        bool vmware;
    } cases[] = {
        {"Microsoft Corporation", "Microsoft Corporation", true, false},
        {"Intel Corporation", "VMware, Inc.", false, true},
        {"microsoft corporation", "VMWARE, INC.", false, false},  // case-sensitive
        {nullptr, nullptr, false, false},                         // not reported
        {"Dell Inc.", "Dell Inc.", false, false},
    };
    for (const auto& c : cases) {
        fs::remove(dmi + "/board_vendor");
        fs::remove(dmi + "/sys_vendor");
        if (c.board) std::ofstream(dmi + "/board_vendor") << c.board << "\n";
        if (c.system) std::ofstream(dmi + "/sys_vendor") << c.system << "\n";
        EXPECT_EQ(IsHyperVGuest(), c.hyperV) << (c.board ? c.board : "none");
        EXPECT_EQ(IsVMWareVM(), c.vmware) << (c.system ? c.system : "none");
    }
    std::ofstream(dmi + "/sys_vendor") << std::string("VMware, Inc.") + std::string(120, ' ') << "\n";
    EXPECT_FALSE(IsVMWareVM()) << "a text longer than 127 characters matches nothing";
    plat::SetDmiRootForTesting("");
}

// ---- Host names --------------------------------------------------------------------------------

TEST(HostNameTest, LoopbackAddressesAreLocalWithoutLookup) {
    EXPECT_FALSE(IsLocalHost(nullptr, false));
    for (const wchar_t* a : {L"127.0.0.1", L"127.5.6.7", L"127.1", L"127.255.255.254"})
        EXPECT_TRUE(IsLocalHost(a, true)) << plat::ToUtf8(a);
    std::wstring result = L"kept";
    EXPECT_EQ(GetCanonicalHostName(L"10.1.2.3", result), -1);
    EXPECT_EQ(result, L"kept");
    EXPECT_EQ(ResolveHostNameFromIp(L"not-an-address", result), -1);
    EXPECT_EQ(ResolveHostNameFromIp(L"a.1.2.3", result), -1);
    EXPECT_EQ(result, L"kept");
}

TEST(HostNameTest, ThisMachinesNameIsLocal) {
    std::wstring name = L"unset";
    GetLocalHostName(name);
    ASSERT_NE(name, L"unset");
    std::wstring official;
    if (GetCanonicalHostName(name, official) != 0) GTEST_SKIP() << "this host's name does not resolve";
    EXPECT_FALSE(official.empty());
    EXPECT_TRUE(IsLocalHost(name.c_str(), false));
    EXPECT_TRUE(IsLocalHost(plat::ToUpper(name).c_str(), false)) << "names compare without case";
    EXPECT_FALSE(IsLocalHost(L"no-such-host-7f3a.invalid", false));
}

}  // namespace
