// The exports of libDbSetup.so: each is one static call of the Java setup
// classes (SetupVm.h).
#include "DbSetup.h"

#include "ExportGuard.h"
#include "SetupVm.h"

namespace {

constexpr plat::ExportShell kDbSetupExports{nullptr, false, ERROR_GEN_FAILURE};
constexpr const char* kDbSetupClass = "com/zq/lumeno/vantor/setup/DbSetup";
constexpr const char* kVerifierClass = "com/zq/lumeno/vantor/setup/CentralManagerVerifier";
constexpr const char* kAccountSig = "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I";

int CallWithAccount(const char* method, const wchar_t* server, const wchar_t* user, const wchar_t* password) {
    return CallSetupMethod(kDbSetupClass, method, kAccountSig, [&](JNIEnv* env, jclass cls, jmethodID id) -> jint {
        jstring s = JavaString(env, server);
        jstring u = s ? JavaString(env, user) : nullptr;
        jstring p = u ? JavaString(env, password) : nullptr;
        if (!p) return -1;
        return env->CallStaticIntMethod(cls, id, s, u, p);
    });
}

int CallWithoutArguments(const char* method) {
    return CallSetupMethod(kDbSetupClass, method, "()I", [](JNIEnv* env, jclass cls, jmethodID id) -> jint {
        return env->CallStaticIntMethod(cls, id);
    });
}

}  // namespace

extern "C" int checkConnection(const wchar_t* server, const wchar_t* user, const wchar_t* password) {
    return plat::GuardExport<int>(kDbSetupExports, -1,
                                  [&] { return CallWithAccount("checkConnection", server, user, password); });
}

extern "C" int createDB(const wchar_t* server, const wchar_t* user, const wchar_t* password) {
    return plat::GuardExport<int>(kDbSetupExports, -1,
                                  [&] { return CallWithAccount("createDB", server, user, password); });
}

extern "C" int createDBWithOverWrite(const wchar_t* server, const wchar_t* user, const wchar_t* password) {
    return plat::GuardExport<int>(kDbSetupExports, -1,
                                  [&] { return CallWithAccount("createDBWithOverWrite", server, user, password); });
}

extern "C" int createDBWithoutOverWrite(const wchar_t* server, const wchar_t* user, const wchar_t* password) {
    return plat::GuardExport<int>(
        kDbSetupExports, -1, [&] { return CallWithAccount("createDBUpgradeWithSaveConfig", server, user, password); });
}

extern "C" int createDBOnlySaveConfig(const wchar_t* server, const wchar_t* user, const wchar_t* password) {
    return plat::GuardExport<int>(kDbSetupExports, -1,
                                  [&] { return CallWithAccount("createDBOnlySaveConfig", server, user, password); });
}

extern "C" int createDBOnlyUpgrade() {
    return plat::GuardExport<int>(kDbSetupExports, -1, [] { return CallWithoutArguments("createDBOnlyUpgrade"); });
}

extern "C" int createJavaDB_PYX_WithOverWrite() {
    return plat::GuardExport<int>(kDbSetupExports, -1,
                                  [] { return CallWithoutArguments("createJavaDB_PYX_WithOverWrite"); });
}

extern "C" int createJavaDB_PYX_WithOutOverWrite() {
    return plat::GuardExport<int>(kDbSetupExports, -1, [] {
        return CallSetupMethod(
            kDbSetupClass, "createJavaDB_PYX", "(Z)I",
            [](JNIEnv* env, jclass cls, jmethodID id) -> jint { return env->CallStaticIntMethod(cls, id, JNI_FALSE); });
    });
}

extern "C" int createJavaDB_VSPHERE_WithOverWrite() {
    return plat::GuardExport<int>(kDbSetupExports, -1,
                                  [] { return CallWithoutArguments("createJavaDB_VSPHERE_WithOverWrite"); });
}

extern "C" int createJavaDB_VSPHERE_WithOutOverWrite() {
    return plat::GuardExport<int>(kDbSetupExports, -1,
                                  [] { return CallWithoutArguments("createJavaDB_VSPHERE_WithOutOverWrite"); });
}

extern "C" int getCentralManagerDbTool(const wchar_t* host, int port, int protocolFlag, const wchar_t* user,
                                       const wchar_t* password) {
    return plat::GuardExport<int>(kDbSetupExports, -1, [&] {
        return CallSetupMethod(kVerifierClass, "validateCentralManager",
                               "(Ljava/lang/String;ILjava/lang/String;Ljava/lang/String;Ljava/lang/String;)I",
                               [&](JNIEnv* env, jclass cls, jmethodID id) -> jint {
                                   jstring h = JavaString(env, host);
                                   jstring protocol =
                                       h ? JavaString(env, protocolFlag == 1 ? L"http" : L"https") : nullptr;
                                   jstring u = protocol ? JavaString(env, user) : nullptr;
                                   jstring p = u ? JavaString(env, password) : nullptr;
                                   if (!p) return -1;
                                   return env->CallStaticIntMethod(cls, id, h, static_cast<jint>(port), protocol, u, p);
                               });
    });
}
