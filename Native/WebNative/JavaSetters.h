// Calls of a Java object's setters by name and signature, as the natives
// fill the web service's node and patch objects (any class with those
// setters). A setter that is missing, or one that throws, stops the calls
// that follow: its exception is cleared (only the mailslot natives raise
// exceptions) and ok() turns false.
#pragma once

#include <jni.h>

#include <string>

#include "Frame.h"
#include "WinTypes.h"

namespace webnative {

class JavaSetters {
public:
    JavaSetters(JNIEnv* env, jobject object) : env_(env), object_(object), cls_(env->GetObjectClass(object)) {}
    ~JavaSetters() {
        if (cls_) env_->DeleteLocalRef(cls_);
    }
    JavaSetters(const JavaSetters&) = delete;
    JavaSetters& operator=(const JavaSetters&) = delete;

    void Bool(const char* name, bool value) {
        jmethodID m = Find(name, "(Z)V");
        if (!m) return;
        env_->CallVoidMethod(object_, m, static_cast<jboolean>(value));
        Done();
    }
    void Int(const char* name, DWORD value) {
        jmethodID m = Find(name, "(I)V");
        if (!m) return;
        env_->CallVoidMethod(object_, m, static_cast<jint>(value));
        Done();
    }
    void String(const char* name, const std::wstring& value) {
        jmethodID m = Find(name, "(Ljava/lang/String;)V");
        if (!m) return;
        jstring text = WideToJString(env_, value.c_str());
        env_->CallVoidMethod(object_, m, text);
        if (text) env_->DeleteLocalRef(text);
        Done();
    }
    bool ok() const { return ok_; }

private:
    jmethodID Find(const char* name, const char* signature) {
        if (!ok_ || !cls_) {
            ok_ = false;
            return nullptr;
        }
        jmethodID m = env_->GetMethodID(cls_, name, signature);
        if (!m) Done();
        return m;
    }
    void Done() {
        if (env_->ExceptionCheck()) {
            env_->ExceptionClear();
            ok_ = false;
        }
    }
    JNIEnv* env_;
    jobject object_;
    jclass cls_;
    bool ok_ = true;
};

}  // namespace webnative
