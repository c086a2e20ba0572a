// The directory natives as the web service calls them, in a VM that holds
// the stand-ins' JNode: computers as JNode objects in a list, account checks
// and controllers as strings.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "DirectoryFixture.h"
#include "Frame.h"
#include "JavaTestVmStart.h"
#include "WebNativeDirectory.h"

using namespace webnative;
using directory_test::Directory;
using directory_test::kComputers;
using directory_test::kPassword;
using directory_test::kUser;

// The natives as the web service calls them: JNode objects in a list.
TEST_F(Directory, NativesFillTheList) {
    static JavaVM* vm = nullptr;
    static std::once_flag once;
    static std::string error;
    std::call_once(
        once, [] { vm = jtest::StartJavaVm(NOX_JVM_LIBRARY, {NOX_WEBSERVICE_STANDIN_JAR}, {"-Xmx128m"}, &error); });
    ASSERT_NE(nullptr, vm) << error;
    void* raw = nullptr;
    if (vm->GetEnv(&raw, JNI_VERSION_1_6) != JNI_OK) {
        ASSERT_EQ(JNI_OK, vm->AttachCurrentThread(&raw, nullptr));
    }
    JNIEnv* env = static_cast<JNIEnv*>(raw);
    jclass listClass = env->FindClass("java/util/ArrayList");
    jclass cls = env->FindClass("com/zq/lumeno/vantor/app/base/jni/BaseWSJNI");
    ASSERT_NE(nullptr, cls);
    const auto J = [&](const std::wstring& t) { return WideToJString(env, t.c_str()); };
    const auto newList = [&] { return env->NewObject(listClass, env->GetMethodID(listClass, "<init>", "()V")); };
    const auto size = [&](jobject list) {
        return env->CallIntMethod(list, env->GetMethodID(listClass, "size", "()I"));
    };

    jobject list = newList();
    ASSERT_EQ(
        0, Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_browseNodes(
               env, cls, J(Server()), J(kUser), J(kPassword), J(L"pc*"), J(L"All Servers"), JNI_TRUE, JNI_FALSE, list));
    ASSERT_EQ(25, size(list));
    jobject node = env->CallObjectMethod(list, env->GetMethodID(listClass, "get", "(I)Ljava/lang/Object;"), 0);
    jclass nodeClass = env->GetObjectClass(node);
    const auto text = [&](const char* field) {
        return JStringToWString(env, static_cast<jstring>(env->GetObjectField(
                                         node, env->GetFieldID(nodeClass, field, "Ljava/lang/String;"))));
    };
    const auto flag = [&](const char* field) {
        return env->GetBooleanField(node, env->GetFieldID(nodeClass, field, "Z"));
    };
    EXPECT_EQ(L"pc", text("nodeName").substr(0, 2));
    EXPECT_EQ(L"Windows Server 2008 R2 Enterprise", text("operatingSystem"));
    EXPECT_EQ(L"Service Pack 1 ", text("operatingSystemServicePack"));
    EXPECT_EQ(L"6.1 (7601)", text("operatingSystemVersion"));
    EXPECT_NE(std::wstring::npos, text("serverPrincipalName").find(L"MSSQLSvc/"));
    EXPECT_TRUE(flag("bSql"));
    // Failures add nothing; the list must be there.
    jobject empty = newList();
    EXPECT_EQ(2, Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_browseNodes(
                     env, cls, J(Server()), J(kUser), J(L"wrong"), J(L"*"), nullptr, JNI_FALSE, JNI_FALSE, empty));
    EXPECT_EQ(87, Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_browseNodes(env, cls, J(Server()), J(kUser),
                                                                               J(kPassword), J(std::wstring(300, L'a')),
                                                                               nullptr, JNI_FALSE, JNI_FALSE, empty));
    EXPECT_EQ(87, Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_browseNodes(
                      env, cls, J(Server()), J(kUser), J(kPassword), nullptr, nullptr, JNI_FALSE, JNI_FALSE, nullptr));
    EXPECT_EQ(0, size(empty));
    // Every computer with a name, through pages; a pattern's NUL is escaped, never cut.
    EXPECT_EQ(0, Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_browseNodes(
                     env, cls, J(Server()), J(kUser), J(kPassword), nullptr, nullptr, JNI_FALSE, JNI_FALSE, empty));
    EXPECT_EQ(kComputers + 2, size(empty));
    const jchar withNul[] = {u'p', u'c', 0, u'*'};
    jobject none = newList();
    EXPECT_EQ(0, Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_browseNodes(env, cls, J(Server()), J(kUser),
                                                                              J(kPassword), env->NewString(withNul, 4),
                                                                              nullptr, JNI_FALSE, JNI_FALSE, none));
    EXPECT_EQ(0, size(none));
    EXPECT_EQ(0, Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_verifyADAccount(env, cls, J(L"corp.example"),
                                                                                  J(kUser), J(kPassword)));
    EXPECT_EQ(87, Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_verifyADAccount(env, cls, J(L"corp.example"),
                                                                                   J(kUser), nullptr));
    // Controllers as strings; an unknown domain adds nothing and still gives 0.
    jobject dcs = newList();
    EXPECT_EQ(0, Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_getDcList(env, cls, J(L"three.example"), dcs));
    EXPECT_EQ(3, size(dcs));
    EXPECT_EQ(0, Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_getDcList(env, cls, J(L"unknown.example"), dcs));
    EXPECT_EQ(0, Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_getDcList(env, cls, J(L"three.example"), nullptr));
    EXPECT_EQ(3, size(dcs));
    EXPECT_FALSE(env->ExceptionCheck());
}

// The deliverable exports the three under their JNI names.
TEST(DirectoryNatives, Exported) {
    void* library = ::dlopen(NOX_WEBNATIVE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << ::dlerror();
    for (const char* method : {"verifyADAccount", "browseNodes", "getDcList"})
        EXPECT_NE(nullptr,
                  ::dlsym(library, (std::string("Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_") + method).c_str()))
            << method;
}
