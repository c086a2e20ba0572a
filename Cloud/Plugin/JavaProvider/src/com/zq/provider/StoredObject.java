package com.zq.provider;

import java.util.Map;
import java.util.TreeMap;

/** What a store knows of one object: name, length, change time and its properties. */
public final class StoredObject {
    public final String name;
    public final long size;
    /** Milliseconds since 1970 (UTC), 0 when unknown. */
    public final long lastModified;
    /** Stored properties by name, compared without case. */
    public final Map<String, String> properties;

    public StoredObject(String name, long size, long lastModified, Map<String, String> properties) {
        this.name = name;
        this.size = size;
        this.lastModified = lastModified;
        TreeMap<String, String> copy = new TreeMap<>(String.CASE_INSENSITIVE_ORDER);
        if (properties != null) copy.putAll(properties);
        this.properties = copy;
    }

    /** An object's description with the bytes read from its start (null: none read). */
    public static final class Start {
        public final StoredObject object;
        public final byte[] bytes;

        public Start(StoredObject object, byte[] bytes) {
            this.object = object;
            this.bytes = bytes;
        }

        /** True when the bytes are the whole object. */
        public boolean whole() {
            return bytes != null && bytes.length == object.size;
        }
    }
}
