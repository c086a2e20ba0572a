// libS3Connector.so: the plug-in of the S3 accounts (vendor types 0 and 5).
// Every operation goes through JNI to the Java provider library's
// com/zq/AmazonLibrary/ZQS3PlugInLibrary in CloudGate's Java VM. A thread
// attached by a call stays attached and is detached when it ends, so the
// library is never unloaded once loaded (its thread-end step lives in it).
#include "JavaPluginObject.h"

namespace {

const wchar_t* const kS3Jars[] = {L"ZQS3PlugIn.jar"};

const jbridge::JavaBridgeTraits kS3Bridge = {
    "com/zq/AmazonLibrary/ZQS3PlugInLibrary",
    "com/zq/AmazonLibrary/",
    "S3Init",
    "S3DeInit",
    "GetListBuckets",
    "ZQListBuckets",
    "buckets",
    "ZQS3Bucket",
    "bucketName",
    L"GetS3PlugInClass",
    L"GetS3PlugInObjectMethod",
    L"m_ObjZQS3PlugInLibrary",
    L"jclsZQS3PlugInLibrary is NULL",
    L"Amazon",
    kS3Jars,
    1,
    jbridge::S3OrdinalToCode,
    jbridge::AttachMode::PerThread,
};

const jbridge::JavaPluginFlavour kS3Flavour = {
    L"ZQS3CommunicationMgr",
    L"\\Plugin\\Amazon\\Log",
    false,
    &kS3Bridge,
};

class ZQS3CommunicationMgr final : public jbridge::CJavaPluginObject {
public:
    ZQS3CommunicationMgr(std::wstring home, CJVMInitialization** holder)
        : CJavaPluginObject(kS3Flavour, std::move(home), holder) {}
};

}  // namespace

extern "C" __attribute__((visibility("default"))) ICloudPluginInterface* CreateInstance(std::wstring home,
                                                                                        CJVMInitialization** holder) {
    try {
        return new ZQS3CommunicationMgr(std::move(home), holder);
    } catch (...) {
        return nullptr;
    }
}
