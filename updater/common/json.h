// The JSON reader and canonical writer that the manifest signature and the version-floor
// file depend on. Strings are sequences of code points (lone surrogates are kept), integers
// are exact decimal values of any length, and integer and floating values stay distinct.
// Nothing here does I/O.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace updater::json {

// The reader's and writer's own errors. SyntaxError: the document is unreadable.
// LimitError: the document is readable but beyond a bound of this implementation (an
// integer literal longer than kMaxIntegerDigits, nesting deeper than kMaxDepth).
class Error : public std::runtime_error {
    using std::runtime_error::runtime_error;
};
class SyntaxError : public Error {
public:
    using Error::Error;
};
class LimitError : public Error {
public:
    using Error::Error;
};

inline constexpr std::size_t kMaxIntegerDigits = 4300;
inline constexpr std::size_t kMaxDepth = 512;

using String = std::u32string;

// An exact integer: `digits` is its decimal magnitude without leading zeros ("0" for zero,
// which is never negative).
struct Integer {
    bool negative = false;
    std::string digits = "0";
    friend bool operator==(const Integer&, const Integer&) = default;
};

struct Null {
    friend bool operator==(Null, Null) { return true; }
};

class Value;
using Array = std::vector<Value>;
// Keys ordered by code point, which is the canonical writer's order.
using Object = std::map<String, Value, std::less<>>;

class Value {
public:
    using Storage = std::variant<Null, bool, Integer, double, String, Array, Object>;

    Value() = default;
    Value(Null) {}
    Value(bool b) : v_(b) {}
    // Without these a string literal would quietly convert to bool.
    Value(const char*) = delete;
    Value(const char32_t* s) : v_(String(s)) {}
    Value(Integer i) : v_(std::move(i)) {}
    Value(double d) : v_(d) {}
    Value(String s) : v_(std::move(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(v_);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&v_);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&v_);
    }
    const Storage& storage() const { return v_; }

    // Members of an object; a missing member and a non-object both give a Null value.
    const Value& operator[](std::u32string_view key) const;

    // Deep equality; doubles compare by bit pattern so NaN equals NaN and -0.0 != 0.0.
    friend bool operator==(const Value& a, const Value& b);

private:
    Storage v_;
};

// Reads one document. Throws SyntaxError or LimitError; never exhausts the stack. A raw
// value above U+10FFFF in the text is no character and is refused as a syntax error.
// Error positions count code points from the start of the text.
Value parse(std::u32string_view text);

// The canonical form: no blanks, keys in code-point order, ASCII only. Throws LimitError
// for nesting deeper than kMaxDepth, and Error for a value no document can hold (an Integer
// whose digits are not a decimal magnitude, a string value above U+10FFFF). Every document
// that parse accepts can be written.
std::string write_canonical(const Value& value);

// Appends the canonical form of `value` as it stands `depth` containers deep, for a caller
// that writes the enclosing containers itself: the nesting bound still counts them.
void write_canonical(std::string& out, const Value& value, std::size_t depth);

// The same forms with ", " between members and elements and ": " after keys (the byte form
// of the version-floor file).
std::string write_spaced(const Value& value);

// Writes a string in canonical form, quotes included.
void write_string(std::string& out, std::u32string_view s);

}  // namespace updater::json
