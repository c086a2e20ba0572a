package com.zq.provider;

import com.zq.VAZizozPluginInterface.CErrorValue;
import com.zq.VAZizozPluginInterface.ERRORID;

/** Turns the outcome of one library call into the error value the plug-ins read. */
public final class Errors {
    private Errors() {}

    /** One library call; it may fail with a provider error. */
    public interface Action {
        void run() throws ProviderError;
    }

    public static CErrorValue of(int ordinal) {
        ERRORID[] all = ERRORID.values();
        return new CErrorValue(ordinal >= 0 && ordinal < all.length ? all[ordinal] : ERRORID.FAILURE);
    }

    /**
     * Runs the call and answers its error value: success, the provider's
     * ordinal, or a general failure for anything unexpected. Nothing escapes
     * to the native caller.
     */
    public static CErrorValue run(Action action) {
        try {
            action.run();
            return of(Ordinals.SUCCESS);
        } catch (ProviderError e) {
            return of(e.ordinal());
        } catch (RuntimeException | OutOfMemoryError e) {
            return of(Ordinals.FAILURE);
        }
    }
}
