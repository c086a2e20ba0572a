package com.zq.providertests;

import com.zq.AmazonLibrary.S3Backend;
import com.zq.AzureLibrary.BlobBackend;
import com.zq.provider.HttpTransport;
import com.zq.provider.InitDocument;
import com.zq.provider.Ordinals;
import com.zq.provider.StoreBackend;

/**
 * Provider library tests against live storage peers. Arguments: the peer
 * folder of the set-up. Exits 77 (skipped) when no peer is installed there.
 */
public final class ProviderPeerTests {
    static String s3Document(String endpoint, String key, String secret, String bucket) {
        return "<CloudVendorInitialization><VendorName Name=\"AmazonS3\"><BucketName>" + bucket
                + "</BucketName><Region></Region><RRS>0</RRS><Credentials><CertificatePath/><CertificatePwd/></Credentials>"
                + "<VendorURL>" + endpoint + "</VendorURL><Log><LogLevel>1</LogLevel></Log><UserName>" + key
                + "</UserName><UserPassword>" + secret + "</UserPassword></VendorName></CloudVendorInitialization>";
    }

    static String azureDocument(String endpoint, String account, String key, String container) {
        return "<CloudVendorInitialization><VendorName Name=\"Azure\"><ContainerName>" + container
                + "</ContainerName><Credentials><CertificatePath/><CertificatePwd/></Credentials>"
                + "<VendorURL>" + endpoint + "</VendorURL><Log><LogLevel>1</LogLevel></Log><UserName>" + account
                + "</UserName><UserPassword>" + key + "</UserPassword></VendorName></CloudVendorInitialization>";
    }

    /** The document with a proxy part put before the end of VendorName. */
    static String withProxy(String document, String proxyPart) {
        return document.replace("</VendorName>", proxyPart + "</VendorName>");
    }

    static String proxyServer(String url, String domain, String user, String password) {
        return "<ProxyServer><ProxyServerURL>" + url + "</ProxyServerURL><ProxyDomain>" + domain + "</ProxyDomain><ProxyPassword>"
                + password + "</ProxyPassword><ProxyUserName>" + user + "</ProxyUserName></ProxyServer>";
    }

    static String proxyEntry(int order, String domain, String user, String password, String url) {
        return "<Proxy><PreferenceOrder>" + order + "</PreferenceOrder><ProxyDomain>" + domain + "</ProxyDomain><ProxyUserName>"
                + user + "</ProxyUserName><ProxyPassword>" + password + "</ProxyPassword><ProxyServerURL>" + url
                + "</ProxyServerURL></Proxy>";
    }

    /** The proxy parts of a document: the order of use, the passwords kept and wiped. */
    static void proxyDocument(Check check) {
        check.run("the document's proxies: the account's first, then by preference order", () -> {
            String doc = withProxy(s3Document("http://127.0.0.1:1", "k", "s", "b"),
                    proxyServer("http://account:3128", "", "acc", "pa")
                    + "<ProxyDetails><ProxyCount>4</ProxyCount>" + proxyEntry(2, "", "auto", "p2", "http://auto:80")
                    + proxyEntry(1, "", "script", "p1", "http://script:81") + proxyEntry(0, "D", "manual", "p0", "http://manual:82")
                    + proxyEntry(0, "", "none", "x", "") + "</ProxyDetails>");
            InitDocument parsed = InitDocument.parse(doc);
            StringBuilder order = new StringBuilder();
            for (InitDocument.Proxy p : parsed.proxies) order.append(p.user).append('@').append(p.url).append(' ');
            Check.equal("acc@http://account:3128 manual@http://manual:82 script@http://script:81 auto@http://auto:80 ",
                        order.toString(), "order (a proxy without address left out)");
            Check.equal("D", parsed.proxies.get(1).domain, "domain");
            Check.equal("p0", new String(parsed.proxies.get(1).password()), "password");
            parsed.wipe();
            for (InitDocument.Proxy p : parsed.proxies)
                Check.that(new String(p.password()).chars().allMatch(c -> c == 0), "wiped: " + p.user);
            Check.that(!parsed.toString().contains("p0") && !parsed.toString().contains("pa"), "no password in the text");
        });
    }

    /** A store reached through a proxy that asks for credentials. */
    /** The store of the account the document describes, made by factory over a transport of its own. */
    static StoreBackend open(String document, StoreFactory factory) throws Exception {
        InitDocument doc = InitDocument.parse(document);
        return factory.open(doc, new HttpTransport(doc));
    }

