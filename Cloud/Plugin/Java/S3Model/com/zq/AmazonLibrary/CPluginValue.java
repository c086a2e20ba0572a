package com.zq.AmazonLibrary;

/** The value of one property, as text. */
public class CPluginValue {
    public String szProperty;
    public CPropertyTYPE prpType = CPropertyTYPE.STRING;
}
