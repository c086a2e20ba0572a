package com.zq.lumeno.vantor.setup;

import java.io.IOException;
import java.io.OutputStream;
import java.net.URISyntaxException;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Properties;

/**
 * The web server's folders as the setup classes see them: this jar lies in
 * the server's "lib" folder; the saved database settings go to "conf", the
 * embedded databases to "data", both beside it.
 */
final class SetupHome {
    private SetupHome() {}

    static Path serverFolder() {
        try {
            Path jar = Path.of(SetupHome.class.getProtectionDomain().getCodeSource().getLocation().toURI());
            return jar.toAbsolutePath().getParent().getParent();
        } catch (URISyntaxException e) {
            throw new IllegalStateException("the setup classes' own location is not a file", e);
        }
    }

    static Path dataFolder() throws IOException {
        Path folder = serverFolder().resolve("data");
        Files.createDirectories(folder);
        return folder;
    }

    static Path settingsFile() {
        return serverFolder().resolve("conf").resolve("VantorDatabase.properties");
    }

    /** Writes the settings anew, readable by this account only (they hold the database password). */
    static void saveSettings(Properties settings) throws IOException {
        Path file = settingsFile();
        Files.createDirectories(file.getParent());
        Path temp = file.resolveSibling(file.getFileName() + ".tmp");
        Files.deleteIfExists(temp);
        Files.createFile(temp, PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")));
        try (OutputStream out = Files.newOutputStream(temp, StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS)) {
            settings.store(out, null);
        }
        try {
            Files.move(temp, file, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
        } catch (AtomicMoveNotSupportedException e) {
            Files.move(temp, file, StandardCopyOption.REPLACE_EXISTING);
        }
    }

    /** The saved settings, or null when none were saved. */
    static Properties loadSettings() throws IOException {
        Path file = settingsFile();
        if (!Files.isRegularFile(file, LinkOption.NOFOLLOW_LINKS)) return null;
        Properties settings = new Properties();
        try (var in = Files.newInputStream(file, LinkOption.NOFOLLOW_LINKS)) {
            settings.load(in);
        }
        return settings;
    }
}
