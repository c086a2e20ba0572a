// The natives as the web service calls them: a VM started as the cloud
// library starts one, the stand-in of the web service's native class on its
// class path, and libWebNative.so loaded by the VM (System.load).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Accounts.h"
#include "BlobCipher.h"
#include "CipherTools.h"
#include "Coding.h"
#include "Frame.h"
#include "HostAccounts.h"
#include "Hosts.h"
#include "JavaTestVmStart.h"
#include "LoopbackHttp.h"
#include "Mailslots.h"
#include "PatchPackages.h"
#include "Registry.h"
#include "SharedFolder.h"
#include "RemoteHost.h"
#include "RemoteNodes.h"
#include "SystemInfo.h"
#include "TestSupport.h"
#include "Text.h"
#include "Token.h"

namespace {

constexpr const char* kNativeClass = "com/zq/lumeno/vantor/app/base/jni/BaseWSJNI";

JavaVM* g_vm = nullptr;
std::once_flag g_once;

void StartVm() {
    std::string error;
    g_vm = jtest::StartJavaVm(NOX_JVM_LIBRARY, {NOX_WEBSERVICE_STANDIN_JAR}, {"-Xmx128m"}, &error);
    if (!g_vm) {
        (void)std::fprintf(stderr, "%s\n", error.c_str());
        return;
    }
    JNIEnv* env = nullptr;
    g_vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
    jclass cls = env->FindClass(kNativeClass);
    jstring path = env->NewStringUTF(NOX_WEBNATIVE_LIBRARY);
    if (cls) env->CallStaticVoidMethod(cls, env->GetStaticMethodID(cls, "load", "(Ljava/lang/String;)V"), path);
    if (!cls || env->ExceptionCheck()) {
        env->ExceptionDescribe();
        g_vm = nullptr;
    }
}

class Natives : public ::testing::Test {
protected:
    void SetUp() override {
        std::call_once(g_once, StartVm);
        ASSERT_NE(nullptr, g_vm) << "the Java VM did not start";
        void* env = nullptr;
        if (g_vm->GetEnv(&env, JNI_VERSION_1_6) != JNI_OK) {
            ASSERT_EQ(JNI_OK, g_vm->AttachCurrentThread(&env, nullptr));
        }
        env_ = static_cast<JNIEnv*>(env);
        cls_ = env_->FindClass(kNativeClass);
        ASSERT_NE(nullptr, cls_);
        nox_test::SetMachineString(kCipherSettingsKey, kCipherPassPhraseValue, nullptr);
    }
    void TearDown() override {
        if (env_ && env_->ExceptionCheck()) {
            env_->ExceptionDescribe();
            ADD_FAILURE() << "a Java exception is pending";
        }
    }
    jstring J(const std::wstring& text) { return webnative::WideToJString(env_, text.c_str()); }
    std::wstring W(jstring text) { return webnative::JStringToWString(env_, text); }
    // A String(String) native of the class by name.
    jstring Call(const char* name, jstring arg) {
        const jmethodID m = env_->GetStaticMethodID(cls_, name, "(Ljava/lang/String;)Ljava/lang/String;");
        return static_cast<jstring>(env_->CallStaticObjectMethod(cls_, m, arg));
    }
    JNIEnv* env_ = nullptr;
    jclass cls_ = nullptr;
};

// The user id the calling thread impersonates (-1 when it does not).
unsigned ThreadUid() {
    HANDLE token = nullptr;
    if (plat::OpenThreadToken(&token) != ERROR_SUCCESS) return static_cast<unsigned>(-1);
    plat::TokenInfo info;
    const DWORD rc = plat::GetTokenInfo(token, &info);
    CloseHandle(token);
    return rc == ERROR_SUCCESS ? info.uid : static_cast<unsigned>(-1);
}

}  // namespace

TEST_F(Natives, StringCipherThroughTheVm) {
    const std::wstring abc = W(Call("QxEncryptString", J(L"abc")));
    EXPECT_EQ(192u, abc.size());
    EXPECT_EQ(L"abc", W(Call("QxDecryptString", J(abc))));
    // The empty text has a form, which reads back as the empty text; so has null.
    const std::wstring empty = W(Call("QxEncryptString", J(L"")));
    EXPECT_EQ(694u, empty.size());
    EXPECT_EQ(empty, W(Call("QxEncryptString", nullptr)));
    jstring back = Call("QxDecryptString", J(empty));
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(0, env_->GetStringLength(back));
    // Failures give the empty string, never null.
    for (jstring bad : {J(L"not an encoded text!"), J(L""), static_cast<jstring>(nullptr)}) {
        jstring out = Call("QxDecryptString", bad);
        ASSERT_NE(nullptr, out);
        EXPECT_EQ(0, env_->GetStringLength(out));
    }
    // The engine's library reads the web service's texts, and the other way.
    const std::wstring secret = L"Adm\u00efn \U0001F512 pw";
    EXPECT_EQ(secret, webnative_test::CoreFuncsCall("QxDecryptFromString", W(Call("QxEncryptString", J(secret)))));
    EXPECT_EQ(secret, W(Call("QxDecryptString", J(webnative_test::CoreFuncsCall("QxEncryptToString", secret)))));
}