    /**
     * The store cases on the account's container, then the proxy cases on its
     * container "nox-proxy" (document: the account's document for a container).
     */
    static StoreBackend storeAndProxyCases(Check check, String name, java.util.function.UnaryOperator<String> document,
                                           String container, StoreFactory factory) throws Exception {
        StoreBackend store = open(document.apply(container), factory);
        StoreCases.run(check, name, store);
        proxyCases(check, name, document.apply("nox-proxy"), factory);
        return store;
    }

    /** A store whose credential the peer refuses: the check and a put answer ACCESS_DENIED. */
    static void refused(StoreBackend wrong) throws Exception {
        Check.equal(Ordinals.ACCESS_DENIED, StoreCases.ordinalOf(() -> wrong.checkContainer(false)), "check");
        Check.equal(Ordinals.ACCESS_DENIED, StoreCases.ordinalOf(() -> wrong.put("w", new byte[3], 3, null)), "put");
    }

    static void proxyCases(Check check, String name, String document, StoreFactory factory) {
        check.run(name + ": through a proxy with the account's proxy credentials", () -> {
            try (CredentialProxy proxy = new CredentialProxy("NOX\\agent", "proxy-secret")) {
                InitDocument doc = InitDocument.parse(withProxy(document, proxyServer(proxy.url(), "NOX", "agent", "proxy-secret")));
                HttpTransport http = new HttpTransport(doc);
                StoreBackend store = factory.open(doc, http);
                store.checkContainer(true);
                store.put("proxied", StoreCases.pattern(5000, 3), 5000, null);
                byte[] back = new byte[5000];
                Check.equal(5000, store.get("proxied", 0, back, 5000), "read back");
                Check.that(java.util.Arrays.equals(StoreCases.pattern(5000, 3), back), "bytes equal");
                Check.that(proxy.forwarded.get() >= 3, "the calls went through the proxy");
                store.delete("proxied");
                http.wipe();
            }
        });
        check.run(name + ": a machine proxy of the settings, by preference order", () -> {
            try (CredentialProxy proxy = new CredentialProxy("agent", "pw")) {
                String details = "<ProxyDetails><ProxyCount>2</ProxyCount>"
                        + proxyEntry(5, "", "agent", "wrong", "http://127.0.0.1:1")
                        + proxyEntry(1, "", "agent", "pw", proxy.url()) + "</ProxyDetails>";
                StoreBackend store = open(withProxy(document, details), factory);
                store.checkContainer(true);
                Check.that(proxy.forwarded.get() >= 1, "the preferred proxy was used");
            }
        });
        check.run(name + ": a wrong proxy password is reported as such, never success", () -> {
            try (CredentialProxy proxy = new CredentialProxy("agent", "right")) {
                StoreBackend store = open(withProxy(document, proxyServer(proxy.url(), "", "agent", "wrong")), factory);
                Check.equal(Ordinals.PROXY_AUTH, StoreCases.ordinalOf(() -> store.checkContainer(false)), "check");
                Check.equal(Ordinals.PROXY_AUTH, StoreCases.ordinalOf(() -> store.put("w", new byte[3], 3, null)), "put");
                Check.equal(0, proxy.forwarded.get(), "nothing went through");
                Check.that(proxy.refused.get() >= 2, "the proxy was asked");
            }
        });
    }

