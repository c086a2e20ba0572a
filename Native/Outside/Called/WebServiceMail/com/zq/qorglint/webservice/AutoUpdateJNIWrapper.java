package com.zq.qorglint.webservice;

/** The failure mail of the update manager. */
public final class AutoUpdateJNIWrapper {
    private AutoUpdateJNIWrapper() {}

    public static void PMEmailStartOnFailure(String message) {
        MailLog.write("PMEmailStartOnFailure", message);
    }
}
