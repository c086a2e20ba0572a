package com.zq.provider;

import com.zq.VAZizozPluginInterface.CErrorValue;
import java.util.List;
import java.util.function.Consumer;
import java.util.function.Function;
import java.util.function.IntFunction;

/**
 * What the provider libraries the plug-ins drive share: the session of the
 * account the initialisation opened, and the calls whose answers are the
 * interface's own error values (the value classes of each library are its
 * own). One instance per plug-in object, called from many threads at once.
 * Nothing is logged: the initialisation document holds the account's secret.
 */
public abstract class PlugInLibraryBase {
    /** The plug-in's home folder, as the plug-in gave it. */
    protected final String home;
    private volatile ProviderSession session;

    protected PlugInLibraryBase(String home) {
        this.home = home;
    }

    /** The value make gives for each item, in the list's order, in an array of array's making. */
    protected static <S, T> T[] each(List<S> items, IntFunction<T[]> array, Function<S, T> make) {
        T[] out = array.apply(items.size());
        for (int i = 0; i < out.length; i++) out[i] = make.apply(items.get(i));
        return out;
    }

    protected ProviderSession session() throws ProviderError {
        return ProviderSession.require(session);
    }

    protected ObjectEngine engine() throws ProviderError {
        return session().engine;
    }

    /** Opens the account the document names, its store made by factory. */
    protected CErrorValue openSession(String document, ProviderSession.StoreFactory factory) {
        return Errors.run(() -> {
            ProviderSession opened = ProviderSession.open(document, factory);
            session = opened;
        });
    }

    /** Ends the session: its objects dropped, the store's secrets wiped by wipeStore, the transport's too. */
    protected CErrorValue endSession(Consumer<StoreBackend> wipeStore) {
        return Errors.run(() -> {
            ProviderSession old = session;
            session = null;
            if (old != null) {
                old.engine.dropAll();
                wipeStore.accept(old.store);
                old.http.wipe();
            }
        });
    }

    public CErrorValue CheckConnectivity() {
        return Errors.run(() -> session().store.checkContainer(true));
    }

    public CErrorValue CloseObject(String handle) {
        return Errors.run(() -> engine().close(handle));
    }

    public CErrorValue WriteObject(String handle, byte[] data, long length) {
        return Errors.run(() -> engine().write(handle, data, length));
    }

    public CErrorValue SetObjectMetaData(String name, String property, String value) {
        return Errors.run(() -> engine().setProperty(name, property, value));
    }

    public CErrorValue DeleteObjectByName(String name) {
        return Errors.run(() -> engine().delete(name));
    }

    public CErrorValue DeleteCachedObjectByName(String name) {
        return DeleteObjectByName(name);
    }

    public CErrorValue DeleteObjectByHandle(String handle) {
        return DeleteObjectByName(handle);
    }

    public CErrorValue DeleteObjectByHandle(String[] handles) {
        return Errors.run(() -> {
            if (handles == null) return;
            ObjectEngine engine = engine();
            for (String h : handles) engine.delete(h);
        });
    }
}
