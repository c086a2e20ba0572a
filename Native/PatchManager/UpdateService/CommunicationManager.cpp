/*
 * Sends the success and failure mails by calling static Java methods in a VM hosted by this
 * process. Both public calls go through Mail, which creates the VM on first use, gets a JNI
 * environment for the calling thread, looks up class and method, makes the call and detaches the
 * thread. The VM pointer and the loaded library are kept in the object for later mails.
 */
#include "CommunicationManager.h"

#include "Files.h"
#include "JavaVmStart.h"
#include "PatchLog.h"
#include "PatchSettings.h"
#include "Text.h"

namespace {

// The order counts: Java searches the class path from left to right, so a class found in two jars
// comes from the earlier one.
constexpr const wchar_t* kJars[] = {
    L"FastInfoset.jar",
    L"activation-1.1.jar",
    L"http.jar",
    L"jaxb-api.jar",
    L"jaxb-impl.jar",
    L"jaxws-rt.jar",
    L"jaxws-api.jar",
    L"jsr173_api.jar",
    L"jsr181-api.jar",
    L"jsr250-api.jar",
    L"mimepull.jar",
    L"resolver.jar",
    L"saaj-api.jar",
    L"saaj-impl.jar",
    L"woodstox.jar",
    L"stax-ex.jar",
    L"streambuffer.jar",
    L"jaxb-xjc.jar",
    L"jaxws-tools.jar",
    L"glint-webservice-contract.jar",
    L"glint-common.jar",
    L"log4j-1.2.15.jar",
    L"tools.jar",
    L"commons-collections-3.2.jar",
    L"commons-logging-1.1.1.jar",
    L"mail-1.4.jar",
    L"quartz-all-1.6.5.jar",
    L"glint-job.jar",
    L"glint-jobqueue.jar",
    L"glint-jobscript.jar",
    L"glint-vmwaremanager.jar",
    L"glint-webservice-impl.jar",
};

// The two mails use classes in different packages. FindClass needs the names with slashes instead
// of dots.
constexpr const char* kSuccessClass = "com/zq/qorglint/webservice/jni/wrapper/AutoUpdateJNIWrapper";
constexpr const char* kFailureClass = "com/zq/qorglint/webservice/AutoUpdateJNIWrapper";

}  // namespace

// Folder names are appended to this path without a separator, so it has to end with a backslash.
NoxCommunicationMngr::NoxCommunicationMngr() { GetNoxHomePath(home_); }

// Never run while the process lives on: the VM stays to the end.
NoxCommunicationMngr::~NoxCommunicationMngr() { WriteDebugMessages(4, L"DestroyJavaVM"); }

std::wstring NoxCommunicationMngr::VmLibraryPath() const {
    return std::wstring(home_) + L"TOMCAT\\JRE\\jre7\\lib\\server\\libjvm.so";
}

std::string NoxCommunicationMngr::ClassPathOption() const {
    const std::wstring folder = std::wstring(home_) + (IsManagedByVantor() ? L"Tomcat\\lib\\" : L"TOMCAT\\lib\\");
    std::string option = "-Djava.class.path=";
    bool first = true;
    for (const wchar_t* jar : kJars) {
        std::string host;
        // A jar whose path cannot be mapped is left out, and first keeps the separators right:
        // without the first jar the list starts at the second, with no leading colon.
        if (plat::MapPath(folder + jar, &host) != 0) continue;
        if (!first) option += ':';
        option += host;
        first = false;
    }
    return option;
}

