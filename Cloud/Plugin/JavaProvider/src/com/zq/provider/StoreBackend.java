package com.zq.provider;

import java.util.List;
import java.util.Map;
import java.util.function.Consumer;

/** One container (bucket) at a storage service, reached over its REST interface. */
public interface StoreBackend {
    /** Stores a whole object with its properties, replacing any object of that name. */
    void put(String name, byte[] data, int length, Map<String, String> properties) throws ProviderError;

    /**
     * Reads up to length bytes from offset into buffer (from index 0) and answers
     * how many arrived; reading at or past the end answers 0. A missing object
     * answers NOT_FOUND.
     */
    int get(String name, long offset, byte[] buffer, int length) throws ProviderError;

    /** The object's description, or null when there is none of that name. */
    StoredObject head(String name) throws ProviderError;

    /**
     * The object's description with its first bytes, up to limit of them, or
     * null when there is none of that name: what a reader opening the object
     * needs, in one request where the service allows it. A store that cannot
     * answers the description alone (no bytes).
     */
    default StoredObject.Start start(String name, int limit) throws ProviderError {
        StoredObject o = head(name);
        return o == null ? null : new StoredObject.Start(o, null);
    }

    /** Replaces the object's stored properties. */
    void setProperties(String name, Map<String, String> properties) throws ProviderError;

    /** Deletes one object; an object that is already gone is not an error. */
    void delete(String name) throws ProviderError;

    /** Every object whose name starts with prefix, in name order. */
    void list(String prefix, Consumer<StoredObject> each) throws ProviderError;

    /** Checks that the account reaches its container; creates it when asked and missing. */
    void checkContainer(boolean create) throws ProviderError;

    /** Names of the account's containers. */
    List<String> listContainers() throws ProviderError;

    /** Deletes the account's container with everything in it. */
    void deleteContainer() throws ProviderError;

    /** The account's container name. */
    String container();
}
