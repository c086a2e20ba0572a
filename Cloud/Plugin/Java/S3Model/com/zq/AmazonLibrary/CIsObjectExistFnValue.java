package com.zq.AmazonLibrary;

import com.zq.VAZizozPluginInterface.CErrorValue;

/** A yes/no answer: the object exists, the accounts are the same, the container is valid. */
public class CIsObjectExistFnValue {
    public CErrorValue errorValue = new CErrorValue();
    public boolean isExist;
}
