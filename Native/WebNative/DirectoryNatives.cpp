// The directory natives: verifyADAccount, browseNodes (computers as JNode
// objects) and getDcList over the directory queries.
#include <string>
#include <vector>

#include "DirectoryQueries.h"
#include "ExportGuard.h"
#include "Frame.h"
#include "Secret.h"
#include "Text.h"
#include "WebNativeDirectory.h"

namespace {

constexpr plat::ExportShell kDirectoryShell{nullptr, false, ERROR_GEN_FAILURE};
constexpr const char* kNodeClass = "com/zq/lumeno/vantor/webservice/jni/model/JNode";
constexpr const char* kStringField = "Ljava/lang/String;";

// Every character of a Java string, NUL among them (a pattern is escaped, never
// cut); empty for null.
std::wstring AllChars(JNIEnv* env, jstring text) {
    if (!text) return {};
    const jsize length = env->GetStringLength(text);
    std::u16string units(static_cast<size_t>(length), u'\0');
    env->GetStringRegion(text, 0, length, reinterpret_cast<jchar*>(units.data()));
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return {};
    }
    return plat::FromU16(units);
}

bool Contains(const std::wstring& text, const wchar_t* part) {
    return plat::ToLower(text).find(part) != std::wstring::npos;
}

// A JNode per record added to the list; false (no exception left pending)
// when a class, method or field cannot be found or a call fails.
bool BuildNodeList(JNIEnv* env, jobject list, const std::vector<webnative::NodeRecord>& records) {
    jclass nodeClass = env->FindClass(kNodeClass);
    jclass listClass = env->GetObjectClass(list);
    const jmethodID create = nodeClass ? env->GetMethodID(nodeClass, "<init>", "()V") : nullptr;
    const jmethodID add = listClass ? env->GetMethodID(listClass, "add", "(Ljava/lang/Object;)Z") : nullptr;
    const char* const names[] = {"nodeName", "operatingSystem", "operatingSystemServicePack", "operatingSystemVersion",
                                 "serverPrincipalName"};
    jfieldID texts[5] = {};
    bool found = create && add;
    for (int i = 0; found && i < 5; ++i) found = (texts[i] = env->GetFieldID(nodeClass, names[i], kStringField));
    const jfieldID sqlField = found ? env->GetFieldID(nodeClass, "bSql", "Z") : nullptr;
    const jfieldID exchField = sqlField ? env->GetFieldID(nodeClass, "bExch", "Z") : nullptr;
    bool ok = exchField != nullptr;
    for (size_t n = 0; ok && n < records.size(); ++n) {
        const webnative::NodeRecord& r = records[n];
        jobject node = env->NewObject(nodeClass, create);
        if (!node) {
            ok = false;
            break;
        }
        const std::wstring* values[] = {&r.hostName, &r.operatingSystem, &r.servicePack, &r.osVersion,
                                        &r.principalNames};
        for (int i = 0; ok && i < 5; ++i) {
            jstring text = webnative::WideToJString(env, values[i]->c_str());
            ok = text != nullptr;
            if (text) {
                env->SetObjectField(node, texts[i], text);
                env->DeleteLocalRef(text);
            }
        }
        env->SetBooleanField(node, sqlField, Contains(r.principalNames, L"mssqlsvc") ? JNI_TRUE : JNI_FALSE);
        env->SetBooleanField(node, exchField, Contains(r.principalNames, L"exchangemdb") ? JNI_TRUE : JNI_FALSE);
        if (ok) env->CallBooleanMethod(list, add, node);
        env->DeleteLocalRef(node);
        ok = ok && !env->ExceptionCheck();
    }
    if (env->ExceptionCheck()) env->ExceptionClear();
    if (nodeClass) env->DeleteLocalRef(nodeClass);
    if (listClass) env->DeleteLocalRef(listClass);
    return ok;
}

}  // namespace

#define NATIVE(name) Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_##name

extern "C" JNIEXPORT jint JNICALL NATIVE(verifyADAccount)(JNIEnv* env, jclass, jstring domain, jstring account,
                                                          jstring password) {
    return plat::GuardExport<jint>(kDirectoryShell, static_cast<jint>(ERROR_GEN_FAILURE), [&]() -> jint {
        const webnative::JavaText d(env, domain);
        const webnative::JavaText a(env, account);
        const webnative::JavaText p(env, password);
        return static_cast<jint>(webnative::VerifyDirectoryAccount(d.get(), a.get(), p.get()));
    });
}

extern "C" JNIEXPORT jint JNICALL NATIVE(browseNodes)(JNIEnv* env, jclass, jstring server, jstring user,
                                                      jstring password, jstring namePattern, jstring osCategory,
                                                      jboolean sql, jboolean exchange, jobject list) {
    return plat::GuardExport<jint>(kDirectoryShell, static_cast<jint>(ERROR_GEN_FAILURE), [&]() -> jint {
        if (!list) return ERROR_INVALID_PARAMETER;
        const webnative::JavaText s(env, server);
        const webnative::JavaText u(env, user);
        const webnative::JavaText p(env, password);
        std::vector<webnative::NodeRecord> records;
        const DWORD rc =
            webnative::BrowseComputers(s.get(), u.get(), p.get(), AllChars(env, namePattern), AllChars(env, osCategory),
                                       sql == JNI_TRUE, exchange == JNI_TRUE, &records);
        if (rc != ERROR_SUCCESS) return static_cast<jint>(rc);
        return BuildNodeList(env, list, records) ? 0 : static_cast<jint>(ERROR_INVALID_FUNCTION);
    });
}

extern "C" JNIEXPORT jint JNICALL NATIVE(getDcList)(JNIEnv* env, jclass, jstring domain, jobject list) {
    return plat::GuardExport<jint>(kDirectoryShell, 0, [&]() -> jint {
        std::vector<std::wstring> names;
        if (!list || webnative::ListDomainControllers(webnative::JStringToWString(env, domain), &names) != 0) return 0;
        jclass listClass = env->GetObjectClass(list);
        const jmethodID add = env->GetMethodID(listClass, "add", "(Ljava/lang/Object;)Z");
        for (size_t i = 0; add && i < names.size() && !env->ExceptionCheck(); ++i) {
            jstring name = webnative::WideToJString(env, names[i].c_str());
            if (!name) break;
            env->CallBooleanMethod(list, add, name);
            env->DeleteLocalRef(name);
        }
        if (env->ExceptionCheck()) env->ExceptionClear();
        env->DeleteLocalRef(listClass);
        return 0;
    });
}