TEST_F(Natives, StringConversions) {
    EXPECT_EQ(nullptr, webnative::JStringToWide(env_, nullptr));
    EXPECT_EQ(L"", webnative::JStringToWString(env_, nullptr));
    // Exactly the Java string's characters, a surrogate pair and a NUL among them.
    const jchar units[] = {u'a', 0xD83D, 0xDE00, u'b', 0, u'c'};
    jstring text = env_->NewString(units, 6);
    wchar_t* wide = webnative::JStringToWide(env_, text);
    ASSERT_NE(nullptr, wide);
    EXPECT_EQ(std::wstring(L"a\U0001F600b", 3), std::wstring(wide));
    EXPECT_EQ(0, std::wmemcmp(L"a\U0001F600b\0c", wide, 6));
    delete[] wide;
    jstring empty = webnative::WideToJString(env_, L"");
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(0, env_->GetStringLength(empty));
    ASSERT_NE(nullptr, webnative::WideToJString(env_, nullptr));
    EXPECT_EQ(nullptr, webnative::WideToJString(nullptr, L"x"));
    jstring round = webnative::WideToJString(env_, L"\u00fcber \U0001F600");
    EXPECT_EQ(7, env_->GetStringLength(round));
    EXPECT_EQ(L"\u00fcber \U0001F600", W(round));
}

TEST_F(Natives, ThrowJavaExceptionLeavesTheServicesExceptionPending) {
    webnative::ThrowJavaException(env_, cls_, L"Fail to readFile from mailSlot", 13);
    jthrowable thrown = env_->ExceptionOccurred();
    ASSERT_NE(nullptr, thrown);
    env_->ExceptionClear();
    jclass type = env_->FindClass("com/zq/lumeno/vantor/app/base/jni/BaseWSJNI$VantorJNIException");
    ASSERT_TRUE(env_->IsInstanceOf(thrown, type));
    EXPECT_EQ(13, env_->CallIntMethod(thrown, env_->GetMethodID(type, "getCode", "()I")));
    jstring message = static_cast<jstring>(env_->CallObjectMethod(
        thrown, env_->GetMethodID(env_->FindClass("java/lang/Throwable"), "getMessage", "()Ljava/lang/String;")));
    EXPECT_EQ(L"Fail to readFile from mailSlot", W(message));
    // An empty message arrives as the empty string.
    webnative::ThrowJavaException(env_, cls_, L"", 5);
    thrown = env_->ExceptionOccurred();
    env_->ExceptionClear();
    message = static_cast<jstring>(env_->CallObjectMethod(
        thrown, env_->GetMethodID(env_->FindClass("java/lang/Throwable"), "getMessage", "()Ljava/lang/String;")));
    ASSERT_NE(nullptr, message);
    EXPECT_EQ(0, env_->GetStringLength(message));
}

// The message of a log object: set where the field is, nothing (and no
// pending error) on an object without it.
TEST_F(Natives, MessageFieldOnlyWhereTheObjectHasIt) {
    jclass logClass = env_->FindClass("com/zq/qorglint/webservice/jni/model/JActivityLog");
    jclass objectClass = env_->FindClass("java/lang/Object");
    ASSERT_TRUE(logClass && objectClass);
    jobject log = env_->NewObject(logClass, env_->GetMethodID(logClass, "<init>", "()V"));
    webnative::SetMessageField(env_, log, L"text \u00e9");
    EXPECT_EQ(L"text \u00e9", W(static_cast<jstring>(env_->GetObjectField(
                                  log, env_->GetFieldID(logClass, "message", "Ljava/lang/String;")))));
    webnative::SetMessageField(env_, env_->NewObject(objectClass, env_->GetMethodID(objectClass, "<init>", "()V")),
                               L"lost");
    EXPECT_FALSE(env_->ExceptionCheck());
}

