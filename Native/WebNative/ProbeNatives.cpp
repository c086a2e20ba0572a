// The remote node probe natives: the probe's facts handed to the web
// service's node object through its setters.
#include "ExportGuard.h"
#include "JavaSetters.h"
#include "RemoteProbe.h"
#include "WebNative.h"

namespace {

using webnative::JavaText;

constexpr plat::ExportShell kNativeShell{nullptr, false, ERROR_GEN_FAILURE};

// The node setters of scanRemoteNode, in their order, each under its condition.
bool SetNode(JNIEnv* env, jobject node, const webnative::NodeFacts& f) {
    webnative::JavaSetters set(env, node);
    if (f.sqlServer) set.Bool("setSqlServerInstalled", true);
    if (f.exchange) set.Bool("setExchangeInstalled", true);
    if (f.agent) {
        set.Bool(f.productType == 1 ? "setNoxodInstalled" : "setNoxInstalled", true);
        set.Int("setNoxMajorVersion", f.agentMajor);
        set.Int("setNoxMinorVersion", f.agentMinor);
        set.Int("setUpdateVersionNumber", f.updateVersion);
        set.Int("setNoxBuildNumber", f.agentBuild);
        set.Int("setNoxPort", f.agentPort);
        set.String("setNoxUrl", f.agentUrl);
        set.String("setNoxUuid", f.agentUuid);
    }
    if (f.backupServer) {
        set.Bool("setLumenoInstalled", true);
        set.Int("setQorMajorVersion", f.serverMajor);
        set.Int("setQorMinorVersion", f.serverMinor);
        set.Int("setQorBuildNumber", f.serverBuild);
    }
    if (f.primary) set.Bool("setLumenoPrimary", true);
    if (f.central) set.Bool("setLumenoCentral", true);
    if (f.branch) set.Bool("setLumenoBranch", true);
    if (f.standAlone) set.Bool("setLumenoStandAlone", true);
    if (f.backupServer) {
        set.Int("setQorPort", f.serverPort);
        set.String("setQorProtocol", f.serverProtocol);
    }
    if (!f.osVersion.empty()) set.String("setOsVersion", f.osVersion);
    if (!f.osName.empty()) set.String("setOsName", f.osName);
    if (!f.osType.empty()) set.String("setOsType", f.osType);
    return set.ok();
}

}  // namespace

#define NATIVE(name) Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_##name

extern "C" JNIEXPORT jint JNICALL NATIVE(scanRemoteNode)(JNIEnv* env, jclass, jobject, jobject, jobject, jstring host,
                                                         jstring user, jstring password, jobject node) {
    return plat::GuardExport<jint>(kNativeShell, static_cast<jint>(ERROR_GEN_FAILURE), [&]() -> jint {
        const JavaText h(env, host);
        const JavaText u(env, user);
        const JavaText p(env, password);
        if (h.get() && *h.get() && !node) return ERROR_INVALID_PARAMETER;
        webnative::NodeFacts facts;
        const DWORD rc = webnative::ScanRemoteNode(h.get(), u.get(), p.get(), &facts);
        if (rc != ERROR_SUCCESS || !h.get() || !*h.get()) return static_cast<jint>(rc);
        return SetNode(env, node, facts) ? 0 : static_cast<jint>(ERROR_INVALID_FUNCTION);
    });
}

extern "C" JNIEXPORT jint JNICALL NATIVE(getRemoteDovInfo)(JNIEnv* env, jclass, jstring localUser, jstring localDomain,
                                                           jstring localPassword, jstring host, jstring user,
                                                           jstring password, jobject node) {
    return plat::GuardExport<jint>(kNativeShell, static_cast<jint>(ERROR_GEN_FAILURE), [&]() -> jint {
        const JavaText lu(env, localUser);
        const JavaText ld(env, localDomain);
        const JavaText lp(env, localPassword);
        const JavaText h(env, host);
        const JavaText u(env, user);
        const JavaText p(env, password);
        if (!node) return ERROR_INVALID_PARAMETER;
        webnative::DovFacts facts;
        const DWORD rc = webnative::GetRemoteDovInfo(lu.get(), ld.get(), lp.get(), h.get(), u.get(), p.get(), &facts);
        if (rc != ERROR_SUCCESS || !facts.installed) return static_cast<jint>(rc);
        webnative::JavaSetters set(env, node);
        set.Bool("setDovInstalled", true);
        set.Int("setVantorPort", facts.port);
        set.String("setVantorUrl", facts.url);
        return set.ok() ? 0 : static_cast<jint>(ERROR_INVALID_FUNCTION);
    });
}
