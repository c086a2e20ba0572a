package com.zq.plugin.model;

import com.zq.VAZizozPluginInterface.CErrorValue;

/** One text answer of the service, such as a storage key. */
public class CString {
    public CErrorValue errorValue = new CErrorValue();
    public String value;
}
