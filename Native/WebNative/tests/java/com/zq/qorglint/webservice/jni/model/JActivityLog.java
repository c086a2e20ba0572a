package com.zq.qorglint.webservice.jni.model;

/** One activity record read from a mailslot. */
public final class JActivityLog {
    public long level;
    public String message;

    /** level|message, for the tests' comparisons. */
    @Override
    public String toString() {
        return level + "|" + message;
    }
}
