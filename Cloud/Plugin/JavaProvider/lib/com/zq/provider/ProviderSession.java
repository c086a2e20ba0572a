package com.zq.provider;

/**
 * What an initialised provider library holds: the account's settings, its
 * HTTP client, the store of its container and the object engine over it.
 */
public final class ProviderSession {
    /** Makes the store of a vendor for an account. */
    public interface StoreFactory {
        StoreBackend open(InitDocument doc, HttpTransport http) throws ProviderError;
    }

    public final InitDocument doc;
    public final HttpTransport http;
    public final StoreBackend store;
    public final ObjectEngine engine;

    private ProviderSession(InitDocument doc, HttpTransport http, StoreBackend store) {
        this.doc = doc;
        this.http = http;
        this.store = store;
        this.engine = new ObjectEngine(store);
    }

    public static ProviderSession open(String document, StoreFactory factory) throws ProviderError {
        InitDocument doc = InitDocument.parse(document);
        HttpTransport http = new HttpTransport(doc);
        doc.wipe();  // the transport keeps the one password it uses
        try {
            return new ProviderSession(doc, http, factory.open(doc, http));
        } catch (ProviderError | RuntimeException e) {
            http.wipe();
            throw e;
        }
    }

    /** True when two documents name the same account and container. */
    public static boolean sameAccount(String first, String second) throws ProviderError {
        InitDocument a = InitDocument.parse(first), b = InitDocument.parse(second);
        a.wipe();
        b.wipe();
        return a.vendorName.equals(b.vendorName) && a.endpoint.equalsIgnoreCase(b.endpoint)
                && a.userName.equals(b.userName) && a.container.equalsIgnoreCase(b.container);
    }

    /** The session of a library, or NOT initialised. */
    public static ProviderSession require(ProviderSession session) throws ProviderError {
        if (session == null) throw new ProviderError(Ordinals.FAILURE, "library not initialised");
        return session;
    }
}
