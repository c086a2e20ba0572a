// CJVMInitialization: the process's Java VM for the Java-based plug-ins.
//
// InitVTQ creates the one object of the process and starts the VM with the
// Java sections of VTQConfig.ini: JAVA_HOME JavaHomePath (the VM library is
// <JavaHomePath>\lib\server\libjvm.so, loaded by absolute path), and for
// COMMON_CONFIG, AMAZONS3_CONFIG and AZURE_CONFIG in that order HOMEPATH (a
// folder) and JAR_FILES (names separated by ";"). The class path holds only
// those jars, joined by ':' (no entry for the current folder); the process's
// PATH is not touched. A VM the host already runs in the process is adopted
// (and never touched beyond its use); otherwise one is created with the class
// path, -Xmx<heap>m, the built-in XPath implementation and -Xrs.
//
// The VM this object created is kept when the last user releases it: the
// Java runtime cannot create a second VM in a process, so a later InitVTQ
// uses the same VM. The object itself lives until the process ends.
//
// The plug-ins read the VM through the object's head (its first member),
// from any thread at any time.
//
// THREAD SAFETY: InitVM and Release are serialised by the object's lock.
#pragma once

#include <jni.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CloudPluginInterface.h"
#include "KernelObjects.h"
#include "Module.h"

class CJVMInitialization {
public:
    CJVMInitialization();
    ~CJVMInitialization() = default;
    CJVMInitialization(const CJVMInitialization&) = delete;
    CJVMInitialization& operator=(const CJVMInitialization&) = delete;

    // 0 VM created, adopted or up already; -1 no VM; -2 empty configuration
    // path; -3 no jar configured; -4 empty Java home.
    int InitVM(const std::wstring& configPath);
    // Drops one reference; the VM stays (see above).
    void Release();

    JavaVM* Vm() const { return static_cast<JavaVM*>(m_head.javaVm.load()); }
    bool Adopted() const { return m_adopted; }
    int References();
    // The class-path option of the last start, e.g. "-Djava.class.path=/a/x.jar:/b/y.jar".
    std::string ClassPathOption();

    // The process's object, made by the first call; null before.
    static CJVMInitialization* Instance(bool create);

    // The heap limit of a new VM in MiB: 512 when that much address space
    // (plus a margin of 128 MiB) can be reserved, less when not, 0 for none.
    static int HeapProbeMegabytes();

    // The settings a start reads, without starting anything: the jars of the
    // configuration file as host paths, in section order (a missing or
    // relative entry logged and left out), the Java home (empty when not
    // set) and the VM library below a Java home.
    static std::vector<std::string> JarList(const std::wstring& configPath);
    static std::wstring JavaHomePath(const std::wstring& configPath);
    static std::wstring VmLibraryPath(const std::wstring& javaHome);

private:
    bool CreateOrAdopt(const std::wstring& javaHome);

    JavaVmLoaderHead m_head;  // first member: what the plug-ins read
    std::unique_ptr<plat::NamedMutex> m_mutex;
    JNIEnv* m_env = nullptr;  // the creating thread's environment while it starts the VM
    std::string m_classPath;
    int m_references = 0;
    std::mutex m_lock;
    plat::Library m_jvmLibrary;
    bool m_adopted = false;
};
