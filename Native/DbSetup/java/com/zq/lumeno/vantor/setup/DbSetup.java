package com.zq.lumeno.vantor.setup;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.sql.Statement;
import java.util.Properties;

/**
 * Creates, upgrades and checks the central management database (PostgreSQL)
 * and the embedded databases of the standby and vSphere applications (SQLite
 * files in the web server's "data" folder).
 *
 * Results: 0 success; 1 the server cannot be reached or refused the account,
 * or a statement failed; 2 the database exists already (createDB); 3 no
 * database settings were saved (createDBOnlyUpgrade). A server text that is
 * not "host", "host:port" or "host\instance" throws.
 */
public final class DbSetup {
    static final String DATABASE = "vantor";
    static final int SCHEMA_VERSION = 2;
    static final int OK = 0, FAILED = 1, EXISTS = 2, NO_SETTINGS = 3;

    private DbSetup() {}

    /** Server "host", "host:port" or "host\instance" (an instance of digits names the port). */
    static String serverUrl(String server, String database) {
        String host = server;
        int port = 5432;
        int colon = server.lastIndexOf(':');
        int slash = server.indexOf('\\');
        if (colon > 0) {
            host = server.substring(0, colon);
            port = Integer.parseInt(server.substring(colon + 1));
        } else if (slash > 0) {
            host = server.substring(0, slash);
            String instance = server.substring(slash + 1);
            if (!instance.isEmpty() && instance.chars().allMatch(Character::isDigit)) port = Integer.parseInt(instance);
        }
        // Only a host name or address: nothing of the text may reach the URL's
        // path or its parameters.
        if (!host.matches("[A-Za-z0-9._-]+")) throw new IllegalArgumentException("not a database server host name");
        if (port < 1 || port > 65535) throw new IllegalArgumentException("database server port out of range");
        return "jdbc:postgresql://" + host + ":" + port + "/" + database;
    }

    private static Connection connect(String server, String user, String password, String database)
            throws SQLException {
        Properties account = new Properties();
        if (user != null && !user.isEmpty()) account.setProperty("user", user);
        if (password != null && !password.isEmpty()) account.setProperty("password", password);
        account.setProperty("connectTimeout", "10");
        return DriverManager.getConnection(serverUrl(server, database), account);
    }

    private static boolean databaseExists(Connection admin) throws SQLException {
        try (PreparedStatement q = admin.prepareStatement("SELECT 1 FROM pg_database WHERE datname = ?")) {
            q.setString(1, DATABASE);
            try (ResultSet r = q.executeQuery()) {
                return r.next();
            }
        }
    }

    /** Creates the tables that are missing and brings the schema version up to date; data is kept. */
    private static void upgradeSchema(Connection db) throws SQLException {
        try (Statement s = db.createStatement()) {
            s.executeUpdate("CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)");
            s.executeUpdate("CREATE TABLE IF NOT EXISTS managed_nodes (id serial PRIMARY KEY, name text NOT NULL)");
            s.executeUpdate("CREATE TABLE IF NOT EXISTS node_groups (id serial PRIMARY KEY, name text NOT NULL)");
            s.executeUpdate("DELETE FROM schema_version");
            s.executeUpdate("INSERT INTO schema_version VALUES (" + SCHEMA_VERSION + ")");
        }
    }

    private static void saveSettings(String server, String user, String password) throws IOException {
        Properties p = new Properties();
        p.setProperty("server", server);
        p.setProperty("user", user == null ? "" : user);
        p.setProperty("password", password == null ? "" : password);
        SetupHome.saveSettings(p);
    }

    private enum Mode { CREATE, OVERWRITE, KEEP, SETTINGS_ONLY }

    private static int central(String server, String user, String password, Mode mode) {
        try (Connection admin = connect(server, user, password, "postgres")) {
            if (mode != Mode.SETTINGS_ONLY) {
                boolean exists = databaseExists(admin);
                if (exists && mode == Mode.CREATE) return EXISTS;
                try (Statement s = admin.createStatement()) {
                    if (exists && mode == Mode.OVERWRITE) s.executeUpdate("DROP DATABASE " + DATABASE);
                    if (!exists || mode == Mode.OVERWRITE) s.executeUpdate("CREATE DATABASE " + DATABASE);
                }
                try (Connection db = connect(server, user, password, DATABASE)) {
                    upgradeSchema(db);
                }
            }
            saveSettings(server, user, password);
            return OK;
        } catch (SQLException | IOException e) {
            System.err.println("DbSetup: " + e.getMessage());
            return FAILED;
        }
    }

    public static int checkConnection(String server, String user, String password) {
        try (Connection admin = connect(server, user, password, "postgres")) {
            return admin.isValid(10) ? OK : FAILED;
        } catch (SQLException e) {
            System.err.println("DbSetup: " + e.getMessage());
            return FAILED;
        }
    }

    public static int createDB(String server, String user, String password) {
        return central(server, user, password, Mode.CREATE);
    }

    public static int createDBWithOverWrite(String server, String user, String password) {
        return central(server, user, password, Mode.OVERWRITE);
    }

    public static int createDBUpgradeWithSaveConfig(String server, String user, String password) {
        return central(server, user, password, Mode.KEEP);
    }

    public static int createDBOnlySaveConfig(String server, String user, String password) {
        return central(server, user, password, Mode.SETTINGS_ONLY);
    }

    public static int createDBOnlyUpgrade() {
        try {
            Properties p = SetupHome.loadSettings();
            if (p == null || p.getProperty("server") == null) return NO_SETTINGS;
            try (Connection db = connect(p.getProperty("server"), p.getProperty("user"), p.getProperty("password"),
                                         DATABASE)) {
                upgradeSchema(db);
                return OK;
            }
        } catch (SQLException | IOException e) {
            System.err.println("DbSetup: " + e.getMessage());
            return FAILED;
        }
    }

    // ---- The embedded databases -------------------------------------------------------------

    private static int embedded(String file, String table, boolean overwrite) {
        try {
            Path db = SetupHome.dataFolder().resolve(file);
            if (overwrite) Files.deleteIfExists(db);
            try (Connection c = DriverManager.getConnection("jdbc:sqlite:" + db);
                 Statement s = c.createStatement()) {
                s.executeUpdate("CREATE TABLE IF NOT EXISTS settings (name TEXT PRIMARY KEY, value TEXT)");
                s.executeUpdate("CREATE TABLE IF NOT EXISTS " + table + " (id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
                s.executeUpdate("INSERT OR REPLACE INTO settings VALUES ('schema_version', '" + SCHEMA_VERSION + "')");
            }
            return OK;
        } catch (SQLException | IOException e) {
            System.err.println("DbSetup: " + e.getMessage());
            return FAILED;
        }
    }

    public static int createJavaDB_PYX_WithOverWrite() {
        return embedded("PYX.db", "standby_nodes", true);
    }

    public static int createJavaDB_PYX(boolean overwrite) {
        return embedded("PYX.db", "standby_nodes", overwrite);
    }

    public static int createJavaDB_VSPHERE_WithOverWrite() {
        return embedded("VSphere.db", "vsphere_hosts", true);
    }

    public static int createJavaDB_VSPHERE_WithOutOverWrite() {
        return embedded("VSphere.db", "vsphere_hosts", false);
    }
}
