package com.zq.testing;

import com.zq.VAZizozPluginInterface.CErrorValue;
import com.zq.VAZizozPluginInterface.ERRORID;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.zip.CRC32;

/**
 * The script and the call record of the provider library test doubles. A test
 * scripts a method's answer by name (its error ordinal, or a throw, a null
 * result, a null error value or a null error identifier; its text, number and
 * list fields) and reads back every call with its arguments, one line each.
 */
public final class CallRecorder {
    public static final int NORMAL = 0;
    public static final int THROW = 1;
    public static final int NULL_RESULT = 2;
    public static final int NULL_ERROR = 3;
    public static final int NULL_ERROR_ID = 4;

    private static final class Script {
        int ordinal;
        int mode;
        String text;
        long number;
        String[] names;
    }

    private static final List<String> calls = new ArrayList<>();
    private static final Map<String, Script> scripts = new HashMap<>();

    private CallRecorder() {
    }

    private static Script script(String method) {
        return scripts.computeIfAbsent(method, m -> new Script());
    }

    public static synchronized void answer(String method, int ordinal, int mode) {
        Script s = script(method);
        s.ordinal = ordinal;
        s.mode = mode;
    }

    public static synchronized void text(String method, String text) {
        script(method).text = text;
    }

    public static synchronized void number(String method, long number) {
        script(method).number = number;
    }

    public static synchronized void names(String method, String[] names) {
        script(method).names = names;
    }

    public static synchronized void reset() {
        calls.clear();
        scripts.clear();
    }

    /** Every call since the last take, one line each, and forgets them. */
    public static synchronized String take() {
        String all = String.join("\n", calls);
        calls.clear();
        return all;
    }

    /** Java threads that native threads attached (named "Thread-" by the VM). */
    public static int attachedThreads() {
        int count = 0;
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            if (t.getName().startsWith("Thread-")) ++count;
        }
        return count;
    }

    public static synchronized int callCount() {
        return calls.size();
    }

    /** Records the call; throws when the method is scripted to. */
    public static void call(String method, Object... args) {
        StringBuilder line = new StringBuilder(method).append('(');
        for (int i = 0; i < args.length; ++i) {
            if (i > 0) line.append('|');
            line.append(describe(args[i]));
        }
        line.append(')');
        Script s;
        synchronized (CallRecorder.class) {
            calls.add(line.toString());
            s = scripts.get(method);
        }
        if (s != null && s.mode == THROW) throw new IllegalStateException("scripted failure of " + method);
    }

    private static String describe(Object arg) {
        if (arg == null) return "null";
        if (arg instanceof byte[]) {
            byte[] bytes = (byte[]) arg;
            CRC32 crc = new CRC32();
            crc.update(bytes, 0, bytes.length);
            return "bytes[" + bytes.length + "]crc=" + Long.toHexString(crc.getValue());
        }
        if (arg instanceof String[]) {
            return "[" + String.join(",", nullsShown((String[]) arg)) + "]";
        }
        return arg.toString();
    }

    private static String[] nullsShown(String[] names) {
        String[] out = new String[names.length];
        for (int i = 0; i < names.length; ++i) out[i] = names[i] == null ? "null" : names[i];
        return out;
    }

    public static synchronized boolean nullResult(String method) {
        Script s = scripts.get(method);
        return s != null && s.mode == NULL_RESULT;
    }

    /** The scripted error value of a method (success when unscripted). */
    public static synchronized CErrorValue error(String method) {
        Script s = scripts.get(method);
        if (s == null) return new CErrorValue();
        if (s.mode == NULL_ERROR) return null;
        final int ordinal = s.ordinal;
        final boolean nullId = s.mode == NULL_ERROR_ID;
        ERRORID[] all = ERRORID.values();
        ERRORID id = ordinal >= 0 && ordinal < all.length ? all[ordinal] : ERRORID.FAILURE;
        return new CErrorValue(id) {
            @Override
            public ERRORID getErrorID() {
                return nullId ? null : super.getErrorID();
            }

            @Override
            public int getOrdinalValue() {
                return ordinal;
            }
        };
    }

    public static synchronized String text(String method) {
        Script s = scripts.get(method);
        return s == null ? null : s.text;
    }

    public static synchronized long number(String method) {
        Script s = scripts.get(method);
        return s == null ? 0 : s.number;
    }

    public static synchronized String[] names(String method) {
        Script s = scripts.get(method);
        return s == null ? null : s.names;
    }
}
