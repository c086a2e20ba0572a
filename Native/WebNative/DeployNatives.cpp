// The agent deployment natives: forwarded to DeployKit, which is loaded once
// by its absolute path in the DOV folder's "deployment" (the process's
// current folder is never changed, and no other folder is searched).
#include <memory>
#include <mutex>
#include <string>

#include "Com.h"
#include "ExportGuard.h"
#include "Frame.h"
#include "Module.h"
#include "WebNative.h"

namespace {

constexpr plat::ExportShell kDeployShell{nullptr, false, ERROR_GEN_FAILURE};
constexpr const wchar_t* kDovKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\DOV";
constexpr jint kNotLoaded = 4;
constexpr jint kNoEntryPoint = 1;

using Deploy2RemoteFn = int (*)(BSTR task, int (*progress)(int, const wchar_t*));
using IsDeployingFn = int (*)();

// What DeployKit reports of its progress is not needed.
int IgnoreProgress(int, const wchar_t*) { return 0; }

// The loaded DeployKit and its two entry points (null when it lacks one).
struct DeployKit {
    plat::Library library;
    Deploy2RemoteFn deploy = nullptr;
    IsDeployingFn isDeploying = nullptr;
};

// Loads DeployKit on the first call that finds it; a failed load is tried
// again by the next call. Calls of several threads load it once.
const DeployKit* LoadDeployKit() {
    static std::mutex lock;
    static DeployKit* kit = nullptr;  // kept for the life of the process
    std::lock_guard<std::mutex> guard(lock);
    if (kit) return kit;
    const std::wstring folder = webnative::ReadRegistryString(kDovKey, L"Path");
    if (folder.empty()) return nullptr;
    auto loaded = std::make_unique<DeployKit>();
    if (loaded->library.Load(folder + L"deployment\\libDeployKit.so") != ERROR_SUCCESS) return nullptr;
    loaded->deploy = reinterpret_cast<Deploy2RemoteFn>(loaded->library.GetProc("Deploy2Remote"));
    loaded->isDeploying = reinterpret_cast<IsDeployingFn>(loaded->library.GetProc("IsDeploying"));
    kit = loaded.release();
    return kit;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_deploy(JNIEnv* env, jclass,
                                                                                          jstring task) {
    return plat::GuardExport<jint>(kDeployShell, kNotLoaded, [&]() -> jint {
        wchar_t* text = webnative::JStringToWide(env, task);
        BSTR automation = text ? SysAllocString(text) : nullptr;
        delete[] text;
        jint result;
        const DeployKit* kit = LoadDeployKit();
        if (!kit) {
            result = kNotLoaded;
        } else if (!kit->deploy) {
            result = kNoEntryPoint;
        } else {
            result = kit->deploy(automation, IgnoreProgress);
        }
        SysFreeString(automation);
        return result;
    });
}

extern "C" JNIEXPORT jint JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_isDeployingNox(JNIEnv*, jclass) {
    return plat::GuardExport<jint>(kDeployShell, kNotLoaded, [&]() -> jint {
        const DeployKit* kit = LoadDeployKit();
        if (!kit) return kNotLoaded;
        if (!kit->isDeploying) return kNoEntryPoint;
        const int running = kit->isDeploying();
        return running == 1 ? 2 : running;
    });
}
