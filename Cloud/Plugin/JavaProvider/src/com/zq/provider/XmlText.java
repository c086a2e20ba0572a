package com.zq.provider;

import java.io.ByteArrayInputStream;
import java.util.ArrayList;
import java.util.List;
import javax.xml.XMLConstants;
import javax.xml.parsers.DocumentBuilder;
import javax.xml.parsers.DocumentBuilderFactory;
import javax.xml.parsers.ParserConfigurationException;
import org.w3c.dom.Document;
import org.w3c.dom.Element;
import org.w3c.dom.Node;
import org.w3c.dom.NodeList;

/** Reads the XML bodies the storage services answer with (no DTDs, no entities). */
public final class XmlText {
    private XmlText() {}

    /**
     * A parser for XML from outside (service answers, initialisation
     * documents): no DTDs, no entities expanded, no inclusions, and nothing
     * printed for a malformed text.
     */
    static DocumentBuilder safeBuilder() throws ParserConfigurationException {
        DocumentBuilderFactory factory = DocumentBuilderFactory.newInstance();
        factory.setFeature("http://apache.org/xml/features/disallow-doctype-decl", true);
        factory.setFeature(XMLConstants.FEATURE_SECURE_PROCESSING, true);
        factory.setXIncludeAware(false);
        factory.setExpandEntityReferences(false);
        factory.setNamespaceAware(false);
        DocumentBuilder builder = factory.newDocumentBuilder();
        builder.setErrorHandler(null);
        return builder;
    }

    public static Element parse(byte[] body) throws ProviderError {
        if (body == null || body.length == 0) throw new ProviderError(Ordinals.PROVIDER, "empty answer");
        try {
            DocumentBuilder builder = safeBuilder();
            int start = 0;
            // Some services put a byte-order mark before the declaration.
            if (body.length >= 3 && (body[0] & 0xFF) == 0xEF && (body[1] & 0xFF) == 0xBB && (body[2] & 0xFF) == 0xBF) start = 3;
            Document doc = builder.parse(new ByteArrayInputStream(body, start, body.length - start));
            return doc.getDocumentElement();
        } catch (Exception e) {
            throw new ProviderError(Ordinals.PROVIDER, "answer is not XML");
        }
    }

    /** The "Code" of a service's error body; null when there is no body or it is no XML. */
    public static String errorCode(byte[] body) {
        if (body == null || body.length == 0) return null;
        try {
            return childText(parse(body), "Code");
        } catch (ProviderError e) {
            return null;
        }
    }

    /** Element children of parent with the given name, in order. */
    public static List<Element> children(Element parent, String name) {
        List<Element> out = new ArrayList<>();
        if (parent == null) return out;
        for (Node n = parent.getFirstChild(); n != null; n = n.getNextSibling()) {
            if (n.getNodeType() == Node.ELEMENT_NODE && name.equals(n.getNodeName())) out.add((Element) n);
        }
        return out;
    }

    public static Element child(Element parent, String name) {
        List<Element> all = children(parent, name);
        return all.isEmpty() ? null : all.get(0);
    }

    /** Text of the first child element of that name, or null. */
    public static String childText(Element parent, String name) {
        Element e = child(parent, name);
        return e == null ? null : e.getTextContent();
    }

    /** Text of the first descendant of that name anywhere below parent, or null. */
    public static String findText(Element parent, String name) {
        NodeList list = parent.getElementsByTagName(name);
        return list.getLength() == 0 ? null : list.item(0).getTextContent();
    }

    /** Escapes text for an element's content. */
    public static String escape(String s) {
        StringBuilder out = new StringBuilder(s.length() + 8);
        for (char c : s.toCharArray()) {
            switch (c) {
                case '<': out.append("&lt;"); break;
                case '>': out.append("&gt;"); break;
                case '&': out.append("&amp;"); break;
                case '"': out.append("&quot;"); break;
                default: out.append(c);
            }
        }
        return out.toString();
    }
}