int NoxCommunicationMngr::CreateJVM() {
    std::string classPath = ClassPathOption();
    WriteDebugMessages(4, L"Creating Create_JVM Interface");
    // The library stays loaded after a failed VM start, so a later attempt goes straight to the
    // entry point.
    if (!library_.IsLoaded()) {
        const DWORD rc = library_.Load(VmLibraryPath());
        if (rc != 0) {
            WriteDebugMessages(1, L"Can't load JVM dll with Error: %d", static_cast<int>(rc));
            WriteDebugMessages(1, L"Failed to create JVM");
            return 0;
        }
    }
    auto create = reinterpret_cast<plat::CreateJavaVmFn>(library_.GetProc("JNI_CreateJavaVM"));
    if (create) {
        JNIEnv* env = nullptr;
        const jint result = plat::StartJavaVm(create, {classPath}, false, &vm_, &env);
        // JNI reports errors as negative numbers and success as 0. vm_ is cleared on error so that
        // nothing uses a half-made VM.
        if (result < 0) {
            WriteDebugMessages(1, L"Unable to Launch JVM ,Error = %d", static_cast<int>(result));
            vm_ = nullptr;
        } else {
            WriteDebugMessages(4, L"Launch JVM ,iRet = %d", static_cast<int>(result));
            env_ = env;
        }
    }
    // env_ belongs to the creating thread and serves here as the sign of success; Mail asks for an
    // environment of its own, since a JNIEnv is valid only on its thread.
    if (env_) {
        WriteDebugMessages(4, L"JVM Created Successfully");
        return 1;
    }
    WriteDebugMessages(1, L"Failed to create JVM");
    return 0;
}

int NoxCommunicationMngr::Mail(const char* className, const char* method, const char* signature, const wchar_t* message,
                               DWORD attachLevel) {
    {
        // Two first mails at once must not both create a VM, so the second waits here. After a
        // failure created_ stays 0 and the next mail tries again.
        std::lock_guard<std::mutex> hold(lock_);
        if (!created_) {
            if (!CreateJVM()) return 0;
            created_ = 1;
        }
    }
    JNIEnv* env = nullptr;
    // GetEnv succeeds on a thread that is already attached, such as the one that has just created
    // the VM; any other is attached first.
    if (vm_ && (vm_->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK || !env)) {
        env = nullptr;
        if (vm_->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
            WriteDebugMessages(attachLevel, L"Failed to attach to JVM");
            env = nullptr;
        }
    }
    if (!env) {
        WriteDebugMessages(1, L"m_pJNIEnv is found to be NULL");
        return 0;
    }
    jclass type = env->FindClass(className);
    if (!type) {
        // A failed lookup leaves a Java exception pending, and most JNI calls are not allowed
        // until it is cleared.
        env->ExceptionClear();
        WriteDebugMessages(1, L"Failed to get class AutoUpdateJNIWrapper");
        vm_->DetachCurrentThread();
        return 0;
    }
    jmethodID id = env->GetStaticMethodID(type, method, signature);
    if (!id) {
        env->ExceptionClear();
        WriteDebugMessages(1, L"Failed to get methodId %s", plat::FromUtf8(method).c_str());
        env->DeleteLocalRef(type);
        vm_->DetachCurrentThread();
        return 0;
    }
    jstring text = nullptr;
    // The character after the opening bracket tells whether there is a parameter: "()V" has ')'
    // there and gets none, "(Ljava/lang/String;)V" has 'L' and gets the text.
    if (signature[1] != ')') {
        if (message) {
            const std::string units = plat::ToUtf16LeBytes(message);  // jchar is a UTF-16 unit
            // NewString counts units, not bytes: "Fix" becomes 6 bytes, so the length is 3. A null
            // message is sent as an empty string instead.
            text = env->NewString(reinterpret_cast<const jchar*>(units.data()), static_cast<jsize>(units.size() / 2));
        } else {
            text = env->NewStringUTF("");
        }
        env->CallStaticVoidMethod(type, id, text);
    } else {
        env->CallStaticVoidMethod(type, id);
    }
    // An exception thrown by the mail code is dropped and the result is still 1: it says that the
    // method was called, not that a mail went out.
    if (env->ExceptionCheck()) env->ExceptionClear();
    WriteDebugMessages(3, L"Please check the webservice.log file to know the status of the email");
    env->DeleteLocalRef(type);
    if (text) env->DeleteLocalRef(text);
    vm_->DetachCurrentThread();
    return 1;
}

// The last argument is only the log level for a failed attach: 2 here, 1 for the failure mail.
int NoxCommunicationMngr::SendSuccessMail() { return Mail(kSuccessClass, "PMEmailStartOnSuccess", "()V", nullptr, 2); }

int NoxCommunicationMngr::SendFailureMail(const wchar_t* message) {
    return Mail(kFailureClass, "PMEmailStartOnFailure", "(Ljava/lang/String;)V", message, 1);
}
