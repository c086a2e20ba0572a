package com.zq.lumeno.vantor.webservice.jni.model;

import java.util.ArrayList;
import java.util.List;

/** The web service's patch object as getNoxPatchInfo fills it: every setter call is kept in its order. */
public final class JPatchInfo {
    private final List<String> calls = new ArrayList<>();

    /** The setter calls as "name=value", joined by ";". */
    public String calls() {
        return String.join(";", calls);
    }

    public void setMajorversion(String value) {
        calls.add("setMajorversion=" + value);
    }

    public void setMinorVersion(String value) {
        calls.add("setMinorVersion=" + value);
    }

    public void setPackageID(String value) {
        calls.add("setPackageID=" + value);
    }

    public void setPublishedDate(String value) {
        calls.add("setPublishedDate=" + value);
    }

    public void setPatchURL(String value) {
        calls.add("setPatchURL=" + value);
    }

    public void setSize(String value) {
        calls.add("setSize=" + value);
    }

    public void setPatchVersionNumber(String value) {
        calls.add("setPatchVersionNumber=" + value);
    }
}
