package com.zq.AmazonLibrary;

import com.zq.provider.Codec;
import com.zq.provider.ContainerPath;
import com.zq.provider.HttpTransport;
import com.zq.provider.InitDocument;
import com.zq.provider.Ordinals;
import com.zq.provider.ProviderError;
import com.zq.provider.RestCall;
import com.zq.provider.StoreBackend;
import com.zq.provider.StoredObject;
import com.zq.provider.XmlText;
import java.io.IOException;
import java.io.InputStream;
import java.net.URI;
import java.net.http.HttpHeaders;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.time.ZonedDateTime;
import java.time.format.DateTimeFormatter;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.function.Consumer;
import org.w3c.dom.Element;

/** One bucket at an S3 service, addressed path-style below the account's endpoint. */
public final class S3Backend implements StoreBackend {
    private static final String META = "x-amz-meta-";
    private static final Duration TIMEOUT = Duration.ofMinutes(10);

    private final HttpTransport http;
    private final SigV4Signer signer;
    private final URI base;
    private final String basePath;
    private final ContainerPath where;
    private final String bucket;
    private final String keyPrefix;  // the account's folder in the bucket ("" or ending in '/')
    private final String containerText;
    private final String region;

    public S3Backend(InitDocument doc, HttpTransport http) throws ProviderError {
        this.http = http;
        where = new ContainerPath(doc.container);
        this.bucket = where.container;
        this.keyPrefix = where.prefix;
        this.containerText = doc.container;
        this.region = doc.region.isEmpty() ? "us-east-1" : doc.region;
        base = RestCall.endpoint(doc.endpoint.isEmpty() ? "https://s3." + region + ".amazonaws.com" : doc.endpoint);
        basePath = base.getRawPath() == null ? "" : base.getRawPath();
        if (doc.userName.isEmpty()) throw new ProviderError(Ordinals.ACCESS_DENIED, "no access key");
        signer = new SigV4Signer(doc.userName, doc.secret(), region);
    }

    @Override
    public String container() { return containerText; }

    String region() { return region; }

    String endpointText() { return base.toString(); }

    private String bucketPath(String bucketName) { return basePath + "/" + Codec.uriEncode(bucketName, false); }

    /** The path of an object of the account, below its folder in the bucket. */
    private String objectPath(String key) { return bucketPath(bucket) + "/" + Codec.uriEncode(keyPrefix + key, true); }

    private HttpRequest build(RestCall call) {
        String amzDate = Codec.now(Codec.AMZ_DATE);
        String payloadHash = call.body == null || call.bodyLength == 0
                ? Codec.hex(Codec.sha256(new byte[0], 0, 0))
                : Codec.hex(Codec.sha256(call.body, 0, call.bodyLength));
        TreeMap<String, String> headers = new TreeMap<>(call.headers);
        String host = base.getHost() + (base.getPort() > 0 ? ":" + base.getPort() : "");
        headers.put("host", host);
        headers.put("x-amz-date", amzDate);
        headers.put("x-amz-content-sha256", payloadHash);
        String authorization = signer.authorization(call.method, call.path, call.query, headers, payloadHash, amzDate);
        HttpRequest.Builder b = call.request(base.getScheme() + "://" + host, TIMEOUT);
        for (Map.Entry<String, String> e : headers.entrySet()) {
            if (!e.getKey().equals("host")) b.header(e.getKey(), e.getValue());
        }
        b.header("Authorization", authorization);
        return b.build();
    }

    private static ProviderError errorOf(int status, byte[] body) {
        String code = XmlText.errorCode(body);
        int ordinal = HttpTransport.ordinalForStatus(status);
        if (code != null) {
            switch (code) {
                case "NoSuchKey":
                case "NoSuchBucket": ordinal = Ordinals.NOT_FOUND; break;
                case "SignatureDoesNotMatch":
                case "InvalidAccessKeyId":
                case "AccessDenied": ordinal = Ordinals.ACCESS_DENIED; break;
                case "RequestTimeTooSkewed": ordinal = Ordinals.CLOCK_SKEW; break;
                case "InvalidBucketName": ordinal = Ordinals.INVALID_CONTAINER; break;
                case "SlowDown":
                case "ServiceUnavailable": ordinal = Ordinals.SERVICE_UNAVAILABLE; break;
                default: break;
            }
        }
        return new ProviderError(ordinal, status, "S3 answered " + status + (code == null ? "" : " " + code));
    }

    private HttpResponse<byte[]> exchange(RestCall call, int... good) throws ProviderError {
        HttpResponse<byte[]> r = http.send(build(call));
        for (int g : good) if (r.statusCode() == g) return r;
        throw errorOf(r.statusCode(), r.body());
    }

    private static void addProperties(RestCall call, Map<String, String> properties) throws ProviderError {
        if (properties == null) return;
        for (Map.Entry<String, String> e : properties.entrySet()) {
            String name = e.getKey().toLowerCase(java.util.Locale.ROOT);
            String value = e.getValue() == null ? "" : e.getValue();
            if (!printable(name) || !printable(value) || name.isEmpty())
                throw new ProviderError(Ordinals.INVALID_ARGUMENT, "property text the service cannot carry");
            call.headers.put(META + name, value);
        }
    }

