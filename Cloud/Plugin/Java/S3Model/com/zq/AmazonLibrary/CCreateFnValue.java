package com.zq.AmazonLibrary;

import com.zq.VAZizozPluginInterface.CErrorValue;

/** An object handle, or the region of a bucket. */
public class CCreateFnValue {
    public CErrorValue errorValue = new CErrorValue();
    public String objHandle;
}
