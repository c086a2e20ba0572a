// The Java sections the build writes into bin/VTQ/Config/VTQConfig.ini, read
// as the VM start reads them (no VM is started): the Java home holds the VM
// library, and the three built jars come in section order. The writer keeps
// every other section of a file it rewrites.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CloudTestHome.h"
#include "Files.h"
#include "Globals/CloudGlobals.h"
#include "Ini.h"
#include "JavaVm/JVMInitialization.h"

extern char** environ;

namespace {

#ifdef NOX_VTQ_CONFIG_FILE

bool HostFileExists(const std::wstring& path) {
    std::string host;
    return plat::MapPath(path, &host) == ERROR_SUCCESS && std::filesystem::is_regular_file(host);
}

// Runs the build's writer of the Java sections on a file; its exit code.
int RunWriter(const std::string& ini, const std::string& javaHome) {
    std::vector<std::string> args = {NOX_CMAKE_COMMAND,
                                     "-DINI=" + ini,
                                     "-DJAVA_HOME=" + javaHome,
                                     "-DCOMMON_JAR=" NOX_JAVA_COMMON_JAR,
                                     "-DS3_JAR=" NOX_JAVA_S3_JAR,
                                     "-DAZURE_JAR=" NOX_JAVA_AZURE_JAR,
                                     "-P",
                                     NOX_VTQ_CONFIG_SCRIPT};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, NOX_CMAKE_COMMAND, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class JavaConfigTest : public CloudHomeTest {};

TEST_F(JavaConfigTest, TheBuiltTreeConfiguresTheJavaHomeAndTheBuiltJars) {
    // CloudGate without a home of its own uses its folder, where this program lies too.
    SetHomeFolder(plat::FromUtf8(nox_test::ProgramFolder()));
    const std::wstring config = GetConfigFilePath();
    std::string host;
    ASSERT_EQ(ERROR_SUCCESS, plat::MapPath(config, &host));
    ASSERT_EQ(std::filesystem::path(NOX_VTQ_CONFIG_FILE), std::filesystem::path(host));
    ASSERT_TRUE(std::filesystem::is_regular_file(host)) << host;

    const std::wstring javaHome = CJVMInitialization::JavaHomePath(config);
    ASSERT_FALSE(javaHome.empty());
    EXPECT_TRUE(HostFileExists(CJVMInitialization::VmLibraryPath(javaHome))) << plat::ToUtf8(javaHome);

    const std::vector<std::string> jars = CJVMInitialization::JarList(config);
    const std::vector<std::string> built = {NOX_JAVA_COMMON_JAR, NOX_JAVA_S3_JAR, NOX_JAVA_AZURE_JAR};
    EXPECT_EQ(built, jars);
    for (const std::string& jar : jars) EXPECT_TRUE(std::filesystem::is_regular_file(jar)) << jar;
}

TEST_F(JavaConfigTest, TheWriterReplacesTheJavaSectionsAndKeepsTheOthers) {
    const std::string ini = m_home + "/VTQ/Config/VTQConfig.ini";
    SetConfig(
        "; kept\r\n[DEBUG]\r\nValue=3\r\n[ java_home ]\r\nJavaHomePath=/old-java\r\n"
        "[VTQ_CONFIG]\r\nCryptoPassPhrase=a;b[c]\r\n[Azure_Config]\r\nHOMEPATH=/old\r\nJAR_FILES=old.jar\r\n");
    ASSERT_EQ(0, RunWriter(ini, "/opt/some-jdk"));
    const std::wstring config = GetConfigFilePath();
    EXPECT_EQ(3u, plat::GetPrivateProfileInt(L"DEBUG", L"Value", 1, config));
    EXPECT_EQ(L"a;b[c]", plat::GetPrivateProfileString(L"VTQ_CONFIG", L"CryptoPassPhrase", L"", config));
    EXPECT_EQ(L"/opt/some-jdk", CJVMInitialization::JavaHomePath(config));
    const std::vector<std::string> built = {NOX_JAVA_COMMON_JAR, NOX_JAVA_S3_JAR, NOX_JAVA_AZURE_JAR};
    EXPECT_EQ(built, CJVMInitialization::JarList(config));
    // One copy of each Java section, the file's own line ends, owner only.
    std::vector<std::wstring> names = plat::GetPrivateProfileSectionNames(config);
    EXPECT_EQ((std::vector<std::wstring>{L"DEBUG", L"VTQ_CONFIG", L"JAVA_HOME", L"COMMON_CONFIG", L"AMAZONS3_CONFIG",
                                         L"AZURE_CONFIG"}),
              names);
    const std::string text = nox_test::ReadHostFile(ini);
    EXPECT_EQ(0u, text.find("; kept\r\n[DEBUG]\r\n"));
    EXPECT_EQ(std::string::npos, text.find("old"));
    EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
              std::filesystem::status(ini).permissions());

    // A run with nothing to change leaves the file as it is.
    const auto written = std::filesystem::last_write_time(ini);
    ASSERT_EQ(0, RunWriter(ini, "/opt/some-jdk"));
    EXPECT_EQ(text, nox_test::ReadHostFile(ini));
    EXPECT_EQ(written, std::filesystem::last_write_time(ini));
}

TEST_F(JavaConfigTest, TheWriterMakesAMissingFileWithTheJavaSectionsAlone) {
    const std::string home = nox_test::MakeTempFolder("fresh");
    const std::string ini = home + "/VTQ/Config/VTQConfig.ini";
    ASSERT_EQ(0, RunWriter(ini, "/opt/some-jdk"));
    const std::wstring config = plat::FromUtf8(ini);
    EXPECT_EQ((std::vector<std::wstring>{L"JAVA_HOME", L"COMMON_CONFIG", L"AMAZONS3_CONFIG", L"AZURE_CONFIG"}),
              plat::GetPrivateProfileSectionNames(config));
    EXPECT_EQ(L"VAZizozPluginInterface.jar;",
              plat::GetPrivateProfileString(L"COMMON_CONFIG", L"JAR_FILES", L"", config));
    EXPECT_EQ(std::filesystem::perms::owner_all, std::filesystem::status(home + "/VTQ/Config").permissions());
}

#else

TEST(JavaConfigTest, NeedsAJdk) { GTEST_SKIP() << "built without a JDK: VTQConfig.ini gets no Java sections"; }

#endif

}  // namespace
