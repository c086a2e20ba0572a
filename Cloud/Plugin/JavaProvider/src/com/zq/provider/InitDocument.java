package com.zq.provider;

import java.io.StringReader;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.Comparator;
import java.util.List;
import javax.xml.parsers.DocumentBuilder;
import org.w3c.dom.Document;
import org.w3c.dom.Element;
import org.w3c.dom.Node;
import org.xml.sax.InputSource;

/**
 * The account settings a plug-in's initialisation document carries. The
 * document holds the account's secret and the proxies' passwords: none of them
 * is ever written to a log, and toString leaves them out.
 */
public final class InitDocument {
    public final String vendorName;
    public final String container;
    public final String region;
    public final String endpoint;
    public final String userName;
    final String secret;
    public final int logLevel;
    /**
     * The proxies the document names, in the order of preference: the
     * account's own (ProxyServer) first, then the machine's (ProxyDetails)
     * by their PreferenceOrder, lowest first.
     */
    public final List<Proxy> proxies;

    /** One proxy with its credentials; the password is wiped by {@link InitDocument#wipe}. */
    public static final class Proxy {
        public final String url;
        public final String domain;
        public final String user;
        final char[] password;
        final long order;

        Proxy(Element e, long order) {
            url = orEmpty(childText(e, "ProxyServerURL")).trim();
            domain = orEmpty(childText(e, "ProxyDomain")).trim();
            user = orEmpty(childText(e, "ProxyUserName"));
            password = orEmpty(childText(e, "ProxyPassword")).toCharArray();
            this.order = order;
        }

        /** A copy of the password for the one who keeps it; the caller wipes it. */
        public char[] password() { return password.clone(); }
    }

    private InitDocument(Element vendor) {
        vendorName = vendor.getAttribute("Name");
        String bucket = childText(vendor, "BucketName");
        container = bucket != null ? bucket : orEmpty(childText(vendor, "ContainerName"));
        region = orEmpty(childText(vendor, "Region")).trim();
        endpoint = orEmpty(childText(vendor, "VendorURL")).trim();
        userName = orEmpty(childText(vendor, "UserName")).trim();
        secret = orEmpty(childText(vendor, "UserPassword"));
        Element log = child(vendor, "Log");
        int level = 0;
        try {
            level = log == null ? 0 : Integer.parseInt(orEmpty(childText(log, "LogLevel")).trim());
        } catch (NumberFormatException e) {
            level = 0;
        }
        logLevel = level;
        List<Proxy> found = new ArrayList<>();
        Element server = child(vendor, "ProxyServer");
        if (server != null) found.add(new Proxy(server, Long.MIN_VALUE));
        Element details = child(vendor, "ProxyDetails");
        List<Proxy> machine = new ArrayList<>();
        for (Node n = details == null ? null : details.getFirstChild(); n != null; n = n.getNextSibling()) {
            if (n.getNodeType() != Node.ELEMENT_NODE || !"Proxy".equals(n.getNodeName())) continue;
            long order;
            try {
                order = Long.parseLong(orEmpty(childText((Element) n, "PreferenceOrder")).trim());
            } catch (NumberFormatException e) {
                order = Long.MAX_VALUE;
            }
            machine.add(new Proxy((Element) n, order));
        }
        machine.sort(Comparator.comparingLong(p -> p.order));  // stable: equal orders keep document order
        found.addAll(machine);
        found.removeIf(p -> {
            if (!p.url.isEmpty()) return false;
            Arrays.fill(p.password, '\0');
            return true;
        });
        proxies = Collections.unmodifiableList(found);
    }

    /** Overwrites the proxy passwords the document holds (a transport keeps its own copy). */
    public void wipe() {
        for (Proxy p : proxies) Arrays.fill(p.password, '\0');
    }

    /** The account's secret (secret access key, account key). */
    public String secret() { return secret; }

    /** Parses a document; a text that is not one answers INVALID_ARGUMENT. */
    public static InitDocument parse(String text) throws ProviderError {
        if (text == null || text.isEmpty()) throw new ProviderError(Ordinals.INVALID_ARGUMENT, "empty initialisation document");
        try {
            DocumentBuilder builder = XmlText.safeBuilder();
            Document doc = builder.parse(new InputSource(new StringReader(text)));
            Element root = doc.getDocumentElement();
            if (root == null || !"CloudVendorInitialization".equals(root.getNodeName()))
                throw new ProviderError(Ordinals.INVALID_ARGUMENT, "not an initialisation document");
            Element vendor = child(root, "VendorName");
            if (vendor == null) throw new ProviderError(Ordinals.INVALID_ARGUMENT, "initialisation document without VendorName");
            return new InitDocument(vendor);
        } catch (ProviderError e) {
            throw e;
        } catch (Exception e) {
            // The parser's message may quote the document: it is not passed on.
            throw new ProviderError(Ordinals.INVALID_ARGUMENT, "initialisation document cannot be read");
        }
    }

    static Element child(Element parent, String name) {
        for (Node n = parent.getFirstChild(); n != null; n = n.getNextSibling()) {
            if (n.getNodeType() == Node.ELEMENT_NODE && name.equals(n.getNodeName())) return (Element) n;
        }
        return null;
    }

    static String childText(Element parent, String name) {
        Element e = child(parent, name);
        return e == null ? null : e.getTextContent();
    }

    private static String orEmpty(String s) { return s == null ? "" : s; }

    @Override
    public String toString() {
        return "InitDocument[" + vendorName + ", container=" + container + ", endpoint=" + endpoint + ", user=" + userName + "]";
    }
}
