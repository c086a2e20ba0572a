// ISO images: the tree of a source folder with its Joliet names, listed by
// isoinfo -J and read back file by file equal to the source; files added one
// by one by their path below the root; the argument and write failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Errors.h"
#include "StandbyFuncsIso.h"
#include "ShellCommands.h"
#include "TestSupport.h"
#include "Text.h"

namespace fs = std::filesystem;

namespace {


bool HaveIsoinfo() { return nox_test::RunCommand("command -v isoinfo") == 0; }

std::wstring W(const std::string& s) { return plat::FromUtf8(s); }

void Put(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    nox_test::WriteHostFile(path, bytes);
}

// The file at isoPath (Joliet name) as isoinfo reads it out of the image.
std::string ReadBack(const std::string& image, const std::string& isoPath) {
    std::string out;
    EXPECT_EQ(nox_test::RunCommand("isoinfo -J -i '" + image + "' -x '" + isoPath + "' > '" + image + ".out'"), 0);
    out = nox_test::ReadHostFile(image + ".out");
    fs::remove(image + ".out");
    return out;
}

TEST(IsoImage, FolderTreeWithJolietNames) {
    if (!HaveIsoinfo()) GTEST_SKIP() << "isoinfo is not installed (package genisoimage)";
    std::string dir = nox_test::MakeTempFolder("iso");
    const std::string src = dir + "/Guest Tools";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"setup64.exe", std::string(70000, 'x') + "end"},
        {"Long File Name For Joliet.txt", "joliet"},
        {"drivers/storage/intel ide.inf", "inf"},
        {"drivers/empty.bin", ""},
    };
    for (const auto& f : files) Put(src + "/" + f.first, f.second);
    fs::create_directories(src + "/empty folder");
    std::string outside = nox_test::MakeTempFolder("outside");
    Put(outside + "/secret.txt", "not for the image");
    fs::create_directory_symlink(outside, src + "/linked");
    ::mkfifo((src + "/pipe").c_str(), 0600);

    const std::string image = dir + "/tools.iso";
    ASSERT_EQ(CreateIsoImage(W(src), L"GUEST_TOOLS", W(image)), 0u);
    std::string listing;
    ASSERT_EQ(nox_test::RunCommand("isoinfo -J -l -i '" + image + "'", &listing), 0) << listing;
    for (const char* expect :
         {"Directory listing of /Guest Tools/", "Directory listing of /Guest Tools/drivers/storage/",
          "Directory listing of /Guest Tools/empty folder/", "Long File Name For Joliet.txt", "intel ide.inf",
          "setup64.exe"}) {
        EXPECT_NE(listing.find(expect), std::string::npos) << expect << "\n" << listing;
    }
    EXPECT_EQ(listing.find("secret.txt"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("pipe"), std::string::npos) << listing;
    for (const auto& f : files) EXPECT_TRUE(ReadBack(image, "/Guest Tools/" + f.first) == f.second) << f.first;
    std::string pvd;
    ASSERT_EQ(nox_test::RunCommand("isoinfo -d -i '" + image + "'", &pvd), 0);
    EXPECT_NE(pvd.find("Volume id: GUEST_TOOLS"), std::string::npos) << pvd;
    EXPECT_NE(pvd.find("Joliet with UCS level 3"), std::string::npos) << pvd;
}

TEST(IsoImage, FilesByTheirPathBelowTheRoot) {
    if (!HaveIsoinfo()) GTEST_SKIP() << "isoinfo is not installed (package genisoimage)";
    std::string dir = nox_test::MakeTempFolder("iso");
    Put(dir + "/a.txt", "a");
    Put(dir + "/sub/b.txt", "b");
    IMAPIWrapper::FileSystemImage image;
    ASSERT_EQ(image.AddFile(std::vector<std::wstring>{W(dir + "/a.txt"), W(dir + "/sub/b.txt")}), 0u);
    ASSERT_EQ(image.CreateImage(W(dir + "/f.iso")), 0u);
    // Host paths are absolute: the whole path below "/" becomes the name.
    const std::string rel = dir.substr(1);
    EXPECT_EQ(ReadBack(dir + "/f.iso", "/" + rel + "/a.txt"), "a");
    EXPECT_EQ(ReadBack(dir + "/f.iso", "/" + rel + "/sub/b.txt"), "b");
}

TEST(IsoImage, ArgumentsAndFailures) {
    std::string dir = nox_test::MakeTempFolder("iso");
    fs::create_directories(dir + "/one");
    fs::create_directories(dir + "/three");
    IMAPIWrapper::FileSystemImage image;
    // The second folder is missing: 87 after adding the first, the third never reached.
    EXPECT_EQ(image.AddDirectory({W(dir + "/one"), W(dir + "/two"), W(dir + "/three")}, true), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(image.AddDirectory(W(dir + "/three"), true), 0u);  // not added before
    EXPECT_EQ(image.AddDirectory(L"", true), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(image.AddFile(W(dir + "/none.txt")), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(image.AddDirectory(std::vector<std::wstring>{}, false), 0u);
    EXPECT_EQ(image.CreateImage(L""), ERROR_INVALID_PARAMETER);
    // A folder that does not exist: the open's HRESULT and no file.
    EXPECT_EQ(image.CreateImage(W(dir + "/missing/x.iso")),
              static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)));
    EXPECT_FALSE(fs::exists(dir + "/missing"));
    // A missing source folder still gives an image.
    EXPECT_EQ(CreateIsoImage(W(dir + "/none"), L"V", W(dir + "/empty.iso")), 0u);
    EXPECT_TRUE(fs::exists(dir + "/empty.iso"));
}

}  // namespace