// The stored admin account through the natives: saved, then read back into
// the web service's account object split into domain and user.
TEST_F(Natives, SaveAndGetTheAdminAccount) {
    {
        plat::RegKey key;
        ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, webnative::kCorvaneKey));
    }
    const jmethodID save =
        env_->GetStaticMethodID(cls_, "saveVantorAccount", "(Ljava/lang/String;Ljava/lang/String;)I");
    const jmethodID get = env_->GetStaticMethodID(cls_, "getVantorAccount", "(Ljava/lang/Object;)I");
    jclass accountClass = env_->FindClass("com/zq/lumeno/vantor/webservice/jni/model/JAccount");
    ASSERT_TRUE(save && get && accountClass);
    auto read = [&](jint* rc) {
        jobject account = env_->NewObject(accountClass, env_->GetMethodID(accountClass, "<init>", "()V"));
        *rc = env_->CallStaticIntMethod(cls_, get, account);
        jstring text = static_cast<jstring>(
            env_->CallObjectMethod(account, env_->GetMethodID(accountClass, "toString", "()Ljava/lang/String;")));
        return plat::ToUtf8(W(text));
    };
    const struct {
        const wchar_t* user;
        const wchar_t* password;
        const char* read;
    } rows[] = {
        {L"corp\\svc-admin", L"Adm1n \u00df\U0001F510", "svc-admin|corp|Adm1n \u00df\U0001F510"},
        {L"svc@corp.example", L"", "svc@corp.example||"},
        {L"localadm", L"pw", "localadm|.|pw"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(0, env_->CallStaticIntMethod(cls_, save, J(row.user), J(row.password)));
        jint rc = -1;
        EXPECT_EQ(row.read, read(&rc));
        EXPECT_EQ(0, rc);
    }
    // Null arguments are refused and leave the stored pair.
    EXPECT_EQ(87, env_->CallStaticIntMethod(cls_, save, nullptr, J(L"x")));
    EXPECT_EQ(87, env_->CallStaticIntMethod(cls_, save, J(L"x"), nullptr));
    jint rc = -1;
    EXPECT_EQ("localadm|.|pw", read(&rc));
    // An object without the setters, or one whose setter throws: the code,
    // and no Java exception left pending.
    jclass objectClass = env_->FindClass("java/lang/Object");
    jclass throwing = env_->FindClass("com/zq/lumeno/vantor/webservice/jni/model/JThrowingAccount");
    ASSERT_TRUE(objectClass && throwing);
    for (jclass cls : {objectClass, throwing}) {
        jobject odd = env_->NewObject(cls, env_->GetMethodID(cls, "<init>", "()V"));
        ASSERT_NE(nullptr, odd);
        EXPECT_EQ(static_cast<jint>(ERROR_INVALID_FUNCTION), env_->CallStaticIntMethod(cls_, get, odd));
        EXPECT_FALSE(env_->ExceptionCheck());
        env_->ExceptionClear();
    }
    // No account stored: the registry's error, and no setter called.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, webnative::kCorvaneKey);
    EXPECT_EQ("null|null|null", read(&rc));
    EXPECT_EQ(2, rc);
    EXPECT_EQ(1, env_->CallStaticIntMethod(cls_, env_->GetStaticMethodID(cls_, "revertToSelf", "()I")));
}

// impersonateAccount with an empty domain splits the account text; the
// impersonation lasts on the thread until revertToSelf.
TEST_F(Natives, ImpersonateAccountSplitsTheAccountWithoutDomain) {
    SKIP_WITHOUT_ACCOUNTS();
    nox_test::HostAccount user("wjni", "Jni-pw1", false);
    ASSERT_TRUE(user.ok());
    const jmethodID impersonate = env_->GetStaticMethodID(cls_, "impersonateAccount",
                                                          "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I");
    const jmethodID revert = env_->GetStaticMethodID(cls_, "revertToSelf", "()I");
    EXPECT_EQ(1, env_->CallStaticIntMethod(cls_, impersonate, J(L""), J(L"."), J(L"Jni-pw1")));
    EXPECT_EQ(1, env_->CallStaticIntMethod(cls_, impersonate, J(user.wname()), nullptr, nullptr));
    EXPECT_EQ(1326, env_->CallStaticIntMethod(cls_, impersonate, J(user.wname()), J(L"."), J(L"wrong")));
    EXPECT_EQ(0, env_->CallStaticIntMethod(cls_, impersonate, J(L".\\" + user.wname()), J(L""), J(L"Jni-pw1")));
    EXPECT_TRUE(plat::IsThreadImpersonating());
    EXPECT_EQ(user.uid(), ThreadUid());
    EXPECT_EQ(1, env_->CallStaticIntMethod(cls_, revert));
    EXPECT_FALSE(plat::IsThreadImpersonating());
}

namespace {

// An object of a stand-in class made with its no-argument constructor.
jobject NewObjectOf(JNIEnv* env, const char* className) {
    jclass cls = env->FindClass(className);
    return cls ? env->NewObject(cls, env->GetMethodID(cls, "<init>", "()V")) : nullptr;
}

// The setter calls a stand-in object kept, as "name=value;...".
std::string SetterCalls(JNIEnv* env, jobject object) {
    jstring text = static_cast<jstring>(
        env->CallObjectMethod(object, env->GetMethodID(env->GetObjectClass(object), "calls", "()Ljava/lang/String;")));
    return plat::ToUtf8(webnative::JStringToWString(env, text));
}

}  // namespace

