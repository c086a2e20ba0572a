package com.zq.AzureLibrary;

import com.zq.bench.PutLoop;
import com.zq.provider.Codec;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.util.LinkedHashMap;
import java.util.TreeMap;

/**
 * The baseline of the cloud write benchmark for the blob peer: the same 1 MiB
 * blobs PUT one after the other with the JDK's HTTP client, signed with the
 * account key, nothing in between. The key comes on standard input.
 *
 *   RawBlobPutLoop ENDPOINT ACCOUNT CONTAINER INPUT PREFIX
 */
public final class RawBlobPutLoop {
    public static void main(String[] args) throws Exception {
        URI base = URI.create(args[0]);
        SharedKeySigner signer = new SharedKeySigner(args[1], PutLoop.secret());
        HttpClient client = HttpClient.newBuilder().version(HttpClient.Version.HTTP_1_1).build();
        double seconds = PutLoop.time(args[3], (n, piece) -> {
            String path = base.getRawPath() + "/" + args[2] + "/" + Codec.uriEncode(args[4] + "/c" + n, true);
            TreeMap<String, String> headers = new TreeMap<>();
            headers.put("x-ms-blob-type", "BlockBlob");
            headers.put("x-ms-date", Codec.now(Codec.RFC1123));
            headers.put("x-ms-version", "2021-08-06");
            TreeMap<String, String> signed = new TreeMap<>(headers);
            signed.put("content-length", Integer.toString(piece.length));
            String auth = signer.authorization("PUT", path, new LinkedHashMap<>(), signed);
            HttpRequest.Builder b = HttpRequest.newBuilder(URI.create(base.getScheme() + "://" + base.getRawAuthority() + path))
                    .PUT(HttpRequest.BodyPublishers.ofByteArray(piece));
            for (var e : headers.entrySet()) b.header(e.getKey(), e.getValue());
            HttpResponse<byte[]> r = client.send(b.header("Authorization", auth).build(), HttpResponse.BodyHandlers.ofByteArray());
            if (r.statusCode() != 201) throw new IllegalStateException("PUT answered " + r.statusCode());
        });
        PutLoop.report(seconds);
    }
}
