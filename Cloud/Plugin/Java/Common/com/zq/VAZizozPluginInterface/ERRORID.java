package com.zq.VAZizozPluginInterface;

/**
 * Errors of the provider libraries. Only the ordinal crosses to the native
 * plug-ins, which map it to a plug-in result code: the order of the constants
 * is fixed and a new one may only be added at the end. The names of the
 * reserved ordinals carry no meaning of their own; they are answered as the
 * generic provider failure.
 */
public enum ERRORID {
    SUCCESS,                    // 0
    FAILURE,                    // 1
    RESERVED_2,
    OBJECT_NOT_FOUND,           // 3
    RESERVED_4,
    RESERVED_5,
    RESERVED_6,
    RESERVED_7,
    RESERVED_8,
    RESERVED_9,
    RESERVED_10,
    RESERVED_11,
    RESERVED_12,
    RESERVED_13,
    NETWORK_ERROR,              // 14
    PROVIDER_ERROR,             // 15
    RESERVED_16,
    PROXY_AUTHENTICATION_ERROR, // 17
    RESERVED_18,
    RESERVED_19,
    RESERVED_20,
    RESERVED_21,
    RESERVED_22,
    RESERVED_23,
    ACCESS_DENIED,              // 24
    CERTIFICATE_ERROR,          // 25
    SERVICE_NOT_AVAILABLE,      // 26
    AUTHENTICATION_FAILED,      // 27
    RESERVED_28,
    AUTHORIZATION_FAILED,       // 29
    RESERVED_30,
    RESERVED_31,
    RESERVED_32,
    RESERVED_33,
    INVALID_PATH,               // 34
    RESERVED_35,
    CONNECTION_FAILED,          // 36
    INVALID_BUCKET_NAME,        // 37
    RESERVED_38,
    RESERVED_39,
    RESERVED_40,
    RESERVED_41,
    CLOCK_SKEW,                 // 42
    TOO_MANY_BUCKETS,           // 43
    RESERVED_44,
    RESERVED_45,
    RESERVED_46,
    STORAGE_LIMIT_EXCEEDED,     // 47
    INVALID_STORAGE_KEY         // 48
}
