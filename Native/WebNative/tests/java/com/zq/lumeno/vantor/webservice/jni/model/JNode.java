package com.zq.lumeno.vantor.webservice.jni.model;

/** One computer of the directory, as browseNodes fills it (fields set by name). */
public final class JNode {
    public String nodeName;
    public String operatingSystem;
    public String operatingSystemServicePack;
    public String operatingSystemVersion;
    public String serverPrincipalName;
    public boolean bSql;
    public boolean bExch;

    public JNode() {
    }

    /** The fields in their order, for the tests' comparisons. */
    @Override
    public String toString() {
        return nodeName + "|" + operatingSystem + "|" + operatingSystemServicePack + "|" + operatingSystemVersion
                + "|" + serverPrincipalName + "|" + bSql + "|" + bExch;
    }
}
