#include "JavaVm/JVMInitialization.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

#include "Files.h"
#include "Ini.h"
#include "JavaVmStart.h"
#include "Log/GLLog.h"
#include "RollingLog.h"
#include "Text.h"

namespace {

using GetCreatedJavaVmsFn = jint (*)(JavaVM**, jsize, jsize*);

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kHeapMargin = 128 * kMiB;
constexpr uint64_t kHeapMaximum = 512 * kMiB;

void LogError(const std::wstring& text) {
    if (CGLLog* log = CGLLog::Instance()) log->Log(text);
}
void LogInfo(const std::wstring& text) {
    if (CGLLog* log = CGLLog::Instance()) log->LogVerbose(text);
}
void LogDetail(const std::wstring& text) {
    if (CGLLog* log = CGLLog::Instance()) log->LogDebug(text);
}

std::mutex g_instanceLock;
CJVMInitialization* g_instance = nullptr;

}  // namespace

CJVMInitialization::CJVMInitialization() {
    static_assert(offsetof(CJVMInitialization, m_head) == 0, "the plug-ins read the VM as the loader's first member");
    try {
        m_mutex = CreateLogMutex(false, L"JVM_MUTEX");
    } catch (...) {
        m_mutex.reset();
    }
}

CJVMInitialization* CJVMInitialization::Instance(bool create) {
    std::lock_guard<std::mutex> hold(g_instanceLock);
    // Never destroyed: the plug-ins and the VM may use it until the process ends.
    if (!g_instance && create) g_instance = new CJVMInitialization();
    return g_instance;
}

int CJVMInitialization::References() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_references;
}

std::string CJVMInitialization::ClassPathOption() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_classPath;
}

int CJVMInitialization::HeapProbeMegabytes() {
    const uint64_t step = static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) * 512;
    uint64_t steps = kHeapMaximum / step;
    uint64_t candidate = kHeapMaximum;
    for (;;) {
        void* area = mmap(nullptr, candidate + kHeapMargin, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (area != MAP_FAILED) {
            munmap(area, candidate + kHeapMargin);
            break;
        }
        if (steps == 0) break;
        --steps;
        candidate = steps * step;
    }
    if (steps == 0) return 0;
    return static_cast<int>(candidate / kMiB);
}

std::vector<std::string> CJVMInitialization::JarList(const std::wstring& configPath) {
    std::vector<std::string> jars;
    for (const wchar_t* section : {L"COMMON_CONFIG", L"AMAZONS3_CONFIG", L"AZURE_CONFIG"}) {
        std::wstring home = plat::GetPrivateProfileString(section, L"HOMEPATH", L"", configPath).substr(0, 2047);
        if (home.empty()) {
            LogError(std::wstring(L"Failed to read HOMEPATH of ") + section + L" under " + configPath);
            continue;
        }
        std::wstring files = plat::GetPrivateProfileString(section, L"JAR_FILES", L"", configPath).substr(0, 2047);
        if (files.empty()) {
            LogError(std::wstring(L"Failed to read JAR_FILES of ") + section + L" under " + configPath);
            continue;
        }
        for (size_t start = 0; start <= files.size();) {
            size_t end = files.find(L';', start);
            if (end == std::wstring::npos) end = files.size();
            if (end > start) {
                std::wstring path = home + L"\\" + files.substr(start, end - start);
                std::string host;
                // Only absolute paths: a relative one would name a jar below
                // whatever the current folder happens to be.
                plat::ParsedPath parsed;
                if (plat::ParseWinPath(path, &parsed) == ERROR_SUCCESS &&
                    parsed.kind != plat::ParsedPath::Kind::Relative && plat::MapPath(path, &host) == ERROR_SUCCESS)
                    jars.push_back(host);
                else
                    LogError(L"Jar path is not absolute, left out: " + path);
            }
            start = end + 1;
        }
    }
    return jars;
}

std::wstring CJVMInitialization::JavaHomePath(const std::wstring& configPath) {
    return plat::GetPrivateProfileString(L"JAVA_HOME", L"JavaHomePath", L"", configPath).substr(0, 2047);
}

std::wstring CJVMInitialization::VmLibraryPath(const std::wstring& javaHome) {
    return javaHome + L"\\lib\\server\\libjvm.so";
}

