package com.zq.AmazonLibrary;

import com.zq.bench.PutLoop;
import com.zq.provider.Codec;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.util.LinkedHashMap;
import java.util.TreeMap;

/**
 * The baseline of the cloud write benchmark: the same 1 MiB objects PUT one
 * after the other with the JDK's HTTP client straight to the S3 peer, signed
 * as any client must sign them, with no plug-in, VM bridge or file system in
 * between. The secret comes on standard input.
 *
 *   RawS3PutLoop ENDPOINT ACCESS_KEY BUCKET INPUT PREFIX
 */
public final class RawS3PutLoop {
    public static void main(String[] args) throws Exception {
        URI base = URI.create(args[0]);
        String host = base.getHost() + (base.getPort() > 0 ? ":" + base.getPort() : "");
        SigV4Signer signer = new SigV4Signer(args[1], PutLoop.secret(), "us-east-1");
        HttpClient client = HttpClient.newBuilder().version(HttpClient.Version.HTTP_1_1).build();
        double seconds = PutLoop.time(args[3], (n, piece) -> {
            String path = "/" + args[2] + "/" + Codec.uriEncode(args[4] + "\\c" + n, true);
            String amzDate = Codec.now(Codec.AMZ_DATE);
            String hash = Codec.hex(Codec.sha256(piece, 0, piece.length));
            TreeMap<String, String> headers = new TreeMap<>();
            headers.put("host", host);
            headers.put("x-amz-date", amzDate);
            headers.put("x-amz-content-sha256", hash);
            String auth = signer.authorization("PUT", path, new LinkedHashMap<>(), headers, hash, amzDate);
            HttpRequest request = HttpRequest.newBuilder(URI.create(base.getScheme() + "://" + host + path))
                    .PUT(HttpRequest.BodyPublishers.ofByteArray(piece))
                    .header("x-amz-date", amzDate).header("x-amz-content-sha256", hash).header("Authorization", auth).build();
            HttpResponse<byte[]> r = client.send(request, HttpResponse.BodyHandlers.ofByteArray());
            if (r.statusCode() != 200) throw new IllegalStateException("PUT answered " + r.statusCode());
        });
        PutLoop.report(seconds);
    }
}
