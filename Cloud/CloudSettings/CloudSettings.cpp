// CloudSettings: configures the product's cloud interface for the vendors
// being installed. It writes <home>\VTQ\Config\VTQConfig.ini (keys replaced,
// others kept) and <home>\VTQ\Config\Providers.xml (replaced whole), then
// loads libCloudGate.so from the home folder by absolute path and lets it
// upgrade the settings of an older version.
//
//   CloudSettings -APP_HOME <home> -JRE_PATH <Java runtime> -PS <vendor> [-PS <vendor> ...]
//
// Exit code 0 when every write and the upgrade step succeeded, 2 otherwise,
// 1 for too few arguments. Nothing is logged.
#include <cstdio>
#include <string>
#include <vector>

#include "CloudGateExports.h"
#include "Files.h"
#include "Ini.h"
#include "Module.h"
#include "Text.h"
#include "Xml.h"

namespace {

constexpr size_t kMaxJavaHome = 2047;

struct Vendor {
    const wchar_t* name;
    const wchar_t* pluginFolder;  // below the home folder; null: no section
    const wchar_t* binary;
    const wchar_t* jars;  // null: none
    int cloudType;        // -1: no provider entry
    const wchar_t* providerName;
    const wchar_t* baseUrl;
};

const Vendor kVendors[] = {
    {L"AMAZONS3", L"VTQ\\Plugin\\Amazon", L"libS3Connector.so",
     L"ZQS3PlugIn.jar;log4j-1.2.15.jar;zq_awssdk.jar;commons-codec-1.3.jar;commons-logging-1.1.1.jar;"
     L"httpclient-4.1.1.jar;httpcore-4.1.jar;jackson-core-asl-1.4.3.jar;mail-1.4.3.jar;stax-api-1.0.1.jar;"
     L"stax-1.2.0.jar;",
     0, L"Amazon S3", L"https://s3.amazonaws.com"},
    {L"AZURE", L"VTQ\\Plugin\\Azure", L"libAzureConnector.so",
     L"ZQAzurePlugIn.jar;zq_azuresdk.jar;commons-collections-3.2.1.jar;commons-lang-2.4.jar;dom4j-1.6.1.jar;"
     L"httpclient.jar;httpcore.jar;httpcore-nio.jar;jaxen-1.1.1.jar;sqljdbc4.jar;",
     1, L"Microsoft Azure", L"https://blob.core.windows.net"},
    {L"FILESYSTEM", L"VTQ\\Plugin\\NTFSPlugin", L"libShareConnector.so", nullptr, 4, L"File System",
     L"<local system/shared system path>"},
    {L"IRONMOUNTAIN", L"VTQ\\Plugin\\IRM", L"libIrmConnector.so", nullptr, -1, nullptr, nullptr},
    {L"EUCALYPTUSWALRUS", nullptr, nullptr, nullptr, 5, L"Eucalyptus Walrus",
     L"http://<EucalyptusServer>:8773/services/Walrus"},
};

const Vendor* FindVendor(const std::wstring& name) {
    for (const Vendor& v : kVendors)
        if (name == v.name) return &v;
    return nullptr;
}

void AddText(xmlNode* parent, const char* text) {
    xmlAddChild(parent, plat::xml::Check(xmlNewText(plat::xml::X(text))));
}

// Providers.xml: CloudProviders with one Provider (CloudType, Name, BaseURL)
// per vendor, laid out with line breaks and tabs, without an XML declaration.
bool WriteProviders(const std::wstring& path, const std::vector<const Vendor*>& providers) {
    try {
        plat::xml::InitParser();
        plat::xml::DocPtr doc(plat::xml::Check(xmlNewDoc(plat::xml::X("1.0"))));
        xmlNode* root = plat::xml::Check(xmlNewNode(nullptr, plat::xml::X("CloudProviders")));
        xmlDocSetRootElement(doc.get(), root);
        for (const Vendor* v : providers) {
            AddText(root, "\n\t");
            xmlNode* provider = plat::xml::AddElement(root, "Provider");
            AddText(provider, "\n\t\t");
            plat::xml::AddTextElement(provider, "CloudType", std::to_wstring(v->cloudType));
            AddText(provider, "\n\t\t");
            plat::xml::AddTextElement(provider, "Name", v->providerName);
            AddText(provider, "\n\t\t");
            plat::xml::AddTextElement(provider, "BaseURL", v->baseUrl);
            AddText(provider, "\n\t");
        }
        AddText(root, "\n");
        xmlBuffer* buffer = plat::xml::Check(xmlBufferCreate());
        const int written = xmlNodeDump(buffer, doc.get(), root, 0, 0);
        std::string bytes = written < 0 ? std::string()
                                        : std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                                                      static_cast<size_t>(xmlBufferLength(buffer)));
        xmlBufferFree(buffer);
        if (written < 0) return false;
        bytes += "\r\n";
        return plat::WriteFileAtomic(path, bytes, 0644) == ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// InitVTQ, UpgradeVTQSettings and DeInitVTQ of <home>\libCloudGate.so; their
// results are not looked at. The library stays loaded until the program ends.
bool UpgradeCloudSettings(const std::wstring& home) {
    plat::Library cloudGate;
    if (cloudGate.Load(home + L"\\libCloudGate.so") != ERROR_SUCCESS) return false;
    auto init = reinterpret_cast<PFN_InitVTQ>(cloudGate.GetProc("InitVTQ"));
    auto deinit = reinterpret_cast<PFN_DeInitVTQ>(cloudGate.GetProc("DeInitVTQ"));
    auto upgrade = reinterpret_cast<PFN_UpgradeVTQSettings>(cloudGate.GetProc("UpgradeVTQSettings"));
    if (!init || !deinit || !upgrade) return false;
    int32_t handle = 0;
    (void)init(&handle, home.c_str());
    (void)upgrade();
    (void)deinit(handle);
    cloudGate.Detach();
    return true;
}

int Run(int argc, char** argv) {
    if (argc - 1 < 6) {
        (void)std::fputs(
            "Wrong number of arguments\n"
            "usage: CloudSettings.exe -APP_HOME \"/opt/ZQ/Lumeno\" -JRE_PATH \"/usr/lib/jvm/java-17\" "
            "-PS <vendor> [-PS <vendor> ...]\n",
            stdout);
        return 1;
    }
    std::wstring home = plat::FromUtf8(argv[2]);
    while (home.size() > 1 && (home.back() == L'\\' || home.back() == L'/')) home.pop_back();
    std::wstring javaHome = plat::FromUtf8(argv[4]);
    if (javaHome.size() > kMaxJavaHome) javaHome.resize(kMaxJavaHome);
    const std::wstring configFolder = home + L"\\VTQ\\Config";
    const std::wstring ini = configFolder + L"\\VTQConfig.ini";
    bool ok = plat::CreateDirectoryTree(configFolder, 0755) == ERROR_SUCCESS;
    auto write = [&](const std::wstring& section, const wchar_t* key, const std::wstring& value) {
        if (plat::WritePrivateProfileString(section, key, value, ini) != ERROR_SUCCESS) ok = false;
    };

    // The vendors: the argument after each "-PS" from the fifth on; anything
    // else between the pairs is skipped (and never listed as a plug-in).
    std::vector<std::wstring> vendors;
    for (int i = 5; i < argc;) {
        if (std::string(argv[i]) == "-PS" && i + 1 < argc) {
            vendors.push_back(plat::FromUtf8(argv[i + 1]));
            i += 2;
        } else {
            ++i;
        }
    }
    std::wstring plugins;
    for (const std::wstring& name : vendors) plugins += name + L";";
    write(L"JAVA_HOME", L"JavaHomePath", javaHome);
    write(L"VTQPLUGINS", L"PLUGINS", plugins);
    write(L"COMMON_CONFIG", L"HOMEPATH", home + L"\\VTQ\\Plugin\\Common");
    write(L"COMMON_CONFIG", L"JAR_FILES", L"VAZizozPluginInterface.jar;");

    std::vector<const Vendor*> providers;
    for (const std::wstring& name : vendors) {
        const Vendor* v = FindVendor(name);
        if (!v) continue;
        if (v->pluginFolder) {
            const std::wstring section = name + L"_CONFIG";
            write(section, L"HOMEPATH", home + L"\\" + v->pluginFolder);
            write(section, L"BINARYNAME", v->binary);
            if (v->jars) write(section, L"JAR_FILES", v->jars);
        }
        if (name == L"AZURE") write(L"VTQ_CONFIG", L"DisableStats", L"0");
        if (v->cloudType >= 0) providers.push_back(v);
    }
    if (!WriteProviders(configFolder + L"\\Providers.xml", providers)) ok = false;
    if (!UpgradeCloudSettings(home)) ok = false;
    return ok ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
