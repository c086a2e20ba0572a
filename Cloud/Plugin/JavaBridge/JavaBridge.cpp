#include "JavaBridge.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include "JavaResults.h"
#include "JniHelpers.h"
#include "RollingLog.h"
#include "Secret.h"
#include "Text.h"

namespace jbridge {

namespace {

// Room for the local references of one call (arguments, class, result and the
// readers' own, which delete theirs as they go).
constexpr jint kFrameCapacity = 32;
constexpr const char* kErrorResult = "Lcom/zq/VAZizozPluginInterface/CErrorValue;";

// Java error ordinal -> plug-in code, ordinals 0 to 48; anything else gives 23.
constexpr int kAzureMap[49] = {0,  1,  2,  7,  4,  5,  6,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                               18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 30, 29, 30, 31, 32, 33, 34,
                               35, 36, 37, 38, 1,  1,  1,  1,  42, 43, 23, 23, 23, 45, 46};
constexpr int kS3Map[49] = {0,  1,  2,  7,  4,  5,  6,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                            18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 30, 29, 30, 31, 32, 33, 34,
                            35, 36, 37, 38, 1,  1,  1,  1,  42, 43, 44, 23, 23, 23, 23};

std::wstring FlagText(uint64_t objFlag) {
    return plat::Format(L" objFlag:[0x%016x]", static_cast<unsigned>(objFlag & 0xffffffffu));
}

uint64_t Bounded(int64_t reported, uint64_t requested) {
    if (reported <= 0) return 0;
    return std::min<uint64_t>(static_cast<uint64_t>(reported), requested);
}

// The arguments of one Java call, converted inside the call's local frame.
jvalue Arg(JNIEnv* env, const std::wstring& text) {
    jvalue value{};
    value.l = WideToJava(env, text);
    return value;
}

jvalue Arg(JNIEnv*, jobject object) {
    jvalue value{};
    value.l = object;
    return value;
}

jvalue Arg(JNIEnv*, jlong number) {
    jvalue value{};
    value.j = number;
    return value;
}

}  // namespace

int AzureOrdinalToCode(int ordinal) { return ordinal >= 0 && ordinal < 49 ? kAzureMap[ordinal] : 23; }

int S3OrdinalToCode(int ordinal) { return ordinal >= 0 && ordinal < 49 ? kS3Map[ordinal] : 23; }

// The lines an operation writes beyond the common ones.
struct CJavaBridge::Lines {
    const wchar_t* label = nullptr;       // "<label>::Exception is occured..." on a native exception
    std::wstring noClass;                 // when the object's class cannot be had
    const wchar_t* noMethod = nullptr;    // when the method cannot be found
    std::wstring nullResult;              // when the call answers no object
    std::wstring* emptyOnNull = nullptr;  // text output emptied on a null result
};

// The calling thread's environment for one call, attached the way the plug-in
// attaches, with one local frame for the call's references. Env() is null (the
// call answers 40) when the thread has no environment, the call needs the Java
// object and there is none, or the frame cannot be pushed.
class CJavaBridge::CallScope {
public:
    CallScope(CJavaBridge& bridge, bool needsObject) : m_guard(bridge.m_vm, bridge.m_log, bridge.m_traits.attach) {
        JNIEnv* env = m_guard.Env();
        if (!env || (needsObject && !bridge.m_object)) return;
        m_frame.emplace(env, kFrameCapacity);
        if (m_frame->Ok())
            m_env = env;
        else
            bridge.DescribeException(env);
    }
    JNIEnv* Env() const { return m_env; }
    // Deletes the call's local references before the scope ends.
    void EndFrame() { m_frame.reset(); }

private:
    AutoAttachJVM m_guard;
    std::optional<LocalFrame> m_frame;
    JNIEnv* m_env = nullptr;
};

CJavaBridge::CJavaBridge(const JavaBridgeTraits& traits, std::wstring home, CJVMInitialization** holder)
    : m_traits(traits), m_home(std::move(home)) {
    m_vm = JavaVmOfHolder(holder);
    JavaVmRecord::Instance().Record(holder ? *holder : nullptr, m_vm);
}

int CJavaBridge::Map(int ordinal) const { return ordinal == kReadFailed ? 40 : m_traits.mapOrdinal(ordinal); }

void CJavaBridge::Error(const std::wstring& text) const {
    if (m_log) m_log->LogAlways(text);
}

void CJavaBridge::Info(const std::wstring& text) const {
    if (m_log) m_log->LogLevel3(text);
}

std::string CJavaBridge::Sig(const char* pattern) const {
    std::string out;
    for (const char* p = pattern; *p; ++p) {
        if (*p == '@')
            out += m_traits.package;
        else if (*p == '!')
            out += kErrorResult;
        else
            out += *p;
    }
    return out;
}

int CJavaBridge::DescribeException(JNIEnv* env) {
    try {
        if (!env->ExceptionCheck()) return 1;
        jthrowable thrown = env->ExceptionOccurred();
        env->ExceptionClear();
        if (!thrown) return 0;
        std::wstring text;
        jclass cls = env->GetObjectClass(thrown);
        jmethodID toString = cls ? env->GetMethodID(cls, "toString", "()Ljava/lang/String;") : nullptr;
        if (toString) {
            auto description = static_cast<jstring>(env->CallObjectMethod(thrown, toString));
            if (env->ExceptionCheck()) env->ExceptionClear();
            if (description) {
                JavaToWide(env, description, &text);
                env->DeleteLocalRef(description);
            }
        } else if (env->ExceptionCheck()) {
            env->ExceptionClear();
        }
        if (cls) env->DeleteLocalRef(cls);
        env->DeleteLocalRef(thrown);
        Info(L"Descrption is failed");
        Info(text);
        return 0;
    } catch (...) {
        if (env->ExceptionCheck()) env->ExceptionClear();
        Error(L"DescribeException::Exception is occured...");
        return 0;
    }
}

int CJavaBridge::GetErrorId(JNIEnv* env, jobject error) {
    try {
        if (!error) return 40;
        jclass cls = env->FindClass(kErrorValueClass);
        if (!cls) {
            DescribeException(env);
            Error(L"GetErrorId::CErrorValue class is not found...");
            return 40;
        }
        int code = 40;
        jmethodID getId = env->GetMethodID(cls, "getErrorID", kErrorIdSignature);
        jmethodID getOrdinal = getId ? env->GetMethodID(cls, "getOrdinalValue", "()I") : nullptr;
        if (!getId || !getOrdinal) {
            DescribeException(env);
            Error(L"GetErrorId::CErrorValue methods are not found...");
        } else {
            jobject id = env->CallObjectMethod(error, getId);
            if (!id) {
                DescribeException(env);
                Error(L"GetErrorId::ERRORID is NULL...");
            } else {
                env->DeleteLocalRef(id);
                jint ordinal = env->CallIntMethod(error, getOrdinal);
                if (DescribeException(env) == 0)
                    Error(L"GetErrorId::getOrdinalValue failed...");
                else
                    code = Map(ordinal);
            }
        }
        env->DeleteLocalRef(cls);
        return code;
    } catch (...) {
        Error(L"GetErrorId:: Exception is occured");
        return 40;
    }
}

jclass CJavaBridge::GetPlugInClass(JNIEnv* env) {
    try {
        jclass cls = env->FindClass(m_traits.libraryClass);
        if (!cls) {
            DescribeException(env);
            Error(std::wstring(m_traits.classLookupName) + L"::Class object is not got...");
        }
        return cls;
    } catch (...) {
        Error(std::wstring(m_traits.classLookupName) + L"::Exception is occured...");
        return nullptr;
    }
}

jmethodID CJavaBridge::GetPlugInObjectMethod(JNIEnv* env, jclass cls, const char* name, const std::string& signature) {
    try {
        jmethodID id = cls ? env->GetMethodID(cls, name, signature.c_str()) : nullptr;
        if (!id) {
            DescribeException(env);
            Error(std::wstring(m_traits.methodLookupName) + L"::Method is not got... Method Name:- ");
            Error(plat::FromUtf8(name));
            Error(plat::FromUtf8(signature));
        }
        return id;
    } catch (...) {
        Error(std::wstring(m_traits.methodLookupName) + L"::Exception is occured...");
        return nullptr;
    }
}

template <class MakeCall, class ReadResult>
int CJavaBridge::Run(const Lines& lines, const char* method, const std::string& signature, MakeCall makeCall,
                     ReadResult readResult) {
    try {
        CallScope scope(*this, true);
        JNIEnv* env = scope.Env();
        if (!env) return 40;
        jclass cls = env->GetObjectClass(m_object);
        if (!cls) {
            if (!lines.noClass.empty()) Error(lines.noClass);
            return 40;
        }
        jmethodID id = GetPlugInObjectMethod(env, cls, method, signature);
        if (!id) {
            if (lines.noMethod) Error(lines.noMethod);
            return 40;
        }
        Outcome outcome = makeCall(env, id);
        if (outcome.code != 0 || outcome.done) {
            DescribeException(env);
            return outcome.code;
        }
        if (!outcome.result) {
            DescribeException(env);
            if (!lines.nullResult.empty()) Error(lines.nullResult);
            if (lines.emptyOnNull) lines.emptyOnNull->clear();
            return 40;
        }
        int code = readResult(env, outcome.result);
        DescribeException(env);
        return code;
    } catch (...) {
        Error(std::wstring(lines.label ? lines.label : L"JavaBridge") + L"::Exception is occured...");
        return 40;
    }
}

template <class ReadResult>
int CJavaBridge::RunNoArguments(const Lines& lines, const char* method, const std::string& signature,
                                ReadResult readResult) {
    return Run(
        lines, method, signature,
        [&](JNIEnv* env, jmethodID id) { return Outcome{env->CallObjectMethod(m_object, id)}; }, readResult);
}

int CJavaBridge::RunForError(const Lines& lines, const char* method, const std::string& signature, bool raw,
                             const std::function<jobject(JNIEnv*, jobject, jmethodID)>& call) {
    return Run(
        lines, method, signature,
        [&](JNIEnv* env, jmethodID id) {
            return Outcome{call(env, m_object, id), 0};
        },
        [&](JNIEnv* env, jobject result) {
            return raw ? Map(ReadErrorOrdinal(env, result)) : GetErrorId(env, result);
        });
}

// ---- Lifecycle ----

int CJavaBridge::InitialiseCommunication(const std::wstring& home) {
    try {
        JavaVM* vm = m_vm;
        int rc = JavaVmRecord::Instance().Init(home, m_traits.pluginFolder, m_traits.jarNames, m_traits.jarCount, &vm);
        m_vm = vm;
        if (m_vm && rc == 0) {
            Info(L"InitialiseCommunication::JVM is intailzed properly...");
            return 1;
        }
        Error(L"InitialiseCommunication::JVM is not intailzed properly...");
        return 0;
    } catch (...) {
        Error(L"InitialiseCommunication::Exception is occured...");
        return 0;
    }
}

int CJavaBridge::StartCommunication() {
    try {
        CallScope scope(*this, false);
        JNIEnv* env = scope.Env();
        if (!env) return 40;
        jclass cls = GetPlugInClass(env);
        if (!cls) return 40;
        jmethodID make = GetPlugInObjectMethod(env, cls, "<init>", "(Ljava/lang/String;)V");
        if (!make) {
            Error(L"StartCommunication::Failed to get the constructor method...");
            return 40;
        }
        jstring home = WideToJava(env, m_home);
        if (!home) {
            DescribeException(env);
            Error(L"StartCommunication::Failed to jstring...");
            return 40;
        }
        jobject object = env->NewObject(cls, make, home);
        if (!object) {
            DescribeException(env);
            Error(L"StartCommunication::Failed to Create plugin Object...");
            return 40;
        }
        jobject global = env->NewGlobalRef(object);
        if (!global) return 40;
        if (m_object) env->DeleteGlobalRef(m_object);
        m_object = global;
        return 0;
    } catch (...) {
        Error(L"StartCommunication::Exception is occured...");
        return 40;
    }
}

int CJavaBridge::InitCall(const std::wstring& first, const std::wstring& second, bool documentForm) {
    if (!m_vm) {
        Error(L"JVM is not created properly..");
        return 40;
    }
    Lines lines{L"Init"};
    if (documentForm) {
        lines.noClass = m_traits.classNullText;
        lines.nullResult = L"Init:: Could not get the error object";
    }
    return Run(
        lines, m_traits.initMethod, Sig("(Ljava/lang/String;Ljava/lang/String;)!"),
        [&](JNIEnv* env, jmethodID id) {
            jstring a = WideToJava(env, first);
            jstring b = a ? WideToJava(env, second) : nullptr;
            return Outcome{b ? env->CallObjectMethod(m_object, id, a, b) : nullptr};
        },
        [&](JNIEnv* env, jobject r) {
            // The configuration form fails on an exception left by the call.
            if (!documentForm && DescribeException(env) == 0) return 40;
            return GetErrorId(env, r);
        });
}

// The document holds the account's secrets: this copy does not outlive the call.
int CJavaBridge::Init(std::wstring document) {
    int code = InitCall(document, m_home, true);
    plat::WipeSecret(document);
    return code;
}

int CJavaBridge::Init(std::wstring configuration, std::wstring home) {
    int code = InitCall(configuration, home, false);
    plat::WipeSecret(configuration);
    return code;
}

int CJavaBridge::DeInit() {
    try {
        CallScope scope(*this, true);
        JNIEnv* env = scope.Env();
        if (!env) return 40;
        jclass cls = env->GetObjectClass(m_object);
        if (!cls) return 40;
        int code = 40;
        jmethodID id = GetPlugInObjectMethod(env, cls, m_traits.deInitMethod, Sig("()!"));
        if (id) {
            jobject result = env->CallObjectMethod(m_object, id);
            code = result ? GetErrorId(env, result) : 40;
        }
        if (DescribeException(env) == 0)
            code = 40;
        else if (id)
            Info(L"DeInit Vm called...");
        scope.EndFrame();
        env->DeleteGlobalRef(m_object);
        m_object = nullptr;
        return code;
    } catch (...) {
        Error(L"DeInit::Exception is occured...");
        return 40;
    }
}

// ---- Objects ----

namespace {

// Reads one text field of a value class into out.
int ReadText(JNIEnv* env, jobject result, const std::string& cls, const char* field, std::wstring* out,
             bool onlyOnZero = false, bool nullKeeps = false) {
    ValueReader reader(env, result, cls);
    if (!reader.Ok()) return reader.Ordinal();
    reader.ReadError();
    std::wstring value = out ? *out : std::wstring();
    if (!reader.String(field, &value, nullKeeps)) return reader.Ordinal();
    if (out && (!onlyOnZero || reader.Ordinal() == 0)) *out = std::move(value);
    return reader.Ordinal();
}

int ReadFlag(JNIEnv* env, jobject result, const std::string& cls, int* out) {
    ValueReader reader(env, result, cls);
    if (!reader.Ok()) return reader.Ordinal();
    reader.ReadError();
    reader.Bool("isExist", out);
    return reader.Ordinal();
}

// Appends the strings of one String array field of a value class to names.
int ReadNames(JNIEnv* env, jobject result, const std::string& cls, const char* field, std::list<std::wstring>* names) {
    ValueReader reader(env, result, cls);
    jobject list = nullptr;
    if (reader.Ok()) {
        reader.ReadError();
        if (reader.Object(field, "[Ljava/lang/String;", &list) && list) {
            AppendStrings(env, static_cast<jobjectArray>(list), names);
            env->DeleteLocalRef(list);
        }
    }
    return reader.Ordinal();
}

// The lines of a whole-object write (the object's name follows each).
struct WholeWriteTexts {
    const wchar_t* label;
    const wchar_t* nullResult;
    const wchar_t* nullMetadata;
    const wchar_t* called;
    const wchar_t* ended;
};

constexpr WholeWriteTexts kWriteTexts{
    L"WriteObject", L"WriteObject::is return null...", L"WriteObject::is called wih null metadata...",
    L"WriteObject::java called is occured...", L"WriteObject::java ended is occured..."};
constexpr WholeWriteTexts kCachedWriteTexts{L"WriteCachedObject", L"WriteCachedObject::java is returned NULL...",
                                            L"WriteCachedObject::is called wih null metadata...",
                                            L"WriteCachedObject::java is called...",
                                            L"WriteCachedObject::java is ended..."};

}  // namespace

// The write slots that send bytes with a metadata array: the leading names,
// the bytes, their length, the metadata and (flag forms) objFlag.
template <class ReadResult>
int CJavaBridge::RunWrite(const Lines& lines, const char* method, const std::string& signature,
                          std::initializer_list<const std::wstring*> names, const Payload& payload,
                          ReadResult readResult) {
    return Run(
        lines, method, signature,
        [&](JNIEnv* env, jmethodID id) {
            jbyteArray array = BytesToJava(env, payload.data, payload.length);
            if (!array) return Outcome{nullptr, 41};
            jvalue values[6] = {};
            size_t n = 0;
            for (const std::wstring* name : names) values[n++] = Arg(env, *name);
            values[n++] = Arg(env, static_cast<jobject>(array));
            values[n++] = Arg(env, static_cast<jlong>(payload.length));
            values[n++] = Arg(env, static_cast<jobject>(BuildMetaDataArray(env, m_traits.package, payload.metadata)));
            if (payload.objFlag) values[n++] = Arg(env, static_cast<jlong>(*payload.objFlag));
            return Outcome{env->CallObjectMethodA(m_object, id, values)};
        },
        readResult);
}

int CJavaBridge::RunHandle(const wchar_t* label, const char* method, const std::wstring& name, std::wstring* out) {
    Lines lines{label};
    lines.emptyOnNull = out;
    return Run(
        lines, method, Sig("(Ljava/lang/String;)L@CCreateFnValue;"),
        [&](JNIEnv* env, jmethodID id) { return Outcome{env->CallObjectMethod(m_object, id, WideToJava(env, name))}; },
        [&](JNIEnv* env, jobject r) { return Map(ReadText(env, r, Cls("CCreateFnValue"), "objHandle", out)); });
}

int CJavaBridge::CreateObject(std::wstring name, std::wstring* handle) {
    Info(name);
    int code = RunHandle(L"CreateObject", "CreateObject", name, handle);
    if (handle) Info(*handle);
    Info(L"CreateObject::is ended...");
    return code;
}

int CJavaBridge::RunWhole(bool cached, const std::wstring& name, const Payload& payload, std::wstring* handle) {
    const WholeWriteTexts& texts = cached ? kCachedWriteTexts : kWriteTexts;
    Lines lines{texts.label};
    lines.nullResult = texts.nullResult + name;
    if (!payload.metadata) Error(texts.nullMetadata + name);
    Error(texts.called + name + (payload.objFlag ? FlagText(*payload.objFlag) : std::wstring()));
    const char* pattern = payload.objFlag ? "(Ljava/lang/String;[BJ[L@CPluginMetaData;J)L@CWObjectHandleFnValue;"
                                          : "(Ljava/lang/String;[BJ[L@CPluginMetaData;)L@CWObjectHandleFnValue;";
    int code = RunWrite(lines, cached ? "WriteCachedObject" : "WriteObject", Sig(pattern), {&name}, payload,
                        [&](JNIEnv* env, jobject r) {
                            return Map(ReadText(env, r, Cls("CWObjectHandleFnValue"), "objHandle", handle));
                        });
    Error(texts.ended + name);
    return code;
}

int CJavaBridge::WriteObject(std::wstring name, const void* data, uint64_t length, PluginMetaDataMap* metadata,
                             uint64_t objFlag, std::wstring* handle) {
    return RunWhole(false, name, Payload{data, length, metadata, &objFlag}, handle);
}

int CJavaBridge::WriteObject(std::wstring name, const void* data, uint64_t length, PluginMetaDataMap* metadata,
                             std::wstring* handle) {
    return RunWhole(false, name, Payload{data, length, metadata}, handle);
}

int CJavaBridge::WriteObject(std::wstring handle, const void* data, uint64_t length) {
    Lines lines{L"WriteObject"};
    return Run(
        lines, "WriteObject", Sig("(Ljava/lang/String;[BJ)!"),
        [&](JNIEnv* env, jmethodID id) {
            Error(L"WriteObject::memory copy started ..." + handle);
            jbyteArray array = BytesToJava(env, data, length);
            Error(L"WriteObject::memory copy ended ..." + handle);
            if (!array) return Outcome{nullptr, 41};
            Error(L"WriteObject::Java called ..." + handle);
            jobject result =
                env->CallObjectMethod(m_object, id, WideToJava(env, handle), array, static_cast<jlong>(length));
            Error(L"WriteObject::Java ended ..." + handle);
            return Outcome{result};
        },
        [&](JNIEnv* env, jobject r) { return GetErrorId(env, r); });
}

int CJavaBridge::SetObjectMetaData(std::wstring name, std::wstring property, std::wstring value) {
    return RunForError({L"SetObjectMetaData"}, "SetObjectMetaData",
                       Sig("(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)!"), false,
                       [&](JNIEnv* env, jobject object, jmethodID id) {
                           return env->CallObjectMethod(object, id, WideToJava(env, name), WideToJava(env, property),
                                                        WideToJava(env, value));
                       });
}

int CJavaBridge::CloseObject(std::wstring handle) {
    return RunForError({L"CloseObject"}, "CloseObject", Sig("(Ljava/lang/String;)!"), false,
                       [&](JNIEnv* env, jobject object, jmethodID id) {
                           return env->CallObjectMethod(object, id, WideToJava(env, handle));
                       });
}

int CJavaBridge::OpenObject(std::wstring name, std::wstring* handle) {
    return RunHandle(L"OpenObject", "OpenObject", name, handle);
}

int CJavaBridge::ReadInto(JNIEnv* env, jobject buffer, const std::wstring& handle, int64_t reported, void* out,
                          uint64_t* length, int code, bool traced) {
    uint64_t count = Bounded(reported, *length);
    *length = count;
    if (traced) Error(L"ReadObject::buffer copy started..." + handle);
    if (count > 0) {
        // One copy, straight from the Java array into the caller's buffer.
        env->GetByteArrayRegion(static_cast<jbyteArray>(buffer), 0, static_cast<jsize>(count),
                                static_cast<jbyte*>(out));
        if (env->ExceptionCheck()) {
            DescribeException(env);
            Error(L"ReadObject::Unable to create memory for copying the data...");
            *length = 0;
            return 14;
        }
    }
    if (traced) Error(L"ReadObject::buffer copy ended..." + handle);
    return code;
}

int CJavaBridge::ReadObject(std::wstring handle, void* buffer, uint64_t offset, uint64_t* length) {
    if (!length || (*length > 0 && !buffer)) return 40;
    const uint64_t wanted = *length;
    jbyteArray array = nullptr;
    Lines lines{L"ReadObject"};
    return Run(
        lines, "ReadObject", Sig("(Ljava/lang/String;[BJJ)L@CReadObjectFnValue;"),
        [&](JNIEnv* env, jmethodID id) {
            array = NewJavaByteArray(env, wanted);
            if (!array) return Outcome{nullptr, 40};
            Error(L"ReadObject::is called..." + handle);
            jobject result = env->CallObjectMethod(m_object, id, WideToJava(env, handle), array,
                                                   static_cast<jlong>(wanted), static_cast<jlong>(offset));
            Error(L"ReadObject::is ended..." + handle);
            return Outcome{result};
        },
        [&](JNIEnv* env, jobject r) {
            ValueReader reader(env, r, Cls("CReadObjectFnValue"));
            int64_t read = 0;
            if (reader.Ok()) {
                reader.ReadError();
                reader.Long("sizeRead", &read);
            }
            return ReadInto(env, array, handle, read, buffer, length, Map(reader.Ordinal()), true);
        });
}

void CJavaBridge::ReadValues(JNIEnv* env, ValueReader& reader, PluginMetaDataMap* metadata) {
    jobject values = nullptr;
    if (reader.Object("values", Sig("[L@CPluginMetaData;"), &values) && values)
        ReadMetaDataArray(env, m_traits.package, static_cast<jobjectArray>(values), metadata);
}

int CJavaBridge::GetObjectMetaData(std::wstring name, PluginMetaDataMap* metadata) {
    return Run(
        Lines{L"GetObjectMetaData"}, "GetObjectMetaData", Sig("(Ljava/lang/String;)L@CGObjectMetaDataFnValue;"),
        [&](JNIEnv* env, jmethodID id) { return Outcome{env->CallObjectMethod(m_object, id, WideToJava(env, name))}; },
        [&](JNIEnv* env, jobject r) {
            ValueReader reader(env, r, Cls("CGObjectMetaDataFnValue"));
            if (reader.Ok()) {
                reader.ReadError();
                ReadValues(env, reader, metadata);
            }
            return Map(reader.Ordinal());
        });
}

int CJavaBridge::GetObjectMetaData(std::wstring name, std::wstring property, PluginValue* value) {
    Error(L"GetObjectMetaData::Java called ..." + name);
    int code = Run(
        Lines{L"GetObjectMetaData"}, "GetObjectMetaData",
        Sig("(Ljava/lang/String;Ljava/lang/String;)L@CGetObjectMetaData;"),
        [&](JNIEnv* env, jmethodID id) {
            return Outcome{env->CallObjectMethod(m_object, id, WideToJava(env, name), WideToJava(env, property))};
        },
        [&](JNIEnv* env, jobject r) {
            return Map(ReadText(env, r, Cls("CGetObjectMetaData"), "value", value ? &value->text : nullptr, true));
        });
    Error(L"GetObjectMetaData::Java ended ..." + name);
    return code;
}

int CJavaBridge::GetStorageKey(std::wstring first, std::wstring second, std::wstring* key) {
    Lines lines{L"GetVAZizozStorageKey"};
    lines.emptyOnNull = key;
    Error(L"GetVAZizozStorageKey::Java called ..." + first);
    int code = Run(
        lines, "getStorageKey", "(Ljava/lang/String;Ljava/lang/String;)Lcom/zq/plugin/model/CString;",
        [&](JNIEnv* env, jmethodID id) {
            return Outcome{env->CallObjectMethod(m_object, id, WideToJava(env, first), WideToJava(env, second))};
        },
        [&](JNIEnv* env, jobject r) {
            return Map(ReadText(env, r, "com/zq/plugin/model/CString", "value", key, false, true));
        });
    Error(L"GetVAZizozStorageKey::Java ended ..." + first);
    return code;
}

int CJavaBridge::GetContainerName(std::wstring* name) {
    Error(L"GetContainerName::Java called ...");
    int code = RunAccountText(L"GetContainerName", "GetContainerName", name);
    Error(L"GetContainerName::Java ended ...");
    return code;
}

int CJavaBridge::DeleteContainer() {
    Error(L"DeleteContainerFromVAZizoz::Java called ...");
    int code =
        RunForError({L"DeleteContainerFromVAZizoz"}, "DeleteContainer", Sig("()!"), false,
                    [&](JNIEnv* env, jobject object, jmethodID id) { return env->CallObjectMethod(object, id); });
    Error(L"DeleteContainerFromVAZizoz::Java ended ...");
    return code;
}

int CJavaBridge::AddJobInfo(CloudJobInfo job) {
    Lines lines{L"AddJobInfo"};
    lines.noMethod = L"AddJobInfo::method is not found...";
    int code = Run(
        lines, "addJobInfo", Sig("(JJJJJJ)!"),
        [&](JNIEnv* env, jmethodID id) {
            return Outcome{env->CallObjectMethod(m_object, id, static_cast<jlong>(job.startTime),
                                                 static_cast<jlong>(job.endTime), static_cast<jlong>(job.jobNumber),
                                                 static_cast<jlong>(job.jobType), static_cast<jlong>(job.jobStatus),
                                                 static_cast<jlong>(job.sizeUploadInByte))};
        },
        [&](JNIEnv* env, jobject r) { return GetErrorId(env, r); });
    Error(L"AddJobInfo::Java ended ...");
    return code;
}

int CJavaBridge::DeleteObjectByName(std::wstring name) {
    return RunForError({L"DeleteObjectByName"}, "DeleteObjectByName", Sig("(Ljava/lang/String;)!"), false,
                       [&](JNIEnv* env, jobject object, jmethodID id) {
                           return env->CallObjectMethod(object, id, WideToJava(env, name));
                       });
}

int CJavaBridge::DeleteObjectByHandle(const std::wstring* handles, int count) {
    return RunForError({L"DeleteObjectByHandle"}, "DeleteObjectByHandle", Sig("([Ljava/lang/String;)!"), true,
                       [&](JNIEnv* env, jobject object, jmethodID id) {
                           return env->CallObjectMethod(object, id, NamesToJava(env, handles, count));
                       });
}

int CJavaBridge::DeleteObjectByHandle(std::wstring handle) {
    return RunForError({L"DeleteObjectByHandle"}, "DeleteObjectByHandle", Sig("(Ljava/lang/String;)!"), false,
                       [&](JNIEnv* env, jobject object, jmethodID id) {
                           return env->CallObjectMethod(object, id, WideToJava(env, handle));
                       });
}

int CJavaBridge::DeleteCachedObjectByName(std::wstring name) {
    return RunForError({L"DeleteCachedObjectByName"}, "DeleteCachedObjectByName", Sig("(Ljava/lang/String;)!"), false,
                       [&](JNIEnv* env, jobject object, jmethodID id) {
                           return env->CallObjectMethod(object, id, WideToJava(env, name));
                       });
}

int CJavaBridge::GetObjectSubList(std::wstring selection, ObjectSubList** list) {
    return Run(
        Lines{L"GetObjectSubList"}, "GetObjectSubList", Sig("(Ljava/lang/String;)L@CRetGetSubMetaDataList;"),
        [&](JNIEnv* env, jmethodID id) {
            return Outcome{env->CallObjectMethod(m_object, id, WideToJava(env, selection))};
        },
        [&](JNIEnv* env, jobject r) {
            ValueReader reader(env, r, Cls("CRetGetSubMetaDataList"));
            jobject elements = nullptr;
            if (reader.Ok() && reader.ReadError(ValueReader::NullError::GoesOn))
                reader.Object("metaDat", Sig("[L@CObjectSubListElement;"), &elements);
            ObjectSubList* made = ReadSubList(env, m_traits.package, static_cast<jobjectArray>(elements));
            if (list)
                *list = made;
            else
                delete made;
            return Map(reader.Ordinal());
        });
}

int CJavaBridge::UpdateCachedObjectByName(std::wstring name, const void* data, uint64_t length,
                                          PluginMetaDataMap* metadata) {
    return RunWrite(Lines{L"UpdateCachedObjectByName"}, "UpdateCachedObjectByName",
                    Sig("(Ljava/lang/String;[BJ[L@CPluginMetaData;)!"), {&name}, Payload{data, length, metadata},
                    [&](JNIEnv* env, jobject r) { return Map(ReadErrorOrdinal(env, r)); });
}

int CJavaBridge::UpdateCachedObjectByHandle(std::wstring first, std::wstring second, const void* data, uint64_t length,
                                            PluginMetaDataMap* metadata) {
    if (!metadata) Error(L"UpdateCachedObjectByHandle::is called with NULL metadata..." + first);
    Error(L"UpdateCachedObjectByHandle::java called is occured..." + first);
    int code = RunWrite(Lines{L"UpdateCachedObjectByHandle"}, "UpdateCachedObjectByHandle",
                        Sig("(Ljava/lang/String;Ljava/lang/String;[BJ[L@CPluginMetaData;)!"), {&first, &second},
                        Payload{data, length, metadata},
                        [&](JNIEnv* env, jobject r) { return Map(ReadErrorOrdinal(env, r)); });
    Error(L"UpdateCachedObjectByHandle::java ended is occured..." + first);
    return code;
}

int CJavaBridge::CreateCachedObject(std::wstring name, std::wstring* handle) {
    return RunHandle(L"CreateCachedObject", "CreateCachedObject", name, handle);
}

int CJavaBridge::GetBucketRegion(std::wstring bucket, std::wstring* region) {
    Info(bucket);
    int code = RunHandle(L"GetBucketRegion", "GetBucketRegion", bucket, region);
    if (region) Info(*region);
    return code;
}

int CJavaBridge::WriteCachedObject(std::wstring name, const void* data, uint64_t length, PluginMetaDataMap* metadata,
                                   std::wstring* handle) {
    return RunWhole(true, name, Payload{data, length, metadata}, handle);
}

int CJavaBridge::IsObjectExist(std::wstring name, int* exists) {
    return Run(
        Lines{L"IsObjectExist"}, "IsObjectExist", Sig("(Ljava/lang/String;)L@CIsObjectExistFnValue;"),
        [&](JNIEnv* env, jmethodID id) { return Outcome{env->CallObjectMethod(m_object, id, WideToJava(env, name))}; },
        [&](JNIEnv* env, jobject r) { return Map(ReadFlag(env, r, Cls("CIsObjectExistFnValue"), exists)); });
}

int CJavaBridge::RunReadByKey(bool byHandle, const std::wstring& key, void* buffer, uint64_t offset, uint64_t* length,
                              const std::wstring* properties, int count, PluginMetaDataMap* metadata) {
    if (!length || (*length > 0 && !buffer)) return 40;
    const uint64_t wanted = *length;
    jbyteArray array = nullptr;
    return Run(
        Lines{byHandle ? L"ReadObjectByHandle" : L"ReadObjectByName"},
        byHandle ? "ReadObjectByHandle" : "ReadObjectByName",
        Sig("(Ljava/lang/String;[BJJ[Ljava/lang/String;)L@CRObjectByNameFnValue;"),
        [&](JNIEnv* env, jmethodID id) {
            array = NewJavaByteArray(env, wanted);
            if (!array) return Outcome{nullptr, 40};
            return Outcome{env->CallObjectMethod(m_object, id, WideToJava(env, key), array, static_cast<jlong>(offset),
                                                 static_cast<jlong>(wanted), NamesToJava(env, properties, count))};
        },
        [&](JNIEnv* env, jobject r) {
            ValueReader reader(env, r, Cls("CRObjectByNameFnValue"));
            int64_t read = 0;
            if (reader.Ok()) {
                reader.ReadError();
                ReadValues(env, reader, metadata);
                reader.Long("bytesRead", &read);
            }
            return ReadInto(env, array, key, read, buffer, length, Map(reader.Ordinal()), false);
        });
}

int CJavaBridge::ReadObjectByName(std::wstring name, void* buffer, uint64_t offset, uint64_t* length,
                                  const std::wstring* properties, int count, PluginMetaDataMap* metadata) {
    return RunReadByKey(false, name, buffer, offset, length, properties, count, metadata);
}

int CJavaBridge::ReadObjectByHandle(std::wstring handle, void* buffer, uint64_t offset, uint64_t* length,
                                    const std::wstring* properties, int count, PluginMetaDataMap* metadata) {
    return RunReadByKey(true, handle, buffer, offset, length, properties, count, metadata);
}

int CJavaBridge::CheckConnectivity() {
    return RunForError({L"CheckConnectivity"}, "CheckConnectivity", Sig("()!"), false,
                       [&](JNIEnv* env, jobject object, jmethodID id) { return env->CallObjectMethod(object, id); });
}

int CJavaBridge::RunUpdate(const std::wstring& first, const std::wstring& second, const Payload& payload,
                           std::wstring* handle) {
    Lines lines{L"UpdateObject"};
    lines.emptyOnNull = handle;
    if (payload.objFlag) Error(L"UpdateObject::java called is occured..." + second + FlagText(*payload.objFlag));
    const char* pattern = payload.objFlag
                              ? "(Ljava/lang/String;Ljava/lang/String;[BJ[L@CPluginMetaData;J)L@CCreateFnValue;"
                              : "(Ljava/lang/String;Ljava/lang/String;[BJ[L@CPluginMetaData;)L@CCreateFnValue;";
    return RunWrite(lines, "UpdateObject", Sig(pattern), {&first, &second}, payload, [&](JNIEnv* env, jobject r) {
        return Map(ReadText(env, r, Cls("CCreateFnValue"), "objHandle", handle));
    });
}

int CJavaBridge::UpdateObject(std::wstring first, std::wstring second, const void* data, uint64_t length,
                              PluginMetaDataMap* metadata, uint64_t objFlag, std::wstring* handle) {
    return RunUpdate(first, second, Payload{data, length, metadata, &objFlag}, handle);
}

int CJavaBridge::UpdateObject(std::wstring first, std::wstring second, const void* data, uint64_t length,
                              PluginMetaDataMap* metadata, std::wstring* handle) {
    return RunUpdate(first, second, Payload{data, length, metadata}, handle);
}

int CJavaBridge::GetAllObjectsSize(uint64_t* total) {
    return RunNoArguments(Lines{L"GetAllObjectsSize"}, "GetAllObjectsSize", Sig("()L@CGetAccountSizeValue;"),
                          [&](JNIEnv* env, jobject r) {
                              ValueReader reader(env, r, Cls("CGetAccountSizeValue"));
                              int64_t size = 0;
                              if (reader.Ok()) {
                                  reader.ReadError();
                                  if (reader.Long("size", &size) && total) *total = static_cast<uint64_t>(size);
                              }
                              return Map(reader.Ordinal());
                          });
}

int CJavaBridge::RunAccountText(const wchar_t* label, const char* method, std::wstring* out) {
    return RunNoArguments(Lines{label}, method, Sig("()L@CUniqueAccountValue;"), [&](JNIEnv* env, jobject r) {
        return Map(ReadText(env, r, Cls("CUniqueAccountValue"), "accountName", out));
    });
}

int CJavaBridge::GetUniqueAccountName(std::wstring* name) {
    return RunAccountText(L"GetUniqueAccountName", "GetUniqueAccountName", name);
}

int CJavaBridge::GetOwnerName(std::wstring* name) { return RunAccountText(L"GetOwnerName", "GetOwnerName", name); }

int CJavaBridge::IsSameAccount(std::wstring first, std::wstring second, int* same) {
    return Run(
        Lines{L"IsSameAccount"}, "IsSameAccount", Sig("(Ljava/lang/String;Ljava/lang/String;)L@CIsObjectExistFnValue;"),
        [&](JNIEnv* env, jmethodID id) {
            return Outcome{env->CallObjectMethod(m_object, id, WideToJava(env, first), WideToJava(env, second))};
        },
        [&](JNIEnv* env, jobject r) { return Map(ReadFlag(env, r, Cls("CIsObjectExistFnValue"), same)); });
}

int CJavaBridge::ReadListResult(JNIEnv* env, jobject result, const char* listClass, const char* field,
                                const char* elementClass, const char* elementField, std::list<std::wstring>* names) {
    ValueReader reader(env, result, Cls(listClass));
    if (!reader.Ok() || !reader.ReadError(ValueReader::NullError::StopsAtZero)) return Map(reader.Ordinal());
    jobject elements = nullptr;
    std::string signature = std::string("[L") + m_traits.package + elementClass + ";";
    if (!reader.Object(field, signature, &elements) || !elements) return Map(reader.Ordinal());
    auto array = static_cast<jobjectArray>(elements);
    jsize count = env->GetArrayLength(array);
    for (jsize i = 0; i < count; ++i) {
        jobject element = env->GetObjectArrayElement(array, i);
        if (!element) continue;
        {
            ValueReader item(env, element, Cls(elementClass));
            std::wstring name;
            jobject text = nullptr;
            if (item.Object(elementField, "Ljava/lang/String;", &text) && text) {
                JavaToWide(env, static_cast<jstring>(text), &name);
                if (names) names->push_back(std::move(name));
                env->DeleteLocalRef(text);
            } else if (!item.Ok()) {
                reader.Fail();
            }
        }
        env->DeleteLocalRef(element);
    }
    env->DeleteLocalRef(elements);
    return Map(reader.Ordinal());
}

int CJavaBridge::GetListContainers(std::list<std::wstring>* names) {
    std::string signature = std::string("()L") + m_traits.package + m_traits.listClass + ";";
    return RunNoArguments(Lines{L"GetContainersList"}, m_traits.listMethod, signature, [&](JNIEnv* env, jobject r) {
        return ReadListResult(env, r, m_traits.listClass, m_traits.listField, m_traits.listElementClass,
                              m_traits.listElementField, names);
    });
}

int CJavaBridge::GetArchiveSet(std::list<std::wstring>* names) {
    return RunNoArguments(
        Lines{L"GetContainersList"}, "GetArchiveSet", Sig("()L@ZQListContainers;"), [&](JNIEnv* env, jobject r) {
            return ReadListResult(env, r, "ZQListContainers", "containers", "ZQAzureContainer", "containerName", names);
        });
}

int CJavaBridge::GetRegions(std::list<std::wstring>* names) {
    Lines lines{L"GetRegions"};
    lines.noMethod = L"GET_LIST_REGIONS_NAME::method is not found...";
    return RunNoArguments(lines, "GetRegions", Sig("()L@ZQListRegions;"), [&](JNIEnv* env, jobject r) {
        return Map(ReadNames(env, r, Cls("ZQListRegions"), "regionsList", names));
    });
}

int CJavaBridge::IsValidContainer(std::wstring container, int* valid) {
    Lines lines{L"IsValidContainer"};
    lines.noClass = NoObjectText();
    lines.noMethod = L"IS_VALIDCONTAINER_NAME is failed...";
    return Run(
        lines, "IsValidContainer", Sig("(Ljava/lang/String;)L@CIsObjectExistFnValue;"),
        [&](JNIEnv* env, jmethodID id) {
            return Outcome{env->CallObjectMethod(m_object, id, WideToJava(env, container))};
        },
        [&](JNIEnv* env, jobject r) { return Map(ReadFlag(env, r, Cls("CIsObjectExistFnValue"), valid)); });
}

int CJavaBridge::GetObjectActualSize(uint64_t objFlag, uint64_t size, uint64_t* actual) {
    Lines lines{L"GetObjectActualSize"};
    lines.noClass = NoObjectText();
    lines.noMethod = L"GET_OBJECT_ACTUAL_SIZE_NAME::method is not found...";
    return Run(
        lines, "GetObjectActualSize", "(JJ)J",
        [&](JNIEnv* env, jmethodID id) {
            jlong value = env->CallLongMethod(m_object, id, static_cast<jlong>(objFlag), static_cast<jlong>(size));
            if (DescribeException(env) == 0) return Outcome{nullptr, 40};
            if (actual) *actual = static_cast<uint64_t>(value);
            return Outcome{nullptr, 0, true};
        },
        [](JNIEnv*, jobject) { return 40; });
}

int CJavaBridge::GetAccountInfo(CloudAccountInfo* info) {
    Lines lines{L"GetAccountInfo"};
    lines.noClass = NoObjectText();
    lines.noMethod = L"GET_ACCOUNT_INFO_NAME::method is not found...";
    return RunNoArguments(lines, "GetAccountInfo", Sig("()L@CGetAccountInfoFnValue;"), [&](JNIEnv* env, jobject r) {
        ValueReader reader(env, r, Cls("CGetAccountInfoFnValue"));
        if (reader.Ok() && info) {
            reader.ReadError();
            reader.String("accountIndentity", &info->accountIndentity) &&
                reader.String("accountType", &info->accountType) && reader.String("displayName", &info->displayName) &&
                reader.String("emailAddress", &info->emailAddress) &&
                reader.Long("usedSizeInByteTotal", &info->usedSizeInByteTotal) &&
                reader.Long("remainedSizeInByteTotal", &info->remainedSizeInByteTotal);
        }
        return Map(reader.Ordinal());
    });
}

int CJavaBridge::GetMachineNameList(std::list<std::wstring>* names) {
    Lines lines{L"GetMachineNameList"};
    lines.noMethod = L"GET_MACHINE_NAME_LIST_NAME::method is not found...";
    return RunNoArguments(
        lines, "getServerNameList", "()Lcom/zq/plugin/model/CArrayOfString;", [&](JNIEnv* env, jobject r) {
            return Map(ReadNames(env, r, "com/zq/plugin/model/CArrayOfString", "arrayOfString", names));
        });
}

int CJavaBridge::UpdateStorageKey(std::wstring* key) {
    Lines lines{L"UpdateStorageKey"};
    lines.noMethod = L"UPDATE_STORAGE_KEY_NAME::method is not found...";
    return RunNoArguments(lines, "updateStorageKey", "()Lcom/zq/plugin/model/CString;", [&](JNIEnv* env, jobject r) {
        return Map(ReadText(env, r, "com/zq/plugin/model/CString", "value", key, false, true));
    });
}

}  // namespace jbridge
