package com.zq.AzureLibrary;

import com.zq.VAZizozPluginInterface.CErrorValue;

/** All properties of an object. */
public class CGObjectMetaDataFnValue {
    public CErrorValue errorValue = new CErrorValue();
    public CPluginMetaData[] values;
}
