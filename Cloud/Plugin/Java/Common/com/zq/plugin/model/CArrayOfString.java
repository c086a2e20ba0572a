package com.zq.plugin.model;

import com.zq.VAZizozPluginInterface.CErrorValue;

/** A list of names answered by the service. */
public class CArrayOfString {
    public CErrorValue errorValue = new CErrorValue();
    public String[] arrayOfString;
}
