// Attaching the host's threads to the Java VM that CloudGate started.
//
// The plug-ins never start a VM: they receive CloudGate's Java VM loader
// through the holder given to CreateInstance and read the VM from the
// loader's head. Every bridge call holds an AutoAttachJVM for its JNI
// environment:
//   PerCall    attaches the calling thread (as a daemon) and detaches it at
//              the end of the scope (the Azure plug-in); a thread attached
//              before the call is used as it is and stays attached;
//   PerThread  uses the thread's environment when it is attached already,
//              else attaches it once and marks it in a thread key; the thread
//              stays attached and is detached when it ends, by the key's
//              destructor, under JVM_MUTEX, only while CloudGate still holds
//              its VM (the S3 plug-in); when the mutex does not come within
//              its wait, the thread is detached without it and nothing is
//              released. A library using this mode must never be unloaded
//              (the destructor lives in it).
//
// The module record keeps, per plug-in library, the loader and VM that the
// last bridge construction saw, and JVM_MUTEX (created when first needed,
// everyone may open it). Its Init prepares the class path the plug-in would
// give a VM of its own, but a plug-in never starts one: Init answers 40.
#pragma once

#include <jni.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "CloudPluginInterface.h"
#include "KernelObjects.h"

class CRollingLog;

namespace jbridge {

enum class AttachMode { PerCall, PerThread };

// The JavaVM of a holder as given to CreateInstance; null when the holder,
// the loader or its VM is null.
JavaVM* JavaVmOfHolder(CJVMInitialization** holder);

class AutoAttachJVM {
public:
    AutoAttachJVM(JavaVM* vm, CRollingLog* log, AttachMode mode);
    ~AutoAttachJVM();
    AutoAttachJVM(const AutoAttachJVM&) = delete;
    AutoAttachJVM& operator=(const AutoAttachJVM&) = delete;

    JNIEnv* Env() const { return m_env; }

private:
    JavaVM* m_vm;
    CRollingLog* m_log;
    JNIEnv* m_env = nullptr;
    int m_attached = 0;
    AttachMode m_mode;
};

class JavaVmRecord {
public:
    // The record of this plug-in library.
    static JavaVmRecord& Instance();

    // Each bridge construction records the loader and VM it was given.
    void Record(CJVMInitialization* loader, JavaVM* vm);
    CJVMInitialization* Loader() const { return m_loader.load(); }
    JavaVM* Vm() const { return m_vm.load(); }

    // folderName: "Azure" or "Amazon"; jarNames: the provider library's jars.
    // Answers 0 with *vm set when a VM is recorded and Init succeeded before;
    // otherwise builds the class path and answers 40 (no VM is started here).
    int Init(const std::wstring& home, const wchar_t* folderName, const wchar_t* const* jarNames, int jarCount,
             JavaVM** vm);
    const std::wstring& ClassPath() const { return m_classPath; }

    plat::NamedMutex* Mutex();
    // How long a thread that ends waits for JVM_MUTEX before it detaches
    // (60000 ms; tests shorten it).
    static void SetThreadEndWait(DWORD milliseconds);

    // The thread's mark of the PerThread mode: true once the guard attached it.
    bool ThreadAttachedHere() const;
    void MarkThreadAttached();

private:
    JavaVmRecord() = default;
    std::wstring m_pluginFolder;
    std::wstring m_classPath;
    int m_count = 0;
    std::mutex m_lock;
    std::atomic<CJVMInitialization*> m_loader{nullptr};
    std::atomic<JavaVM*> m_vm{nullptr};
    std::once_flag m_mutexOnce;
    std::unique_ptr<plat::NamedMutex> m_mutex;
};

}  // namespace jbridge