int CJVMInitialization::InitVM(const std::wstring& configPath) {
    if (configPath.empty()) {
        LogError(L"CJVMInitialization::InitVM. Config file path empty");
        return -2;
    }
    std::vector<std::string> jars = JarList(configPath);
    if (jars.empty()) return -3;
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_references != 0) {
        ++m_references;
        return 0;
    }
    try {
        std::string classPath = "-Djava.class.path=";
        for (size_t i = 0; i < jars.size(); ++i) {
            if (i > 0) classPath += ':';
            classPath += jars[i];
            LogDetail(L"JarFiles:" + plat::FromUtf8(jars[i]));
        }
        std::wstring javaHome = JavaHomePath(configPath);
        if (javaHome.empty()) {
            LogError(L"CJVMInitialization::InitVM. Java Home Path empty");
            return -4;
        }
        // A VM kept from an earlier start serves again (its class path stays).
        if (Vm()) {
            ++m_references;
            return 0;
        }
        m_classPath = classPath;
        if (CreateOrAdopt(javaHome)) {
            ++m_references;
            return 0;
        }
        LogError(L"Jvm is failed to create");
        return -1;
    } catch (...) {
        LogError(L"Jvm is failed to create");
        return -1;
    }
}

bool CJVMInitialization::CreateOrAdopt(const std::wstring& javaHome) {
    LogDetail(L"Attempting to create JVM.");
    std::wstring libraryPath = VmLibraryPath(javaHome);
    DWORD rc = m_jvmLibrary.Load(libraryPath);
    if (rc != ERROR_SUCCESS) {
        LogError(L"Failed to load JVM.dll. PathSearched:" + libraryPath + L" LastError:" + std::to_wstring(rc));
        return false;
    }
    // The VM library stays loaded for the life of the process, with the VM.
    if (auto getCreated = reinterpret_cast<GetCreatedJavaVmsFn>(m_jvmLibrary.GetProc("JNI_GetCreatedJavaVMs"))) {
        JavaVM* existing = nullptr;
        jsize count = 0;
        jint result = getCreated(&existing, 1, &count);
        if (result == 0 && count > 0 && existing) {
            m_adopted = true;
            m_env = nullptr;
            m_head.javaVm.store(existing);
            LogInfo(L"Successfully got JVM pointer");
            return true;
        }
        if (result != 0) LogError(L"Failed to get CreatedJavaVMs. RetCode=" + std::to_wstring(result));
    } else {
        LogError(L"Failed to get GetCreatedJavaVMs function pointer");
    }
    int heap = HeapProbeMegabytes();
    LogDetail(L"VM memory is created:" + plat::FromUtf8(m_classPath));
    auto create = reinterpret_cast<plat::CreateJavaVmFn>(m_jvmLibrary.GetProc("JNI_CreateJavaVM"));
    if (!create) {
        LogError(L"Failed to get JNI_CreateJavaVM function pointer");
        return false;
    }
    const std::vector<std::string> options = {m_classPath, "-Xmx" + std::to_string(heap) + "m",
                                              "-Djavax.xml.xpath.XPathFactory:http://java.sun.com/jaxp/xpath/dom="
                                              "com.sun.org.apache.xpath.internal.jaxp.XPathFactoryImpl",
                                              "-Xrs"};
    JavaVM* vm = nullptr;
    JNIEnv* started = nullptr;
    jint result = plat::StartJavaVm(create, options, false, &vm, &started);
    if (result < 0 || !vm) {
        LogError(L"Create JVM failed. RetCode:" + std::to_wstring(result));
        m_env = nullptr;
        return false;
    }
    void* env = nullptr;
    if (vm->GetEnv(&env, JNI_VERSION_1_6) != JNI_OK || !env) {
        m_env = nullptr;
        return false;
    }
    m_env = static_cast<JNIEnv*>(env);
    // The starting thread is the caller's: it is not left attached (the VM
    // is kept past this call, and a thread must not end attached).
    vm->DetachCurrentThread();
    m_env = nullptr;
    m_head.javaVm.store(vm);
    return true;
}

void CJVMInitialization::Release() {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_references == 0) return;
    --m_references;
    // The last release keeps the VM: it cannot be created again in this
    // process. An adopted VM was never ours to end.
}
