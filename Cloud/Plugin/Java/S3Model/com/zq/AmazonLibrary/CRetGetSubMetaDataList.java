package com.zq.AmazonLibrary;

import com.zq.VAZizozPluginInterface.CErrorValue;

/** The objects whose names begin with a prefix, each with its properties. */
public class CRetGetSubMetaDataList {
    public CErrorValue errorValue = new CErrorValue();
    public CObjectSubListElement[] metaDat;
}
