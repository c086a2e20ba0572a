package com.zq.provider;

/** A failed provider call, carrying the error ordinal the plug-in reports. */
public final class ProviderError extends Exception {
    private static final long serialVersionUID = 1L;
    private final int ordinal;
    private final int status;

    public ProviderError(int ordinal, String message) {
        this(ordinal, 0, message);
    }

    public ProviderError(int ordinal, int status, String message) {
        super(message);
        this.ordinal = ordinal;
        this.status = status;
    }

    /** The error ordinal (never 0). */
    public int ordinal() { return ordinal; }

    /** The HTTP status the peer answered, 0 when there was no answer. */
    public int status() { return status; }
}
