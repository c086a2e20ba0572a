package com.zq.AmazonLibrary;

/** The type of a property value; values cross as text. */
public enum CPropertyTYPE {
    STRING,
    NUMBER,
    BOOLEAN,
    DATETIME
}
