package com.zq.AzureLibrary;

import com.zq.VAZizozPluginInterface.CErrorValue;

/** The user of the account and its used and remaining space. */
public class CGetAccountInfoFnValue {
    public CErrorValue errorValue = new CErrorValue();
    public String accountIndentity;
    public String accountType;
    public String displayName;
    public String emailAddress;
    public long usedSizeInByteTotal;
    public long remainedSizeInByteTotal;
}
