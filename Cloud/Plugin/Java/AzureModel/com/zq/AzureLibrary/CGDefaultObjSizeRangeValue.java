package com.zq.AzureLibrary;

import com.zq.VAZizozPluginInterface.CErrorValue;

/** The object sizes the service prefers. */
public class CGDefaultObjSizeRangeValue {
    public CErrorValue errorValue = new CErrorValue();
    public long minValue;
    public long defaultValue;
    public long maxValue;
}
