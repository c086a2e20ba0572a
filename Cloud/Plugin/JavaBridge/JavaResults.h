// The provider libraries' Java result types as the plug-ins read them: the
// error value, the value classes of a provider package ("com/zq/AzureLibrary/"
// or "com/zq/AmazonLibrary/") and the service's own model classes, and the
// property arrays built from native metadata maps.
//
// Readers answer the raw Java error ordinal: that of the result's errorValue,
// kReadFailed when the error value is missing (except where said) or a class, field or
// method cannot be found (the pending Java exception is cleared). Outputs are
// stored whatever the ordinal; a reader that fails part-way keeps what it
// stored. Nothing is cached: classes and field ids are looked up per result.
// Readers' diagnostic lines go to standard output.
#pragma once

#include <jni.h>

#include <cstdint>
#include <list>
#include <string>

#include "CloudPluginInterface.h"

namespace jbridge {

// The raw ordinal of a result that could not be read; the bridge answers it
// with 40, its own failure code (no Java ordinal maps to it).
constexpr int kReadFailed = -0x7fffffff - 1;

constexpr const char* kErrorValueClass = "com/zq/VAZizozPluginInterface/CErrorValue";
constexpr const char* kErrorIdSignature = "()Lcom/zq/VAZizozPluginInterface/ERRORID;";

// The plain reader: the int of getOrdinalValue; kReadFailed for a null
// object or a failed lookup.
int ReadErrorOrdinal(JNIEnv* env, jobject error);

// Field access on one result object of a class looked up by its full name.
class ValueReader {
public:
    // What a null errorValue means: 40, or ordinal 0 and stop, or ordinal 0 and go on.
    enum class NullError { Fails, StopsAtZero, GoesOn };

    ValueReader(JNIEnv* env, jobject object, const std::string& className);
    ~ValueReader();
    ValueReader(const ValueReader&) = delete;
    ValueReader& operator=(const ValueReader&) = delete;

    // Reads errorValue into the ordinal; false when reading should stop.
    bool ReadError(NullError rule = NullError::Fails);
    // A null string gives the empty text unless nullKeeps (then *out stays).
    bool String(const char* field, std::wstring* out, bool nullKeeps = false);
    bool Long(const char* field, int64_t* out);
    bool Bool(const char* field, int* out);
    // A new local reference (null for a null field); the caller deletes it.
    bool Object(const char* field, const std::string& signature, jobject* out);

    int Ordinal() const { return m_ordinal; }
    void Fail() { m_ordinal = kReadFailed; }
    bool Ok() const { return m_ok; }

private:
    jfieldID Field(const char* field, const char* signature);
    JNIEnv* m_env;
    jobject m_object;
    jclass m_class = nullptr;
    int m_ordinal = 0;
    bool m_ok = true;
};

// Appends each non-null string of a Java String array to names, in order.
void AppendStrings(JNIEnv* env, jobjectArray array, std::list<std::wstring>* names);
// Adds a CPluginMetaData array to the map (a name already present keeps its
// first value); nothing for a null map.
void ReadMetaDataArray(JNIEnv* env, const std::string& package, jobjectArray array, PluginMetaDataMap* map);
// A new sub-list for the caller (also for a null array) filled from a
// CObjectSubListElement array.
ObjectSubList* ReadSubList(JNIEnv* env, const std::string& package, jobjectArray array);
// A CPluginMetaData array of the map's entries in map order; null for no map
// or when it cannot be made.
jobjectArray BuildMetaDataArray(JNIEnv* env, const std::string& package, const PluginMetaDataMap* map);

}  // namespace jbridge
