package com.zq.AmazonLibrary;

/** One object of a listing: its name and properties. */
public class CObjectSubListElement {
    public String szFileName;
    public CPluginMetaData[] metaDat;
}
