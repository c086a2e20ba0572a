/*
 * Checks how the ini path is derived from Unix and Windows style library paths, and that defaults
 * come back when there is nothing to read.
 */
#include <gtest/gtest.h>

#include "Config/ReadConfiguration.h"
#include "Files.h"

TEST(ReadConfigurationTest, TheFileLiesInTheConfigurationFolderAboveTheLibrarysFolder) {
    EXPECT_EQ(L"/opt/nox\\Configuration\\BlockStore.ini", ConfigurationFileOfLibrary(L"/opt/nox/bin/libBlockStore.so"));
    EXPECT_EQ(L"C:\\Nox\\Configuration\\BlockStore.ini", ConfigurationFileOfLibrary(L"C:\\Nox\\Bin\\BlockStore.dll"));
    EXPECT_EQ(L"/a\\Configuration\\CoreFuncs.ini", ConfigurationFileOfLibrary(L"/a/b/libCoreFuncs.so.1"));
    EXPECT_EQ(L"", ConfigurationFileOfLibrary(L"libBlockStore.so"));

    // The folder depends on where the test program was built, so just the fixed part is looked
    // for.
    const std::wstring file = BlockStoreConfigurationFile();
    EXPECT_NE(std::wstring::npos, file.find(L"\\Configuration\\BlockStore.ini")) << file;
}

TEST(ReadConfigurationTest, AMissingFileOrKeyGivesTheDefault) {
    // A real file could hold the second key and change the result.
    if (plat::PathExists(BlockStoreConfigurationFile())) GTEST_SKIP() << "a BlockStore.ini lies beside this build";
    EXPECT_EQ(7, ReadConfigurationInt(L"Configuration", L"NoSuchKey", 7));
    EXPECT_EQ(-3, ReadConfigurationInt(L"Configuration", L"CompressingThreadsCount", -3));
}