    static boolean printable(String s) {
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            if (c < 0x20 || c > 0x7E) return false;
        }
        return true;
    }

    @Override
    public void put(String name, byte[] data, int length, Map<String, String> properties) throws ProviderError {
        RestCall call = new RestCall("PUT", objectPath(name));
        call.body = data;
        call.bodyLength = length;
        addProperties(call, properties);
        exchange(call, 200);
    }

    @Override
    public int get(String name, long offset, byte[] buffer, int length) throws ProviderError {
        if (length <= 0) return 0;
        RestCall call = new RestCall("GET", objectPath(name));
        call.headers.put("range", "bytes=" + offset + "-" + (offset + length - 1));
        return http.readRange(build(call), offset, buffer, length, (status, headers, body) -> errorOf(status, body));
    }

    private static Map<String, String> propertiesOf(HttpHeaders headers) {
        Map<String, String> out = new TreeMap<>(String.CASE_INSENSITIVE_ORDER);
        for (Map.Entry<String, List<String>> e : headers.map().entrySet()) {
            String key = e.getKey().toLowerCase(java.util.Locale.ROOT);
            if (key.startsWith(META) && !e.getValue().isEmpty()) out.put(key.substring(META.length()), e.getValue().get(0));
        }
        return out;
    }

    static long parseHttpDate(String text) {
        if (text == null) return 0;
        try {
            return ZonedDateTime.parse(text, DateTimeFormatter.RFC_1123_DATE_TIME).toInstant().toEpochMilli();
        } catch (RuntimeException e) {
            return 0;
        }
    }

    static long parseIsoDate(String text) {
        if (text == null) return 0;
        try {
            return java.time.Instant.parse(text.trim()).toEpochMilli();
        } catch (RuntimeException e) {
            return 0;
        }
    }

    @Override
    public StoredObject head(String name) throws ProviderError {
        HttpResponse<byte[]> r = http.send(build(new RestCall("HEAD", objectPath(name))));
        if (r.statusCode() == 404) return null;
        if (r.statusCode() != 200) throw errorOf(r.statusCode(), null);
        long size = r.headers().firstValueAsLong("content-length").orElse(0);
        long modified = parseHttpDate(r.headers().firstValue("last-modified").orElse(null));
        return new StoredObject(name, size, modified, propertiesOf(r.headers()));
    }

    /**
     * One ranged GET of the object's first bytes: its properties, change time
     * and length come with them (the length from the range's total). An empty
     * object (416) and an answer without a total are described by a HEAD.
     */
    @Override
    public StoredObject.Start start(String name, int limit) throws ProviderError {
        if (limit <= 0) return StoreBackend.super.start(name, limit);
        RestCall call = new RestCall("GET", objectPath(name));
        call.headers.put("range", "bytes=0-" + (limit - 1));
        HttpResponse<InputStream> r = http.sendStream(build(call));
        long size = -1;
        byte[] bytes;
        try (InputStream in = r.body()) {
            int status = r.statusCode();
            if (status == 404) return null;
            if (status != 200 && status != 206 && status != 416) throw errorOf(status, in.readAllBytes());
            if (status == 206) size = rangeTotal(r.headers().firstValue("content-range").orElse(null));
            else if (status == 200) size = r.headers().firstValueAsLong("content-length").orElse(-1);
            if (size < 0) return describedByHead(name);
            bytes = in.readNBytes((int) Math.min(size, limit));
        } catch (IOException e) {
            throw HttpTransport.transportError(e);
        }
        long modified = parseHttpDate(r.headers().firstValue("last-modified").orElse(null));
        return new StoredObject.Start(new StoredObject(name, size, modified, propertiesOf(r.headers())), bytes);
    }

    private StoredObject.Start describedByHead(String name) throws ProviderError {
        StoredObject o = head(name);
        if (o == null) return null;
        return new StoredObject.Start(o, o.size == 0 ? new byte[0] : null);
    }

    /** The total of a Content-Range "bytes A-B/TOTAL"; -1 when it names none. */
    static long rangeTotal(String text) {
        if (text == null) return -1;
        int slash = text.lastIndexOf('/');
        if (slash < 0 || !text.trim().toLowerCase(java.util.Locale.ROOT).startsWith("bytes ")) return -1;
        try {
            long total = Long.parseLong(text.substring(slash + 1).trim());
            return total < 0 ? -1 : total;
        } catch (NumberFormatException e) {
            return -1;
        }
    }

    @Override
    public void setProperties(String name, Map<String, String> properties) throws ProviderError {
        RestCall call = new RestCall("PUT", objectPath(name));
        call.headers.put("x-amz-copy-source", objectPath(name).substring(basePath.length()));
        call.headers.put("x-amz-metadata-directive", "REPLACE");
        addProperties(call, properties);
        HttpResponse<byte[]> r = exchange(call, 200);
        // A copy can fail after its status line: the body then holds an error.
        byte[] body = r.body();
        if (body != null && body.length > 0 && new String(body, StandardCharsets.UTF_8).contains("<Error>"))
            throw errorOf(500, body);
    }

    @Override
    public void delete(String name) throws ProviderError {
        HttpResponse<byte[]> r = http.send(build(new RestCall("DELETE", objectPath(name))));
        int s = r.statusCode();
        if (s == 204 || s == 200 || s == 404) return;
        throw errorOf(s, r.body());
    }

    @Override
    public void list(String prefix, Consumer<StoredObject> each) throws ProviderError {
        String marker = "";
        while (true) {
            RestCall call = new RestCall("GET", bucketPath(bucket));
            if (!marker.isEmpty()) call.query.put("marker", marker);
            call.query.put("max-keys", "1000");
            call.query.put("prefix", keyPrefix + prefix);
            Element root = XmlText.parse(exchange(call, 200).body());
            String last = null;
            for (Element c : XmlText.children(root, "Contents")) {
                String key = XmlText.childText(c, "Key");
                if (key == null) continue;
                long size = 0;
                try {
                    size = Long.parseLong(XmlText.childText(c, "Size").trim());
                } catch (RuntimeException e) {
                    size = 0;
                }
                last = key;
                String name = where.strip(key);
                if (name != null) each.accept(new StoredObject(name, size, parseIsoDate(XmlText.childText(c, "LastModified")), null));
            }
            String truncated = XmlText.childText(root, "IsTruncated");
            if (!"true".equalsIgnoreCase(truncated == null ? "" : truncated.trim()) || last == null) return;
            String next = XmlText.childText(root, "NextMarker");
            marker = next != null && !next.isEmpty() ? next : last;
        }
    }

    @Override
    public void checkContainer(boolean create) throws ProviderError {
        // A listing of one key: unlike a HEAD, every service checks its signature.
        RestCall probe = new RestCall("GET", bucketPath(bucket));
        probe.query.put("max-keys", "1");
        if (!keyPrefix.isEmpty()) probe.query.put("prefix", keyPrefix);
        HttpResponse<byte[]> r = http.send(build(probe));
        if (r.statusCode() == 200) return;
        if (r.statusCode() == 404 && create) {
            RestCall call = new RestCall("PUT", bucketPath(bucket));
            if (!region.equals("us-east-1")) {
                byte[] body = ("<CreateBucketConfiguration><LocationConstraint>" + XmlText.escape(region)
                        + "</LocationConstraint></CreateBucketConfiguration>").getBytes(StandardCharsets.UTF_8);
                call.body = body;
                call.bodyLength = body.length;
            }
            exchange(call, 200);
            return;
        }
        throw errorOf(r.statusCode(), r.body());
    }

    @Override
    public List<String> listContainers() throws ProviderError {
        Element root = XmlText.parse(exchange(new RestCall("GET", basePath.isEmpty() ? "/" : basePath + "/"), 200).body());
        List<String> names = new ArrayList<>();
        for (Element b : XmlText.children(XmlText.child(root, "Buckets"), "Bucket")) {
            String n = XmlText.childText(b, "Name");
            if (n != null) names.add(n);
        }
        return names;
    }

    /** The region a bucket lives in ("us-east-1" when the service names none). */
    String bucketRegion(String name) throws ProviderError {
        RestCall call = new RestCall("GET", bucketPath(name));
        call.query.put("location", "");
        Element root = XmlText.parse(exchange(call, 200).body());
        String text = root.getTextContent();
        return text == null || text.trim().isEmpty() ? "us-east-1" : text.trim();
    }

    /** The account's owner as the service names it. */
    String ownerName() throws ProviderError {
        Element root = XmlText.parse(exchange(new RestCall("GET", basePath.isEmpty() ? "/" : basePath + "/"), 200).body());
        Element owner = XmlText.child(root, "Owner");
        String name = owner == null ? null : XmlText.childText(owner, "DisplayName");
        if (name == null || name.isEmpty()) name = owner == null ? null : XmlText.childText(owner, "ID");
        return name == null ? "" : name;
    }

    @Override
    public void deleteContainer() throws ProviderError {
        List<String> names = new ArrayList<>();
        list("", o -> names.add(o.name));
        for (String n : names) delete(n);
        // A folder of the bucket goes with its objects; the bucket, which may
        // hold other folders, stays.
        if (!keyPrefix.isEmpty()) return;
        HttpResponse<byte[]> r = http.send(build(new RestCall("DELETE", bucketPath(bucket))));
        if (r.statusCode() != 204 && r.statusCode() != 200 && r.statusCode() != 404) throw errorOf(r.statusCode(), r.body());
    }

    void wipe() {
        signer.wipe();
    }

    static List<String> none() { return Collections.emptyList(); }
}
