// Secrets in memory: one way to wipe them. WipeSecret overwrites a buffer or a
// string's characters with zeros in a way the compiler keeps (the write is not
// removed as dead), then empties the string. SecretString holds a secret text
// (a password, a key, a decrypted script) and wipes it when it is replaced or
// destroyed; it is moved, never copied, so no copy of the secret is left
// behind. Neither may be logged.
#pragma once

#include <string.h>

#include <cstddef>
#include <string>
#include <utility>

namespace plat {

inline void WipeSecret(void* data, size_t bytes) {
    if (data && bytes) ::explicit_bzero(data, bytes);
}

template <class Char>
void WipeSecret(std::basic_string<Char>& text) {
    // The whole capacity: a shorter secret may follow a longer one in the buffer.
    WipeSecret(text.data(), text.capacity() * sizeof(Char));
    text.clear();
}

template <class Char>
class BasicSecretString {
public:
    BasicSecretString() = default;
    explicit BasicSecretString(std::basic_string<Char> text) : text_(std::move(text)) {}
    explicit BasicSecretString(const Char* text) : text_(text ? text : std::basic_string<Char>()) {}
    ~BasicSecretString() { WipeSecret(text_); }
    BasicSecretString(const BasicSecretString&) = delete;
    BasicSecretString& operator=(const BasicSecretString&) = delete;
    BasicSecretString(BasicSecretString&& other) noexcept : text_(std::move(other.text_)) { WipeSecret(other.text_); }
    BasicSecretString& operator=(BasicSecretString&& other) noexcept {
        if (this != &other) {
            WipeSecret(text_);
            text_ = std::move(other.text_);
            WipeSecret(other.text_);
        }
        return *this;
    }

    // Replaces the secret; the old one is wiped first.
    void Assign(const Char* text) {
        WipeSecret(text_);
        if (text) text_ = text;
    }
    void Wipe() { WipeSecret(text_); }

    const Char* c_str() const { return text_.c_str(); }
    const std::basic_string<Char>& str() const { return text_; }
    bool empty() const { return text_.empty(); }
    size_t size() const { return text_.size(); }

private:
    std::basic_string<Char> text_;
};

using SecretString = BasicSecretString<wchar_t>;
using SecretBytes = BasicSecretString<char>;

}  // namespace plat
