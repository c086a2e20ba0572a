package com.zq.AzureLibrary;

import com.zq.provider.Codec;
import java.net.URLDecoder;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Base64;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;

/** Signs blob service requests with the account's shared key. */
final class SharedKeySigner {
    private final String account;
    private final byte[] key;

    /** The key is the account key as the service hands it out (Base64). */
    SharedKeySigner(String account, String base64Key) throws IllegalArgumentException {
        this.account = account;
        this.key = Base64.getDecoder().decode(base64Key.trim());
    }

    /**
     * The Authorization header. headers holds the request's headers by
     * lower-case name (content-length when the body is not empty, x-ms-* and
     * the rest); encodedPath is the path as sent, query the decoded parameters.
     */
    String authorization(String method, String encodedPath, Map<String, String> query, TreeMap<String, String> headers) {
        StringBuilder s = new StringBuilder(256);
        s.append(method).append('\n');
        for (String h : new String[] {"content-encoding", "content-language", "content-length", "content-md5", "content-type",
                                      "date", "if-modified-since", "if-match", "if-none-match", "if-unmodified-since", "range"}) {
            String v = headers.get(h);
            if (h.equals("content-length") && "0".equals(v)) v = null;
            s.append(v == null ? "" : v).append('\n');
        }
        for (Map.Entry<String, String> e : headers.entrySet()) {
            if (e.getKey().startsWith("x-ms-")) s.append(e.getKey()).append(':').append(e.getValue().trim()).append('\n');
        }
        s.append('/').append(account).append(encodedPath.isEmpty() ? "/" : encodedPath);
        TreeMap<String, List<String>> params = new TreeMap<>();
        for (Map.Entry<String, String> e : query.entrySet())
            params.computeIfAbsent(e.getKey().toLowerCase(java.util.Locale.ROOT), k -> new ArrayList<>()).add(e.getValue());
        for (Map.Entry<String, List<String>> e : params.entrySet()) {
            List<String> values = e.getValue();
            values.sort(null);
            s.append('\n').append(e.getKey()).append(':').append(String.join(",", values));
        }
        String signature = Base64.getEncoder().encodeToString(hmac(s.toString()));
        return "SharedKey " + account + ":" + signature;
    }

    private byte[] hmac(String text) {
        return Codec.hmacSha256(key, text);
    }

    static String decode(String text) {
        return URLDecoder.decode(text, StandardCharsets.UTF_8);
    }

    void wipe() {
        Codec.wipe(key);
    }
}
