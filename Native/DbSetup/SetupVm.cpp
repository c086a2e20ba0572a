#include "SetupVm.h"

#include <mutex>

#include "Files.h"
#include "JavaVmStart.h"
#include "Module.h"
#include "Secret.h"
#include "Text.h"

namespace {

// The class path entries, relative to the binary folder beside the web server's folder.
const wchar_t* const kClassPathEntries[] = {
    L"..\\Tomcat\\lib\\sqljdbc4.jar",
    L"..\\Tomcat\\lib\\derby.jar",
    L"..\\Tomcat\\lib\\vantor-app-base-dll-loader.jar",
    L"..\\Tomcat\\lib\\glint-webservice-contract.jar",
    L"..\\Tomcat\\lib\\glint-webservice-impl.jar",
    L".\\vantor-app-base-webservice-contract.jar",
    L"..\\Tomcat\\lib\\vantor-setup-sql.jar",
    L"..\\Tomcat\\lib\\glint-jobscript.jar",
};

std::mutex g_lock;
JavaVM* g_vm = nullptr;  // never destroyed

std::wstring ThisLibraryFolder() {
    static const int anchor = 0;
    return plat::GetModuleFolderOfAddress(&anchor);
}

// The process's VM: one created before (by this library or a host), else a
// new one. REQUIRES: g_lock held.
JNIEnv* ProcessEnv() {
    if (!g_vm) {
        JavaVM* vms[1] = {};
        jsize count = 0;
        if (JNI_GetCreatedJavaVMs(vms, 1, &count) == JNI_OK && count > 0) {
            g_vm = vms[0];
        } else {
            JNIEnv* env = nullptr;
            JavaVM* vm = nullptr;
            if (plat::StartJavaVm(&JNI_CreateJavaVM, {"-Djava.class.path=" + SetupClassPath(ThisLibraryFolder())}, true,
                                  &vm, &env) != JNI_OK)
                return nullptr;
            g_vm = vm;
            return env;
        }
    }
    JNIEnv* env = nullptr;
    const jint rc = g_vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
    if (rc == JNI_OK) return env;
    if (rc != JNI_EDETACHED || g_vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK)
        return nullptr;
    return env;
}

}  // namespace

std::string SetupClassPath(const std::wstring& libraryFolder) {
    std::string path;
    for (const wchar_t* entry : kClassPathEntries) {
        std::string host;
        if (plat::MapPath(libraryFolder + L"\\" + entry, &host) != ERROR_SUCCESS) continue;
        if (!path.empty()) path += ':';
        path += host;
    }
    return path;
}

jstring JavaString(JNIEnv* env, const wchar_t* text) {
    std::u16string units = plat::ToU16(text ? text : L"");
    jstring s = env->NewString(reinterpret_cast<const jchar*>(units.data()), static_cast<jsize>(units.size()));
    plat::WipeSecret(units);
    return s;
}

int CallSetupMethod(const char* className, const char* name, const char* sig,
                    const std::function<jint(JNIEnv*, jclass, jmethodID)>& call) {
    std::lock_guard<std::mutex> g(g_lock);
    JNIEnv* env = ProcessEnv();
    if (!env || env->PushLocalFrame(16) != JNI_OK) return -1;
    int result = -1;
    if (jclass cls = env->FindClass(className)) {
        if (jmethodID method = env->GetStaticMethodID(cls, name, sig)) {
            const jint r = call(env, cls, method);
            // A method that threw has no result of its own.
            if (!env->ExceptionCheck()) result = r;
        }
    }
    if (env->ExceptionCheck()) env->ExceptionClear();
    env->PopLocalFrame(nullptr);
    return result;
}
