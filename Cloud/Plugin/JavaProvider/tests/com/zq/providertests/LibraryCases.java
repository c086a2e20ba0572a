package com.zq.providertests;

import com.zq.provider.Ordinals;
import java.io.ByteArrayOutputStream;
import java.io.OutputStream;
import java.lang.reflect.Array;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.Map;
import java.util.TreeMap;

/** The provider libraries driven through their JNI methods, as the plug-ins and CloudGate drive them. */
final class LibraryCases {
    static final String ERR = "Lcom/zq/VAZizozPluginInterface/CErrorValue;";
    static final String STR = "Ljava/lang/String;";

    /** The method table both libraries share; P stands for the library's own package. */
    static final String[][] COMMON = {
        {"CreateObject", "(" + STR + ")LP/CCreateFnValue;"},
        {"WriteObject", "(" + STR + "[BJ[LP/CPluginMetaData;)LP/CWObjectHandleFnValue;"},
        {"WriteObject", "(" + STR + "[BJ)" + ERR},
        {"SetObjectMetaData", "(" + STR + STR + STR + ")" + ERR},
        {"CloseObject", "(" + STR + ")" + ERR},
        {"OpenObject", "(" + STR + ")LP/CCreateFnValue;"},
        {"ReadObject", "(" + STR + "[BJJ)LP/CReadObjectFnValue;"},
        {"GetObjectMetaData", "(" + STR + ")LP/CGObjectMetaDataFnValue;"},
        {"GetObjectMetaData", "(" + STR + STR + ")LP/CGetObjectMetaData;"},
        {"DeleteObjectByName", "(" + STR + ")" + ERR},
        {"DeleteObjectByHandle", "([" + STR + ")" + ERR},
        {"DeleteObjectByHandle", "(" + STR + ")" + ERR},
        {"DeleteCachedObjectByName", "(" + STR + ")" + ERR},
        {"GetObjectSubList", "(" + STR + ")LP/CRetGetSubMetaDataList;"},
        {"UpdateCachedObjectByName", "(" + STR + "[BJ[LP/CPluginMetaData;)" + ERR},
        {"UpdateCachedObjectByHandle", "(" + STR + STR + "[BJ[LP/CPluginMetaData;)" + ERR},
        {"CreateCachedObject", "(" + STR + ")LP/CCreateFnValue;"},
        {"GetBucketRegion", "(" + STR + ")LP/CCreateFnValue;"},
        {"WriteCachedObject", "(" + STR + "[BJ[LP/CPluginMetaData;)LP/CWObjectHandleFnValue;"},
        {"IsObjectExist", "(" + STR + ")LP/CIsObjectExistFnValue;"},
        {"ReadObjectByName", "(" + STR + "[BJJ[" + STR + ")LP/CRObjectByNameFnValue;"},
        {"ReadObjectByHandle", "(" + STR + "[BJJ[" + STR + ")LP/CRObjectByNameFnValue;"},
        {"CheckConnectivity", "()" + ERR},
        {"UpdateObject", "(" + STR + STR + "[BJ[LP/CPluginMetaData;)LP/CCreateFnValue;"},
        {"GetAllObjectsSize", "()LP/CGetAccountSizeValue;"},
        {"GetUniqueAccountName", "()LP/CUniqueAccountValue;"},
        {"GetOwnerName", "()LP/CUniqueAccountValue;"},
        {"IsSameAccount", "(" + STR + STR + ")LP/CIsObjectExistFnValue;"},
        {"GetRegions", "()LP/ZQListRegions;"},
        {"IsValidContainer", "(" + STR + ")LP/CIsObjectExistFnValue;"},
        {"GetDefaultObjectSizeRange", "()LP/CGDefaultObjSizeRangeValue;"},
    };
    static final String[][] S3_ONLY = {
        {"S3Init", "(" + STR + STR + ")" + ERR},
        {"S3DeInit", "()" + ERR},
        {"GetListBuckets", "()LP/ZQListBuckets;"},
    };
    static final String[][] AZURE_ONLY = {
        {"AzureInit", "(" + STR + STR + ")" + ERR},
        {"AzureDeInit", "()" + ERR},
        {"WriteObject", "(" + STR + "[BJ[LP/CPluginMetaData;J)LP/CWObjectHandleFnValue;"},
        {"UpdateObject", "(" + STR + STR + "[BJ[LP/CPluginMetaData;J)LP/CCreateFnValue;"},
        {"getStorageKey", "(" + STR + STR + ")Lcom/zq/plugin/model/CString;"},
        {"GetContainerName", "()LP/CUniqueAccountValue;"},
        {"DeleteContainer", "()" + ERR},
        {"addJobInfo", "(JJJJJJ)" + ERR},
        {"GetListContainers", "()LP/ZQListContainers;"},
        {"GetArchiveSet", "()LP/ZQListContainers;"},
        {"GetObjectActualSize", "(JJ)J"},
        {"GetAccountInfo", "()LP/CGetAccountInfoFnValue;"},
        {"getServerNameList", "()Lcom/zq/plugin/model/CArrayOfString;"},
        {"updateStorageKey", "()Lcom/zq/plugin/model/CString;"},
    };

