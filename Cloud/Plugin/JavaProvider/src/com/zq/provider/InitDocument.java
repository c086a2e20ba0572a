package com.zq.provider;

import java.io.StringReader;
import javax.xml.XMLConstants;
import javax.xml.parsers.DocumentBuilder;
import javax.xml.parsers.DocumentBuilderFactory;
import org.w3c.dom.Document;
import org.w3c.dom.Element;
import org.w3c.dom.Node;
import org.xml.sax.InputSource;

/**
 * The account settings a plug-in's initialisation document carries. The
 * document holds the account's secret: neither it nor the secret is ever
 * written to a log, and toString leaves the secret out.
 */
public final class InitDocument {
    public final String vendorName;
    public final String container;
    public final String region;
    public final String endpoint;
    public final String userName;
    final String secret;
    public final int logLevel;
    public final String proxyUrl;
    public final String proxyUser;
    final String proxyPassword;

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
        Element proxy = child(vendor, "ProxyServer");
        proxyUrl = proxy == null ? "" : orEmpty(childText(proxy, "ProxyServerURL")).trim();
        proxyUser = proxy == null ? "" : orEmpty(childText(proxy, "ProxyUserName"));
        proxyPassword = proxy == null ? "" : orEmpty(childText(proxy, "ProxyPassword"));
    }

    /** The account's secret (secret access key, account key). */
    public String secret() { return secret; }

    /** Parses a document; a text that is not one answers INVALID_ARGUMENT. */
    public static InitDocument parse(String text) throws ProviderError {
        if (text == null || text.isEmpty()) throw new ProviderError(Ordinals.INVALID_ARGUMENT, "empty initialisation document");
        try {
            DocumentBuilderFactory factory = DocumentBuilderFactory.newInstance();
            factory.setFeature("http://apache.org/xml/features/disallow-doctype-decl", true);
            factory.setFeature(XMLConstants.FEATURE_SECURE_PROCESSING, true);
            factory.setXIncludeAware(false);
            factory.setExpandEntityReferences(false);
            DocumentBuilder builder = factory.newDocumentBuilder();
            builder.setErrorHandler(null);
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
