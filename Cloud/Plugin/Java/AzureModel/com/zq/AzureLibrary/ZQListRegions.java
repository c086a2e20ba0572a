package com.zq.AzureLibrary;

import com.zq.VAZizozPluginInterface.CErrorValue;

/** The region names of the service. */
public class ZQListRegions {
    public CErrorValue errorValue = new CErrorValue();
    public String[] regionsList;
}
