// libAzureConnector.so: the plug-in of the Azure accounts (vendor types 1, 6
// and 7). Every operation goes through JNI to the Java provider library's
// com/zq/AzureLibrary/ZQAzurePlugInLibrary in CloudGate's Java VM; the thread
// of a call is attached for that call only.
#include "JavaPluginObject.h"

namespace {

const wchar_t* const kAzureJars[] = {L"ZQAzurePlugIn.jar"};

const jbridge::JavaBridgeTraits kAzureBridge = {
    "com/zq/AzureLibrary/ZQAzurePlugInLibrary",
    "com/zq/AzureLibrary/",
    "AzureInit",
    "AzureDeInit",
    "GetListContainers",
    "ZQListContainers",
    "containers",
    "ZQAzureContainer",
    "containerName",
    L"GetAzurePlugInClass",
    L"GetAzurePlugInObjectMethod",
    L"m_ObjZQAzurePlugInLibrary",
    L"jclsZQAzurePlugInLibrary is NULL",
    L"Azure",
    kAzureJars,
    1,
    jbridge::AzureOrdinalToCode,
    jbridge::AttachMode::PerCall,
};

const jbridge::JavaPluginFlavour kAzureFlavour = {
    L"ZQAzureCommunicationMgr",
    L"\\Plugin\\Azure\\Log",
    true,
    &kAzureBridge,
};

class ZQAzureCommunicationMgr final : public jbridge::CJavaPluginObject {
public:
    ZQAzureCommunicationMgr(std::wstring home, CJVMInitialization** holder)
        : CJavaPluginObject(kAzureFlavour, std::move(home), holder) {}
};

}  // namespace

extern "C" __attribute__((visibility("default"))) ICloudPluginInterface* CreateInstance(std::wstring home,
                                                                                        CJVMInitialization** holder) {
    try {
        return new ZQAzureCommunicationMgr(std::move(home), holder);
    } catch (...) {
        return nullptr;
    }
}
