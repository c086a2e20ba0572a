package com.zq.lumeno.vantor.webservice.jni.model;

/** The web service's account object: what getVantorAccount fills. */
public final class JAccount {
    private String userName;
    private String password;
    private String domain;

    public void setUserName(String value) {
        userName = value;
    }

    public void setPassword(String value) {
        password = value;
    }

    public void setDomain(String value) {
        domain = value;
    }

    /** user|domain|password, for the tests' comparisons. */
    @Override
    public String toString() {
        return userName + "|" + domain + "|" + password;
    }
}
