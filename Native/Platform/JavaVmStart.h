// The start of a Java VM through JNI's invocation interface, for the
// libraries that run Java code in their process. Only the header: its users
// compile with the JDK's JNI headers (NOX_JNI_INCLUDE_DIRS), the platform
// library does not.
#pragma once

#include <jni.h>

#include <string>
#include <vector>

namespace plat {

// JNI_CreateJavaVM, also as found by name in a VM library loaded at run time.
using CreateJavaVmFn = jint (*)(JavaVM**, void**, void*);

// Starts a VM of JNI 1.6 with options ("-Djava.class.path=...", "-Xmx256m")
// through create; ignoreUnrecognized lets the VM pass over options it does
// not know instead of failing. JNI's result: on JNI_OK *vm is the new VM and
// *env the calling thread's environment in it; else both are null.
inline jint StartJavaVm(CreateJavaVmFn create, const std::vector<std::string>& options, bool ignoreUnrecognized,
                        JavaVM** vm, JNIEnv** env) {
    *vm = nullptr;
    *env = nullptr;
    // JNI takes the option texts as writable strings.
    std::vector<std::string> texts(options);
    std::vector<JavaVMOption> list(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) list[i] = JavaVMOption{texts[i].data(), nullptr};
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_6;
    args.nOptions = static_cast<jint>(list.size());
    args.options = list.data();
    args.ignoreUnrecognized = ignoreUnrecognized ? JNI_TRUE : JNI_FALSE;
    void* created = nullptr;
    const jint rc = create(vm, &created, &args);
    if (rc != JNI_OK) {
        *vm = nullptr;
        return rc;
    }
    *env = static_cast<JNIEnv*>(created);
    return rc;
}

}  // namespace plat