    static void signatures(Check check, String className, String pkg, String[][] own) {
        check.run(className + ": every method the bridge calls has its exact JNI signature", () -> {
            Class<?> c = Class.forName(className);
            c.getConstructor(String.class);
            StringBuilder missing = new StringBuilder();
            for (String[][] table : new String[][][] {COMMON, own}) {
                for (String[] row : table) {
                    String sig = row[1].replace("LP/", "L" + pkg + "/");
                    if (Lib.find(c, row[0], sig) == null) missing.append(' ').append(row[0]).append(sig);
                }
            }
            Check.that(missing.length() == 0, "missing:" + missing);
            Class<?> meta = Class.forName(pkg.replace('/', '.') + ".CPluginMetaData");
            Check.that(meta.getConstructor().newInstance() != null && Lib.field(meta.getConstructor().newInstance(), "val") != null,
                       "a new CPluginMetaData has a value object of its own");
        });
    }

    static Object metaArray(String pkg, Map<String, String> values) throws Exception {
        Class<?> meta = Class.forName(pkg.replace('/', '.') + ".CPluginMetaData");
        Object array = Array.newInstance(meta, values.size());
        int i = 0;
        for (Map.Entry<String, String> e : values.entrySet())
            Array.set(array, i++, meta.getConstructor(String.class, String.class).newInstance(e.getKey(), e.getValue()));
        return array;
    }

