package com.zq.AzureLibrary;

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
import java.net.URI;
import java.net.http.HttpHeaders;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.time.Duration;
import java.time.ZonedDateTime;
import java.time.format.DateTimeFormatter;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.TreeMap;
import java.util.function.Consumer;
import org.w3c.dom.Element;

/** One container at a blob service, signed with the account's shared key. */
public final class BlobBackend implements StoreBackend {
    private static final String META = "x-ms-meta-";
    private static final String VERSION = "2021-08-06";
    private static final Duration TIMEOUT = Duration.ofMinutes(10);

    private final HttpTransport http;
    private final SharedKeySigner signer;
    private final URI base;
    private final String basePath;
    private final String account;
    private final ContainerPath where;
    private final String container;
    private final String containerText;

    public BlobBackend(InitDocument doc, HttpTransport http) throws ProviderError {
        this.http = http;
        this.account = doc.userName;
        where = new ContainerPath(doc.container);
        this.container = where.container;
        this.containerText = doc.container;
        if (account.isEmpty()) throw new ProviderError(Ordinals.ACCESS_DENIED, "no account name");
        base = RestCall.endpoint(doc.endpoint.isEmpty() ? "https://" + account + ".blob.core.windows.net" : doc.endpoint);
        basePath = base.getRawPath() == null ? "" : base.getRawPath();
        try {
            signer = new SharedKeySigner(account, doc.secret());
        } catch (IllegalArgumentException e) {
            throw new ProviderError(Ordinals.ACCESS_DENIED, "account key is not Base64");
        }
    }

    @Override
    public String container() { return containerText; }

    String accountName() { return account; }

    String endpointText() { return base.toString(); }

    private String path(String containerName, String blob) {
        String p = basePath + "/";
        if (containerName != null) p += Codec.uriEncode(containerName, false);
        if (blob != null) p += "/" + Codec.uriEncode(blob, true);
        return p;
    }

    /**
     * Object names separate their folders with backslashes; blob names with
     * '/', which the service keeps (some services turn a backslash into one on
     * their own). A name that holds '/' itself could not be told apart.
     */
    static String blobName(String name) throws ProviderError {
        if (name.indexOf('/') >= 0) throw new ProviderError(Ordinals.INVALID_ARGUMENT, "object name holds '/'");
        return name.replace('\\', '/');
    }

    static String objectName(String blob) {
        return blob.replace('/', '\\');
    }

    /** The path of an object of the account, below its folder in the container. */
    private String blobPath(String name) throws ProviderError {
        return path(container, where.prefix + blobName(name));
    }

    private HttpRequest build(RestCall call) {
        TreeMap<String, String> headers = new TreeMap<>(call.headers);
        headers.put("x-ms-date", Codec.now(Codec.RFC1123));
        headers.put("x-ms-version", VERSION);
        TreeMap<String, String> signed = new TreeMap<>(headers);
        if (call.body != null) signed.put("content-length", Integer.toString(call.bodyLength));
        String authorization = signer.authorization(call.method, call.path, call.query, signed);
        HttpRequest.Builder b = call.request(base.getScheme() + "://" + base.getRawAuthority(), TIMEOUT);
        for (Map.Entry<String, String> e : headers.entrySet()) b.header(e.getKey(), e.getValue());
        b.header("Authorization", authorization);
        return b.build();
    }

    private static ProviderError errorOf(int status, HttpHeaders headers, byte[] body) {
        String code = headers == null ? null : headers.firstValue("x-ms-error-code").orElse(null);
        if (code == null) code = XmlText.errorCode(body);
        int ordinal = HttpTransport.ordinalForStatus(status);
        if (code != null) {
            switch (code) {
                case "BlobNotFound":
                case "ContainerNotFound":
                case "ResourceNotFound": ordinal = Ordinals.NOT_FOUND; break;
                case "AuthenticationFailed":
                case "AuthorizationFailure":
                case "InvalidAuthenticationInfo": ordinal = Ordinals.ACCESS_DENIED; break;
                case "InvalidResourceName":
                case "OutOfRangeInput": ordinal = Ordinals.INVALID_CONTAINER; break;
                case "ServerBusy": ordinal = Ordinals.SERVICE_UNAVAILABLE; break;
                default: break;
            }
        }
        return new ProviderError(ordinal, status, "blob service answered " + status + (code == null ? "" : " " + code));
    }

    private HttpResponse<byte[]> exchange(RestCall call, int... good) throws ProviderError {
        HttpResponse<byte[]> r = http.send(build(call));
        for (int g : good) if (r.statusCode() == g) return r;
        throw errorOf(r.statusCode(), r.headers(), r.body());
    }

    private static void addProperties(RestCall call, Map<String, String> properties) throws ProviderError {
        if (properties == null) return;
        for (Map.Entry<String, String> e : properties.entrySet()) {
            String name = e.getKey();
            String value = e.getValue() == null ? "" : e.getValue();
            if (!identifier(name) || !printable(value))
                throw new ProviderError(Ordinals.INVALID_ARGUMENT, "property text the service cannot carry");
            call.headers.put(META + name.toLowerCase(Locale.ROOT), value);
        }
    }

