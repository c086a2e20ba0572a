package com.zq.AmazonLibrary;

/** One bucket of a listing. */
public class ZQS3Bucket {
    public String bucketName;
}
