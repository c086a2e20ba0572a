package com.zq.AmazonLibrary;

import com.zq.VAZizozPluginInterface.CErrorValue;
import com.zq.provider.Errors;
import com.zq.provider.ObjectEngine;
import com.zq.provider.PlugInLibraryBase;
import com.zq.provider.ProviderError;
import com.zq.provider.ProviderSession;
import java.util.Map;
import java.util.TreeMap;

/**
 * The S3 provider library the S3 plug-in drives (vendor types 0 and 5): one
 * instance per plug-in object, called from many threads at once. Buckets are
 * reached path-style below the account's endpoint. Nothing is logged: the
 * initialisation document holds the account's secret.
 */
public class ZQS3PlugInLibrary extends PlugInLibraryBase {
    /** Object sizes the library prefers (the plug-in answers its own). */
    static final long MIN_OBJECT = 1L << 20, DEFAULT_OBJECT = 4L << 20, MAX_OBJECT = 64L << 20;

    public ZQS3PlugInLibrary(String home) {
        super(home);
    }

    private S3Backend s3() throws ProviderError {
        return (S3Backend) session().store;
    }

    static Map<String, String> toMap(CPluginMetaData[] values) {
        if (values == null) return null;
        Map<String, String> out = new TreeMap<>();
        for (CPluginMetaData m : values) {
            if (m == null || m.szPropertyName == null) continue;
            out.putIfAbsent(m.szPropertyName, m.val == null || m.val.szProperty == null ? "" : m.val.szProperty);
        }
        return out;
    }

    static CPluginMetaData[] toArray(Map<String, String> values) {
        CPluginMetaData[] out = new CPluginMetaData[values.size()];
        int i = 0;
        for (Map.Entry<String, String> e : values.entrySet()) out[i++] = new CPluginMetaData(e.getKey(), e.getValue());
        return out;
    }

    // ---- Initialisation ------------------------------------------------------------

    public CErrorValue S3Init(String document, String pluginHome) {
        return openSession(document, S3Backend::new);
    }

    public CErrorValue S3DeInit() {
        return endSession(store -> ((S3Backend) store).wipe());
    }

    // ---- Objects -------------------------------------------------------------------------

    public CCreateFnValue CreateObject(String name) {
        CCreateFnValue r = new CCreateFnValue();
        r.errorValue = Errors.run(() -> r.objHandle = engine().create(name));
        return r;
    }

    public CCreateFnValue CreateCachedObject(String name) {
        return CreateObject(name);
    }

    public CCreateFnValue OpenObject(String name) {
        CCreateFnValue r = new CCreateFnValue();
        r.errorValue = Errors.run(() -> r.objHandle = engine().open(name));
        return r;
    }

    public CWObjectHandleFnValue WriteObject(String name, byte[] data, long length, CPluginMetaData[] metadata) {
        CWObjectHandleFnValue r = new CWObjectHandleFnValue();
        r.errorValue = Errors.run(() -> r.objHandle = engine().writeWhole(name, data, length, toMap(metadata)));
        return r;
    }

    public CWObjectHandleFnValue WriteCachedObject(String name, byte[] data, long length, CPluginMetaData[] metadata) {
        return WriteObject(name, data, length, metadata);
    }

    public CErrorValue UpdateCachedObjectByName(String name, byte[] data, long length, CPluginMetaData[] metadata) {
        return Errors.run(() -> engine().writeWhole(name, data, length, toMap(metadata)));
    }

    /** Stores the data under the second name (the first is the object it replaces). */
    public CErrorValue UpdateCachedObjectByHandle(String handle, String name, byte[] data, long length,
                                                 CPluginMetaData[] metadata) {
        return Errors.run(() -> engine().writeWhole(name, data, length, toMap(metadata)));
    }

    /** Stores the data under the second name; the caller deletes the first once it is no longer named. */
    public CCreateFnValue UpdateObject(String oldName, String newName, byte[] data, long length, CPluginMetaData[] metadata) {
        CCreateFnValue r = new CCreateFnValue();
        r.errorValue = Errors.run(() -> r.objHandle = engine().writeWhole(newName, data, length, toMap(metadata)));
        return r;
    }

    public CReadObjectFnValue ReadObject(String handle, byte[] buffer, long length, long offset) {
        CReadObjectFnValue r = new CReadObjectFnValue();
        r.errorValue = Errors.run(() -> r.sizeRead = engine().read(handle, buffer, length, offset));
        return r;
    }

    public CRObjectByNameFnValue ReadObjectByName(String name, byte[] buffer, long offset, long length, String[] names) {
        CRObjectByNameFnValue r = new CRObjectByNameFnValue();
        r.errorValue = Errors.run(() -> {
            Map<String, String> wanted = new TreeMap<>();
            r.bytesRead = engine().readByName(name, buffer, offset, length, names, wanted);
            r.values = toArray(wanted);
        });
        return r;
    }