// The probe's facts reach the web service's node object through its setters,
// in their order; a failed probe calls none.
TEST_F(Natives, ScanRemoteNodeFillsTheNode) {
    const jmethodID scan = env_->GetStaticMethodID(
        cls_, "scanRemoteNode",
        "(Ljava/lang/Object;Ljava/lang/Object;Ljava/lang/Object;Ljava/lang/String;Ljava/lang/String;"
        "Ljava/lang/String;Ljava/lang/Object;)I");
    ASSERT_NE(nullptr, scan);
    nox_test::RemoteHost host({L"vmProbe"}, L"boss", L"B0ss-pw");
    host.InstallService(L"RemoteRegistry");
    {
        const plat::RegKey version = host.Key(L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\Version");
        ASSERT_EQ(0, plat::RegSetString(version.get(), L"Major", L"6"));
        ASSERT_EQ(0, plat::RegSetString(version.get(), L"Minor", L"5"));
        ASSERT_EQ(0, plat::RegSetString(version.get(), L"Build", L"4200"));
        ASSERT_EQ(0, plat::RegSetString(version.get(), L"ProductType", L"2"));
        ASSERT_EQ(0, plat::RegSetString(version.get(), L"UpdateVersionNumber", L"7"));
        const plat::RegKey web = host.Key(L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\WebService");
        ASSERT_EQ(0, plat::RegSetDword(web.get(), L"Port", 8014));
        ASSERT_EQ(0, plat::RegSetString(web.get(), L"URL", L"http://vm-probe:8014/"));
        ASSERT_EQ(0, plat::RegSetString(host.Key(L"SOFTWARE\\ZQ\\ZQ Lumeno Nox").get(), L"GUID",
                                        webnative_test::CoreFuncsCall("QxEncryptToString", L"node-guid-1")));
        const plat::RegKey nt = host.Key(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
        ASSERT_EQ(0, plat::RegSetString(nt.get(), L"CurrentBuild", L"14393"));
        ASSERT_EQ(0, plat::RegSetString(nt.get(), L"ProductName", L"Windows Server 2016 Datacenter"));
    }
    jobject node = NewObjectOf(env_, "com/zq/lumeno/vantor/webservice/jni/model/JRemoteNode");
    ASSERT_NE(nullptr, node);
    EXPECT_EQ(1326, env_->CallStaticIntMethod(cls_, scan, nullptr, nullptr, nullptr, J(L"vmProbe"), J(L"boss"),
                                              J(L"wrong"), node));
    EXPECT_EQ(0, env_->CallStaticIntMethod(cls_, scan, nullptr, nullptr, nullptr, nullptr, J(L"boss"), J(L"x"), node));
    EXPECT_EQ("", SetterCalls(env_, node));
    EXPECT_EQ(0, env_->CallStaticIntMethod(cls_, scan, nullptr, nullptr, nullptr, J(L"vmProbe"), J(L"boss"),
                                           J(L"B0ss-pw"), node));
    EXPECT_EQ(
        "setNoxInstalled=true;setNoxMajorVersion=6;setNoxMinorVersion=5;setUpdateVersionNumber=7;"
        "setNoxBuildNumber=4200;setNoxPort=8014;setNoxUrl=http://vm-probe:8014/;setNoxUuid=node-guid-1;"
        "setOsVersion=6.3(14393);setOsName=Windows Server 2016 Datacenter;setOsType=64-bit",
        SetterCalls(env_, node));
    EXPECT_TRUE(webnative_test::WaitRemoteRegistryStopped(L"vmProbe", L"boss", L"B0ss-pw"));
    EXPECT_FALSE(plat::IsThreadImpersonating());

    // The DOV application, through a local account for the remote host.
    SKIP_WITHOUT_ACCOUNTS();
    const jmethodID dov = env_->GetStaticMethodID(
        cls_, "getRemoteDovInfo",
        "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
        "Ljava/lang/String;Ljava/lang/Object;)I");
    ASSERT_NE(nullptr, dov);
    nox_test::HostAccount local("wvmdov", "Vmd-pw1", true);
    ASSERT_TRUE(local.ok());
    (void)host.Key(L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\DOV");
    const plat::RegKey server = host.Key(L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\WebServer");
    ASSERT_EQ(0, plat::RegSetDword(server.get(), L"Port", 8443));
    ASSERT_EQ(0, plat::RegSetString(server.get(), L"URL", L"https://vm-dov:8443/"));
    jobject dovNode = NewObjectOf(env_, "com/zq/lumeno/vantor/webservice/jni/model/JRemoteNode");
    EXPECT_EQ(0, env_->CallStaticIntMethod(cls_, dov, J(local.wname()), J(L""), J(L"Vmd-pw1"), J(L"vmProbe"),
                                           J(L"boss"), J(L"B0ss-pw"), dovNode));
    EXPECT_EQ("setDovInstalled=true;setVantorPort=8443;setVantorUrl=https://vm-dov:8443/", SetterCalls(env_, dovNode));
    EXPECT_FALSE(plat::IsThreadImpersonating());
}

// The version description of an agent package reaches the patch object; a
// failed read calls no setter.
TEST_F(Natives, GetNoxPatchInfoFillsThePatchObject) {
    if (!webnative_test::PackageToolsInstalled())
        GTEST_SKIP() << "the mingw-w64 binutils are not installed (package binutils-mingw-w64-x86-64)";
    const jmethodID info = env_->GetStaticMethodID(cls_, "getNoxPatchInfo", "(Ljava/lang/String;Ljava/lang/Object;)I");
    ASSERT_NE(nullptr, info);
    const std::string folder = nox_test::MakeTempFolder("vm-packages");
    const std::string package =
        webnative_test::MakePatchPackage(folder, "patch", webnative_test::kPatchDescription + "\r\n");
    jobject patch = NewObjectOf(env_, "com/zq/lumeno/vantor/webservice/jni/model/JPatchInfo");
    ASSERT_NE(nullptr, patch);
    EXPECT_EQ(-203, env_->CallStaticIntMethod(cls_, info, J(plat::FromUtf8(folder + "/none.exe")), patch));
    EXPECT_EQ("", SetterCalls(env_, patch));
    EXPECT_EQ(0, env_->CallStaticIntMethod(cls_, info, J(plat::FromUtf8(package)), patch));
    EXPECT_EQ(
        "setMajorversion=6;setMinorVersion=5;setPackageID=NOX-PATCH-4200;setPublishedDate=2026-11-02;"
        "setPatchURL=https://updates.example/nox/4200.exe;setSize=73400320;setPatchVersionNumber=4200",
        SetterCalls(env_, patch));
}

// The update core reads the account the web service saved: its server test
// runs under it (a logon of the saved account and password), and does not run
// when the saved password is wrong.
TEST_F(Natives, TheUpdateCoreRunsUnderTheSavedAccount) {
    SKIP_WITHOUT_ACCOUNTS();
    void* patch = ::dlopen((nox_test::ProgramFolder() + "/libPatchCommands.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, patch) << ::dlerror();
    using ServerTest = int (*)(const wchar_t*, DWORD, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*,
                               const wchar_t*, const wchar_t*);
    auto serverTest = reinterpret_cast<ServerTest>(::dlsym(patch, "IS_SERVER_AVBL2"));
    ASSERT_NE(nullptr, serverTest);
    nox_test::LoopbackHttpServer server;
    ASSERT_TRUE(server.Start());
    const std::wstring port = std::to_wstring(server.Port());
    nox_test::HostAccount admin("wupd", "Upd-p4ss!", true);
    ASSERT_TRUE(admin.ok());
    {
        plat::RegKey key;
        ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, webnative::kCorvaneKey));
    }
    const jmethodID save =
        env_->GetStaticMethodID(cls_, "saveVantorAccount", "(Ljava/lang/String;Ljava/lang/String;)I");
    ASSERT_NE(nullptr, save);
    ASSERT_EQ(0, env_->CallStaticIntMethod(cls_, save, J(L".\\" + admin.wname()), J(L"Upd-p4ss!")));
    EXPECT_EQ(0, serverTest(L"/updates/", 1, L"127.0.0.1", port.c_str(), L"", L"", L"", L"")) << "404: it answered";
    const size_t asked = server.Requests().size();
    EXPECT_GE(asked, 1u);
    ASSERT_EQ(0, env_->CallStaticIntMethod(cls_, save, J(L".\\" + admin.wname()), J(L"not-the-p4ss")));
    EXPECT_EQ(2, serverTest(L"/updates/", 1, L"127.0.0.1", port.c_str(), L"", L"", L"", L""));
    EXPECT_EQ(asked, server.Requests().size()) << "no logon, no request";
    EXPECT_FALSE(plat::IsThreadImpersonating());
}

namespace {

constexpr const wchar_t* kWebServiceMailslot = L"\\\\.\\mailslot\\D4CD36EA-A58E-41e7-8523-C7A52642DB05";

std::string Record(int32_t level, const std::string& utf16Text) {
    std::string record(4, '\0');
    plat::StoreLe<int32_t>(record.data(), level);
    return record + utf16Text;
}

// Sent as the update manager sends: as the machine, whoever the thread
// impersonates.
void Send(const wchar_t* mailslot, const std::string& record) {
    plat::ProcessIdentityScope machine;
    plat::MailslotWriter writer;
    ASSERT_EQ(0u, writer.Open(mailslot));
    ASSERT_EQ(0u, writer.Write(record.data(), record.size()));
}

class Mailslots : public Natives {
protected:
    void SetUp() override {
        Natives::SetUp();
        create_ = env_->GetStaticMethodID(cls_, "createMailSlot", "(Ljava/lang/String;)I");
        read_ = env_->GetStaticMethodID(cls_, "getMailSlotMessage",
                                        "(I)Lcom/zq/qorglint/webservice/jni/model/JActivityLog;");
        ASSERT_TRUE(create_ && read_);
    }
    void TearDown() override {
        (void)plat::RevertThreadToSelf();
        Natives::TearDown();
    }
    // The pending exception's "message code", cleared; empty when none.
    std::string Thrown(JNIEnv* env) {
        jthrowable thrown = env->ExceptionOccurred();
        if (!thrown) return "";
        env->ExceptionClear();
        jclass type = env->FindClass("com/zq/lumeno/vantor/app/base/jni/BaseWSJNI$VantorJNIException");
        const jint code = env->CallIntMethod(thrown, env->GetMethodID(type, "getCode", "()I"));
        jstring message = static_cast<jstring>(env->CallObjectMethod(
            thrown, env->GetMethodID(env->FindClass("java/lang/Throwable"), "getMessage", "()Ljava/lang/String;")));
        return plat::ToUtf8(webnative::JStringToWString(env, message)) + " " + std::to_string(code);
    }
    // The next record as "level|message", or the exception raised.
    std::string Next(JNIEnv* env, jint handle) {
        jobject log = env->CallStaticObjectMethod(cls_, read_, handle);
        if (!log) return Thrown(env);
        jstring text = static_cast<jstring>(
            env->CallObjectMethod(log, env->GetMethodID(env->GetObjectClass(log), "toString", "()Ljava/lang/String;")));
        std::string out = plat::ToUtf8(webnative::JStringToWString(env, text));
        env->DeleteLocalRef(text);
        env->DeleteLocalRef(log);
        return out;
    }
    // The admin account stored as setup stores it.
    void StoreAdmin(const std::wstring& user, const wchar_t* password) {
        plat::RegKey key;
        ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, webnative::kCorvaneKey));
        ASSERT_EQ(0, webnative::SaveAdminAccount(user.c_str(), password));
    }
    jmethodID create_ = nullptr;
    jmethodID read_ = nullptr;
};

}  // namespace

TEST_F(Mailslots, WithoutAStoredAccountCreatingRaises) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, webnative::kCorvaneKey);
    EXPECT_EQ(0, env_->CallStaticIntMethod(cls_, create_, J(L"\\\\.\\mailslot\\nx-none")));
    EXPECT_EQ("Fail to get vantor admin token 2", Thrown(env_));
}

TEST_F(Mailslots, RecordsArriveWhole) {
    SKIP_WITHOUT_ACCOUNTS();
    // The update core's writer is loaded while the thread is still the
    // machine: the admin account may not reach the build folder.
    void* patch = ::dlopen((nox_test::ProgramFolder() + "/libPatchCommands.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, patch) << ::dlerror();
    nox_test::HostAccount admin("wmsl", "Msl-pw1", true);
    ASSERT_TRUE(admin.ok());
    StoreAdmin(admin.wname(), L"Msl-pw1");
    const jint handle = env_->CallStaticIntMethod(cls_, create_, J(kWebServiceMailslot));
    ASSERT_EQ("", Thrown(env_));
    ASSERT_NE(0, handle);
    // The thread acts as the admin account from now on.
    EXPECT_EQ(admin.uid(), ThreadUid());
    // A name in use.
    EXPECT_EQ(0, env_->CallStaticIntMethod(cls_, create_, J(kWebServiceMailslot)));
    EXPECT_EQ("Fail to create mail slot 183", Thrown(env_));

    // The update core's own writer.
    auto write = reinterpret_cast<void (*)(DWORD, const wchar_t*)>(::dlsym(patch, "WriteActivityLogMSG"));
    ASSERT_NE(nullptr, write);
    {
        plat::ProcessIdentityScope machine;
        write(3, L"abc");
        write(1, L"Update 7.0.1 installed \u00e9\U0001F4E6");
    }
    EXPECT_EQ("3|abc", Next(env_, handle));
    EXPECT_EQ("1|Update 7.0.1 installed \u00e9\U0001F4E6", Next(env_, handle));

    const struct {
        const char* what;
        std::string record;
        std::string read;
    } rows[] = {
        {"negative level", Record(-7, plat::ToUtf16LeBytes(L"neg") + std::string(2, '\0')), "-7|neg"},
        {"text up to its zero character", Record(2, plat::ToUtf16LeBytes(L"ab") + std::string(2, '\0') + "x\0y\0"),
         "2|ab"},
        {"4096 bytes without zero", Record(4, plat::ToUtf16LeBytes(std::wstring(2046, L'q'))),
         "4|" + std::string(2046, 'q')},
        {"level only", Record(5, ""), "5|"},
        {"shorter than a level", std::string("\x01\x00", 2), "Fail to readFile from mailSlot 13"},
    };
    for (const auto& row : rows) {
        Send(kWebServiceMailslot, row.record);
        EXPECT_EQ(row.read, Next(env_, handle)) << row.what;
    }
    EXPECT_EQ("Fail to readFile from mailSlot 6", Next(env_, 0x7fffffff));
}

// Two Java threads reading one mailslot each get whole records.
TEST_F(Mailslots, TwoReaderThreadsGetWholeRecords) {
    SKIP_WITHOUT_ACCOUNTS();
    nox_test::HostAccount admin("wms2", "Ms2-pw1", true);
    ASSERT_TRUE(admin.ok());
    StoreAdmin(admin.wname(), L"Ms2-pw1");
    const wchar_t* name = L"\\\\.\\mailslot\\nx-two-readers";
    const jint handle = env_->CallStaticIntMethod(cls_, create_, J(name));
    ASSERT_EQ("", Thrown(env_));
    constexpr int kRecords = 60;
    std::vector<std::string> seen[2];
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t)
        readers.emplace_back([&, t] {
            void* env = nullptr;
            if (g_vm->AttachCurrentThread(&env, nullptr) != JNI_OK) return;
            for (;;) {
                std::string next = Next(static_cast<JNIEnv*>(env), handle);
                if (next == "9|stop") break;
                seen[t].push_back(next);
            }
            g_vm->DetachCurrentThread();
        });
    for (int i = 0; i < kRecords; ++i) {
        const std::wstring text =
            L"record " + std::to_wstring(i) + L" " + std::wstring(static_cast<size_t>(i * 30), L'r');
        Send(name, Record(1, plat::ToUtf16LeBytes(text) + std::string(2, '\0')));
    }
    for (int t = 0; t < 2; ++t) Send(name, Record(9, plat::ToUtf16LeBytes(L"stop") + std::string(2, '\0')));
    for (auto& r : readers) r.join();
    std::set<std::string> all;
    for (const auto& s : seen)
        for (const auto& record : s) all.insert(record);
    ASSERT_EQ(static_cast<size_t>(kRecords), all.size());
    for (int i = 0; i < kRecords; ++i) {
        const std::string text = "1|record " + std::to_string(i) + " " + std::string(static_cast<size_t>(i * 30), 'r');
        EXPECT_EQ(1u, all.count(text)) << i;
    }
}

TEST_F(Natives, RegistryValuesOfRootsAndOpenKeys) {
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(HKEY_LOCAL_MACHINE, L"NxWebNativeText", L"abc"));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(HKEY_LOCAL_MACHINE, L"NxWebNativeNumber", 7));
    const jmethodID query = env_->GetStaticMethodID(cls_, "WindowsRegQueryValueEx", "(I[B)[B");
    const jmethodID toString = env_->GetStaticMethodID(cls_, "JByteArrayToJString", "([B)Ljava/lang/String;");
    ASSERT_TRUE(query && toString);
    auto bytes = [&](const std::string& b) {
        jbyteArray a = env_->NewByteArray(static_cast<jsize>(b.size()));
        env_->SetByteArrayRegion(a, 0, static_cast<jsize>(b.size()), reinterpret_cast<const jbyte*>(b.data()));
        return a;
    };
    auto read = [&](jint key, const std::string& name) -> std::string {
        jbyteArray out = static_cast<jbyteArray>(env_->CallStaticObjectMethod(cls_, query, key, bytes(name)));
        if (!out) return "null";
        std::string b(static_cast<size_t>(env_->GetArrayLength(out)), '\0');
        env_->GetByteArrayRegion(out, 0, static_cast<jsize>(b.size()), reinterpret_cast<jbyte*>(b.data()));
        return b;
    };
    const jint hklm = static_cast<jint>(0x80000002u);  // arrives negative
    EXPECT_LT(hklm, 0);
    const std::string abc = plat::ToUtf16LeBytes(L"abc") + std::string(2, '\0');
    EXPECT_EQ(abc, read(hklm, std::string("NxWebNativeText\0", 16)));
    EXPECT_EQ(abc, read(hklm, "NxWebNativeText"));  // no trailing zero byte
    EXPECT_EQ(abc, read(hklm, std::string("NxWebNativeText\0junk", 20)));
    EXPECT_EQ("null", read(hklm, "NxWebNativeNumber"));
    EXPECT_EQ("null", read(hklm, "NxWebNativeMissing"));
    EXPECT_EQ("null", read(0x12345678, "NxWebNativeText"));  // a made-up key
    EXPECT_EQ("null", read(static_cast<jint>(0x80000009u), "NxWebNativeText"));
    // A key the process holds open, by its 32-bit value; once closed, null.
    {
        plat::RegKey open;
        ASSERT_EQ(ERROR_SUCCESS, open.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\NxWebNativeOpen"));
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(open.get(), L"Inner", L"in key"));
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(open.get(), L"Count", 3));
        const uint32_t value = plat::RegKeyHandleValue(open.get());
        ASSERT_NE(0u, value);
        EXPECT_LT(value, 0x80000000u);
        EXPECT_EQ(plat::ToUtf16LeBytes(L"in key") + std::string(2, '\0'), read(static_cast<jint>(value), "Inner"));
        EXPECT_EQ("null", read(static_cast<jint>(value), "Count"));
        EXPECT_EQ("null", read(static_cast<jint>(value), "NxWebNativeText"));  // not the root's value
        // Opened without the right to read values: refused, as Windows does.
        plat::RegKey writeOnly;
        ASSERT_EQ(ERROR_SUCCESS, writeOnly.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\NxWebNativeOpen", KEY_SET_VALUE));
        EXPECT_EQ("null", read(static_cast<jint>(plat::RegKeyHandleValue(writeOnly.get())), "Inner"));
        open.Close();
        EXPECT_EQ("null", read(static_cast<jint>(value), "Inner"));
        EXPECT_EQ(nullptr, plat::RegKeyFromHandleValue(value));
    }
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\NxWebNativeOpen");
    auto text = [&](jbyteArray a) { return W(static_cast<jstring>(env_->CallStaticObjectMethod(cls_, toString, a))); };
    EXPECT_EQ(L"abc", text(bytes(abc)));
    EXPECT_EQ(L"", text(bytes(std::string(4, '\0') + "a\0")));
    EXPECT_EQ(L"", text(nullptr));
    EXPECT_EQ(L"xy", text(bytes(std::string("x\0y\0z", 5))));
    RegDeleteValueW(HKEY_LOCAL_MACHINE, L"NxWebNativeText");
    RegDeleteValueW(HKEY_LOCAL_MACHINE, L"NxWebNativeNumber");
}

