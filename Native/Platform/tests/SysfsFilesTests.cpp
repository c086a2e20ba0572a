// The whole-file reader of the sysfs helpers: bounded as asked, and through a
// link in the last component only when the caller allows it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <limits>

#include "SysfsFiles.h"
#include "TestSupport.h"

using namespace plat;

TEST(SysfsFiles, ProcFileReaderBoundsAndLinks) {
    const std::string folder = nox_test::MakeTempFolder("sysfs");
    const std::string file = folder + "/state", link = folder + "/link";
    // Larger than the default bound, and not a multiple of the read size.
    const std::string content = std::string(3u << 19, 'x') + "end";
    std::ofstream(file, std::ios::binary) << content;
    ASSERT_EQ(0, ::symlink(file.c_str(), link.c_str()));
    constexpr size_t kWhole = std::numeric_limits<size_t>::max();

    std::string text;
    ASSERT_TRUE(sysfs::ReadProcFile(file, &text));
    EXPECT_EQ(content.substr(0, 1u << 20), text);
    ASSERT_TRUE(sysfs::ReadProcFile(file, &text, 5));
    EXPECT_EQ("xxxxx", text);
    ASSERT_TRUE(sysfs::ReadProcFile(file, &text, kWhole, sysfs::Links::Refuse));
    EXPECT_EQ(content, text);
    ASSERT_TRUE(sysfs::ReadProcFile(link, &text, kWhole));
    EXPECT_EQ(content, text);

    text = "kept";
    EXPECT_FALSE(sysfs::ReadProcFile(link, &text, kWhole, sysfs::Links::Refuse));
    EXPECT_FALSE(sysfs::ReadProcFile(folder + "/missing", &text));
    EXPECT_EQ("kept", text);
    // A folder opens but cannot be read.
    EXPECT_FALSE(sysfs::ReadProcFile(folder, &text));
}
