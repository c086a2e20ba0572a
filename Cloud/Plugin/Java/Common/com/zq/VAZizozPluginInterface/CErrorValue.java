package com.zq.VAZizozPluginInterface;

/**
 * The error of one call into a provider library. The native side reads the
 * ordinal of the error identifier; 0 is success.
 */
public class CErrorValue {
    private ERRORID errorID;

    public CErrorValue() {
        this(ERRORID.SUCCESS);
    }

    public CErrorValue(ERRORID errorID) {
        this.errorID = errorID;
    }

    public ERRORID getErrorID() {
        return errorID;
    }

    public void setErrorID(ERRORID errorID) {
        this.errorID = errorID;
    }

    public int getOrdinalValue() {
        return errorID.ordinal();
    }
}
