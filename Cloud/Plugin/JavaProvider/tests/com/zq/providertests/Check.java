package com.zq.providertests;

import java.util.ArrayList;
import java.util.List;

/** A small case runner: named cases, failures gathered, a summary at the end. */
final class Check {
    private final List<String> failures = new ArrayList<>();
    private int cases;

    interface Body {
        void run() throws Exception;
    }

    void run(String name, Body body) {
        cases++;
        try {
            body.run();
            System.out.println("[ OK ] " + name);
        } catch (Throwable t) {
            failures.add(name + ": " + t);
            System.out.println("[FAIL] " + name + ": " + t);
            t.printStackTrace(System.out);
        }
    }

    static void that(boolean condition, String what) {
        if (!condition) throw new AssertionError(what);
    }

    static void equal(Object expected, Object actual, String what) {
        if (expected == null ? actual != null : !expected.equals(actual))
            throw new AssertionError(what + ": expected <" + expected + "> got <" + actual + ">");
    }

    int finish() {
        System.out.println(cases + " cases, " + failures.size() + " failed");
        for (String f : failures) System.out.println("  " + f);
        return failures.isEmpty() ? 0 : 1;
    }
}
