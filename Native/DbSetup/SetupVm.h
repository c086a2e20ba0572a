// The process's Java VM for the setup classes, and one static call into them.
#pragma once

#include <jni.h>

#include <functional>
#include <string>

// The class path of the setup classes: the entries the setup programs name,
// relative to this library's folder, each resolved through the files layer
// (a component is looked up without case: the home holds "TOMCAT", the
// entries say "Tomcat"), joined with ':'. Entries that do not exist stay as
// they are resolved: the VM skips them.
std::string SetupClassPath(const std::wstring& libraryFolder);

// Calls the static method name (signature sig) of className in the process's
// VM through call and returns its result. -1 when the VM cannot be had, the
// class or the method is missing, or the call leaves a Java exception (which
// is cleared). The VM is created on the first call and kept; calls are
// serialised.
int CallSetupMethod(const char* className, const char* name, const char* sig,
                    const std::function<jint(JNIEnv*, jclass, jmethodID)>& call);

// A Java string of a wide text (null: empty); nullptr when the VM has no memory.
jstring JavaString(JNIEnv* env, const wchar_t* text);
