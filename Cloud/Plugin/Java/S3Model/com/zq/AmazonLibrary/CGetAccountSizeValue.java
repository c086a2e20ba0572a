package com.zq.AmazonLibrary;

import com.zq.VAZizozPluginInterface.CErrorValue;

/** The bytes held by all objects of the account. */
public class CGetAccountSizeValue {
    public CErrorValue errorValue = new CErrorValue();
    public long size;
}
