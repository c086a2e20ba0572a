// The activity mailslot natives: the web service creates a mailslot (as the
// stored admin account) and reads one activity record per call into a
// JActivityLog. Failures raise the web service's exception.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Accounts.h"
#include "Coding.h"
#include "ExportGuard.h"
#include "Frame.h"
#include "Mailslots.h"
#include "Text.h"
#include "Token.h"
#include "WebNative.h"

namespace {

constexpr plat::ExportShell kMailslotShell{nullptr, false, ERROR_GEN_FAILURE};
// The largest activity record, and its level's size.
constexpr size_t kRecordBytes = 4096;
constexpr size_t kLevelBytes = 4;

// The mailslots created in this process by their 32-bit handles (they stay
// open for the life of the process: the web service never closes them).
class MailslotTable {
public:
    jint Add(std::shared_ptr<plat::MailslotReader> reader) {
        std::lock_guard<std::mutex> lock(mutex_);
        const jint handle = next_++;
        readers_[handle] = std::move(reader);
        return handle;
    }
    std::shared_ptr<plat::MailslotReader> Find(jint handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = readers_.find(handle);
        return it == readers_.end() ? nullptr : it->second;
    }

private:
    std::mutex mutex_;
    jint next_ = 0x100;
    std::map<jint, std::shared_ptr<plat::MailslotReader>> readers_;
};

MailslotTable& Table() {
    static auto* table = new MailslotTable;  // never destroyed: handles outlive static teardown
    return *table;
}

jint CreateMailslot(JNIEnv* env, jclass cls, jstring name) {
    const std::wstring mailslot = webnative::JStringToWString(env, name);
    HANDLE token = nullptr;
    if (const DWORD rc = webnative::GetAdminToken(&token)) {
        webnative::ThrowJavaException(env, cls, L"Fail to get vantor admin token", rc);
        return 0;
    }
    const DWORD impersonated = plat::ImpersonateToken(token);
    CloseHandle(token);
    if (impersonated != ERROR_SUCCESS) {
        webnative::ThrowJavaException(env, cls, L"Fail to impersonate logged on user", impersonated);
        return 0;
    }
    auto reader = std::make_shared<plat::MailslotReader>();
    DWORD rc;
    {
        // The mailslot's socket belongs to the machine's data root.
        plat::ProcessIdentityScope machine;
        rc = reader->Create(mailslot);
    }
    if (rc != ERROR_SUCCESS) {
        webnative::ThrowJavaException(env, cls, L"Fail to create mail slot", rc);
        return 0;
    }
    return Table().Add(std::move(reader));
}

jobject ReadRecord(JNIEnv* env, jclass cls, jint handle) {
    const auto reader = Table().Find(handle);
    if (!reader) {
        webnative::ThrowJavaException(env, cls, L"Fail to readFile from mailSlot", ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::string record;
    DWORD rc;
    // Two threads may wait on one mailslot: the one that loses a record waits on.
    do {
        rc = reader->Read(&record, kRecordBytes, INFINITE);
    } while (rc == ERROR_TIMEOUT);
    // A record shorter than its level is no record.
    if (rc == ERROR_SUCCESS && record.size() < kLevelBytes) rc = ERROR_INVALID_DATA;
    if (rc != ERROR_SUCCESS) {
        webnative::ThrowJavaException(env, cls, L"Fail to readFile from mailSlot", rc);
        return nullptr;
    }
    jclass logClass = env->FindClass("com/zq/qorglint/webservice/jni/model/JActivityLog");
    if (!logClass) return nullptr;
    const jmethodID ctor = env->GetMethodID(logClass, "<init>", "()V");
    const jfieldID level = ctor ? env->GetFieldID(logClass, "level", "J") : nullptr;
    jobject log = level ? env->NewObject(logClass, ctor) : nullptr;
    env->DeleteLocalRef(logClass);
    if (!log) return nullptr;
    env->SetLongField(log, level, static_cast<jlong>(plat::LoadLe<int32_t>(record.data())));
    std::wstring text = plat::FromUtf16LeBytes(record.data() + kLevelBytes, (record.size() - kLevelBytes) & ~size_t{1});
    const size_t zero = text.find(L'\0');
    if (zero != std::wstring::npos) text.resize(zero);
    webnative::SetMessageField(env, log, text);
    return log;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_createMailSlot(JNIEnv* env,
                                                                                                  jclass cls,
                                                                                                  jstring name) {
    return plat::GuardExport<jint>(kMailslotShell, 0, [&]() -> jint { return CreateMailslot(env, cls, name); });
}

extern "C" JNIEXPORT jobject JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_getMailSlotMessage(JNIEnv* env,
                                                                                                         jclass cls,
                                                                                                         jint handle) {
    return plat::GuardExport<jobject>(kMailslotShell, nullptr,
                                      [&]() -> jobject { return ReadRecord(env, cls, handle); });
}
