package com.zq.AmazonLibrary;

import com.zq.VAZizozPluginInterface.CErrorValue;

/** The handle of an object written by name. */
public class CWObjectHandleFnValue {
    public CErrorValue errorValue = new CErrorValue();
    public String objHandle;
}
