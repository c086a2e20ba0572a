// The Java VM of a bridge test program and the script of the provider
// library test double (com/zq/testing/CallRecorder) driven through JNI.
#pragma once

#include <jni.h>

#include <optional>
#include <string>
#include <vector>

#include "CloudPluginInterface.h"
#include "JavaTestVmStart.h"

namespace jtest {

// The process's VM (made on first use: the common jar and the double on the
// class path); the calling thread's environment, attaching it when needed.
JavaVM* Vm();
JNIEnv* Env();
// Uses a VM made elsewhere (CloudGate's) instead of making one.
void UseVm(JavaVM* vm);

// A loader as CloudGate hands it to the plug-ins: only its head is read.
struct FakeLoader {
    JavaVmLoaderHead head;
};

enum Mode { kNormal = 0, kThrow = 1, kNullResult = 2, kNullError = 3, kNullErrorId = 4 };

void Reset();
void Answer(const std::string& method, int ordinal, Mode mode = kNormal);
void Text(const std::string& method, const std::optional<std::string>& text);
void Number(const std::string& method, int64_t number);
void Names(const std::string& method, const std::vector<std::optional<std::string>>& names);
// The calls recorded since the last Take, one line each.
std::vector<std::string> Take();
// Java threads that native threads attached.
int AttachedThreads();

}  // namespace jtest
