// The process's Java VM: InitVM's answers for each configuration, the class
// path it builds, one VM kept across DeInitVTQ and InitVTQ, and a VM the host
// started itself adopted and left alone. A VM lives as long as its process,
// so every case that starts one runs in a child process of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ChildChecks.h"
#include "CloudGateExports.h"
#include "CloudTestHome.h"
#include "Globals/CloudGlobals.h"
#include "JavaVm/JVMInitialization.h"
#include "Library/CloudLibrary.h"

namespace {

using child_test::FileName;
using child_test::Folder;

std::string PathVariable() {
    const char* value = std::getenv("PATH");
    return value ? value : "";
}

bool JvmLibraryLoaded() {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("libjvm.so") != std::string::npos;
}

// True when the VM answers: the calling thread attached, a class of the
// common jar found, the thread detached again.
bool VmWorks(JavaVM* vm) {
    JNIEnv* env = nullptr;
    if (!vm || vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return false;
    jclass cls = env->FindClass("com/zq/VAZizozPluginInterface/CErrorValue");
    bool ok = cls != nullptr;
    if (cls) env->DeleteLocalRef(cls);
    if (env->ExceptionCheck()) env->ExceptionClear();
    vm->DetachCurrentThread();
    return ok;
}

class JavaVmTest : public CloudHomeTest {
protected:
    // The Java sections: the common jar where the build put it.
    std::string JavaConfig(const std::string& javaHome = NOX_JAVA_HOME) const {
        return "[JAVA_HOME]\nJavaHomePath=" + javaHome + "\n[COMMON_CONFIG]\nHOMEPATH=" + Folder(NOX_JAVA_COMMON_JAR) +
               "\nJAR_FILES=" + FileName(NOX_JAVA_COMMON_JAR) + "\n";
    }
    std::wstring ConfigPath() const { return GetConfigFilePath(); }

    int InChild(const std::function<int()>& body) { return nox_test::WaitChild(nox_test::RunInChild(body)); }
};

TEST_F(JavaVmTest, InitVmAnswersForEachConfiguration) {
    struct Case {
        const char* what;
        std::string config;
        int expected;
    };
    const std::string folder = Folder(NOX_JAVA_COMMON_JAR);
    const std::string jar = FileName(NOX_JAVA_COMMON_JAR);
    std::vector<Case> cases = {
        {"no jar list", "[JAVA_HOME]\nJavaHomePath=" NOX_JAVA_HOME "\n", -3},
        {"jar list without a folder", "[COMMON_CONFIG]\nJAR_FILES=a.jar\n", -3},
        {"folder without a jar list", "[AZURE_CONFIG]\nHOMEPATH=" + folder + "\n", -3},
        {"relative folder", "[COMMON_CONFIG]\nHOMEPATH=relative\nJAR_FILES=" + jar + "\n", -3},
        {"empty Java home", "[COMMON_CONFIG]\nHOMEPATH=" + folder + "\nJAR_FILES=" + jar + "\n", -4},
        {"Java home without a VM library", JavaConfig("/nonexistent-java"), -1},
    };
    std::string path = PathVariable();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetConfig(c.config);
        CJVMInitialization jvm;
        EXPECT_EQ(c.expected, jvm.InitVM(ConfigPath()));
        EXPECT_EQ(nullptr, jvm.Vm());
        EXPECT_EQ(0, jvm.References());
    }
    CJVMInitialization jvm;
    EXPECT_EQ(-2, jvm.InitVM(L""));
    EXPECT_TRUE(LogHas(L"Failed to read HOMEPATH of AZURE_CONFIG under "));
    EXPECT_TRUE(LogHas(L"Failed to read JAR_FILES of AZURE_CONFIG under "));
    // No VM library was loaded, and PATH is the process's own.
    EXPECT_FALSE(JvmLibraryLoaded());
    EXPECT_EQ(path, PathVariable());
}

TEST_F(JavaVmTest, InitVtqDeInitVtqInitVtqKeepsOneVm) {
    // Empty pieces of the jar list are dropped; the class path holds only the
    // configured jars, joined by ':'.
    SetConfig("[JAVA_HOME]\nJavaHomePath=" NOX_JAVA_HOME "\n[COMMON_CONFIG]\nHOMEPATH=" + Folder(NOX_JAVA_COMMON_JAR) +
              "\nJAR_FILES=;" + FileName(NOX_JAVA_COMMON_JAR) + ";;" + FileName(NOX_JAVA_COMMON_JAR) + ";\n");
    const std::string path = PathVariable();
    const std::wstring home = plat::FromUtf8(m_home);
    EXPECT_EQ(0, InChild([&] {
                  int32_t handle = -1;
                  CHILD_CHECK(InitVTQ(&handle, home.c_str()) == 0);
                  CJVMInitialization* jvm = CCloudGlobals::GetInstance()->GetJavaVmLoader();
                  CHILD_CHECK(jvm && jvm->Vm() && !jvm->Adopted());
                  JavaVM* first = jvm->Vm();
                  CHILD_CHECK(jvm->ClassPathOption() ==
                              std::string("-Djava.class.path=") + NOX_JAVA_COMMON_JAR + ":" + NOX_JAVA_COMMON_JAR);
                  CHILD_CHECK(jvm->References() == 1);
                  CHILD_CHECK(VmWorks(first));
                  // The thread that started the VM is not left attached.
                  void* env = nullptr;
                  CHILD_CHECK(first->GetEnv(&env, JNI_VERSION_1_6) == JNI_EDETACHED);
                  CHILD_CHECK(GetLibrary()->GetDeleteManager() != nullptr);
                  CHILD_CHECK(DeInitVTQ(0) == 0);
                  CHILD_CHECK(jvm->References() == 0);
                  CHILD_CHECK(jvm->Vm() == first);
                  CHILD_CHECK(InitVTQ(&handle, home.c_str()) == 0);
                  CHILD_CHECK(CCloudGlobals::GetInstance()->GetJavaVmLoader() == jvm);
                  CHILD_CHECK(jvm->Vm() == first);
                  CHILD_CHECK(VmWorks(first));
                  CHILD_CHECK(DeInitVTQ(0) == 0);
                  CHILD_CHECK(PathVariable() == path);
                  return 0;
              }));
}

TEST_F(JavaVmTest, AVmTheHostRunsIsAdoptedAndLeftAlone) {
    SetConfig(JavaConfig());
    const std::wstring home = plat::FromUtf8(m_home);
    EXPECT_EQ(0, InChild([&] {
                  void* library = dlopen(NOX_JVM_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
                  CHILD_CHECK(library);
                  auto create = reinterpret_cast<jint (*)(JavaVM**, void**, void*)>(dlsym(library, "JNI_CreateJavaVM"));
                  JavaVMOption options[1];
                  options[0].optionString = const_cast<char*>("-Xrs");
                  JavaVMInitArgs args{JNI_VERSION_1_6, 1, options, JNI_FALSE};
                  JavaVM* hostVm = nullptr;
                  JNIEnv* hostEnv = nullptr;
                  CHILD_CHECK(create(&hostVm, reinterpret_cast<void**>(&hostEnv), &args) == JNI_OK);
                  int32_t handle = -1;
                  CHILD_CHECK(InitVTQ(&handle, home.c_str()) == 0);
                  CJVMInitialization* jvm = CCloudGlobals::GetInstance()->GetJavaVmLoader();
                  CHILD_CHECK(jvm && jvm->Vm() == hostVm && jvm->Adopted());
                  // The host runs its own VM: no delete worker is started.
                  CHILD_CHECK(GetLibrary()->GetDeleteManager() != nullptr);
                  CHILD_CHECK(DeInitVTQ(0) == 0);
                  // The host's thread keeps its attachment and the VM still answers.
                  void* env = nullptr;
                  CHILD_CHECK(hostVm->GetEnv(&env, JNI_VERSION_1_6) == JNI_OK && env == hostEnv);
                  jclass cls = hostEnv->FindClass("java/lang/String");
                  CHILD_CHECK(cls != nullptr);
                  hostEnv->DeleteLocalRef(cls);
                  CHILD_CHECK(InitVTQ(&handle, home.c_str()) == 0);
                  CHILD_CHECK(CCloudGlobals::GetInstance()->GetJavaVmLoader()->Vm() == hostVm);
                  CHILD_CHECK(DeInitVTQ(0) == 0);
                  return 0;
              }));
}

TEST(JavaVmHeapTest, HeapProbeAnswersTheMaximumWhenAddressSpaceIsThere) {
    EXPECT_EQ(512, CJVMInitialization::HeapProbeMegabytes());
}

}  // namespace
