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
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.Arrays;
import java.util.Base64;
import java.util.List;
import javax.net.ssl.SSLException;

/**
 * The one HTTP client of a provider library instance. Certificates are
 * verified by the JDK's default trust store; nothing here relaxes that.
 */
public final class HttpTransport {
    private final HttpClient client;
    private ProxyCredentials credentials;  // set by the constructor only

    /**
     * A client through the first proxy of the document whose address can be
     * read (none: direct). When that proxy has a user, every request carries
     * its Basic credentials (the domain, a backslash and the user when a
     * domain is given). The JDK drops the Basic scheme on tunnels to https
     * services by default; such a proxy then answers 407.
     */
    public HttpTransport(InitDocument doc) {
        HttpClient.Builder builder = HttpClient.newBuilder()
                .version(HttpClient.Version.HTTP_1_1)
                .followRedirects(HttpClient.Redirect.NEVER)
                .connectTimeout(Duration.ofSeconds(60));
        for (InitDocument.Proxy proxy : doc == null ? List.<InitDocument.Proxy>of() : doc.proxies) {
            InetSocketAddress address = proxyAddress(proxy.url);
            if (address == null) continue;  // a proxy text that is no address is passed over
            builder.proxy(ProxySelector.of(address));
            if (!proxy.user.isEmpty())
                credentials = new ProxyCredentials(proxy.domain.isEmpty() ? proxy.user : proxy.domain + "\\" + proxy.user,
                                                   proxy.password());
            break;
        }
        client = builder.build();
    }

    static InetSocketAddress proxyAddress(String url) {
        try {
            URI proxy = URI.create(url.contains("://") ? url : "http://" + url);
            if (proxy.getHost() == null) return null;
            return InetSocketAddress.createUnresolved(proxy.getHost(), proxy.getPort() > 0 ? proxy.getPort() : 80);
        } catch (IllegalArgumentException e) {
            return null;
        }
    }

    /** Overwrites the proxy password; later requests carry no proxy credentials. */
    public void wipe() {
        if (credentials != null) credentials.wipe();
    }

    /** The proxy's user and password, made into a header value per request. */
    private static final class ProxyCredentials {
        private final byte[] user;
        private final char[] password;
        private boolean wiped;

        ProxyCredentials(String user, char[] password) {
            this.user = (user + ":").getBytes(StandardCharsets.UTF_8);
            this.password = password;
        }

        /** "Basic ..." or null once wiped. */
        synchronized String header() {
            if (wiped) return null;
            ByteBuffer secret = StandardCharsets.UTF_8.encode(CharBuffer.wrap(password));
            byte[] both = new byte[user.length + secret.remaining()];
            System.arraycopy(user, 0, both, 0, user.length);
            secret.get(both, user.length, both.length - user.length);
            if (secret.hasArray()) Arrays.fill(secret.array(), (byte) 0);
            String value = "Basic " + Base64.getEncoder().encodeToString(both);
            Arrays.fill(both, (byte) 0);
            return value;
        }

        synchronized void wipe() {
            wiped = true;
            Arrays.fill(password, '\0');
        }
    }

    /** The request with the proxy's credentials when there are any. */
    private HttpRequest withCredentials(HttpRequest request) {
        String header = credentials == null ? null : credentials.header();
        if (header == null) return request;
        return HttpRequest.newBuilder(request, (name, value) -> true).header("Proxy-Authorization", header).build();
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
                return client.send(withCredentials(request), handler);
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
