// The account natives of the web service: the install folder's variable, the
// stored admin account, logons, impersonation of the calling thread.
#include "Accounts.h"
#include "ExportGuard.h"
#include "Frame.h"
#include "JavaSetters.h"
#include "Secret.h"
#include "Token.h"
#include "WebNative.h"

namespace {

using webnative::JavaText;

constexpr plat::ExportShell kNativeShell{nullptr, false, ERROR_GEN_FAILURE};

// The natives of three strings (an account and its password, or a host, an
// account and a password): fn of their wide forms, each wiped after.
template <class F>
jint WithThreeTexts(JNIEnv* env, jstring a, jstring b, jstring c, F&& fn) {
    const JavaText first(env, a);
    const JavaText second(env, b);
    const JavaText third(env, c);
    return static_cast<jint>(fn(first.get(), second.get(), third.get()));
}

}  // namespace

#define NATIVE(name) Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_##name

extern "C" JNIEXPORT jint JNICALL NATIVE(setVantorInstallPathEnv)(JNIEnv*, jclass) {
    return plat::GuardExport<jint>(kNativeShell, static_cast<jint>(ERROR_GEN_FAILURE),
                                   [&]() -> jint { return static_cast<jint>(webnative::SetInstallPathEnvironment()); });
}

extern "C" JNIEXPORT jint JNICALL NATIVE(getVantorAccount)(JNIEnv* env, jclass, jobject account) {
    return plat::GuardExport<jint>(kNativeShell, static_cast<jint>(ERROR_GEN_FAILURE), [&]() -> jint {
        if (!account) return ERROR_INVALID_PARAMETER;
        std::wstring domain;
        std::wstring user;
        plat::SecretString password;
        if (const DWORD rc = webnative::ReadAdminAccount(&domain, &user, &password)) return static_cast<jint>(rc);
        // A setter that is missing or throws stops the others; its Java
        // exception is cleared, so the caller sees only the code.
        webnative::JavaSetters setters(env, account);
        setters.String("setUserName", user);
        setters.String("setPassword", password.str());
        setters.String("setDomain", domain);
        return setters.ok() ? 0 : static_cast<jint>(ERROR_INVALID_FUNCTION);
    });
}

extern "C" JNIEXPORT jint JNICALL NATIVE(saveVantorAccount)(JNIEnv* env, jclass, jstring user, jstring password) {
    return plat::GuardExport<jint>(kNativeShell, static_cast<jint>(ERROR_GEN_FAILURE), [&]() -> jint {
        const JavaText u(env, user);
        const JavaText p(env, password);
        return webnative::SaveAdminAccount(u.get(), p.get());
    });
}

extern "C" JNIEXPORT jint JNICALL NATIVE(validate)(JNIEnv* env, jclass, jstring user, jstring domain,
                                                   jstring password) {
    return plat::GuardExport<jint>(kNativeShell, 1, [&]() -> jint {
        return WithThreeTexts(env, user, domain, password, webnative::ValidateAccount);
    });
}

extern "C" JNIEXPORT jint JNICALL NATIVE(impersonateAccount)(JNIEnv* env, jclass, jstring user, jstring domain,
                                                             jstring password) {
    return plat::GuardExport<jint>(kNativeShell, static_cast<jint>(ERROR_GEN_FAILURE), [&]() -> jint {
        return WithThreeTexts(env, user, domain, password,
                              [](const wchar_t* u, const wchar_t* d, const wchar_t* p) -> DWORD {
                                  if (!u || !*u || !p) return 1;
                                  if (d && *d) return webnative::ImpersonateUser(u, d, p);
                                  std::wstring splitDomain;
                                  std::wstring splitUser;
                                  ::SplitAccountName(u, &splitDomain, &splitUser);
                                  return webnative::ImpersonateUser(splitUser.c_str(), splitDomain.c_str(), p);
                              });
    });
}

extern "C" JNIEXPORT jint JNICALL NATIVE(revertToSelf)(JNIEnv*, jclass) {
    return plat::GuardExport<jint>(kNativeShell, 0,
                                   [&]() -> jint { return plat::RevertThreadToSelf() == ERROR_SUCCESS ? 1 : 0; });
}

extern "C" JNIEXPORT jint JNICALL NATIVE(verifyAdminAccount)(JNIEnv* env, jclass, jstring host, jstring account,
                                                             jstring password) {
    return plat::GuardExport<jint>(kNativeShell, static_cast<jint>(ERROR_GEN_FAILURE), [&]() -> jint {
        return WithThreeTexts(env, host, account, password, webnative::VerifyAdminAccount);
    });
}
