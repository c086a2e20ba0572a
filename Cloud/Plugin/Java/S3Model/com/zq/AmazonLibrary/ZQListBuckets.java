package com.zq.AmazonLibrary;

import com.zq.VAZizozPluginInterface.CErrorValue;

/** The buckets of the account. */
public class ZQListBuckets {
    public CErrorValue errorValue = new CErrorValue();
    public ZQS3Bucket[] buckets;
}
