package com.zq.lumeno.vantor.webservice.jni.model;

/** An account object whose password setter throws, for the natives' exception handling. */
public final class JThrowingAccount {
    private String userName;

    public void setUserName(String value) {
        userName = value;
    }

    public void setPassword(String value) {
        throw new IllegalStateException("no password here");
    }

    public void setDomain(String value) {
        throw new IllegalStateException("never reached");
    }

    @Override
    public String toString() {
        return String.valueOf(userName);
    }
}
