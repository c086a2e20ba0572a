// JNI conversions shared by the Java-based plug-ins: texts to and from Java
// strings, byte buffers to Java byte arrays, name lists to Java string arrays.
// Every helper takes the calling thread's JNIEnv, answers null (or false) on
// any failure and never throws; a Java exception a failed call raised is left
// pending for the caller to describe and clear.
#pragma once

#include <jni.h>

#include <cstdint>
#include <string>

namespace jbridge {

// The longest byte array a Java array can hold, in bytes. A read or write
// longer than this is refused: a Java array length is a 32-bit int.
constexpr uint64_t kMaxJavaArrayLength = 0x7fffffffu;

// A new local Java string with the text's characters up to its first NUL; a
// null environment answers null. The UTF-16 copy made on the way is wiped (the
// text may be a secret).
jstring WideToJava(JNIEnv* env, const std::wstring& text);
// The characters of a Java string; false (and *out empty) for a null string or
// when the characters cannot be had.
bool JavaToWide(JNIEnv* env, jstring text, std::wstring* out);
// The text in the process's narrow encoding (UTF-8); empty for the empty text.
std::string WideToNarrow(const std::wstring& text);

// A new Java byte array of length bytes, after room for two more local
// references was ensured; null on failure (a length beyond a Java array too).
jbyteArray NewJavaByteArray(JNIEnv* env, uint64_t length);
// The same, holding a copy of length bytes of data.
jbyteArray BytesToJava(JNIEnv* env, const void* data, uint64_t length);
// A Java String array of count elements; null for no names or a count of 0 or less.
jobjectArray NamesToJava(JNIEnv* env, const std::wstring* names, int count);

// Local references made between construction and destruction are deleted at
// the end (one JNI local frame); Keep() carries one reference out of the frame.
class LocalFrame {
public:
    LocalFrame(JNIEnv* env, jint capacity);
    ~LocalFrame();
    LocalFrame(const LocalFrame&) = delete;
    LocalFrame& operator=(const LocalFrame&) = delete;
    bool Ok() const { return m_pushed; }

private:
    JNIEnv* m_env;
    bool m_pushed = false;
};

}  // namespace jbridge
