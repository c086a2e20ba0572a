package com.zq.AmazonLibrary;

import com.zq.provider.Codec;
import java.nio.charset.StandardCharsets;
import java.util.Map;
import java.util.TreeMap;

/** Signs S3 requests with HMAC-SHA256 request signatures of version 4 ("AWS4-HMAC-SHA256"). */
final class SigV4Signer {
    static final String UNSIGNED = "UNSIGNED-PAYLOAD";

    private final String accessKey;
    private final byte[] secretSeed;
    private final String region;

    SigV4Signer(String accessKey, String secretKey, String region) {
        this.accessKey = accessKey;
        this.secretSeed = ("AWS4" + secretKey).getBytes(StandardCharsets.UTF_8);
        this.region = region;
    }

    /**
     * Answers the Authorization header for a request. headers holds every
     * header to sign (lower-case names), host and x-amz-date and
     * x-amz-content-sha256 among them; query holds the decoded query parameters.
     */
    String authorization(String method, String encodedPath, Map<String, String> query, TreeMap<String, String> headers,
                         String payloadHash, String amzDate) {
        StringBuilder canonical = new StringBuilder(256);
        canonical.append(method).append('\n').append(encodedPath.isEmpty() ? "/" : encodedPath).append('\n');
        TreeMap<String, String> sortedQuery = new TreeMap<>();
        for (Map.Entry<String, String> e : query.entrySet())
            sortedQuery.put(Codec.uriEncode(e.getKey(), false), Codec.uriEncode(e.getValue(), false));
        boolean first = true;
        for (Map.Entry<String, String> e : sortedQuery.entrySet()) {
            if (!first) canonical.append('&');
            canonical.append(e.getKey()).append('=').append(e.getValue());
            first = false;
        }
        canonical.append('\n');
        StringBuilder signed = new StringBuilder();
        for (Map.Entry<String, String> e : headers.entrySet()) {
            canonical.append(e.getKey()).append(':').append(e.getValue().trim().replaceAll(" +", " ")).append('\n');
            if (signed.length() > 0) signed.append(';');
            signed.append(e.getKey());
        }
        canonical.append('\n').append(signed).append('\n').append(payloadHash);
        String day = amzDate.substring(0, 8);
        String scope = day + "/" + region + "/s3/aws4_request";
        String toSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + Codec.hex(Codec.sha256(canonical.toString()));
        byte[] key = Codec.hmacSha256(secretSeed, day);
        key = Codec.hmacSha256(key, region);
        key = Codec.hmacSha256(key, "s3");
        key = Codec.hmacSha256(key, "aws4_request");
        String signature = Codec.hex(Codec.hmacSha256(key, toSign));
        return "AWS4-HMAC-SHA256 Credential=" + accessKey + "/" + scope + ", SignedHeaders=" + signed + ", Signature=" + signature;
    }

    void wipe() {
        Codec.wipe(secretSeed);
    }
}