    /**
     * The road CloudGate takes through a plug-in: whole objects through a
     * handle with their two properties, chunks written whole and read back by
     * name, rewrites under a new name, batch deletes and directory selections.
     */
    static void road(Check check, String label, Lib lib, String pkg, String init, String document) {
        String meta = "[L" + pkg + "/CPluginMetaData;";
        check.run(label + ": calls before the initialisation fail, never succeed", () -> {
            Check.equal(Ordinals.FAILURE, Lib.ordinal(lib.call("IsObjectExist", "(" + STR + ")L" + pkg + "/CIsObjectExistFnValue;", "x")),
                        "exists");
        });
        check.run(label + ": initialisation and the account check", () -> {
            Check.equal(0, Lib.ordinal(lib.call(init, "(" + STR + STR + ")" + ERR, document, "/tmp")), "init");
            Check.equal(0, Lib.ordinal(lib.call("CheckConnectivity", "()" + ERR)), "connectivity");
        });
        check.run(label + ": a whole object through a handle, with Size and CreationTime", () -> {
            byte[] data = StoreCases.pattern(300000, 5);
            Object created = lib.call("CreateCachedObject", "(" + STR + ")L" + pkg + "/CCreateFnValue;", "root\\file.bin");
            Check.equal(0, Lib.ordinal(created), "create");
            String handle = (String) Lib.field(created, "objHandle");
            Check.equal(0, Lib.ordinal(lib.call("SetObjectMetaData", "(" + STR + STR + STR + ")" + ERR, handle, "Size", "300000")), "size");
            Check.equal(0, Lib.ordinal(lib.call("SetObjectMetaData", "(" + STR + STR + STR + ")" + ERR, handle, "CreationTime",
                                                "2026-12-18T11:00:00")), "time");
            Check.equal(0, Lib.ordinal(lib.call("WriteObject", "(" + STR + "[BJ)" + ERR, handle, data, (long) data.length)), "write");
            Check.equal(0, Lib.ordinal(lib.call("CloseObject", "(" + STR + ")" + ERR, handle)), "close");
            Object opened = lib.call("OpenObject", "(" + STR + ")L" + pkg + "/CCreateFnValue;", "root\\file.bin");
            Check.equal(0, Lib.ordinal(opened), "open");
            String rh = (String) Lib.field(opened, "objHandle");
            Object size = lib.call("GetObjectMetaData", "(" + STR + STR + ")L" + pkg + "/CGetObjectMetaData;", rh, "Size");
            Check.equal("300000", Lib.field(size, "value"), "Size read back");
            Object time = lib.call("GetObjectMetaData", "(" + STR + STR + ")L" + pkg + "/CGetObjectMetaData;", rh, "CreationTime");
            Check.equal("2026-12-18T11:00:00", Lib.field(time, "value"), "CreationTime read back");
            byte[] back = new byte[data.length];
            Object read = lib.call("ReadObject", "(" + STR + "[BJJ)L" + pkg + "/CReadObjectFnValue;", rh, back, (long) back.length, 0L);
            Check.equal(0, Lib.ordinal(read), "read");
            Check.equal((long) data.length, Lib.field(read, "sizeRead"), "sizeRead");
            Check.that(Arrays.equals(data, back), "bytes equal");
            Check.equal(0, Lib.ordinal(lib.call("CloseObject", "(" + STR + ")" + ERR, rh)), "close read");
            Object all = lib.call("GetObjectMetaData", "(" + STR + ")L" + pkg + "/CGObjectMetaDataFnValue;", "root\\file.bin");
            Check.equal(2, Array.getLength(Lib.field(all, "values")), "two properties");
        });
        check.run(label + ": chunks written whole, read by name, rewritten and deleted in a batch", () -> {
            byte[] one = StoreCases.pattern(1 << 20, 1), two = StoreCases.pattern(1 << 20, 2);
            Object w = lib.call("WriteCachedObject", "(" + STR + "[BJ" + meta + ")L" + pkg + "/CWObjectHandleFnValue;",
                                "root\\file.bin.c0", one, (long) one.length, null);
            Check.equal(0, Lib.ordinal(w), "write");
            Check.equal("root\\file.bin.c0", Lib.field(w, "objHandle"), "handle is the name");
            byte[] back = new byte[one.length];
            Object r = lib.call("ReadObjectByHandle", "(" + STR + "[BJJ[" + STR + ")L" + pkg + "/CRObjectByNameFnValue;",
                                "root\\file.bin.c0", back, 0L, (long) back.length, new String[] {"Size"});
            Check.equal(0, Lib.ordinal(r), "read");
            Check.equal((long) one.length, Lib.field(r, "bytesRead"), "bytesRead");
            Check.that(Arrays.equals(one, back), "chunk equal");
            Object u = lib.call("UpdateObject", "(" + STR + STR + "[BJ" + meta + ")L" + pkg + "/CCreateFnValue;",
                                "root\\file.bin.c0", "root\\file.bin.c0r", two, (long) two.length, metaArray(pkg, Map.of("Size", "1")));
            Check.equal(0, Lib.ordinal(u), "update");
            Check.equal("root\\file.bin.c0r", Lib.field(u, "objHandle"), "rewrite under the new name");
            Check.equal(0, Lib.ordinal(lib.call("DeleteObjectByHandle", "([" + STR + ")" + ERR,
                                                (Object) new String[] {"root\\file.bin.c0", "root\\file.bin.c0r"})), "batch delete");
            Object e = lib.call("IsObjectExist", "(" + STR + ")L" + pkg + "/CIsObjectExistFnValue;", "root\\file.bin.c0r");
            Check.equal(Boolean.FALSE, Lib.field(e, "isExist"), "deleted");
        });
        check.run(label + ": a read or write longer than the array is refused", () -> {
            Object w = lib.call("WriteCachedObject", "(" + STR + "[BJ" + meta + ")L" + pkg + "/CWObjectHandleFnValue;",
                                "root\\short", new byte[10], 11L, null);
            Check.that(Lib.ordinal(w) != 0, "write refused");
            Object missing = lib.call("WriteCachedObject", "(" + STR + "[BJ" + meta + ")L" + pkg + "/CWObjectHandleFnValue;",
                                      "root\\short", null, 11L, null);
            Check.that(Lib.ordinal(missing) != 0, "null array refused");
            Object r = lib.call("ReadObjectByName", "(" + STR + "[BJJ[" + STR + ")L" + pkg + "/CRObjectByNameFnValue;",
                                "root\\file.bin", new byte[10], 0L, 11L, null);
            Check.that(Lib.ordinal(r) != 0, "read refused");
            Object e = lib.call("IsObjectExist", "(" + STR + ")L" + pkg + "/CIsObjectExistFnValue;", "root\\short");
            Check.equal(Boolean.FALSE, Lib.field(e, "isExist"), "nothing stored");
        });
        check.run(label + ": the directory selection lists the folder's directory objects", () -> {
            lib.call("WriteCachedObject", "(" + STR + "[BJ" + meta + ")L" + pkg + "/CWObjectHandleFnValue;",
                     "root\\sub.dir", new byte[0], 0L, null);
            Object l = lib.call("GetObjectSubList", "(" + STR + ")L" + pkg + "/CRetGetSubMetaDataList;", "root\\*");
            Check.equal(0, Lib.ordinal(l), "list");
            Object array = Lib.field(l, "metaDat");
            Check.equal(1, Array.getLength(array), "one entry");
            Check.equal("root\\sub.dir", Lib.field(Array.get(array, 0), "szFileName"), "its name");
            Check.that(Lib.field(Array.get(array, 0), "metaDat") != null, "with properties");
        });
        check.run(label + ": account answers", () -> {
            Object u = lib.call("GetUniqueAccountName", "()L" + pkg + "/CUniqueAccountValue;");
            Check.equal(0, Lib.ordinal(u), "unique name");
            Check.that(!((String) Lib.field(u, "accountName")).isEmpty(), "unique name text");
            Object s = lib.call("GetAllObjectsSize", "()L" + pkg + "/CGetAccountSizeValue;");
            Check.equal(0, Lib.ordinal(s), "size");
            Check.that((Long) Lib.field(s, "size") >= 300000, "size counts the objects");
            Object same = lib.call("IsSameAccount", "(" + STR + STR + ")L" + pkg + "/CIsObjectExistFnValue;", document, document);
            Check.equal(Boolean.TRUE, Lib.field(same, "isExist"), "same account");
            String other = document.replace("nox-", "other-");
            same = lib.call("IsSameAccount", "(" + STR + STR + ")L" + pkg + "/CIsObjectExistFnValue;", document, other);
            Check.equal(Boolean.FALSE, Lib.field(same, "isExist"), "other container");
            String[][] names = {{"nox-bucket", "true"}, {"ab", "false"}, {"Upper", "false"}, {"a_b_c", "false"}};
            for (String[] row : names) {
                Object v = lib.call("IsValidContainer", "(" + STR + ")L" + pkg + "/CIsObjectExistFnValue;", row[0]);
                Check.equal(Boolean.valueOf(row[1]), Lib.field(v, "isExist"), "valid " + row[0]);
            }
        });
    }

