// The guest identifier: descriptions of known Windows versions and the
// identifiers they map to.
#include <gtest/gtest.h>

#include "Guest/GuestId.h"
#include "StandbyFuncsGuest.h"
#include "Text.h"

namespace {

HostOsFacts Facts(DWORD major, DWORD minor, BYTE productType, WORD arch, WORD suite = 0, int r2 = 0) {
    HostOsFacts f;
    f.version.majorVersion = major;
    f.version.minorVersion = minor;
    f.version.platformId = 2;
    f.version.productType = productType;
    f.version.suiteMask = suite;
    f.architecture = arch;
    f.serverR2 = r2;
    return f;
}

constexpr WORD kX64 = PROCESSOR_ARCHITECTURE_AMD64;
constexpr WORD kX86 = PROCESSOR_ARCHITECTURE_INTEL;
constexpr WORD kIa64 = PROCESSOR_ARCHITECTURE_IA64;

TEST(GuestId, DescriptionsAndIdentifiers) {
    const struct {
        HostOsFacts facts;
        const wchar_t* description;
        const wchar_t* id;  // empty: no identifier
    } cases[] = {
        {Facts(6, 1, 1, kX64), L"Microsoft Windows 7 , 64-bit", L"windows7_64Guest"},
        {Facts(6, 1, 1, kX86), L"Microsoft Windows 7 , 32-bit", L"windows7Guest"},
        {Facts(6, 1, 3, kX64), L"Microsoft Windows Server 2008 R2, 64-bit", L"windows7Server64Guest"},
        {Facts(6, 0, 3, kX64), L"Microsoft Windows Server 2008 , 64-bit", L"winLonghorn64Guest"},
        {Facts(6, 0, 3, kX86), L"Microsoft Windows Server 2008 , 32-bit", L"winLonghornGuest"},
        {Facts(6, 0, 1, kX86), L"Microsoft Windows Vista, 32-bit", L"winVistaGuest"},
        {Facts(6, 2, 1, kX64), L"Microsoft Windows 8 , 64-bit", L"windows8_64Guest"},
        {Facts(6, 2, 3, kX64), L"Microsoft Windows 12, 64-bit", L"windows8Server64Guest"},
        {Facts(5, 2, 3, kX64, 0x2, 1), L"Microsoft Windows Server 2003 R2 Enterprise x64 Edition",
         L"winNetEnterprise64Guest"},
        {Facts(5, 2, 3, kX86, 0x400), L"Microsoft Windows Server 2003 Web Edition", L"winNetWebGuest"},
        {Facts(5, 2, 3, kX86), L"Microsoft Windows Server 2003 Standard Edition", L"winNetStandardGuest"},
        {Facts(5, 2, 1, kX64), L"Microsoft Windows XP Professional x64 Edition", L"winXPPro64Guest"},
        {Facts(5, 1, 1, kX86), L"Microsoft Windows XP Professional", L"winXPProGuest"},
        {Facts(5, 1, 1, kX86, 0x200), L"Microsoft Windows XP Home Edition", L""},
        {Facts(6, 0, 3, kIa64), L"Microsoft Windows Server 2008 ", L""},
        {Facts(5, 0, 3, kX86), L"Microsoft ", L""},
    };
    for (const auto& c : cases) {
        std::wstring description, id = L"old";
        ASSERT_EQ(BuildOSDescription(c.facts, description), 1u);
        EXPECT_EQ(description, c.description);
        EXPECT_EQ(MapOSDescriptionToGuestId(description, id), *c.id ? 1u : 0u) << plat::ToUtf8(c.description);
        EXPECT_EQ(id, c.id);
    }
}

TEST(GuestId, UnsupportedPlatformsAndRunningHost) {
    std::wstring description = L"x", id = L"x";
    HostOsFacts old = Facts(4, 0, 1, kX86);
    EXPECT_EQ(BuildOSDescription(old, description), 0u);
    EXPECT_TRUE(description.empty());
    EXPECT_EQ(MapOSDescriptionToGuestId(L"", id), 0u);
    EXPECT_TRUE(id.empty());
    // This build answers as 10.0, which no row of the table knows.
    id = L"untouched";
    EXPECT_EQ(GetGuestID(id), 0u);
    EXPECT_TRUE(id.empty());
}

}  // namespace
