#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "CloudGateExports.h"
#include "Errors.h"
#include "Ini.h"
#include "ProgramRuns.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

nox_test::ProgramRun RunSettings(std::vector<std::string> args) {
    args.insert(args.begin(), NOX_CLOUDSETTINGS);
    return nox_test::RunProgram(std::move(args));
}

// A home folder as the installer leaves it, with the build's libCloudGate.so in it.
std::string MakeHome(bool withCloudGate) {
    const std::string home = nox_test::MakeTempFolder("home");
    if (withCloudGate) {
        nox_test::WriteHostFile(home + "/libCloudGate.so", nox_test::ReadHostFile(NOX_CLOUDGATE));
        EXPECT_EQ(0, ::chmod((home + "/libCloudGate.so").c_str(), 0700));
    }
    return home;
}

std::string Ini(const std::string& home, const char* section, const char* key) {
    return plat::ToUtf8(plat::GetPrivateProfileString(plat::FromUtf8(section), plat::FromUtf8(key), L"<none>",
                                                      plat::FromUtf8(home + "/VTQ/Config/VTQConfig.ini")));
}

std::string Provider(int type, const std::string& name, const std::string& url) {
    return "\n\t<Provider>\n\t\t<CloudType>" + std::to_string(type) + "</CloudType>\n\t\t<Name>" + name +
           "</Name>\n\t\t<BaseURL>" + url + "</BaseURL>\n\t</Provider>";
}

const std::string kAmazon = Provider(0, "Amazon S3", "https://s3.amazonaws.com");
const std::string kAzure = Provider(1, "Microsoft Azure", "https://blob.core.windows.net");
const std::string kFiles = Provider(4, "File System", "&lt;local system/shared system path&gt;");
const std::string kWalrus = Provider(5, "Eucalyptus Walrus", "http://&lt;EucalyptusServer&gt;:8773/services/Walrus");

std::string ProvidersXml(const std::string& providers) {
    return "<CloudProviders>" + providers + "\n</CloudProviders>\r\n";
}

}  // namespace

