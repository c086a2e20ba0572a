#include "JavaAttach.h"

#include <pthread.h>

#include "RollingLog.h"

namespace jbridge {

namespace {

constexpr DWORD kThreadEndWaitMs = 60000;
std::atomic<DWORD> g_threadEndWaitMs{kThreadEndWaitMs};

// Thread-end detach of the PerThread mode. The key's value is non-null for a
// thread this module attached.
pthread_key_t g_attachKey;
bool g_attachKeyMade = false;
std::once_flag g_attachKeyOnce;

// The mutex keeps the detach from meeting CloudGate while it takes its VM
// away. A wait that times out owns nothing and so releases nothing, but the
// thread is detached all the same while the loader still names the VM: a
// thread that ends attached leaves the VM a dead thread to wait for.
void DetachAtThreadEnd(void* value) {
    if (!value) return;
    JavaVmRecord& record = JavaVmRecord::Instance();
    plat::NamedMutex* mutex = record.Mutex();
    const DWORD wait = mutex ? mutex->Wait(g_threadEndWaitMs.load()) : WAIT_FAILED;
    const bool held = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    JavaVM* vm = record.Vm();
    CJVMInitialization* loader = record.Loader();
    if (vm && loader && reinterpret_cast<const JavaVmLoaderHead*>(loader)->javaVm.load()) vm->DetachCurrentThread();
    if (held) mutex->Release();
}

void MakeAttachKey() { g_attachKeyMade = pthread_key_create(&g_attachKey, DetachAtThreadEnd) == 0; }

void Log(CRollingLog* log, const wchar_t* text) {
    if (log) log->LogAlways(text);
}

}  // namespace

JavaVM* JavaVmOfHolder(CJVMInitialization** holder) {
    if (!holder || !*holder) return nullptr;
    return static_cast<JavaVM*>(reinterpret_cast<const JavaVmLoaderHead*>(*holder)->javaVm.load());
}

AutoAttachJVM::AutoAttachJVM(JavaVM* vm, CRollingLog* log, AttachMode mode) : m_vm(vm), m_log(log), m_mode(mode) {
    try {
        if (!m_vm) {
            Log(m_log, L"JVM is passed as a NULL");
            return;
        }
        // A thread attached already (by the host, or by an earlier call) keeps
        // its attachment: it is neither attached again nor detached here.
        void* current = nullptr;
        if (m_vm->GetEnv(&current, JNI_VERSION_1_6) == JNI_OK && current) {
            m_env = static_cast<JNIEnv*>(current);
            return;
        }
        void* env = nullptr;
        if (m_vm->AttachCurrentThreadAsDaemon(&env, nullptr) != JNI_OK || !env) {
            Log(m_log, L"Thread is not attached properly..");
            m_env = nullptr;
            return;
        }
        m_env = static_cast<JNIEnv*>(env);
        m_attached = 1;
        if (m_mode == AttachMode::PerThread) {
            Log(m_log, L"Thread is attached properly..");
            JavaVmRecord& record = JavaVmRecord::Instance();
            if (!record.ThreadAttachedHere()) record.MarkThreadAttached();
        }
    } catch (...) {
        Log(m_log, L"Exception is occured in the AutoAttachJVM");
    }
}

AutoAttachJVM::~AutoAttachJVM() {
    if (m_mode == AttachMode::PerCall && m_attached == 1) m_vm->DetachCurrentThread();
}

JavaVmRecord& JavaVmRecord::Instance() {
    // Never destroyed: threads may end (and detach through it) after the
    // library's static objects are gone.
    static JavaVmRecord* record = new JavaVmRecord();
    return *record;
}

void JavaVmRecord::Record(CJVMInitialization* loader, JavaVM* vm) {
    m_loader.store(loader);
    m_vm.store(vm);
}

plat::NamedMutex* JavaVmRecord::Mutex() {
    std::call_once(m_mutexOnce, [this] {
        try {
            m_mutex = CreateLogMutex(false, L"JVM_MUTEX");
        } catch (...) {
            m_mutex.reset();
        }
    });
    return m_mutex.get();
}

void JavaVmRecord::SetThreadEndWait(DWORD milliseconds) { g_threadEndWaitMs.store(milliseconds); }

bool JavaVmRecord::ThreadAttachedHere() const {
    std::call_once(g_attachKeyOnce, MakeAttachKey);
    return g_attachKeyMade && pthread_getspecific(g_attachKey) != nullptr;
}

void JavaVmRecord::MarkThreadAttached() {
    std::call_once(g_attachKeyOnce, MakeAttachKey);
    // The mutex is made before the first thread can need it at its end.
    Mutex();
    if (g_attachKeyMade) pthread_setspecific(g_attachKey, reinterpret_cast<void*>(1));
}

int JavaVmRecord::Init(const std::wstring& home, const wchar_t* folderName, const wchar_t* const* jarNames,
                       int jarCount, JavaVM** vm) {
    try {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_count > 0) {
            ++m_count;
            if (vm) *vm = m_vm.load();
            return 0;
        }
        m_pluginFolder = home + L"\\Plugin\\" + folderName + L"\\";
        // Only the plug-in's own folder: no entry for the current folder.
        m_classPath = L"-Djava.class.path=";
        for (int i = 0; i < jarCount; ++i) m_classPath += m_pluginFolder + jarNames[i];
        // A plug-in starts no VM of its own (CloudGate's is the process's only one).
        return kPluginJavaCallFailed;
    } catch (...) {
        return kPluginJavaCallFailed;
    }
}

}  // namespace jbridge
