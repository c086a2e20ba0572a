package com.zq.lumeno.vantor.webservice.jni.model;

import java.util.ArrayList;
import java.util.List;

/** The web service's node object as the probe natives fill it: every setter call is kept in its order. */
public final class JRemoteNode {
    private final List<String> calls = new ArrayList<>();

    /** The setter calls as "name=value", joined by ";". */
    public String calls() {
        return String.join(";", calls);
    }

    public void setSqlServerInstalled(boolean value) {
        calls.add("setSqlServerInstalled=" + value);
    }

    public void setExchangeInstalled(boolean value) {
        calls.add("setExchangeInstalled=" + value);
    }

    public void setNoxodInstalled(boolean value) {
        calls.add("setNoxodInstalled=" + value);
    }

    public void setNoxInstalled(boolean value) {
        calls.add("setNoxInstalled=" + value);
    }

    public void setLumenoInstalled(boolean value) {
        calls.add("setLumenoInstalled=" + value);
    }

    public void setLumenoPrimary(boolean value) {
        calls.add("setLumenoPrimary=" + value);
    }

    public void setLumenoCentral(boolean value) {
        calls.add("setLumenoCentral=" + value);
    }

    public void setLumenoBranch(boolean value) {
        calls.add("setLumenoBranch=" + value);
    }

    public void setLumenoStandAlone(boolean value) {
        calls.add("setLumenoStandAlone=" + value);
    }

    public void setDovInstalled(boolean value) {
        calls.add("setDovInstalled=" + value);
    }

    public void setNoxMajorVersion(int value) {
        calls.add("setNoxMajorVersion=" + value);
    }

    public void setNoxMinorVersion(int value) {
        calls.add("setNoxMinorVersion=" + value);
    }

    public void setUpdateVersionNumber(int value) {
        calls.add("setUpdateVersionNumber=" + value);
    }

    public void setNoxBuildNumber(int value) {
        calls.add("setNoxBuildNumber=" + value);
    }

    public void setNoxPort(int value) {
        calls.add("setNoxPort=" + value);
    }

    public void setQorMajorVersion(int value) {
        calls.add("setQorMajorVersion=" + value);
    }

    public void setQorMinorVersion(int value) {
        calls.add("setQorMinorVersion=" + value);
    }

    public void setQorBuildNumber(int value) {
        calls.add("setQorBuildNumber=" + value);
    }

    public void setQorPort(int value) {
        calls.add("setQorPort=" + value);
    }

    public void setVantorPort(int value) {
        calls.add("setVantorPort=" + value);
    }

    public void setNoxUrl(String value) {
        calls.add("setNoxUrl=" + value);
    }

    public void setNoxUuid(String value) {
        calls.add("setNoxUuid=" + value);
    }

    public void setQorProtocol(String value) {
        calls.add("setQorProtocol=" + value);
    }

    public void setOsVersion(String value) {
        calls.add("setOsVersion=" + value);
    }

    public void setOsName(String value) {
        calls.add("setOsName=" + value);
    }

    public void setOsType(String value) {
        calls.add("setOsType=" + value);
    }

    public void setVantorUrl(String value) {
        calls.add("setVantorUrl=" + value);
    }
}