    public CRObjectByNameFnValue ReadObjectByHandle(String handle, byte[] buffer, long offset, long length, String[] names) {
        return ReadObjectByName(handle, buffer, offset, length, names);
    }

    public CGObjectMetaDataFnValue GetObjectMetaData(String name) {
        CGObjectMetaDataFnValue r = new CGObjectMetaDataFnValue();
        r.errorValue = Errors.run(() -> r.values = toArray(engine().properties(name)));
        return r;
    }

    public CGetObjectMetaData GetObjectMetaData(String name, String property) {
        CGetObjectMetaData r = new CGetObjectMetaData();
        r.errorValue = Errors.run(() -> r.value = engine().property(name, property));
        return r;
    }

    public CIsObjectExistFnValue IsObjectExist(String name) {
        CIsObjectExistFnValue r = new CIsObjectExistFnValue();
        r.errorValue = Errors.run(() -> r.isExist = engine().exists(name));
        return r;
    }

    public CRetGetSubMetaDataList GetObjectSubList(String selection) {
        CRetGetSubMetaDataList r = new CRetGetSubMetaDataList();
        r.errorValue = Errors.run(() -> r.metaDat = each(engine().subList(selection), CObjectSubListElement[]::new,
                                                         found -> {
            CObjectSubListElement e = new CObjectSubListElement();
            e.szFileName = found.name;
            e.metaDat = new CPluginMetaData[] {new CPluginMetaData(ObjectEngine.SIZE, Long.toString(found.size))};
            return e;
        }));
        return r;
    }

    // ---- Account and buckets -----------------------------------------------------------

    public CGetAccountSizeValue GetAllObjectsSize() {
        CGetAccountSizeValue r = new CGetAccountSizeValue();
        r.errorValue = Errors.run(() -> r.size = engine().totalSize());
        return r;
    }

    public CUniqueAccountValue GetUniqueAccountName() {
        CUniqueAccountValue r = new CUniqueAccountValue();
        r.errorValue = Errors.run(() -> {
            S3Backend s3 = s3();
            r.accountName = "S3_" + session().doc.userName + "@" + java.net.URI.create(s3.endpointText()).getRawAuthority()
                    + "/" + s3.container();
        });
        return r;
    }

    public CUniqueAccountValue GetOwnerName() {
        CUniqueAccountValue r = new CUniqueAccountValue();
        r.errorValue = Errors.run(() -> r.accountName = s3().ownerName());
        return r;
    }

    public CIsObjectExistFnValue IsSameAccount(String first, String second) {
        CIsObjectExistFnValue r = new CIsObjectExistFnValue();
        r.errorValue = Errors.run(() -> r.isExist = ProviderSession.sameAccount(first, second));
        return r;
    }

    public ZQListBuckets GetListBuckets() {
        ZQListBuckets r = new ZQListBuckets();
        r.errorValue = Errors.run(() -> r.buckets = each(session().store.listContainers(), ZQS3Bucket[]::new, name -> {
            ZQS3Bucket b = new ZQS3Bucket();
            b.bucketName = name;
            return b;
        }));
        return r;
    }

    /** The region the account is configured for; the service names no list of its own. */
    public ZQListRegions GetRegions() {
        ZQListRegions r = new ZQListRegions();
        r.errorValue = Errors.run(() -> r.regionsList = new String[] {s3().region()});
        return r;
    }

    public CCreateFnValue GetBucketRegion(String bucket) {
        CCreateFnValue r = new CCreateFnValue();
        r.errorValue = Errors.run(() -> r.objHandle = s3().bucketRegion(bucket));
        return r;
    }

    /** Bucket names as the service takes them: 3 to 63 lower-case letters, digits, dots and hyphens. */
    public CIsObjectExistFnValue IsValidContainer(String bucket) {
        CIsObjectExistFnValue r = new CIsObjectExistFnValue();
        r.errorValue = Errors.run(() -> r.isExist = validBucketName(bucket));
        return r;
    }

    static boolean validBucketName(String name) {
        if (name == null || name.length() < 3 || name.length() > 63) return false;
        if (!name.matches("[a-z0-9][a-z0-9.-]*[a-z0-9]")) return false;
        if (name.contains("..") || name.matches("\\d+\\.\\d+\\.\\d+\\.\\d+")) return false;
        return true;
    }

    public CGDefaultObjSizeRangeValue GetDefaultObjectSizeRange() {
        CGDefaultObjSizeRangeValue r = new CGDefaultObjSizeRangeValue();
        r.minValue = MIN_OBJECT;
        r.defaultValue = DEFAULT_OBJECT;
        r.maxValue = MAX_OBJECT;
        return r;
    }

}
