package com.zq.lumeno.vantor.setup;

import java.io.IOException;
import java.net.HttpURLConnection;
import java.net.URI;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.util.Base64;

/** Checks that a central manager answers, with its account, on the given protocol. */
public final class CentralManagerVerifier {
    static final int OK = 0, UNREACHABLE = 1, REFUSED = 2, OTHER_STATUS = 3;

    private CentralManagerVerifier() {}

    /** 0 when the manager answers 200; 1 unreachable (or no such protocol); 2 the account was refused; 3 another status. */
    public static int validateCentralManager(String host, int port, String protocol, String user, String password) {
        try {
            URI uri = new URI(protocol, null, host, port, "/", null, null);
            HttpURLConnection c = (HttpURLConnection) uri.toURL().openConnection();
            c.setConnectTimeout(10000);
            c.setReadTimeout(10000);
            c.setInstanceFollowRedirects(false);
            if (user != null && !user.isEmpty()) {
                String account = user + ":" + (password == null ? "" : password);
                c.setRequestProperty("Authorization",
                                     "Basic " + Base64.getEncoder().encodeToString(account.getBytes(StandardCharsets.UTF_8)));
            }
            int status = c.getResponseCode();
            c.disconnect();
            if (status == 200) return OK;
            if (status == 401 || status == 403) return REFUSED;
            return OTHER_STATUS;
        } catch (IOException | URISyntaxException | IllegalArgumentException e) {
            System.err.println("CentralManagerVerifier: " + e.getMessage());
            return UNREACHABLE;
        }
    }
}
