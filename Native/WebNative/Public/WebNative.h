// libWebNative.so: the native functions of the central web service.
//
// The natives are the static native methods of the Java class
// com.zq.lumeno.vantor.app.base.jni.BaseWSJNI, exported under their plain JNI
// names; the web service's VM binds them when it loads the library. Besides
// them the library exports two plain C functions for native callers (the
// update core library binds QxDecryptFromString by name).
//
// The natives run on the calling Java thread; any number of threads may call
// at once. No exception of this library reaches the VM or a C caller.
#pragma once

#include <jni.h>

#include "WinTypes.h"

#pragma GCC visibility push(default)

extern "C" {

// The text form of a secret: the data cipher's blob of the text's UTF-16LE
// characters in Base64 without padding. A null or empty text gets the form of
// 520 zero bytes (not enciphered), which reads back as the empty text. A null
// count: FALSE, last error 87. Without out, or with *count below the form's
// characters + 1: FALSE, last error 8 and that number in *count. Otherwise
// TRUE, the whole buffer cleared, the form written and its characters with the
// terminator in *count. A cipher failure: FALSE with the cipher's last error.
BOOL QxEncryptToString(const wchar_t* text, wchar_t* out, DWORD* count);
// The text of a text form. A first decoded byte of 0 means the bytes are taken
// as they are (the form of an empty text gives 260 NUL characters); any other
// bytes are deciphered. A null or empty text or a null count: FALSE, last
// error 87. Without out, or with *count below the characters + 1: FALSE, last
// error 8 and that number in *count. Otherwise TRUE, the whole buffer cleared,
// the characters copied and their number in *count. A text that decodes to
// nothing: FALSE, last error 13; a blob that does not decipher: FALSE, last
// error 13 (not a blob) or 0x80090005 (wrong key, cut short).
BOOL QxDecryptFromString(const wchar_t* text, wchar_t* out, DWORD* count);

// String cipher natives: String QxEncryptString(String), String
// QxDecryptString(String). A failure gives the empty string; a null argument
// is the empty text.
JNIEXPORT jstring JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_QxEncryptString(JNIEnv* env, jclass cls,
                                                                                           jstring text);
JNIEXPORT jstring JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_QxDecryptString(JNIEnv* env, jclass cls,
                                                                                           jstring text);

// Account natives (int results: Windows error codes unless told).
// int setVantorInstallPathEnv(): the product's install folder into the
// process's "VantorInstallPath".
JNIEXPORT jint JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_setVantorInstallPathEnv(JNIEnv* env,
                                                                                                jclass cls);
// int getVantorAccount(Object account): the stored admin account through the
// object's setUserName, setPassword and setDomain (String).
JNIEXPORT jint JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_getVantorAccount(JNIEnv* env, jclass cls,
                                                                                         jobject account);
// int saveVantorAccount(String user, String password).
JNIEXPORT jint JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_saveVantorAccount(JNIEnv* env, jclass cls,
                                                                                          jstring user,
                                                                                          jstring password);
// int validate(String user, String domain, String password): 0 an
// administrator, 2 not one, 1 no logon.
JNIEXPORT jint JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_validate(JNIEnv* env, jclass cls, jstring user,
                                                                                 jstring domain, jstring password);
// int impersonateAccount(String user, String domain, String password): the
// calling thread acts as the account until revertToSelf; 1 for a missing user
// or password.
JNIEXPORT jint JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_impersonateAccount(JNIEnv* env, jclass cls,
                                                                                           jstring user, jstring domain,
                                                                                           jstring password);
// int revertToSelf(): 1, or 0 when the thread could not revert.
JNIEXPORT jint JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_revertToSelf(JNIEnv* env, jclass cls);
// int verifyAdminAccount(String host, String account, String password): 0
// an administrator of the host, 1321 not one (this computer), 87 a missing
// host or account, else the logon's or the connection's error.
JNIEXPORT jint JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_verifyAdminAccount(JNIEnv* env, jclass cls,
                                                                                           jstring host,
                                                                                           jstring account,
                                                                                           jstring password);

// Remote node probes (Windows error codes). int scanRemoteNode(Object,
// Object, Object, String host, String user, String password, Object node):
// the first three are not read; 0 for no host; 1326 for a missing user or
// password; 87 for no node; on 0 the node's setters of what the host has.
// int getRemoteDovInfo(String localUser, String localDomain, String
// localPassword, String host, String user, String password, Object node): the
// DOV application's setters when the host has it; 0 for a missing argument.
JNIEXPORT jint JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_scanRemoteNode(JNIEnv* env, jclass cls,
                                                                                       jobject unused1, jobject unused2,
                                                                                       jobject unused3, jstring host,
                                                                                       jstring user, jstring password,
                                                                                       jobject node);
JNIEXPORT jint JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_getRemoteDovInfo(
    JNIEnv* env, jclass cls, jstring localUser, jstring localDomain, jstring localPassword, jstring host, jstring user,
    jstring password, jobject node);

// int getNoxPatchInfo(String file, Object info): the version description of
// an agent update package through the object's seven String setters; 0, or
// -101/-102 (temporary file name), -201 (temporary file), -202 (no XML
// resource 101), -203 (not a Windows image), -301/-302 (no description).
JNIEXPORT jint JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_getNoxPatchInfo(JNIEnv* env, jclass cls,
                                                                                        jstring file, jobject info);

// Activity mailslots. int createMailSlot(String name): the mailslot created as
// the stored admin account (the calling thread keeps impersonating it), its
// 32-bit handle; 0 after raising the exception. JActivityLog
// getMailSlotMessage(int handle): the next record (waits for it); null after
// raising the exception.
JNIEXPORT jint JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_createMailSlot(JNIEnv* env, jclass cls,
                                                                                       jstring name);
JNIEXPORT jobject JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_getMailSlotMessage(JNIEnv* env, jclass cls,
                                                                                              jint handle);

// int createProcessAsUser(String user, String domain, String password, String
// commandLine): the exit code of the command line run as the account (the
// calling thread keeps impersonating it), or the error of the failed step; 1
// for a missing command line, user or password; 87 for a line over 1023
// characters; 2 when the program is not named by an absolute path.
JNIEXPORT jint JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_createProcessAsUser(
    JNIEnv* env, jclass cls, jstring user, jstring domain, jstring password, jstring commandLine);
// byte[] WindowsRegQueryValueEx(int key, byte[] valueName): the bytes of a
// REG_SZ value of a predefined root (by the low 32 bits of its handle); null
// for any other key, a missing value or another type.
JNIEXPORT jbyteArray JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_WindowsRegQueryValueEx(
    JNIEnv* env, jclass cls, jint key, jbyteArray valueName);
// String JByteArrayToJString(byte[] text): the UTF-16 text up to its first
// zero character; "" for null or empty.
JNIEXPORT jstring JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_JByteArrayToJString(JNIEnv* env, jclass cls,
                                                                                               jbyteArray text);

// Agent deployment through DeployKit (the DOV folder's deployment library).
// int deploy(String task): 4 DeployKit not loadable, 1 without
// "Deploy2Remote", else its result. int isDeployingNox(): 4, 1 without
// "IsDeploying", 2 while a deployment runs, else its result (0).
JNIEXPORT jint JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_deploy(JNIEnv* env, jclass cls, jstring task);
JNIEXPORT jint JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_isDeployingNox(JNIEnv* env, jclass cls);

}  // extern "C"

#pragma GCC visibility pop
