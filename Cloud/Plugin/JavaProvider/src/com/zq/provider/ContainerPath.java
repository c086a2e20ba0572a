package com.zq.provider;

/**
 * A container name as an account gives it: the container itself, optionally
 * followed by '/' and a folder inside it ("bucket/archives/host1"), below
 * which every object of the account is kept, so that several accounts can
 * share one container. The folder is kept as a prefix of the stored names,
 * ending in '/', or empty.
 */
public final class ContainerPath {
    public final String container;
    public final String prefix;

    public ContainerPath(String text) throws ProviderError {
        String t = text == null ? "" : text;
        int slash = t.indexOf('/');
        container = slash < 0 ? t : t.substring(0, slash);
        StringBuilder p = new StringBuilder();
        if (slash >= 0) {
            for (String part : t.substring(slash + 1).split("/")) {
                if (part.isEmpty()) continue;
                if (part.equals(".") || part.equals(".."))
                    throw new ProviderError(Ordinals.INVALID_CONTAINER, "a container folder may not hold . or ..");
                p.append(part).append('/');
            }
        }
        prefix = p.toString();
        if (container.isEmpty()) throw new ProviderError(Ordinals.INVALID_CONTAINER, "no container name");
    }

    /** A stored name below the folder; null when the name lies outside it. */
    public String strip(String stored) {
        return stored.startsWith(prefix) ? stored.substring(prefix.length()) : null;
    }
}
