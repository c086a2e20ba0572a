package com.zq.AmazonLibrary;

import com.zq.VAZizozPluginInterface.CErrorValue;

/** An account, owner or container name. */
public class CUniqueAccountValue {
    public CErrorValue errorValue = new CErrorValue();
    public String accountName;
}