    static boolean identifier(String s) {
        if (s.isEmpty() || !(Character.isLetter(s.charAt(0)) || s.charAt(0) == '_')) return false;
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            if (c > 0x7E || !(Character.isLetterOrDigit(c) || c == '_')) return false;
        }
        return true;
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
        RestCall call = new RestCall("PUT", blobPath(name));
        call.headers.put("x-ms-blob-type", "BlockBlob");
        call.body = data;
        call.bodyLength = length;
        addProperties(call, properties);
        exchange(call, 201);
    }

    @Override
    public int get(String name, long offset, byte[] buffer, int length) throws ProviderError {
        if (length <= 0) return 0;
        RestCall call = new RestCall("GET", blobPath(name));
        call.headers.put("x-ms-range", "bytes=" + offset + "-" + (offset + length - 1));
        return http.readRange(build(call), offset, buffer, length, BlobBackend::errorOf);
    }

    private static Map<String, String> propertiesOf(HttpHeaders headers) {
        Map<String, String> out = new TreeMap<>(String.CASE_INSENSITIVE_ORDER);
        for (Map.Entry<String, List<String>> e : headers.map().entrySet()) {
            String key = e.getKey();
            if (key.toLowerCase(Locale.ROOT).startsWith(META) && !e.getValue().isEmpty())
                out.put(key.substring(META.length()), e.getValue().get(0));
        }
        return out;
    }

    static long parseHttpDate(String text) {
        if (text == null) return 0;
        try {
            return ZonedDateTime.parse(text.trim(), DateTimeFormatter.RFC_1123_DATE_TIME).toInstant().toEpochMilli();
        } catch (RuntimeException e) {
            return 0;
        }
    }

    @Override
    public StoredObject head(String name) throws ProviderError {
        HttpResponse<byte[]> r = http.send(build(new RestCall("HEAD", blobPath(name))));
        if (r.statusCode() == 404) {
            // A missing container is the account's fault, not a missing object.
            String code = r.headers().firstValue("x-ms-error-code").orElse("");
            if (code.equals("ContainerNotFound")) throw errorOf(404, r.headers(), null);
            return null;
        }
        if (r.statusCode() != 200) throw errorOf(r.statusCode(), r.headers(), null);
        long size = r.headers().firstValueAsLong("content-length").orElse(0);
        long modified = parseHttpDate(r.headers().firstValue("last-modified").orElse(null));
        return new StoredObject(name, size, modified, propertiesOf(r.headers()));
    }

    @Override
    public void setProperties(String name, Map<String, String> properties) throws ProviderError {
        RestCall call = new RestCall("PUT", blobPath(name));
        call.query.put("comp", "metadata");
        addProperties(call, properties);
        exchange(call, 200);
    }

    @Override
    public void delete(String name) throws ProviderError {
        HttpResponse<byte[]> r = http.send(build(new RestCall("DELETE", blobPath(name))));
        int s = r.statusCode();
        if (s == 202 || s == 200) return;
        if (s == 404 && !"ContainerNotFound".equals(r.headers().firstValue("x-ms-error-code").orElse(""))) return;
        throw errorOf(s, r.headers(), r.body());
    }

    @Override
    public void list(String prefix, Consumer<StoredObject> each) throws ProviderError {
        String marker = "";
        do {
            RestCall call = new RestCall("GET", path(container, null));
            call.query.put("restype", "container");
            call.query.put("comp", "list");
            String listed = where.prefix + blobName(prefix);
            if (!listed.isEmpty()) call.query.put("prefix", listed);
            if (!marker.isEmpty()) call.query.put("marker", marker);
            Element root = XmlText.parse(exchange(call, 200).body());
            for (Element blob : XmlText.children(XmlText.child(root, "Blobs"), "Blob")) {
                String stored = XmlText.childText(blob, "Name");
                String name = stored == null ? null : where.strip(stored);
                if (name == null) continue;
                Element props = XmlText.child(blob, "Properties");
                long size = 0;
                try {
                    size = Long.parseLong(XmlText.childText(props, "Content-Length").trim());
                } catch (RuntimeException e) {
                    size = 0;
                }
                each.accept(new StoredObject(objectName(name), size, parseHttpDate(XmlText.childText(props, "Last-Modified")), null));
            }
            String next = XmlText.childText(root, "NextMarker");
            marker = next == null ? "" : next.trim();
        } while (!marker.isEmpty());
    }

    @Override
    public void checkContainer(boolean create) throws ProviderError {
        RestCall probe = new RestCall("GET", path(container, null));
        probe.query.put("restype", "container");
        HttpResponse<byte[]> r = http.send(build(probe));
        if (r.statusCode() == 200) return;
        if (r.statusCode() == 404 && create) {
            RestCall call = new RestCall("PUT", path(container, null));
            call.query.put("restype", "container");
            exchange(call, 201, 409);
            return;
        }
        throw errorOf(r.statusCode(), r.headers(), r.body());
    }

    @Override
    public List<String> listContainers() throws ProviderError {
        List<String> names = new ArrayList<>();
        String marker = "";
        do {
            RestCall call = new RestCall("GET", path(null, null));
            call.query.put("comp", "list");
            if (!marker.isEmpty()) call.query.put("marker", marker);
            Element root = XmlText.parse(exchange(call, 200).body());
            for (Element c : XmlText.children(XmlText.child(root, "Containers"), "Container")) {
                String n = XmlText.childText(c, "Name");
                if (n != null) names.add(n);
            }
            String next = XmlText.childText(root, "NextMarker");
            marker = next == null ? "" : next.trim();
        } while (!marker.isEmpty());
        return names;
    }

    @Override
    public void deleteContainer() throws ProviderError {
        if (!where.prefix.isEmpty()) {
            // A folder of the container goes with its blobs; the container,
            // which may hold other folders, stays.
            List<String> names = new ArrayList<>();
            list("", o -> names.add(o.name));
            for (String n : names) delete(n);
            return;
        }
        RestCall call = new RestCall("DELETE", path(container, null));
        call.query.put("restype", "container");
        HttpResponse<byte[]> r = http.send(build(call));
        if (r.statusCode() == 202 || r.statusCode() == 200 || r.statusCode() == 404) return;
        throw errorOf(r.statusCode(), r.headers(), r.body());
    }

    void wipe() {
        signer.wipe();
    }
}
