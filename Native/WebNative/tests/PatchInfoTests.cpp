// The version description of agent update packages: packages built at test
// time as the update server's are (an XML resource 101 linked into a PE image
// by the mingw-w64 windres and ld), read back through the platform's PE reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "PatchInfo.h"
#include "PatchPackages.h"
#include "TestSupport.h"
#include "Text.h"

using namespace webnative;

namespace webnative {

// How a record shows when two differ: every field, in the record's order.
void PrintTo(const PatchInfoRecord& r, std::ostream* os) {
    for (const std::wstring* field :
         {&r.majorVersion, &r.minorVersion, &r.packageId, &r.publishedDate, &r.updateUrl, &r.updateVersion, &r.size})
        *os << '[' << plat::ToUtf8(*field) << ']';
}

}  // namespace webnative
using webnative_test::kPatchDescription;
using webnative_test::MakePatchPackage;

namespace {

// The temporary files the calls left in the folder.
int LeftBehind(const std::string& folder) {
    int count = 0;
    for (const auto& [path, content] : nox_test::HostTreeOf(folder))
        if (path.rfind("/Nox", 0) == 0) ++count;
    return count;
}

}  // namespace

TEST(PatchInfo, PackagesAndTheirDescriptions) {
    if (!webnative_test::PackageToolsInstalled())
        GTEST_SKIP() << "the mingw-w64 binutils are not installed (package binutils-mingw-w64-x86-64)";
    const std::string packages = nox_test::MakeTempFolder("packages");
    const std::string temp = nox_test::MakeTempFolder("temp");
    ASSERT_EQ(0, ::setenv("TEMP", temp.c_str(), 1));
    std::string withoutSize = kPatchDescription;
    withoutSize.replace(withoutSize.find("<Size>"), std::string("<Size>73400320</Size>").size(), "");
    std::string longMajor = kPatchDescription;
    longMajor.replace(longMajor.find("\"6\""), 3, "\"" + std::string(20, '7') + "\"");
    nox_test::WriteHostFile(packages + "/notanimage.exe", "MZ but nothing more");
    const struct {
        const char* what;
        std::string package;
        int rc;
        const char* printed;
        PatchInfoRecord record;
    } rows[] = {
        {"a whole description and two bytes more",
         MakePatchPackage(packages, "whole", kPatchDescription + "\r\n"),
         0,
         "",
         {L"6", L"5", L"NOX-PATCH-4200", L"2026-11-02", L"https://updates.example/nox/4200.exe", L"4200", L"73400320"}},
        {"no Size: an empty size",
         MakePatchPackage(packages, "nosize", withoutSize + "\r\n"),
         0,
         "",
         {L"6", L"5", L"NOX-PATCH-4200", L"2026-11-02", L"https://updates.example/nox/4200.exe", L"4200", L""}},
        {"a MajorVersion of 20 characters is cut to 15",
         MakePatchPackage(packages, "longmajor", longMajor + std::string("\0\0", 2)),
         0,
         "",
         {std::wstring(15, L'7'), L"5", L"NOX-PATCH-4200", L"2026-11-02", L"https://updates.example/nox/4200.exe",
          L"4200", L"73400320"}},
        {"the last two bytes are not the description's",
         MakePatchPackage(packages, "cut", kPatchDescription),
         -302,
         "xmlDoc->load() failed with error",
         {}},
        {"malformed XML",
         MakePatchPackage(packages, "malformed", "<Products><Release>\r\n"),
         -302,
         "xmlDoc->load() failed with error",
         {}},
        {"a resource under two bytes",
         MakePatchPackage(packages, "tiny", "<"),
         -202,
         "ExtractVersionXml.FindResource() failed with error",
         {}},
        {"no resource 101",
         MakePatchPackage(packages, "other", kPatchDescription + "\r\n", 102),
         -202,
         "ExtractVersionXml.FindResource() failed with error",
         {}},
        {"not an executable image",
         packages + "/notanimage.exe",
         -203,
         "ExtractVersionXml.LoadLibraryEx() failed with error",
         {}},
        {"no file", packages + "/missing.exe", -203, "ExtractVersionXml.LoadLibraryEx() failed with error", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        PatchInfoRecord record;
        record.size = L"untouched";
        testing::internal::CaptureStdout();
        EXPECT_EQ(row.rc, GetPatchInfo(plat::FromUtf8(row.package), &record));
        const std::string printed = testing::internal::GetCapturedStdout();
        if (*row.printed) {
            EXPECT_EQ(0u, printed.find(row.printed)) << printed;
        } else {
            EXPECT_EQ("", printed);
        }
        EXPECT_EQ(row.record, record);
        EXPECT_EQ(0, LeftBehind(temp));
    }
    // A temporary folder longer than 260 characters.
    ASSERT_EQ(0, ::setenv("TEMP", (temp + "/" + std::string(260, 't')).c_str(), 1));
    PatchInfoRecord record;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-101, GetPatchInfo(plat::FromUtf8(rows[0].package), &record));
    EXPECT_EQ(0u, testing::internal::GetCapturedStdout().find("GetTempPath() failed with error"));
    ASSERT_EQ(0, ::setenv("TEMP", temp.c_str(), 1));
}
