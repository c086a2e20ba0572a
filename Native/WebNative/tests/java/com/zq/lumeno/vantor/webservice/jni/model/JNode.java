package com.zq.lumeno.vantor.webservice.jni.model;

/** One directory computer, filled by browseNodes. */
public class JNode {
    public String nodeName;
    public String operatingSystem;
    public String operatingSystemServicePack;
    public String operatingSystemVersion;
    public String serverPrincipalName;
    public boolean bSql;
    public boolean bExch;

    public JNode() {
    }
}
