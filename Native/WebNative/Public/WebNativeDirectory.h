// libWebNative.so: the directory natives of the central web service (static
// native methods of com.zq.lumeno.vantor.app.base.jni.BaseWSJNI under their
// JNI names). Results are Windows error codes; none raises a Java exception.
#pragma once

#include <jni.h>

#pragma GCC visibility push(default)

extern "C" {

// int verifyADAccount(String domain, String account, String password): 0 the
// account binds to the directory, 2 refused (or an account without a domain
// where none is given), 1 no directory reached, 1355 an unknown domain, 87 a
// missing account or password.
JNIEXPORT jint JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_verifyADAccount(JNIEnv* env, jclass cls,
                                                                                        jstring domain, jstring account,
                                                                                        jstring password);
// int browseNodes(String server, String user, String password, String
// namePattern, String osCategory, boolean sql, boolean exchange, Object
// list): 0 and one JNode added to the list per computer found; 1, 2, 87 or
// 1355 as above with nothing added (87 also for a null list or a filter over
// 259 characters).
JNIEXPORT jint JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_browseNodes(
    JNIEnv* env, jclass cls, jstring server, jstring user, jstring password, jstring namePattern, jstring osCategory,
    jboolean sql, jboolean exchange, jobject list);
// int getDcList(String domain, Object list): the domain's controllers' host
// names added to the list; always 0.
JNIEXPORT jint JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_getDcList(JNIEnv* env, jclass cls,
                                                                                  jstring domain, jobject list);

}  // extern "C"

#pragma GCC visibility pop
