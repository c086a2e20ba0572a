package com.zq.AzureLibrary;

/** One container of a listing. */
public class ZQAzureContainer {
    public String containerName;
}