TEST_F(Natives, CreateProcessAsUser) {
    SKIP_WITHOUT_ACCOUNTS();
    nox_test::HostAccount svc("wsvc", "Svc-pw1", false);
    ASSERT_TRUE(svc.ok());
    const std::string folder = webnative_test::FolderForEveryAccount("run");
    ASSERT_FALSE(folder.empty());
    const jmethodID run = env_->GetStaticMethodID(
        cls_, "createProcessAsUser", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I");
    ASSERT_NE(nullptr, run);
    const std::wstring local = plat::GetComputerName(true);
    const std::wstring uidFile = plat::FromUtf8(folder) + L"/uid";
    const std::wstring writeUid = L"/bin/sh -c \"id -u > " + uidFile + L"\"";
    const struct {
        const char* what;
        std::wstring user;
        const wchar_t* domain;
        const wchar_t* password;
        std::wstring line;
        jint result;
        bool ranAsUser;
    } rows[] = {
        {"exit code 5", svc.wname(), L".", L"Svc-pw1", L"/bin/sh -c \"exit 5\"", 5, false},
        {"dom\\svc with an empty domain", local + L"\\" + svc.wname(), L"", L"Svc-pw1", writeUid, 0, true},
        {"bare svc", svc.wname(), nullptr, L"Svc-pw1", writeUid, 0, true},
        {"wrong password", svc.wname(), L".", L"nope", writeUid, 1326, false},
        {"no password", svc.wname(), L".", nullptr, writeUid, 1, false},
        {"no user", L"", L".", L"Svc-pw1", writeUid, 1, false},
        {"empty line", svc.wname(), L".", L"Svc-pw1", L"", 1, false},
        {"a line over 1023 characters", svc.wname(), L".", L"Svc-pw1", L"/bin/true " + std::wstring(1020, L'a'), 87,
         false},
        {"a program without absolute path", svc.wname(), L".", L"Svc-pw1", L"sh -c \"exit 0\"", 2, false},
    };
    for (const auto& row : rows) {
        (void)::unlink((folder + "/uid").c_str());
        jstring domain = row.domain ? J(row.domain) : nullptr;
        jstring password = row.password ? J(row.password) : nullptr;
        EXPECT_EQ(row.result, env_->CallStaticIntMethod(cls_, run, J(row.user), domain, password, J(row.line)))
            << row.what;
        (void)plat::RevertThreadToSelf();
        const std::string uid = nox_test::ReadHostFile(folder + "/uid");
        if (row.ranAsUser) {
            EXPECT_EQ(std::to_string(svc.uid()) + "\n", uid) << row.what;
        } else {
            EXPECT_EQ("", uid) << row.what;
        }
    }
    (void)::unlink((folder + "/uid").c_str());
    (void)::rmdir(folder.c_str());
}

TEST_F(Natives, DeployThroughDeployKit) {
    const std::string dov = nox_test::MakeTempFolder("dov");
    nox_test::SetMachineString(L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\DOV", L"Path", plat::FromUtf8(dov + "/").c_str());
    ASSERT_EQ(0, ::mkdir((dov + "/deployment").c_str(), 0700));
    ASSERT_EQ(0, ::symlink(NOX_DEPLOYKIT_LIBRARY, (dov + "/deployment/libDeployKit.so").c_str()));
    const jmethodID deploy = env_->GetStaticMethodID(cls_, "deploy", "(Ljava/lang/String;)I");
    const jmethodID query = env_->GetStaticMethodID(cls_, "isDeployingNox", "()I");
    ASSERT_TRUE(deploy && query);
    const std::string flag = nox_test::TestDataRoot() + "/DeployKit/deploying";
    (void)::unlink(flag.c_str());
    EXPECT_EQ(0, env_->CallStaticIntMethod(cls_, query));
    nox_test::WriteHostFile(flag, "");
    EXPECT_EQ(2, env_->CallStaticIntMethod(cls_, query));
    (void)::unlink(flag.c_str());
    EXPECT_EQ(0, env_->CallStaticIntMethod(cls_, query));
    const std::wstring task = L"<Task><Host>srv1</Host></Task>";
    EXPECT_EQ(0, env_->CallStaticIntMethod(cls_, deploy, J(task)));
    EXPECT_EQ(87, env_->CallStaticIntMethod(cls_, deploy, nullptr));
    const std::string record = nox_test::ReadHostFile(nox_test::TestDataRoot() + "/DeployKit/tasks");
    EXPECT_EQ(0u, record.find(std::to_string(task.size()) + " ")) << record;
    EXPECT_EQ(std::string::npos, record.find("srv1"));
}
