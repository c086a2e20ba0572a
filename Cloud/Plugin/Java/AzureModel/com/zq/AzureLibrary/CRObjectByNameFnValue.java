package com.zq.AzureLibrary;

import com.zq.VAZizozPluginInterface.CErrorValue;

/** The bytes a read placed in the caller's array, and the properties asked for. */
public class CRObjectByNameFnValue {
    public CErrorValue errorValue = new CErrorValue();
    public CPluginMetaData[] values;
    public long bytesRead;
}
