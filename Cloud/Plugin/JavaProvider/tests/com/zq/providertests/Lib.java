package com.zq.providertests;

import java.lang.reflect.Field;
import java.lang.reflect.Method;

/** Calls a provider library as the plug-ins do: methods by name and JNI signature, fields by name. */
final class Lib {
    final Object target;

    Lib(Object target) {
        this.target = target;
    }

    static String descriptor(Class<?> c) {
        if (c == void.class) return "V";
        if (c == boolean.class) return "Z";
        if (c == int.class) return "I";
        if (c == long.class) return "J";
        if (c == byte.class) return "B";
        if (c.isArray()) return "[" + descriptor(c.getComponentType());
        return "L" + c.getName().replace('.', '/') + ";";
    }

    static String descriptor(Method m) {
        StringBuilder s = new StringBuilder("(");
        for (Class<?> p : m.getParameterTypes()) s.append(descriptor(p));
        return s.append(')').append(descriptor(m.getReturnType())).toString();
    }

    static Method find(Class<?> c, String name, String signature) {
        for (Method m : c.getMethods()) {
            if (m.getName().equals(name) && descriptor(m).equals(signature)) return m;
        }
        return null;
    }

    Object call(String name, String signature, Object... args) throws Exception {
        Method m = find(target.getClass(), name, signature);
        if (m == null) throw new AssertionError("no method " + name + signature);
        return m.invoke(target, args);
    }

    static Object field(Object o, String name) throws Exception {
        Field f = o.getClass().getField(name);
        return f.get(o);
    }

    /** The error ordinal of a result: a CErrorValue itself or a value object's errorValue. */
    static int ordinal(Object result) throws Exception {
        Object error = result.getClass().getSimpleName().equals("CErrorValue") ? result : field(result, "errorValue");
        return (Integer) error.getClass().getMethod("getOrdinalValue").invoke(error);
    }
}
