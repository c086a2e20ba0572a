package com.zq.AmazonLibrary;

/** One named property. A new object has a value object of its own. */
public class CPluginMetaData {
    public String szPropertyName;
    public CPluginValue val = new CPluginValue();

    public CPluginMetaData() {
    }

    public CPluginMetaData(String name, String value) {
        szPropertyName = name;
        val.szProperty = value;
    }
}