    interface StoreFactory {
        StoreBackend open(InitDocument doc, HttpTransport http) throws Exception;
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 1) {
            System.out.println("usage: ProviderPeerTests <peer folder>");
            System.exit(2);
        }
        Check check = new Check();
        LibraryCases.signatures(check, "com.zq.AmazonLibrary.ZQS3PlugInLibrary", "com/zq/AmazonLibrary", LibraryCases.S3_ONLY);
        LibraryCases.signatures(check, "com.zq.AzureLibrary.ZQAzurePlugInLibrary", "com/zq/AzureLibrary", LibraryCases.AZURE_ONLY);
        check.run("the S3 request signature matches the published example", () -> {
            String differs = com.zq.AmazonLibrary.SignerCases.publishedGetObjectExample();
            Check.that(differs == null, "signature: " + differs);
        });
        proxyDocument(check);
        try (Peers peers = new Peers(args[0])) {
            if (!peers.hasS3() && !peers.hasAzure()) {
                System.out.println("SKIPPED: no storage peers under " + args[0] + " (scripts/deps.sh installs them)");
                System.exit(77);
            }
            if (peers.hasS3()) {
                String endpoint = peers.startS3();
                StoreBackend store = storeAndProxyCases(check, "s3", c -> s3Document(endpoint, Peers.S3_KEY, Peers.S3_SECRET, c),
                                                        "nox-bucket", S3Backend::new);
                // The S3 peer checks the access key id but not version 4 signatures: an
                // unknown key stands for a wrong credential here; the signature itself is
                // checked against published vectors (SignerCases) and by the blob peer.
                check.run("s3: an unknown access key is refused by the peer", () -> {
                    StoreBackend wrong = open(s3Document(endpoint, "NOSUCHKEY", "not-the-secret", "nox-bucket"), S3Backend::new);
                    refused(wrong);
                    Check.that(!store.listContainers().isEmpty() && store.head("w") == null, "nothing stored");
                });
                String document = s3Document(endpoint, Peers.S3_KEY, Peers.S3_SECRET, "nox-lib");
                Lib s3lib = new Lib(new com.zq.AmazonLibrary.ZQS3PlugInLibrary("/tmp"));
                LibraryCases.road(check, "S3 library", s3lib, "com/zq/AmazonLibrary", "S3Init", document);
                LibraryCases.secondClientReads(check, "S3 library", "object", "boto3", "python3-boto3", LibraryCases.BOTO,
                                               Peers.S3_SECRET, endpoint, Peers.S3_KEY, "nox-lib", "root\\file.bin");
                check.run("S3 library: buckets and regions", () -> {
                    Object b = s3lib.call("GetListBuckets", "()Lcom/zq/AmazonLibrary/ZQListBuckets;");
                    Check.equal(0, Lib.ordinal(b), "list");
                    boolean found = false;
                    for (Object x : (Object[]) Lib.field(b, "buckets")) found |= "nox-lib".equals(Lib.field(x, "bucketName"));
                    Check.that(found, "the account's bucket is listed");
                    Object r = s3lib.call("GetBucketRegion", "(Ljava/lang/String;)Lcom/zq/AmazonLibrary/CCreateFnValue;", "nox-lib");
                    Check.equal(0, Lib.ordinal(r), "region");
                    Check.equal("us-east-1", Lib.field(r, "objHandle"), "region text");
                });
                check.run("S3 library: after the de-initialisation calls fail", () -> {
                    Check.equal(0, Lib.ordinal(s3lib.call("S3DeInit", "()" + LibraryCases.ERR)), "deinit");
                    Check.equal(Ordinals.FAILURE, Lib.ordinal(s3lib.call("CheckConnectivity", "()" + LibraryCases.ERR)), "check");
                });
            } else {
                System.out.println("SKIPPED s3 cases: s3rver missing under " + args[0]);
            }
            if (peers.hasAzure()) {
                String endpoint = peers.startAzure();
                StoreBackend store = storeAndProxyCases(check, "blob",
                                                        c -> azureDocument(endpoint, Peers.AZ_ACCOUNT, Peers.AZ_KEY, c),
                                                        "nox-container", BlobBackend::new);
                check.run("blob: a wrong account key is refused by the peer", () -> {
                    String wrongKey = java.util.Base64.getEncoder().encodeToString(new byte[64]);
                    StoreBackend wrong = open(azureDocument(endpoint, Peers.AZ_ACCOUNT, wrongKey, "nox-container"), BlobBackend::new);
                    refused(wrong);
                    Check.equal(Ordinals.ACCESS_DENIED, StoreCases.ordinalOf(() -> wrong.head("plain")), "head");
                    Check.that(store.head("w") == null, "nothing stored");
                });
                String document = azureDocument(endpoint, Peers.AZ_ACCOUNT, Peers.AZ_KEY, "nox-lib");
                Lib azlib = new Lib(new com.zq.AzureLibrary.ZQAzurePlugInLibrary("/tmp"));
                LibraryCases.road(check, "Azure library", azlib, "com/zq/AzureLibrary", "AzureInit", document);
                LibraryCases.secondClientReads(check, "Azure library", "blob", "azure.storage.blob", "python3-azure-storage",
                                               LibraryCases.BLOB, Peers.AZ_KEY, endpoint, Peers.AZ_ACCOUNT, "nox-lib",
                                               "root/file.bin");
                check.run("Azure library: a wrong key is refused and reported", () -> {
                    String wrongKey = java.util.Base64.getEncoder().encodeToString(new byte[64]);
                    Lib bad = new Lib(new com.zq.AzureLibrary.ZQAzurePlugInLibrary("/tmp"));
                    Check.equal(0, Lib.ordinal(bad.call("AzureInit", "(Ljava/lang/String;Ljava/lang/String;)" + LibraryCases.ERR,
                                                        azureDocument(endpoint, Peers.AZ_ACCOUNT, wrongKey, "nox-lib"), "/tmp")), "init");
                    Check.equal(Ordinals.ACCESS_DENIED, Lib.ordinal(bad.call("CheckConnectivity", "()" + LibraryCases.ERR)), "check");
                    Object w = bad.call("WriteCachedObject", "(Ljava/lang/String;[BJ[Lcom/zq/AzureLibrary/CPluginMetaData;)"
                                        + "Lcom/zq/AzureLibrary/CWObjectHandleFnValue;", "root\\bad", new byte[4], 4L, null);
                    Check.equal(Ordinals.ACCESS_DENIED, Lib.ordinal(w), "write");
                });
                check.run("Azure library: an Azure account has no service data", () -> {
                    Object k = azlib.call("getStorageKey", "(Ljava/lang/String;Ljava/lang/String;)Lcom/zq/plugin/model/CString;", "m", "s");
                    Check.equal(Ordinals.NOT_SUPPORTED, Lib.ordinal(k), "storage key");
                });
                check.run("Azure library: the maker's service keeps machines, archive sets, key and job reports", () -> {
                    Lib svc = new Lib(new com.zq.AzureLibrary.ZQAzurePlugInLibrary("/tmp"));
                    String doc6 = azureDocument(endpoint, Peers.AZ_ACCOUNT, Peers.AZ_KEY, "nox-service")
                            .replace("Name=\"Azure\"", "Name=\"VAZizoz\"");
                    String sig = "(Ljava/lang/String;Ljava/lang/String;)Lcom/zq/plugin/model/CString;";
                    Check.equal(0, Lib.ordinal(svc.call("AzureInit", "(Ljava/lang/String;Ljava/lang/String;)" + LibraryCases.ERR, doc6, "/tmp")), "init");
                    Check.equal(0, Lib.ordinal(svc.call("CheckConnectivity", "()" + LibraryCases.ERR)), "check");
                    Object k1 = svc.call("getStorageKey", sig, "machine-1", "set-a");
                    Object k2 = svc.call("getStorageKey", sig, "machine-2", "set-b");
                    Check.equal(0, Lib.ordinal(k1), "key");
                    Check.equal(Lib.field(k1, "value"), Lib.field(k2, "value"), "the same key for the account");
                    Object k3 = svc.call("updateStorageKey", "()Lcom/zq/plugin/model/CString;");
                    Check.that(!Lib.field(k3, "value").equals(Lib.field(k1, "value")), "a renewed key differs");
                    Check.equal(Lib.field(k3, "value"), Lib.field(svc.call("getStorageKey", sig, "", ""), "value"), "renewed key kept");
                    Check.equal(Ordinals.INVALID_ARGUMENT, Lib.ordinal(svc.call("getStorageKey", sig, "a\\..\\b", "")), "one name only");
                    Object machines = svc.call("getServerNameList", "()Lcom/zq/plugin/model/CArrayOfString;");
                    Check.equal("[machine-1, machine-2]", java.util.Arrays.toString((String[]) Lib.field(machines, "arrayOfString")), "machines");
                    Object sets = svc.call("GetArchiveSet", "()Lcom/zq/AzureLibrary/ZQListContainers;");
                    Object[] list = (Object[]) Lib.field(sets, "containers");
                    Check.equal(2, list.length, "archive sets");
                    Check.equal("set-a", Lib.field(list[0], "containerName"), "first set");
                    Check.equal(0, Lib.ordinal(svc.call("addJobInfo", "(JJJJJJ)" + LibraryCases.ERR, 100L, 200L, 7L, 1L, 0L, 4096L)), "job");
                    Object info = svc.call("GetAccountInfo", "()Lcom/zq/AzureLibrary/CGetAccountInfoFnValue;");
                    Check.equal(0, Lib.ordinal(info), "info");
                    Check.equal(Peers.AZ_ACCOUNT, Lib.field(info, "accountIndentity"), "identity");
                    Object name = svc.call("GetContainerName", "()Lcom/zq/AzureLibrary/CUniqueAccountValue;");
                    Check.equal("nox-service", Lib.field(name, "accountName"), "container name");
                    Check.equal(123L, svc.call("GetObjectActualSize", "(JJ)J", 5L, 123L), "actual size");
                    Check.equal(0, Lib.ordinal(svc.call("DeleteContainer", "()" + LibraryCases.ERR)), "delete container");
                    Check.that(!store.listContainers().contains("nox-service"), "container gone");
                });
            } else {
                System.out.println("SKIPPED blob cases: azurite missing under " + args[0]);
            }
        }
        System.exit(check.finish());
    }
}
