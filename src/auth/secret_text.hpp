#pragma once
// A secret text that mechanisms can be copied with: a copy is new wiping
// storage holding the same text. Debug form redacted.

#include <string>

#include "util/secret.hpp"

namespace vz::auth {

class SecretText {
public:
    SecretText() = default;
    explicit SecretText(SecretString value) : value_(std::move(value)) {}
    SecretText(const SecretText& other) : value_(other.value_.clone()) {}
    SecretText& operator=(const SecretText& other) {
        if (this != &other) value_ = other.value_.clone();
        return *this;
    }
    SecretText(SecretText&&) noexcept = default;
    SecretText& operator=(SecretText&&) noexcept = default;

    const SecretString& secret() const noexcept { return value_; }
    const std::string& expose() const noexcept { return value_.expose(); }
    SecretString clone() const { return value_.clone(); }
    std::string debug() const { return value_.debug(); }

private:
    SecretString value_;
};

}  // namespace vz::auth
