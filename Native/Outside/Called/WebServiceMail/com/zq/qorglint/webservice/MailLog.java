package com.zq.qorglint.webservice;

import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;

/** The web service's log of the mails asked for: one line per call, "method<TAB>message". */
public final class MailLog {
    private MailLog() {}

    /** The home: the jar lies in its TOMCAT/lib (or Tomcat/lib) folder. */
    static Path home() throws Exception {
        Path jar = Paths.get(MailLog.class.getProtectionDomain().getCodeSource().getLocation().toURI());
        return jar.getParent().getParent().getParent();
    }

    public static synchronized void write(String method, String message) {
        try {
            Path logs = home().resolve("Logs");
            Files.createDirectories(logs);
            try (Writer out = Files.newBufferedWriter(logs.resolve("WebService.log"), StandardCharsets.UTF_8,
                    StandardOpenOption.CREATE, StandardOpenOption.APPEND)) {
                out.write(method + "\t" + (message == null ? "" : message) + "\n");
            }
        } catch (Exception e) {
            System.err.println("WebService.log: " + e);
        }
    }

}
