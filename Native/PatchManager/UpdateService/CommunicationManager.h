// The Java bridge of the update manager: the central web service's Java code,
// run in a Java VM inside this process, sends the failure and success mails.
// The VM comes from the runtime under the product's web server folder
// (TOMCAT\JRE\jre7) with the web service's jars on its class path; it is
// made on the first mail, on the thread that sends it, and kept for the life
// of the process (it is never destroyed: a VM cannot be made twice in one
// process). Each mail attaches its thread for the call and detaches it.
#pragma once

#include <jni.h>

#include <mutex>
#include <string>

#include "Module.h"

class NoxCommunicationMngr {
public:
    NoxCommunicationMngr();
    NoxCommunicationMngr(const NoxCommunicationMngr&) = delete;
    NoxCommunicationMngr& operator=(const NoxCommunicationMngr&) = delete;
    virtual ~NoxCommunicationMngr();

    // 1 when a JNI environment exists afterwards.
    int CreateJVM();
    // 1 when the Java method was called.
    int SendSuccessMail();
    int SendFailureMail(const wchar_t* message);

    // The class-path option of this home and mode (the jars joined with ':').
    std::string ClassPathOption() const;
    // The VM library under the home.
    std::wstring VmLibraryPath() const;

private:
    int Mail(const char* className, const char* method, const char* signature, const wchar_t* message,
             DWORD attachLevel);

    std::mutex lock_;  // the VM's creation
    JavaVM* vm_ = nullptr;
    JNIEnv* env_ = nullptr;
    wchar_t home_[260] = {};
    plat::Library library_;
    int created_ = 0;
};
