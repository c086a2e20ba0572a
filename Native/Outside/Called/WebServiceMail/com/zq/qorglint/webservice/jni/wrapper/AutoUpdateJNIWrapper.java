package com.zq.qorglint.webservice.jni.wrapper;

import com.zq.qorglint.webservice.MailLog;

/** The success mail of the update manager (new updates). */
public final class AutoUpdateJNIWrapper {
    private AutoUpdateJNIWrapper() {}

    public static void PMEmailStartOnSuccess() {
        MailLog.write("PMEmailStartOnSuccess", "");
    }
}
