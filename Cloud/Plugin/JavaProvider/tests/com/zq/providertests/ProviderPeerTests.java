package com.zq.providertests;

import com.zq.AmazonLibrary.S3Backend;
import com.zq.AzureLibrary.BlobBackend;
import com.zq.provider.HttpTransport;
import com.zq.provider.InitDocument;
import com.zq.provider.Ordinals;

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

    public static void main(String[] args) throws Exception {
        if (args.length < 1) {
            System.out.println("usage: ProviderPeerTests <peer folder>");
            System.exit(2);
        }
        Check check = new Check();
        check.run("the S3 request signature matches the published example", () -> {
            String differs = com.zq.AmazonLibrary.SignerCases.publishedGetObjectExample();
            Check.that(differs == null, "signature: " + differs);
        });
        try (Peers peers = new Peers(args[0])) {
            if (!peers.hasS3() && !peers.hasAzure()) {
                System.out.println("SKIPPED: no storage peers under " + args[0] + " (scripts/deps.sh installs them)");
                System.exit(77);
            }
            if (peers.hasS3()) {
                String endpoint = peers.startS3();
                InitDocument doc = InitDocument.parse(s3Document(endpoint, Peers.S3_KEY, Peers.S3_SECRET, "nox-bucket"));
                S3Backend store = new S3Backend(doc, new HttpTransport(doc));
                StoreCases.run(check, "s3", store);
                // The S3 peer checks the access key id but not version 4 signatures: an
                // unknown key stands for a wrong credential here; the signature itself is
                // checked against published vectors (SignerCases) and by the blob peer.
                check.run("s3: an unknown access key is refused by the peer", () -> {
                    InitDocument bad = InitDocument.parse(s3Document(endpoint, "NOSUCHKEY", "not-the-secret", "nox-bucket"));
                    S3Backend wrong = new S3Backend(bad, new HttpTransport(bad));
                    Check.equal(Ordinals.ACCESS_DENIED, StoreCases.ordinalOf(() -> wrong.checkContainer(false)), "check");
                    Check.equal(Ordinals.ACCESS_DENIED, StoreCases.ordinalOf(() -> wrong.put("w", new byte[3], 3, null)), "put");
                    Check.that(!store.listContainers().isEmpty() && store.head("w") == null, "nothing stored");
                });
            } else {
                System.out.println("SKIPPED s3 cases: s3rver missing under " + args[0]);
            }
            if (peers.hasAzure()) {
                String endpoint = peers.startAzure();
                InitDocument doc = InitDocument.parse(azureDocument(endpoint, Peers.AZ_ACCOUNT, Peers.AZ_KEY, "nox-container"));
                BlobBackend store = new BlobBackend(doc, new HttpTransport(doc));
                StoreCases.run(check, "blob", store);
                check.run("blob: a wrong account key is refused by the peer", () -> {
                    String wrongKey = java.util.Base64.getEncoder().encodeToString(new byte[64]);
                    InitDocument bad = InitDocument.parse(azureDocument(endpoint, Peers.AZ_ACCOUNT, wrongKey, "nox-container"));
                    BlobBackend wrong = new BlobBackend(bad, new HttpTransport(bad));
                    Check.equal(Ordinals.ACCESS_DENIED, StoreCases.ordinalOf(() -> wrong.checkContainer(false)), "check");
                    Check.equal(Ordinals.ACCESS_DENIED, StoreCases.ordinalOf(() -> wrong.put("w", new byte[3], 3, null)), "put");
                    Check.equal(Ordinals.ACCESS_DENIED, StoreCases.ordinalOf(() -> wrong.head("plain")), "head");
                    Check.that(store.head("w") == null, "nothing stored");
                });
            } else {
                System.out.println("SKIPPED blob cases: azurite missing under " + args[0]);
            }
        }
        System.exit(check.finish());
    }
}
