package com.zq.AmazonLibrary;

import com.zq.VAZizozPluginInterface.CErrorValue;

/** The bytes a read by handle placed in the caller's array. */
public class CReadObjectFnValue {
    public CErrorValue errorValue = new CErrorValue();
    public long sizeRead;
}
