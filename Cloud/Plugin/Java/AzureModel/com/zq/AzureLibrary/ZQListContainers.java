package com.zq.AzureLibrary;

import com.zq.VAZizozPluginInterface.CErrorValue;

/** The containers of the account. */
public class ZQListContainers {
    public CErrorValue errorValue = new CErrorValue();
    public ZQAzureContainer[] containers;
}
