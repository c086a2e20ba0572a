/*
 * Converts texts, byte buffers and name lists between C++ and Java through JNI, and scopes local
 * references in a frame. NamesToJava builds its elements with WideToJava, and BytesToJava gets its
 * array from NewJavaByteArray, which holds the environment and length checks for both. The helpers
 * share no state; the references they return are local, so the caller's frame or an explicit
 * delete ends them.
 */
#include "JniHelpers.h"

#include <cstring>
#include <cwchar>

#include "Secret.h"
#include "Text.h"

namespace jbridge {

jstring WideToJava(JNIEnv* env, const std::wstring& text) {
    if (!env) return nullptr;
    try {
        std::u16string units = plat::ToU16(std::wstring_view(text.c_str(), std::wcslen(text.c_str())));
        // The limit is checked before the cast to jsize, which would turn 0x80000000 units into a
        // negative length.
        jstring made = units.size() > kMaxJavaArrayLength ? nullptr
                                                          : env->NewString(reinterpret_cast<const jchar*>(units.data()),
                                                                           static_cast<jsize>(units.size()));
        // Texts may be secrets (the initialisation document): the converted copy is not left behind.
        plat::WipeSecret(units);
        return made;
    } catch (...) {
        return nullptr;
    }
}

bool JavaToWide(JNIEnv* env, jstring text, std::wstring* out) {
    out->clear();
    if (!env || !text) return false;
    const jchar* chars = env->GetStringChars(text, nullptr);
    if (!chars) return false;
    jsize length = env->GetStringLength(text);
    bool ok = true;
    try {
        *out =
            plat::FromU16(std::u16string_view(reinterpret_cast<const char16_t*>(chars), static_cast<size_t>(length)));
    } catch (...) {
        out->clear();
        ok = false;
    }
    // Reached after a failed conversion too, because the catch above ends normally: characters
    // that were obtained must be given back.
    env->ReleaseStringChars(text, chars);
    return ok;
}

std::string WideToNarrow(const std::wstring& text) {
    try {
        return plat::ToUtf8(text);
    } catch (...) {
        return {};
    }
}

jbyteArray NewJavaByteArray(JNIEnv* env, uint64_t length) {
    if (!env || length > kMaxJavaArrayLength) return nullptr;
    if (env->EnsureLocalCapacity(2) != 0) return nullptr;
    return env->NewByteArray(static_cast<jsize>(length));
}

jbyteArray BytesToJava(JNIEnv* env, const void* data, uint64_t length) {
    // Null data is accepted with length 0 and gives an empty array.
    if (length > 0 && !data) return nullptr;
    jbyteArray array = NewJavaByteArray(env, length);
    if (!array) return nullptr;
    if (length > 0) {
        env->SetByteArrayRegion(array, 0, static_cast<jsize>(length), static_cast<const jbyte*>(data));
        if (env->ExceptionCheck()) {
            env->DeleteLocalRef(array);
            return nullptr;
        }
    }
    return array;
}

jobjectArray NamesToJava(JNIEnv* env, const std::wstring* names, int count) {
    if (!env || !names || count <= 0) return nullptr;
    if (env->EnsureLocalCapacity(2) != 0) return nullptr;
    jclass stringClass = env->FindClass("java/lang/String");
    if (!stringClass) return nullptr;
    jstring empty = env->NewStringUTF("");
    // Without the empty string an exception is pending, so no array is requested; the references
    // are still dropped below.
    jobjectArray array = empty ? env->NewObjectArray(count, stringClass, empty) : nullptr;
    env->DeleteLocalRef(stringClass);
    if (empty) env->DeleteLocalRef(empty);
    if (!array) return nullptr;
    for (int i = 0; i < count; ++i) {
        jstring name = WideToJava(env, names[i]);
        if (!name) {
            env->DeleteLocalRef(array);
            return nullptr;
        }
        env->SetObjectArrayElement(array, i, name);
        // Dropped in each round, so the number of local references does not grow with count; the
        // array keeps the string alive.
        env->DeleteLocalRef(name);
    }
    return array;
}

LocalFrame::LocalFrame(JNIEnv* env, jint capacity) : m_env(env) {
    m_pushed = env && env->PushLocalFrame(capacity) == 0;
}

LocalFrame::~LocalFrame() {
    // Popping without a successful push would end a frame that belongs to the caller.
    if (m_pushed) m_env->PopLocalFrame(nullptr);
}

}  // namespace jbridge
