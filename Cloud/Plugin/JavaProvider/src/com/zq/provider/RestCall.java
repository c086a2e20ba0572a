package com.zq.provider;

import java.net.URI;
import java.net.http.HttpRequest;
import java.time.Duration;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.TreeMap;

/**
 * One request to a storage service before it is signed: the method, the path
 * (already encoded), the query, the service headers and the body. The backend
 * signs it and adds its headers to the request this makes.
 */
public final class RestCall {
    public final String method;
    public final String path;
    public final Map<String, String> query = new LinkedHashMap<>();
    public final TreeMap<String, String> headers = new TreeMap<>();
    public byte[] body;
    public int bodyLength;

    public RestCall(String method, String path) {
        this.method = method;
        this.path = path;
    }

    /** The request to origin ("scheme://host[:port]"), the path and the encoded query, with the body; no headers yet. */
    public HttpRequest.Builder request(String origin, Duration timeout) {
        StringBuilder uri = new StringBuilder(origin).append(path);
        boolean first = true;
        for (Map.Entry<String, String> e : query.entrySet()) {
            uri.append(first ? '?' : '&').append(Codec.uriEncode(e.getKey(), false)).append('=')
               .append(Codec.uriEncode(e.getValue(), false));
            first = false;
        }
        HttpRequest.BodyPublisher publisher = body == null
                ? HttpRequest.BodyPublishers.noBody()
                : HttpRequest.BodyPublishers.ofByteArray(body, 0, bodyLength);
        return HttpRequest.newBuilder(URI.create(uri.toString())).timeout(timeout).method(method, publisher);
    }

    /**
     * The service address of an account: "https://" when the text names no
     * scheme, trailing '/' dropped; refused when it is no address with a host.
     */
    public static URI endpoint(String text) throws ProviderError {
        String endpoint = text.contains("://") ? text : "https://" + text;
        while (endpoint.endsWith("/")) endpoint = endpoint.substring(0, endpoint.length() - 1);
        URI base;
        try {
            base = URI.create(endpoint);
        } catch (IllegalArgumentException e) {
            throw new ProviderError(Ordinals.INVALID_ARGUMENT, "endpoint is not an address");
        }
        if (base.getHost() == null) throw new ProviderError(Ordinals.INVALID_ARGUMENT, "endpoint without host");
        return base;
    }
}
