package com.zq.AzureLibrary;

import com.zq.VAZizozPluginInterface.CErrorValue;
import com.zq.plugin.model.CArrayOfString;
import com.zq.plugin.model.CString;
import com.zq.provider.Errors;
import com.zq.provider.ObjectEngine;
import com.zq.provider.PlugInLibraryBase;
import com.zq.provider.Ordinals;
import com.zq.provider.ProviderError;
import com.zq.provider.ProviderSession;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;

/**
 * The blob provider library the Azure plug-in drives (vendor types 1, 6 and
 * 7): one instance per plug-in object, called from many threads at once.
 * Accounts of the maker's own service (vendor name "VAZizoz") also keep their
 * service data in their container (ServiceData). Nothing is logged: the
 * initialisation document holds the account's key.
 */
public class ZQAzurePlugInLibrary extends PlugInLibraryBase {
    /** Object sizes the library prefers (the plug-in answers its own). */
    static final long MIN_OBJECT = 1L << 20, DEFAULT_OBJECT = 4L << 20, MAX_OBJECT = 64L << 20;

    public ZQAzurePlugInLibrary(String home) {
        super(home);
    }

    private BlobBackend blob() throws ProviderError {
        return (BlobBackend) session().store;
    }

    /** The service data of an account of the maker's own service; others have none. */
    private ServiceData service() throws ProviderError {
        ProviderSession s = session();
        if (!ServiceData.VENDOR.equals(s.doc.vendorName))
            throw new ProviderError(Ordinals.NOT_SUPPORTED, "not an account of the service");
        return new ServiceData(s.engine);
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

    public CErrorValue AzureInit(String document, String pluginHome) {
        return openSession(document, BlobBackend::new);
    }

    public CErrorValue AzureDeInit() {
        return endSession(store -> ((BlobBackend) store).wipe());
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

    /** The flags are the host's own; the object is stored as it is. */
    public CWObjectHandleFnValue WriteObject(String name, byte[] data, long length, CPluginMetaData[] metadata, long objFlag) {
        return WriteObject(name, data, length, metadata);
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

    public CCreateFnValue UpdateObject(String oldName, String newName, byte[] data, long length, CPluginMetaData[] metadata,
                                       long objFlag) {
        return UpdateObject(oldName, newName, data, length, metadata);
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

    // ---- Account and containers -----------------------------------------------------------

    public CGetAccountSizeValue GetAllObjectsSize() {
        CGetAccountSizeValue r = new CGetAccountSizeValue();
        r.errorValue = Errors.run(() -> r.size = engine().totalSize());
        return r;
    }

    public CUniqueAccountValue GetUniqueAccountName() {
        CUniqueAccountValue r = new CUniqueAccountValue();
        r.errorValue = Errors.run(() -> {
            BlobBackend blob = blob();
            r.accountName = "Azure_" + blob.accountName() + "@" + java.net.URI.create(blob.endpointText()).getRawAuthority()
                    + "/" + blob.container();
        });
        return r;
    }

    public CUniqueAccountValue GetOwnerName() {
        CUniqueAccountValue r = new CUniqueAccountValue();
        r.errorValue = Errors.run(() -> r.accountName = blob().accountName());
        return r;
    }

    public CIsObjectExistFnValue IsSameAccount(String first, String second) {
        CIsObjectExistFnValue r = new CIsObjectExistFnValue();
        r.errorValue = Errors.run(() -> r.isExist = ProviderSession.sameAccount(first, second));
        return r;
    }

    static ZQAzureContainer[] containers(List<String> names) {
        return each(names, ZQAzureContainer[]::new, name -> {
            ZQAzureContainer c = new ZQAzureContainer();
            c.containerName = name;
            return c;
        });
    }

    public ZQListContainers GetListContainers() {
        ZQListContainers r = new ZQListContainers();
        r.errorValue = Errors.run(() -> r.containers = containers(session().store.listContainers()));
        return r;
    }

    /** The blob service names no regions. */
    public ZQListRegions GetRegions() {
        ZQListRegions r = new ZQListRegions();
        r.errorValue = Errors.run(() -> {
            session();
            r.regionsList = new String[0];
        });
        return r;
    }

    /** The region the account's document names (empty when it names none). */
    public CCreateFnValue GetBucketRegion(String container) {
        CCreateFnValue r = new CCreateFnValue();
        r.errorValue = Errors.run(() -> r.objHandle = session().doc.region);
        return r;
    }

    /** Container names as the service takes them: 3 to 63 lower-case letters, digits and single hyphens. */
    public CIsObjectExistFnValue IsValidContainer(String container) {
        CIsObjectExistFnValue r = new CIsObjectExistFnValue();
        r.errorValue = Errors.run(() -> r.isExist = validContainerName(container));
        return r;
    }

    static boolean validContainerName(String name) {
        if (name == null || name.length() < 3 || name.length() > 63) return false;
        return name.matches("[a-z0-9]([a-z0-9]|-(?!-))*[a-z0-9]");
    }

    public CGDefaultObjSizeRangeValue GetDefaultObjectSizeRange() {
        CGDefaultObjSizeRangeValue r = new CGDefaultObjSizeRangeValue();
        r.minValue = MIN_OBJECT;
        r.defaultValue = DEFAULT_OBJECT;
        r.maxValue = MAX_OBJECT;
        return r;
    }

    /** Objects take at the service what they hold. */
    public long GetObjectActualSize(long objFlag, long size) {
        return size;
    }

    // ---- The maker's own service (vendor type 6) -------------------------------------------

    public CUniqueAccountValue GetContainerName() {
        CUniqueAccountValue r = new CUniqueAccountValue();
        r.errorValue = Errors.run(() -> {
            service();
            r.accountName = session().store.container();
        });
        return r;
    }

    public CErrorValue DeleteContainer() {
        return Errors.run(() -> {
            service();
            session().store.deleteContainer();
        });
    }

    /** Registers the machine (first text) and its archive set (second) and answers the account's key. */
    public CString getStorageKey(String machine, String archiveSet) {
        CString r = new CString();
        r.errorValue = Errors.run(() -> r.value = service().storageKey(machine, archiveSet));
        return r;
    }

    public CString updateStorageKey() {
        CString r = new CString();
        r.errorValue = Errors.run(() -> r.value = service().renewStorageKey());
        return r;
    }

    public CArrayOfString getServerNameList() {
        CArrayOfString r = new CArrayOfString();
        r.errorValue = Errors.run(() -> r.arrayOfString = service().machines().toArray(new String[0]));
        return r;
    }

    public ZQListContainers GetArchiveSet() {
        ZQListContainers r = new ZQListContainers();
        r.errorValue = Errors.run(() -> r.containers = containers(service().archiveSets()));
        return r;
    }

    public CErrorValue addJobInfo(long startTime, long endTime, long jobNumber, long jobType, long jobStatus,
                                  long sizeUploadInByte) {
        return Errors.run(() -> service().addJob(jobNumber, jobType, startTime, endTime, sizeUploadInByte, jobStatus));
    }

    public CGetAccountInfoFnValue GetAccountInfo() {
        CGetAccountInfoFnValue r = new CGetAccountInfoFnValue();
        r.errorValue = Errors.run(() -> {
            ServiceData service = service();
            r.accountIndentity = blob().accountName();
            r.accountType = ServiceData.VENDOR;
            r.displayName = session().store.container();
            r.emailAddress = "";
            r.usedSizeInByteTotal = service.usedBytes();
            r.remainedSizeInByteTotal = 0;
        });
        return r;
    }
}
