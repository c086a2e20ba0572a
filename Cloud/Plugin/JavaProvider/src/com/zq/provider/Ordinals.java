package com.zq.provider;

/**
 * Error ordinals the provider libraries answer with. The plug-ins map an
 * ordinal to their own code and CloudGate maps that code to its library code:
 * each value here is chosen for the library code it ends as.
 */
public final class Ordinals {
    private Ordinals() {}

    public static final int SUCCESS = 0;
    /** Object or container not available (library code 416). */
    public static final int NOT_FOUND = 3;
    /** A request the peer turned down as malformed, or a bad argument (409). */
    public static final int INVALID_ARGUMENT = 15;
    /** Proxy authentication failed (404). */
    public static final int PROXY_AUTH = 17;
    /** Not supported by this account's kind (the plug-ins' code 24). */
    public static final int NOT_SUPPORTED = 23;
    /** Access refused: wrong key, wrong signature, no rights (407). */
    public static final int ACCESS_DENIED = 24;
    /** The peer's certificate could not be verified (405). */
    public static final int CERTIFICATE = 25;
    /** The service is not available (408). */
    public static final int SERVICE_UNAVAILABLE = 26;
    /** A general failure: the library was not initialised (the plug-ins' code 1). */
    public static final int FAILURE = 1;
    /** A transfer that broke off after the connection was made (406). */
    public static final int NETWORK = 14;
    /** Some other failure of the provider (409). */
    public static final int PROVIDER = 15;
    /** The server could not be reached (412). */
    public static final int CONNECT = 36;
    /** The container (bucket) name is not valid (415). */
    public static final int INVALID_CONTAINER = 37;
    /** The request time is too far from the server's clock (420). */
    public static final int CLOCK_SKEW = 42;
    /** The object handle is not open here (409). */
    public static final int NOT_OPEN = 15;
    /** The account's storage key is not valid (429). */
    public static final int INVALID_STORAGE_KEY = 48;
}
