package com.zq.lumeno.vantor.app.base.jni;

/** The web service's native class: its natives and the exception they raise. */
public final class BaseWSJNI {
    private BaseWSJNI() {
    }

    /** What a failed native raises: its message and Windows error code. */
    public static final class VantorJNIException extends RuntimeException {
        private static final long serialVersionUID = 1L;
        private final int code;

        public VantorJNIException(String message, int code) {
            super(message);
            this.code = code;
        }

        public int getCode() {
            return code;
        }
    }

    /** Loads the natives' library (by absolute path) for this class's loader. */
    public static void load(String library) {
        System.load(library);
    }

    public static void throwVantorJNIException(String message, int code) {
        throw new VantorJNIException(message, code);
    }

    public static native String QxEncryptString(String text);

    public static native String QxDecryptString(String text);

    public static native int setVantorInstallPathEnv();

    public static native int getVantorAccount(Object account);

    public static native int saveVantorAccount(String user, String password);

    public static native int validate(String user, String domain, String password);

    public static native int impersonateAccount(String user, String domain, String password);

    public static native int revertToSelf();

    public static native int verifyAdminAccount(String host, String account, String password);

    public static native int verifyADAccount(String domain, String account, String password);

    public static native int browseNodes(String server, String user, String password, String namePattern,
            String osCategory, boolean sql, boolean exchange, Object list);

    public static native int getDcList(String domain, Object list);

    public static native int scanRemoteNode(Object unused1, Object unused2, Object unused3, String host, String user,
            String password, Object node);

    public static native int getRemoteDovInfo(String localUser, String localDomain, String localPassword, String host,
            String user, String password, Object node);

    public static native int getNoxPatchInfo(String file, Object info);

    public static native int createProcessAsUser(String user, String domain, String password, String commandLine);

    public static native byte[] WindowsRegQueryValueEx(int key, byte[] valueName);

    public static native String JByteArrayToJString(byte[] text);

    public static native int deploy(String task);

    public static native int isDeployingNox();

    public static native int createMailSlot(String name);

    public static native com.zq.qorglint.webservice.jni.model.JActivityLog getMailSlotMessage(int handle);
}
