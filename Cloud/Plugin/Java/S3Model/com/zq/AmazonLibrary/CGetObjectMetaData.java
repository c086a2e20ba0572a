package com.zq.AmazonLibrary;

import com.zq.VAZizozPluginInterface.CErrorValue;

/** The text of one property of an object. */
public class CGetObjectMetaData {
    public CErrorValue errorValue = new CErrorValue();
    public String value;
}
