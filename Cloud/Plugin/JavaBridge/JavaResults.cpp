#include "JavaResults.h"

#include <cstdio>
#include <memory>

#include "JniHelpers.h"

namespace jbridge {

namespace {

void Diagnostic(const char* text) { std::printf("%s\n", text); }

void ClearException(JNIEnv* env) {
    if (env->ExceptionCheck()) env->ExceptionClear();
}

}  // namespace

int ReadErrorOrdinal(JNIEnv* env, jobject error) {
    jclass cls = env->FindClass(kErrorValueClass);
    if (!cls) {
        ClearException(env);
        Diagnostic("CErrorValue class is not found");
        return kReadFailed;
    }
    int ordinal = kReadFailed;
    jmethodID getId = env->GetMethodID(cls, "getErrorID", kErrorIdSignature);
    jmethodID getOrdinal = getId ? env->GetMethodID(cls, "getOrdinalValue", "()I") : nullptr;
    if (!getId || !getOrdinal) {
        ClearException(env);
        Diagnostic("CErrorValue methods are not found");
    } else if (error) {
        jint value = env->CallIntMethod(error, getOrdinal);
        if (env->ExceptionCheck()) {
            ClearException(env);
            Diagnostic("getOrdinalValue threw");
        } else {
            ordinal = value;
        }
    }
    env->DeleteLocalRef(cls);
    return ordinal;
}

ValueReader::ValueReader(JNIEnv* env, jobject object, const std::string& className) : m_env(env), m_object(object) {
    m_class = env->FindClass(className.c_str());
    if (!m_class) {
        ClearException(env);
        Diagnostic("result class is not found");
        m_ok = false;
        m_ordinal = kReadFailed;
    }
}

ValueReader::~ValueReader() {
    if (m_class) m_env->DeleteLocalRef(m_class);
}

jfieldID ValueReader::Field(const char* field, const char* signature) {
    if (!m_ok) return nullptr;
    jfieldID id = m_env->GetFieldID(m_class, field, signature);
    if (!id) {
        ClearException(m_env);
        Diagnostic("result field is not found");
        m_ok = false;
        m_ordinal = kReadFailed;
    }
    return id;
}

bool ValueReader::ReadError(NullError rule) {
    std::string signature = std::string("L") + kErrorValueClass + ";";
    jfieldID id = Field("errorValue", signature.c_str());
    if (!id) return false;
    jobject error = m_env->GetObjectField(m_object, id);
    if (!error) {
        if (rule == NullError::Fails) {
            m_ordinal = kReadFailed;
            return true;
        }
        m_ordinal = 0;
        return rule == NullError::GoesOn;
    }
    m_ordinal = ReadErrorOrdinal(m_env, error);
    m_env->DeleteLocalRef(error);
    return true;
}

bool ValueReader::String(const char* field, std::wstring* out, bool nullKeeps) {
    jfieldID id = Field(field, "Ljava/lang/String;");
    if (!id) return false;
    auto text = static_cast<jstring>(m_env->GetObjectField(m_object, id));
    if (!text) {
        if (!nullKeeps && out) out->clear();
        return true;
    }
    std::wstring value;
    JavaToWide(m_env, text, &value);
    if (out) *out = std::move(value);
    m_env->DeleteLocalRef(text);
    return true;
}

bool ValueReader::Long(const char* field, int64_t* out) {
    jfieldID id = Field(field, "J");
    if (!id) return false;
    jlong value = m_env->GetLongField(m_object, id);
    if (out) *out = value;
    return true;
}

bool ValueReader::Bool(const char* field, int* out) {
    jfieldID id = Field(field, "Z");
    if (!id) return false;
    jboolean value = m_env->GetBooleanField(m_object, id);
    if (out) *out = value ? 1 : 0;
    return true;
}

bool ValueReader::Object(const char* field, const std::string& signature, jobject* out) {
    *out = nullptr;
    jfieldID id = Field(field, signature.c_str());
    if (!id) return false;
    *out = m_env->GetObjectField(m_object, id);
    return true;
}

void AppendStrings(JNIEnv* env, jobjectArray array, std::list<std::wstring>* names) {
    if (!array || !names) return;
    jsize count = env->GetArrayLength(array);
    for (jsize i = 0; i < count; ++i) {
        auto text = static_cast<jstring>(env->GetObjectArrayElement(array, i));
        if (!text) continue;
        std::wstring name;
        JavaToWide(env, text, &name);
        names->push_back(std::move(name));
        env->DeleteLocalRef(text);
    }
}

namespace {

// Hands take(name, value) each element of an array of a value class that names
// an entry (nameField, a String) and holds its value (valueField; null for a
// null field). Null elements and elements without a readable name are passed
// over. The value reference is deleted after take.
template <class Take>
void ForEachNamed(JNIEnv* env, jobjectArray array, const std::string& elementClass, const char* nameField,
                  const char* valueField, const std::string& valueSignature, Take take) {
    jsize count = env->GetArrayLength(array);
    for (jsize i = 0; i < count; ++i) {
        jobject element = env->GetObjectArrayElement(array, i);
        if (!element) continue;
        {
            ValueReader reader(env, element, elementClass);
            jobject name = nullptr;
            jobject value = nullptr;
            std::wstring text;
            bool named = false;
            if (reader.Object(nameField, "Ljava/lang/String;", &name) && name) {
                named = JavaToWide(env, static_cast<jstring>(name), &text);
                env->DeleteLocalRef(name);
            }
            if (named && reader.Object(valueField, valueSignature, &value)) {
                take(std::move(text), value);
                if (value) env->DeleteLocalRef(value);
            }
        }
        env->DeleteLocalRef(element);
    }
}

}  // namespace

void ReadMetaDataArray(JNIEnv* env, const std::string& package, jobjectArray array, PluginMetaDataMap* map) {
    if (!map || !array) return;
    ForEachNamed(env, array, package + "CPluginMetaData", "szPropertyName", "val", "L" + package + "CPluginValue;",
                 [&](std::wstring name, jobject value) {
                     PluginValue entry;
                     if (value) {
                         ValueReader reader(env, value, package + "CPluginValue");
                         reader.String("szProperty", &entry.text);
                     }
                     map->emplace(std::move(name), std::move(entry));
                 });
}

ObjectSubList* ReadSubList(JNIEnv* env, const std::string& package, jobjectArray array) {
    auto* list = new ObjectSubList();
    if (!array) return list;
    ForEachNamed(env, array, package + "CObjectSubListElement", "szFileName", "metaDat",
                 "[L" + package + "CPluginMetaData;", [&](std::wstring name, jobject meta) {
                     if (!meta || list->find(name) != list->end()) return;
                     auto map = std::make_unique<PluginMetaDataMap>();
                     ReadMetaDataArray(env, package, static_cast<jobjectArray>(meta), map.get());
                     list->emplace(std::move(name), map.release());
                 });
    return list;
}

jobjectArray BuildMetaDataArray(JNIEnv* env, const std::string& package, const PluginMetaDataMap* map) {
    if (!map || map->size() > kMaxJavaArrayLength) return nullptr;
    std::string className = package + "CPluginMetaData";
    std::string valueClassName = package + "CPluginValue";
    std::string valueSignature = "L" + valueClassName + ";";
    jclass cls = env->FindClass(className.c_str());
    if (!cls) {
        ClearException(env);
        return nullptr;
    }
    jobjectArray array = nullptr;
    jmethodID make = env->GetMethodID(cls, "<init>", "()V");
    jfieldID nameField = env->GetFieldID(cls, "szPropertyName", "Ljava/lang/String;");
    jfieldID valField = env->GetFieldID(cls, "val", valueSignature.c_str());
    jclass valueClass = env->FindClass(valueClassName.c_str());
    jfieldID textField = valueClass ? env->GetFieldID(valueClass, "szProperty", "Ljava/lang/String;") : nullptr;
    if (!make || !nameField || !valField || !textField) {
        ClearException(env);
    } else if (jobject first = env->NewObject(cls, make); first && env->EnsureLocalCapacity(2) == 0) {
        array = env->NewObjectArray(static_cast<jsize>(map->size()), cls, first);
        env->DeleteLocalRef(first);
        jsize k = 0;
        for (auto it = map->begin(); array && it != map->end(); ++it, ++k) {
            jobject element = env->NewObject(cls, make);
            jstring name = WideToJava(env, it->first);
            if (!element || !name) {
                ClearException(env);
                env->DeleteLocalRef(array);
                array = nullptr;
            } else {
                jobject value = env->GetObjectField(element, valField);
                if (value) {
                    jstring text = WideToJava(env, it->second.text);
                    env->SetObjectField(value, textField, text);
                    if (text) env->DeleteLocalRef(text);
                }
                env->SetObjectField(element, nameField, name);
                env->SetObjectField(element, valField, value);
                env->SetObjectArrayElement(array, k, element);
                if (value) env->DeleteLocalRef(value);
            }
            if (element) env->DeleteLocalRef(element);
            if (name) env->DeleteLocalRef(name);
        }
    } else {
        if (first) env->DeleteLocalRef(first);
        ClearException(env);
    }
    if (valueClass) env->DeleteLocalRef(valueClass);
    env->DeleteLocalRef(cls);
    return array;
}

}  // namespace jbridge
