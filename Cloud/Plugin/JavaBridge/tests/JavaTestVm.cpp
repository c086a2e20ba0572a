#include "JavaTestVm.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

namespace jtest {

namespace {

JavaVM* g_vm = nullptr;
std::once_flag g_once;

void MakeVm() {
    std::string error;
    g_vm = StartJavaVm(NOX_JVM_LIBRARY, {NOX_JAVA_COMMON_JAR, NOX_JAVA_DOUBLE_JAR}, {"-Xmx256m"}, &error);
    if (!g_vm) {
        (void)std::fprintf(stderr, "%s\n", error.c_str());
        std::abort();
    }
}

jclass Recorder(JNIEnv* env) {
    jclass cls = env->FindClass("com/zq/testing/CallRecorder");
    if (!cls) {
        env->ExceptionDescribe();
        std::abort();
    }
    return cls;
}

jstring J(JNIEnv* env, const std::optional<std::string>& text) {
    return text ? env->NewStringUTF(text->c_str()) : nullptr;
}

void Check(JNIEnv* env) {
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        std::abort();
    }
}

}  // namespace

JavaVM* Vm() {
    if (!g_vm) std::call_once(g_once, MakeVm);
    return g_vm;
}

void UseVm(JavaVM* vm) { g_vm = vm; }

JNIEnv* Env() {
    void* env = nullptr;
    if (Vm()->GetEnv(&env, JNI_VERSION_1_6) != JNI_OK) Vm()->AttachCurrentThread(&env, nullptr);
    return static_cast<JNIEnv*>(env);
}

void Reset() {
    JNIEnv* env = Env();
    jclass cls = Recorder(env);
    env->CallStaticVoidMethod(cls, env->GetStaticMethodID(cls, "reset", "()V"));
    Check(env);
    env->DeleteLocalRef(cls);
}

void Answer(const std::string& method, int ordinal, Mode mode) {
    JNIEnv* env = Env();
    jclass cls = Recorder(env);
    jstring m = J(env, method);
    env->CallStaticVoidMethod(cls, env->GetStaticMethodID(cls, "answer", "(Ljava/lang/String;II)V"), m, ordinal,
                              static_cast<jint>(mode));
    Check(env);
    env->DeleteLocalRef(m);
    env->DeleteLocalRef(cls);
}

void Text(const std::string& method, const std::optional<std::string>& text) {
    JNIEnv* env = Env();
    jclass cls = Recorder(env);
    jstring m = J(env, method);
    jstring t = J(env, text);
    env->CallStaticVoidMethod(cls, env->GetStaticMethodID(cls, "text", "(Ljava/lang/String;Ljava/lang/String;)V"), m,
                              t);
    Check(env);
    env->DeleteLocalRef(m);
    if (t) env->DeleteLocalRef(t);
    env->DeleteLocalRef(cls);
}

void Number(const std::string& method, int64_t number) {
    JNIEnv* env = Env();
    jclass cls = Recorder(env);
    jstring m = J(env, method);
    env->CallStaticVoidMethod(cls, env->GetStaticMethodID(cls, "number", "(Ljava/lang/String;J)V"), m,
                              static_cast<jlong>(number));
    Check(env);
    env->DeleteLocalRef(m);
    env->DeleteLocalRef(cls);
}

void Names(const std::string& method, const std::vector<std::optional<std::string>>& names) {
    JNIEnv* env = Env();
    jclass cls = Recorder(env);
    jclass stringClass = env->FindClass("java/lang/String");
    jobjectArray array = env->NewObjectArray(static_cast<jsize>(names.size()), stringClass, nullptr);
    for (size_t i = 0; i < names.size(); ++i) {
        jstring s = J(env, names[i]);
        env->SetObjectArrayElement(array, static_cast<jsize>(i), s);
        if (s) env->DeleteLocalRef(s);
    }
    jstring m = J(env, method);
    env->CallStaticVoidMethod(cls, env->GetStaticMethodID(cls, "names", "(Ljava/lang/String;[Ljava/lang/String;)V"), m,
                              array);
    Check(env);
    env->DeleteLocalRef(m);
    env->DeleteLocalRef(array);
    env->DeleteLocalRef(stringClass);
    env->DeleteLocalRef(cls);
}

std::vector<std::string> Take() {
    JNIEnv* env = Env();
    jclass cls = Recorder(env);
    auto all = static_cast<jstring>(
        env->CallStaticObjectMethod(cls, env->GetStaticMethodID(cls, "take", "()Ljava/lang/String;")));
    Check(env);
    const char* chars = env->GetStringUTFChars(all, nullptr);
    std::vector<std::string> lines;
    std::istringstream in(chars);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    env->ReleaseStringUTFChars(all, chars);
    env->DeleteLocalRef(all);
    env->DeleteLocalRef(cls);
    return lines;
}

int AttachedThreads() {
    JNIEnv* env = Env();
    jclass cls = Recorder(env);
    jint count = env->CallStaticIntMethod(cls, env->GetStaticMethodID(cls, "attachedThreads", "()I"));
    Check(env);
    env->DeleteLocalRef(cls);
    return count;
}

}  // namespace jtest
