package com.zq.provider;

import java.io.IOException;
import java.io.InputStream;
import java.net.ConnectException;
import java.net.InetSocketAddress;
import java.net.ProxySelector;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpConnectTimeoutException;
import java.net.http.HttpHeaders;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.time.Duration;
import javax.net.ssl.SSLException;

/**
 * The one HTTP client of a provider library instance. Certificates are
 * verified by the JDK's default trust store; nothing here relaxes that.
 */
public final class HttpTransport {
    private final HttpClient client;

    public HttpTransport(InitDocument doc) {
        HttpClient.Builder builder = HttpClient.newBuilder()
                .version(HttpClient.Version.HTTP_1_1)
                .followRedirects(HttpClient.Redirect.NEVER)
                .connectTimeout(Duration.ofSeconds(60));
        if (doc != null && !doc.proxyUrl.isEmpty()) {
            try {
                String text = doc.proxyUrl.contains("://") ? doc.proxyUrl : "http://" + doc.proxyUrl;
                URI proxy = URI.create(text);
                int port = proxy.getPort() > 0 ? proxy.getPort() : 80;
                builder.proxy(ProxySelector.of(new InetSocketAddress(proxy.getHost(), port)));
            } catch (IllegalArgumentException e) {
                // A proxy text that is no address leaves the connection direct.
            }
        }
        client = builder.build();
    }

    /** Tries a request may take: a kept-alive connection the server closed meanwhile fails the first. */
    static final int ATTEMPTS = 3;

    public HttpResponse<byte[]> send(HttpRequest request) throws ProviderError {
        return send(request, HttpResponse.BodyHandlers.ofByteArray());
    }

    public HttpResponse<InputStream> sendStream(HttpRequest request) throws ProviderError {
        return send(request, HttpResponse.BodyHandlers.ofInputStream());
    }

    /**
     * Sends a request, again when the connection broke before an answer came:
     * every request the libraries make is idempotent (whole-object writes,
     * reads, deletes, property replacement). Certificate failures and
     * answered requests are never repeated.
     */
    private <T> HttpResponse<T> send(HttpRequest request, HttpResponse.BodyHandler<T> handler) throws ProviderError {
        ProviderError last = null;
        for (int attempt = 0; attempt < ATTEMPTS; attempt++) {
            try {
                return client.send(request, handler);
            } catch (IOException e) {
                last = transportError(e);
                if (last.ordinal() == Ordinals.CERTIFICATE) break;
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new ProviderError(Ordinals.CONNECT, "interrupted");
            }
        }
        throw last;
    }

    /** The error a service's answer of an unexpected status stands for. */
    public interface ErrorReader {
        ProviderError of(int status, HttpHeaders headers, byte[] body);
    }

    /**
     * Reads up to length bytes from offset into buffer with a ranged GET and
     * answers how many came: fewer at the end of the object, 0 when offset is
     * past it (416). A service that answers the whole object (200) has the
     * bytes before offset skipped. Another status is the error errors reads.
     */
    public int readRange(HttpRequest request, long offset, byte[] buffer, int length, ErrorReader errors)
            throws ProviderError {
        HttpResponse<InputStream> r = sendStream(request);
        try (InputStream in = r.body()) {
            int status = r.statusCode();
            if (status == 416) return 0;
            if (status != 200 && status != 206) throw errors.of(status, r.headers(), in.readAllBytes());
            if (status == 200 && offset > 0) in.skipNBytes(offset);
            int total = 0;
            while (total < length) {
                int n = in.read(buffer, total, length - total);
                if (n < 0) break;
                total += n;
            }
            return total;
        } catch (IOException e) {
            throw transportError(e);
        }
    }

    public static ProviderError transportError(IOException e) {
        for (Throwable t = e; t != null; t = t.getCause()) {
            if (t instanceof SSLException) return new ProviderError(Ordinals.CERTIFICATE, "TLS: " + t.getClass().getSimpleName());
            if (t instanceof ConnectException || t instanceof HttpConnectTimeoutException)
                return new ProviderError(Ordinals.CONNECT, "cannot connect");
        }
        return new ProviderError(Ordinals.NETWORK, "transfer failed: " + e.getClass().getSimpleName());
    }

    /** The ordinal for an HTTP status when the body names no more exact error. */
    public static int ordinalForStatus(int status) {
        switch (status) {
            case 401:
            case 403: return Ordinals.ACCESS_DENIED;
            case 404: return Ordinals.NOT_FOUND;
            case 407: return Ordinals.PROXY_AUTH;
            case 400: return Ordinals.INVALID_ARGUMENT;
            case 503: return Ordinals.SERVICE_UNAVAILABLE;
            default: return Ordinals.PROVIDER;
        }
    }
}
