// The Java VM of a test program that drives the Java-based plug-ins, made the
// way the host makes it (the JDK's VM library loaded by path, JNI 1.6, -Xrs so
// that HotSpot leaves the process's signals alone), and the plug-in libraries
// loaded as the host loads them.
#pragma once

#include <dlfcn.h>
#include <jni.h>

#include <string>
#include <vector>

#include "CloudPluginInterface.h"

namespace jtest {

// Creates the process's VM from the VM library at jvmLibrary with the class
// path entries (joined with ':') and the options before -Xrs. Null, with the
// reason in *error, when the library, its entry or the VM cannot be had. A
// process holds one VM: call this once.
inline JavaVM* StartJavaVm(const char* jvmLibrary, const std::vector<std::string>& classPath,
                           const std::vector<std::string>& options, std::string* error) {
    void* library = dlopen(jvmLibrary, RTLD_NOW | RTLD_GLOBAL);
    if (!library) {
        *error = std::string("cannot load ") + jvmLibrary + ": " + dlerror();
        return nullptr;
    }
    auto create = reinterpret_cast<jint (*)(JavaVM**, void**, void*)>(dlsym(library, "JNI_CreateJavaVM"));
    if (!create) {
        *error = "no JNI_CreateJavaVM";
        return nullptr;
    }
    std::vector<std::string> texts;
    std::string path = "-Djava.class.path=";
    for (size_t i = 0; i < classPath.size(); ++i) path += (i ? ":" : "") + classPath[i];
    texts.push_back(path);
    texts.insert(texts.end(), options.begin(), options.end());
    texts.emplace_back("-Xrs");
    std::vector<JavaVMOption> vmOptions(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) vmOptions[i].optionString = texts[i].data();
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_6;
    args.nOptions = static_cast<jint>(vmOptions.size());
    args.options = vmOptions.data();
    args.ignoreUnrecognized = JNI_FALSE;
    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    if (create(&vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) {
        *error = "cannot create the Java VM";
        return nullptr;
    }
    return vm;
}

// A loaded plug-in library and its CreateInstance (null when it cannot be had).
struct Plugin {
    void* handle = nullptr;
    ICloudPluginInterface* (*create)(std::wstring, CJVMInitialization**) = nullptr;
};

inline Plugin LoadPlugin(const char* path) {
    Plugin plugin;
    plugin.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (plugin.handle)
        plugin.create = reinterpret_cast<ICloudPluginInterface* (*)(std::wstring, CJVMInitialization**)>(
            dlsym(plugin.handle, "CreateInstance"));
    return plugin;
}

}  // namespace jtest
