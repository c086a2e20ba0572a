package com.zq.providertests;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.URI;
import java.nio.charset.StandardCharsets;
import java.util.Base64;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * A forward HTTP proxy on 127.0.0.1 that asks for Basic credentials: a
 * request without the expected Proxy-Authorization is answered 407, one with
 * it is sent on to its target (Connection: close; one request a connection).
 */
final class CredentialProxy implements AutoCloseable {
    private final ServerSocket server;
    private final String expected;
    final AtomicInteger forwarded = new AtomicInteger();
    final AtomicInteger refused = new AtomicInteger();

    CredentialProxy(String user, String password) throws IOException {
        expected = "Basic " + Base64.getEncoder().encodeToString((user + ":" + password).getBytes(StandardCharsets.UTF_8));
        server = new ServerSocket(0, 50, InetAddress.getLoopbackAddress());
        Thread t = new Thread(this::accept, "credential-proxy");
        t.setDaemon(true);
        t.start();
    }

    String url() { return "http://127.0.0.1:" + server.getLocalPort(); }

    private void accept() {
        while (!server.isClosed()) {
            try {
                Socket client = server.accept();
                Thread t = new Thread(() -> serve(client), "credential-proxy-call");
                t.setDaemon(true);
                t.start();
            } catch (IOException e) {
                return;
            }
        }
    }

    private static String readHead(InputStream in) throws IOException {
        ByteArrayOutputStream head = new ByteArrayOutputStream();
        int matched = 0;
        while (matched < 4) {
            int c = in.read();
            if (c < 0) return null;
            head.write(c);
            matched = (c == (matched % 2 == 0 ? '\r' : '\n')) ? matched + 1 : (c == '\r' ? 1 : 0);
        }
        return head.toString(StandardCharsets.ISO_8859_1);
    }

    private void serve(Socket client) {
        try (client; InputStream in = client.getInputStream(); OutputStream out = client.getOutputStream()) {
            String head = readHead(in);
            if (head == null) return;
            String[] lines = head.split("\r\n");
            String[] request = lines[0].split(" ");
            String authorization = null;
            long length = 0;
            StringBuilder headers = new StringBuilder();
            for (int i = 1; i < lines.length; i++) {
                int colon = lines[i].indexOf(':');
                if (colon < 0) continue;
                String name = lines[i].substring(0, colon).trim().toLowerCase(java.util.Locale.ROOT);
                String value = lines[i].substring(colon + 1).trim();
                if (name.equals("proxy-authorization")) authorization = value;
                else if (name.equals("content-length")) length = Long.parseLong(value);
                if (!name.startsWith("proxy-") && !name.equals("connection")) headers.append(lines[i]).append("\r\n");
            }
            byte[] body = in.readNBytes((int) length);
            if (!expected.equals(authorization)) {
                refused.incrementAndGet();
                out.write(("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"nox\"\r\n"
                           + "Content-Length: 0\r\nConnection: close\r\n\r\n").getBytes(StandardCharsets.ISO_8859_1));
                return;
            }
            URI target = URI.create(request[1]);
            String path = target.getRawPath() + (target.getRawQuery() == null ? "" : "?" + target.getRawQuery());
            try (Socket upstream = new Socket(target.getHost(), target.getPort())) {
                OutputStream up = upstream.getOutputStream();
                up.write((request[0] + " " + path + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n")
                         .getBytes(StandardCharsets.ISO_8859_1));
                up.write(body);
                up.flush();
                forwarded.incrementAndGet();
                upstream.getInputStream().transferTo(out);
            }
        } catch (IOException | RuntimeException e) {
            // The client sees the connection end.
        }
    }

    @Override
    public void close() throws IOException {
        server.close();
    }
}