TEST(CloudSettings, EdgeCases) {
    struct Case {
        const char* what;
        std::vector<std::string> vendorArgs;
        std::string plugins;
        std::vector<std::string> sections;  // vendor sections written
        std::vector<std::string> absent;    // sections not written
        bool disableStats;
        std::string providers;
    };
    const Case cases[] = {
        {"Amazon and Azure",
         {"-PS", "AMAZONS3", "-PS", "AZURE"},
         "AMAZONS3;AZURE;",
         {"AMAZONS3", "AZURE"},
         {},
         true,
         kAmazon + kAzure},
        {"Walrus", {"-PS", "EUCALYPTUSWALRUS"}, "EUCALYPTUSWALRUS;", {}, {"EUCALYPTUSWALRUS"}, false, kWalrus},
        {"Iron Mountain", {"-PS", "IRONMOUNTAIN"}, "IRONMOUNTAIN;", {"IRONMOUNTAIN"}, {}, false, ""},
        {"lower case", {"-PS", "amazons3"}, "amazons3;", {}, {"amazons3", "AMAZONS3"}, false, ""},
        {"an extra argument",
         {"-PS", "FILESYSTEM", "extra", "-PS", "AZURE"},
         "FILESYSTEM;AZURE;",
         {"FILESYSTEM", "AZURE"},
         {},
         true,
         kFiles + kAzure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string home = MakeHome(true);
        std::vector<std::string> args = {"-APP_HOME", home, "-JRE_PATH", NOX_JAVA_HOME};
        args.insert(args.end(), c.vendorArgs.begin(), c.vendorArgs.end());
        const nox_test::ProgramRun r = RunSettings(args);
        EXPECT_EQ(0, r.exitCode);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(NOX_JAVA_HOME, Ini(home, "JAVA_HOME", "JavaHomePath"));
        EXPECT_EQ(c.plugins, Ini(home, "VTQPLUGINS", "PLUGINS"));
        EXPECT_EQ(home + "\\VTQ\\Plugin\\Common", Ini(home, "COMMON_CONFIG", "HOMEPATH"));
        EXPECT_EQ("VAZizozPluginInterface.jar;", Ini(home, "COMMON_CONFIG", "JAR_FILES"));
        for (const std::string& vendor : c.sections) {
            SCOPED_TRACE(vendor);
            const std::string section = vendor + "_CONFIG";
            EXPECT_NE("<none>", Ini(home, section.c_str(), "HOMEPATH"));
            EXPECT_NE("<none>", Ini(home, section.c_str(), "BINARYNAME"));
        }
        for (const std::string& vendor : c.absent)
            EXPECT_EQ("<none>", Ini(home, (vendor + "_CONFIG").c_str(), "HOMEPATH")) << vendor;
        EXPECT_EQ(c.disableStats ? "0" : "<none>", Ini(home, "VTQ_CONFIG", "DisableStats"));
        const std::string xml = home + "/VTQ/Config/Providers.xml";
        EXPECT_EQ(ProvidersXml(c.providers), nox_test::ReadHostFile(xml));
        EXPECT_EQ(0, nox_test::RunXmllintIfInstalled(xml));
    }
}

TEST(CloudSettings, VendorSectionsOfTheTable) {
    const std::string home = MakeHome(true);
    ASSERT_EQ(0, RunSettings({"-APP_HOME", home + "/", "-JRE_PATH", NOX_JAVA_HOME, "-PS", "AMAZONS3", "-PS", "AZURE",
                              "-PS", "FILESYSTEM", "-PS", "IRONMOUNTAIN"})
                     .exitCode);
    struct Row {
        const char* section;
        std::string home, binary;
        bool jars;
    };
    for (const Row& row : {Row{"AMAZONS3_CONFIG", "\\VTQ\\Plugin\\Amazon", "libS3Connector.so", true},
                           Row{"AZURE_CONFIG", "\\VTQ\\Plugin\\Azure", "libAzureConnector.so", true},
                           Row{"FILESYSTEM_CONFIG", "\\VTQ\\Plugin\\NTFSPlugin", "libShareConnector.so", false},
                           Row{"IRONMOUNTAIN_CONFIG", "\\VTQ\\Plugin\\IRM", "libIrmConnector.so", false}}) {
        SCOPED_TRACE(row.section);
        EXPECT_EQ(home + row.home, Ini(home, row.section, "HOMEPATH"));
        EXPECT_EQ(row.binary, Ini(home, row.section, "BINARYNAME"));
        EXPECT_EQ(row.jars, Ini(home, row.section, "JAR_FILES") != "<none>");
    }
    EXPECT_EQ(0u, Ini(home, "AMAZONS3_CONFIG", "JAR_FILES").find("ZQS3PlugIn.jar;log4j-1.2.15.jar;"));
    EXPECT_EQ(0u, Ini(home, "AZURE_CONFIG", "JAR_FILES").find("ZQAzurePlugIn.jar;zq_azuresdk.jar;"));
}

TEST(CloudSettings, WithoutCloudGateBothFilesAreWrittenAndTheExitCodeIsTwo) {
    const std::string home = MakeHome(false);
    const nox_test::ProgramRun r = RunSettings({"-APP_HOME", home, "-JRE_PATH", NOX_JAVA_HOME, "-PS", "FILESYSTEM"});
    EXPECT_EQ(2, r.exitCode);
    EXPECT_EQ("FILESYSTEM;", Ini(home, "VTQPLUGINS", "PLUGINS"));
    EXPECT_EQ(ProvidersXml(kFiles), nox_test::ReadHostFile(home + "/VTQ/Config/Providers.xml"));
}

TEST(CloudSettings, TooFewArguments) {
    const nox_test::ProgramRun r = RunSettings({"-APP_HOME", "/x", "-JRE_PATH", "/y", "-PS"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ(0u, r.out.find("Wrong number of arguments"));
    EXPECT_NE(std::string::npos, r.out.find("CloudSettings.exe -APP_HOME \""));
    EXPECT_NE(std::string::npos, r.out.find("-JRE_PATH \""));
}

// The settings already there stay; the keys of this run are replaced.
TEST(CloudSettings, ASecondRunReplacesItsKeysAndKeepsTheOthers) {
    const std::string home = MakeHome(true);
    ASSERT_EQ(0, RunSettings({"-APP_HOME", home, "-JRE_PATH", "/old/jre", "-PS", "AZURE"}).exitCode);
    ASSERT_EQ(ERROR_SUCCESS, plat::WritePrivateProfileString(L"DEBUG", L"Value", L"3",
                                                             plat::FromUtf8(home + "/VTQ/Config/VTQConfig.ini")));
    ASSERT_EQ(0, RunSettings({"-APP_HOME", home, "-JRE_PATH", NOX_JAVA_HOME, "-PS", "FILESYSTEM"}).exitCode);
    EXPECT_EQ(NOX_JAVA_HOME, Ini(home, "JAVA_HOME", "JavaHomePath"));
    EXPECT_EQ("FILESYSTEM;", Ini(home, "VTQPLUGINS", "PLUGINS"));
    EXPECT_EQ("3", Ini(home, "DEBUG", "Value"));
    EXPECT_NE("<none>", Ini(home, "AZURE_CONFIG", "HOMEPATH"));
    EXPECT_EQ(ProvidersXml(kFiles), nox_test::ReadHostFile(home + "/VTQ/Config/Providers.xml"));
}

// CloudGate reads the vendors of the Providers.xml written (in a child: the
// library keeps its object for the process).
TEST(CloudSettings, CloudGateReadsTheVendors) {
    const std::string home = MakeHome(true);
    ASSERT_EQ(0, RunSettings({"-APP_HOME", home, "-JRE_PATH", NOX_JAVA_HOME, "-PS", "FILESYSTEM", "-PS",
                              "EUCALYPTUSWALRUS", "-PS", "AMAZONS3"})
                     .exitCode);
    const pid_t pid = nox_test::RunInChild([&]() -> int {
        void* lib = ::dlopen(NOX_CLOUDGATE, RTLD_NOW | RTLD_LOCAL);
        if (!lib) return 10;
        auto init = reinterpret_cast<PFN_InitVTQ>(::dlsym(lib, "InitVTQ"));
        auto list =
            reinterpret_cast<decltype(&CloudGetSupportedProviderList)>(::dlsym(lib, "CloudGetSupportedProviderList"));
        auto release = reinterpret_cast<decltype(&CloudReleaseSupportedProviderList)>(
            ::dlsym(lib, "CloudReleaseSupportedProviderList"));
        auto info =
            reinterpret_cast<decltype(&CloudGetProviderInformation)>(::dlsym(lib, "CloudGetProviderInformation"));
        if (!init || !list || !release || !info) return 11;
        int32_t handle = 0;
        if (init(&handle, plat::FromUtf8(home).c_str()) != 0) return 12;
        CloudSupportedProvider* providers = nullptr;
        int32_t count = 0;
        if (list(handle, nullptr, &providers, &count) != 0 || count != 3) return 13;
        const bool names = providers[0].CloudType == 4 && std::u16string(providers[0].Name) == u"File System" &&
                           providers[1].CloudType == 5 && providers[2].CloudType == 0 &&
                           std::u16string(providers[2].Name) == u"Amazon S3";
        release(providers, count);
        if (!names) return 14;
        char16_t url[1024] = {};
        if (info(handle, nullptr, 5, url) != 0 ||
            std::u16string(url) != u"http://<EucalyptusServer>:8773/services/Walrus")
            return 15;
        return 0;
    });
    EXPECT_EQ(0, nox_test::WaitChild(pid));
}