    /** A second client reads an object the library wrote; the secret goes to it on standard input. */
    static byte[] readWithPython(String script, String secret, String... args) throws Exception {
        String[] command = new String[args.length + 3];
        command[0] = "/usr/bin/python3";
        command[1] = "-c";
        command[2] = script;
        System.arraycopy(args, 0, command, 3, args.length);
        Process p = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        try (OutputStream in = p.getOutputStream()) {
            in.write(secret.getBytes(StandardCharsets.UTF_8));
        }
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        p.getInputStream().transferTo(out);
        if (p.waitFor() != 0) throw new AssertionError("second client failed");
        return out.toByteArray();
    }

    static final String BOTO = String.join("\n",
        "import sys, boto3",
        "from botocore.config import Config",
        "secret = sys.stdin.read()",
        "s3 = boto3.client('s3', endpoint_url=sys.argv[1], aws_access_key_id=sys.argv[2], aws_secret_access_key=secret,",
        "                  region_name='us-east-1', config=Config(s3={'addressing_style': 'path'}))",
        "sys.stdout.buffer.write(s3.get_object(Bucket=sys.argv[3], Key=sys.argv[4])['Body'].read())");

    static final String BLOB = String.join("\n",
        "import sys",
        "from azure.storage.blob import BlobServiceClient",
        "key = sys.stdin.read()",
        "svc = BlobServiceClient(account_url=sys.argv[1], credential={'account_name': sys.argv[2], 'account_key': key})",
        "sys.stdout.buffer.write(svc.get_blob_client(sys.argv[3], sys.argv[4]).download_blob().readall())");

    /**
     * The case "label: a second client reads the what the library wrote": the
     * road's file read back through the python client (script, which needs
     * module; the case says so and passes when it is missing) byte for byte.
     */
    static void secondClientReads(Check check, String label, String what, String module, String missing, String script,
                                  String secret, String endpoint, String user, String container, String name) {
        check.run(label + ": a second client reads the " + what + " the library wrote", () -> {
            if (!pythonHas(module)) {
                System.out.println("  (" + missing + " missing: second client not run)");
                return;
            }
            byte[] back = readWithPython(script, secret, endpoint, user, container, name);
            Check.that(java.util.Arrays.equals(StoreCases.pattern(300000, 5), back), "bytes equal");
        });
    }

    static boolean pythonHas(String module) {
        try {
            Process p = new ProcessBuilder("/usr/bin/python3", "-c", "import " + module).redirectErrorStream(true).start();
            p.getInputStream().readAllBytes();
            return p.waitFor() == 0;
        } catch (Exception e) {
            return false;
        }
    }

    static TreeMap<String, String> noProps() { return new TreeMap<>(); }
}
