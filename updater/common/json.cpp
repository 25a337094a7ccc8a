/*
 * Turns JSON text, given as code points, into a Value tree, and writes such a tree back as pure
 * ASCII JSON. Reading runs through one Reader, whose cursor moves over the text while finished
 * values are handed to the containers that enclose them. Writing runs through one Writer, which
 * appends to a caller's string and differs between the canonical and the spaced form only in its
 * separators. Integers travel as digit strings, so they never lose precision, while anything with
 * a fraction or exponent becomes a double and is written in its shortest form that reads back the
 * same. Both directions hold nesting to kMaxDepth.
 */
#include "updater/common/json.h"

#include <locale.h>
#include <stdlib.h>

#include "updater/common/text.h"
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <utility>

namespace updater::json {
namespace {

constexpr char32_t kEnd = 0xFFFFFFFF;  // what peek() sees past the last code point

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_blank(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r'; }

// Names a character for an error message. A blank is not quoted but comes out as U+0020, since
// only 0x21 to 0x7E are shown as themselves. The width is four digits, or five or six where the
// value needs them: 0x1F600 takes five, so the shift starts at 16 and the result is U+1F600.
std::string describe(char32_t c) {
    if (c == kEnd) return "end of the document";
    if (c >= 0x21 && c <= 0x7E) return std::string("'") + static_cast<char>(c) + "'";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "U+";
    int width = c > 0xFFFF ? (c > 0xFFFFF ? 6 : 5) : 4;
    for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
    return out;
}

// Floating literals are read by strtod_l under a "C" locale of their own: plain strtod takes
// its decimal point from whatever locale the program set, and std::from_chars for a double
// came late to libc++ and on macOS needs a recent deployment target. strtod rounds correctly,
// to zero or infinity too, so a literal reads as the same double everywhere.
locale_t c_locale() {
    // Created once, on the first call, and kept for the life of the process. If creation fails,
    // the null handle stays in the static, so later calls raise bad_alloc too.
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0)) throw std::bad_alloc();
    return locale;
}

// Digits are ASCII by grammar, so narrowing is exact.
std::string ascii(std::u32string_view s) {
    std::string out(s.size(), '\0');
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<char>(s[i]);
    return out;
}

// Holds a view, so the text must outlive the Reader. The token methods expect the cursor on the
// first character of their token and leave it just past the last one; skipping blanks before a
// value or key is up to document().
class Reader {
public:
    explicit Reader(std::u32string_view text) : t_(text) {}

    // Containers are built on an explicit stack so that the depth of a document costs heap,
    // never call-stack frames.
    Value document() {
        // One open container. Only the array or the object is filled, as is_object says; key is
        // the name of the member whose value is being read.
        struct Frame {
            bool is_object;
            Array array;
            Object object;
            String key;
        };
        std::vector<Frame> stack;
        Value value;
        // Each round reads the start of one value. For [1,{"a":2}] the bracket pushes a frame, 1
        // is appended and the comma comes back here; the brace pushes a second frame and reads the
        // key a, 2 is stored under it, and the two closing marks then finish both containers in
        // the inner loop without coming back.
        for (;;) {
            skip_blanks();
            const char32_t c = peek();
            if (c == U'[' || c == U'{') {
                // Tested before the bracket is taken, so the stack never holds more than kMaxDepth
                // frames, and an empty container one level too deep is refused as well.
                if (stack.size() >= kMaxDepth) {
                    throw LimitError("nesting deeper than " + std::to_string(kMaxDepth) +
                                     " levels at position " + std::to_string(i_));
                }
                ++i_;
                const bool is_object = c == U'{';
                skip_blanks();
                // An empty container is complete at once and gets no frame. This is the only place
                // where a closing mark may stand instead of an element: in [1,] the bracket after
                // the comma reaches scalar(), which refuses it.
                if (peek() == (is_object ? U'}' : U']')) {
                    ++i_;
                    value = is_object ? Value(Object{}) : Value(Array{});
                } else {
                    stack.push_back(Frame{is_object, {}, {}, {}});
                    // The first key is read here and later ones after their comma, so an object's
                    // frame has its key ready whenever a member value begins.
                    if (is_object) read_key(stack.back().key);
                    continue;
                }
            } else {
                value = scalar();
            }

            // A value is complete: hand it to the enclosing containers, closing each one
            // that ends right after it.
            for (;;) {
                if (stack.empty()) {
                    skip_blanks();
                    // The position is compared, not peek(), because an element of the text could
                    // itself have the value kEnd and would pass for the end.
                    if (i_ != t_.size())
                        fail("unexpected " + describe(peek()) + " after the document");
                    return value;
                }
                // The reference stays good until pop_back() below, as nothing is pushed in this
                // loop.
                Frame& frame = stack.back();
                if (frame.is_object) {
                    // A repeated name keeps its last value: {"a":1,"a":2} gives one member a,
                    // holding 2.
                    frame.object.insert_or_assign(std::move(frame.key), std::move(value));
                } else {
                    frame.array.push_back(std::move(value));
                }
                skip_blanks();
                const char32_t d = peek();
                if (d == U',') {
                    ++i_;
                    if (frame.is_object) {
                        skip_blanks();
                        read_key(frame.key);
                    }
                    break;
                }
                if (d != (frame.is_object ? U'}' : U']')) {
                    fail(std::string("expected ',' or '") + (frame.is_object ? '}' : ']') +
                         "' but found " + describe(d));
                }
                ++i_;
                // The finished container becomes the value for the next round, which hands it to
                // the frame below. It must be moved out before pop_back() destroys the frame.
                value = frame.is_object ? Value(std::move(frame.object))
                                        : Value(std::move(frame.array));
                stack.pop_back();
            }
        }
    }

private:
    // Positions in messages count code points from zero, not bytes. fail() reports the cursor;
    // fail_at() serves errors that are better shown at an earlier place, such as the opening quote
    // of an unterminated string.
    [[noreturn]] void fail(const std::string& what) const { fail_at(i_, what); }
    [[noreturn]] static void fail_at(std::size_t pos, const std::string& what) {
        throw SyntaxError(what + " at position " + std::to_string(pos));
    }

    char32_t peek() const { return i_ < t_.size() ? t_[i_] : kEnd; }

    void skip_blanks() {
        while (i_ < t_.size() && is_blank(t_[i_])) ++i_;
    }

    // Matches a prefix and does not look at what follows: nullx gives null here, and document()
    // then fails on the x. Near the end substr() yields a shorter piece, which simply does not
    // match.
    bool take_word(std::u32string_view word) {
        if (t_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    void read_key(String& key) {
        if (peek() != U'"') fail("expected a string key but found " + describe(peek()));
        key = read_string();
        skip_blanks();
        if (peek() != U':') fail("expected ':' but found " + describe(peek()));
        ++i_;
    }

    // NaN and Infinity are accepted beyond standard JSON, matching what write_double() emits. The
    // negative infinity starts with a minus and so is taken by read_number().
    Value scalar() {
        const char32_t c = peek();
        if (c == U'"') return read_string();
        if (c == U'-' || is_digit(c)) return read_number();
        if (take_word(U"true")) return true;
        if (take_word(U"false")) return false;
        if (take_word(U"null")) return Null{};
        if (take_word(U"NaN")) return std::numeric_limits<double>::quiet_NaN();
        if (take_word(U"Infinity")) return std::numeric_limits<double>::infinity();
        fail("unexpected " + describe(c));
    }

    // Four hexadecimal digits at `at`, or -1.
    long hex4(std::size_t at) const {
        // The first test keeps the unsigned subtraction from wrapping round for a start past the
        // end.
        if (at > t_.size() || t_.size() - at < 4) return -1;
        long v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::optional<int> h = text::hex_digit_value(t_[at + k]);
            if (!h) return -1;
            v = v * 16 + *h;
        }
        return v;
    }

    String read_string() {
        const std::size_t start = i_;
        ++i_;
        String s;
        for (;;) {
            if (i_ >= t_.size()) fail_at(start, "unterminated string");
            const char32_t c = t_[i_];
            if (c == U'"') {
                ++i_;
                return s;
            }
            if (c != U'\\') {
                // Copies the run up to the next quote or backslash in one piece. If the run meets
                // the end of the text, the next round reports the unterminated string. Unescaped
                // surrogate values pass, as only control characters and values above 0x10FFFF are
                // refused.
                std::size_t j = i_;
                while (j < t_.size() && t_[j] != U'"' && t_[j] != U'\\') {
                    if (t_[j] < 0x20)
                        fail_at(j, "raw control character " + describe(t_[j]) + " in a string");
                    if (t_[j] > 0x10FFFF)
                        fail_at(j, "a value that is not a code point in a string");
                    ++j;
                }
                s.append(t_.substr(i_, j - i_));
                i_ = j;
                continue;
            }
            const std::size_t escape = i_;
            ++i_;
            // peek() is needed because the backslash may be the last character; kEnd then has its
            // own case. Each case leaves the cursor on the last character of its escape, and the
            // step after the switch moves past it.
            switch (peek()) {
                case U'"':
                    s += U'"';
                    break;
                case U'\\':
                    s += U'\\';
                    break;
                case U'/':
                    s += U'/';
                    break;
                case U'b':
                    s += U'\b';
                    break;
                case U'f':
                    s += U'\f';
                    break;
                case U'n':
                    s += U'\n';
                    break;
                case U'r':
                    s += U'\r';
                    break;
                case U't':
                    s += U'\t';
                    break;
                case U'u': {
                    const long u = hex4(i_ + 1);
                    if (u < 0) fail_at(escape, "\\u without four hexadecimal digits");
                    i_ += 4;
                    char32_t cp = static_cast<char32_t>(u);
                    // Only an escaped high surrogate directly followed by an escaped low one
                    // is a pair; any other surrogate stays as it is.
                    if (cp >= 0xD800 && cp <= 0xDBFF && i_ + 2 < t_.size() && t_[i_ + 1] == U'\\' &&
                        t_[i_ + 2] == U'u') {
                        // The cursor is on the last digit of the first escape, so the second one's
                        // digits begin three places on. If they are malformed, hex4() gives -1,
                        // the high surrogate is kept alone, and the next round reports the bad
                        // escape.
                        const long low = hex4(i_ + 3);
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) +
                                 static_cast<char32_t>(low - 0xDC00);
                            i_ += 6;
                        }
                    }
                    s += cp;
                    break;
                }
                case kEnd:
                    fail_at(start, "unterminated string");
                default:
                    fail_at(escape, "invalid escape \\" + describe(peek()));
            }
            ++i_;
        }
    }

    void digits() {
        while (is_digit(peek())) ++i_;
    }

    // The spelling decides the type: 1 is an Integer, while 1.0 and 1e0 are doubles. The whole
    // literal is checked against the grammar before any conversion.
    Value read_number() {
        const std::size_t start = i_;
        bool negative = false;
        if (peek() == U'-') {
            ++i_;
            if (take_word(U"Infinity")) return -std::numeric_limits<double>::infinity();
            negative = true;
        }
        const std::size_t int_start = i_;
        // A zero must be the entire integer part: 0 and 0.5 pass, 01 does not.
        if (peek() == U'0') {
            ++i_;
            if (is_digit(peek())) fail_at(int_start, "leading zero in a number");
        } else if (is_digit(peek())) {
            digits();
        } else {
            fail("expected a digit but found " + describe(peek()));
        }
        const std::size_t int_end = i_;
        bool floating = false;
        if (peek() == U'.') {
            ++i_;
            if (!is_digit(peek()))
                fail("expected a digit after the decimal point but found " + describe(peek()));
            digits();
            floating = true;
        }
        if (peek() == U'e' || peek() == U'E') {
            ++i_;
            if (peek() == U'+' || peek() == U'-') ++i_;
            if (!is_digit(peek()))
                fail("expected a digit in the exponent but found " + describe(peek()));
            digits();
            floating = true;
        }

        if (!floating) {
            // Counts the digits without the sign, and only for integers; a literal of exactly
            // kMaxIntegerDigits digits is still accepted.
            if (int_end - int_start > kMaxIntegerDigits) {
                throw LimitError("integer literal of more than " +
                                 std::to_string(kMaxIntegerDigits) + " digits at position " +
                                 std::to_string(start));
            }
            Integer v;
            v.digits = ascii(t_.substr(int_start, int_end - int_start));
            // An integer has no negative zero, so -0 is stored as plain 0. The double -0.0 does
            // keep its sign.
            v.negative = negative && v.digits != "0";
            return v;
        }

        const std::string literal = ascii(t_.substr(start, i_ - start));
        char* end = nullptr;
        const double d = ::strtod_l(literal.c_str(), &end, c_locale());
        if (end != literal.c_str() + literal.size()) {
            fail_at(start, "unreadable number");  // the grammar above makes this unreachable
        }
        return d;
    }

    std::u32string_view t_;
    std::size_t i_ = 0;
};

// Digits may come from code other than the Reader, so they are checked before anything is
// appended: an empty string or 007 raises an error, and a negative zero is written as 0.
void write_integer(std::string& out, const Integer& v) {
    const std::string& d = v.digits;
    bool valid = !d.empty() && (d.size() == 1 || d[0] != '0');
    for (char c : d) valid = valid && c >= '0' && c <= '9';
    if (!valid) throw Error("an integer whose digits are not a decimal magnitude");
    if (v.negative && d != "0") out += '-';
    out += d;
}

// Digits and the decimal exponent of the first one.
using Decimal = std::pair<std::string, int>;

// The exponent belongs to the first digit, so it is lowered by the number of digits after it.
// Mantissa 125 with exponent 0 and length 3 becomes 125e-2, which reads as 1.25; no decimal point
// is needed.
double value_of(std::uint64_t mantissa, int exponent, int length) {
    const std::string text = std::to_string(mantissa) + "e" + std::to_string(exponent - length + 1);
    return ::strtod_l(text.c_str(), nullptr, c_locale());
}

// A mantissa of `length` digits, or one more where 99…9 went up to a power of ten.
Decimal trimmed(std::uint64_t mantissa, int exponent, int length) {
    std::string digits = std::to_string(mantissa);
    // An extra digit moves the first one up a place. Mantissa 1000 with length 3 and exponent 1
    // (99.9 raised by one unit) gets exponent 2 and trims to the digit 1, which is 100. Dropping
    // trailing zeros leaves the exponent right, since it counts from the front.
    exponent += static_cast<int>(digits.size()) - length;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    return {digits, exponent};
}

// The string of `length` significant digits nearest `d` that reads back as `d`, if there is
// one. printf rounds correctly, so only two can: printf's, and its neighbour on the other side
// of `d`. That neighbour can only be the one above: the gap to the next double down is half
// the gap up at a power of two, and the same elsewhere.
std::optional<Decimal> reading_back(double d, int length) {
    char text[48];
    // The precision counts digits after the first, hence length - 1. At most 17 digits come out,
    // so the mantissa and its successor fit in 64 bits.
    std::snprintf(text, sizeof text, "%.*e", length - 1, d);
    // The decimal point is the locale's, so only the digits and the exponent are read.
    std::uint64_t mantissa = 0;
    const char* c = text;
    for (; *c != 'e'; ++c) {
        if (*c >= '0' && *c <= '9') mantissa = mantissa * 10 + static_cast<std::uint64_t>(*c - '0');
    }
    const int exponent = static_cast<int>(std::strtol(c + 1, nullptr, 10));
    const double rounded = value_of(mantissa, exponent, length);
    if (rounded == d) return trimmed(mantissa, exponent, length);
    // When printf's string already reads above d, the neighbour above is further off still, so
    // only a string that reads below d gets the second try.
    if (rounded > d || value_of(mantissa + 1, exponent, length) != d) return std::nullopt;
    return trimmed(mantissa + 1, exponent, length);
}

// The shortest digit string that reads back as `d` (finite, above zero), the one nearest the
// exact value among equals. std::to_chars gives it too, but on macOS only from 13.3 on.
// Seventeen digits always read back, and a length that does makes every longer one do, so the
// shortest is found by bisection.
Decimal shortest_digits(double d) {
    std::optional<Decimal> best;
    int lo = 1, hi = 17;
    // Each success is kept and becomes the new upper bound, so best always belongs to hi. For 0.1
    // the lengths tried are 9, 5, 3, 2 and 1, and all succeed. If none succeeds, best stays empty
    // and the answer is the full 17 digits.
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (auto found = reading_back(d, mid)) {
            best = std::move(found);
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return best ? *best : *reading_back(d, 17);
}

void write_double(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-Infinity" : "Infinity";
        return;
    }
    // signbit() also catches negative zero, which a comparison with zero would miss, so -0.0 keeps
    // its sign. NaN has already been dealt with and is written without one.
    if (std::signbit(d)) out += '-';
    if (d == 0.0) {
        out += "0.0";
        return;
    }
    const auto [digits, exponent] = shortest_digits(std::fabs(d));
    const int n = static_cast<int>(digits.size());

    // Within these exponents the number is written without an exponent: 0.0001 stays as it is
    // while 0.00001 becomes 1e-05, and 1e15 is written out in full while the next power becomes
    // 1e+16.
    if (exponent >= -4 && exponent <= 15) {
        if (exponent < 0) {
            out += "0.";
            // Digits 125 with exponent -3 need two zeros after the point, giving 0.00125.
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else if (n <= exponent + 1) {
            out += digits;
            // Digits 12 with exponent 3 are padded to 1200, then .0 is added. Without that ending
            // the text would read back as an Integer rather than a double.
            out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
            out += ".0";
        } else {
            // The point falls inside the digits: 125 with exponent 1 gives 12.5.
            out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
            out += '.';
            out.append(digits, static_cast<std::size_t>(exponent + 1));
        }
        return;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits. Its presence alone makes the reader take the literal
    // as a double, so 1e+16 needs no decimal point.
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
}

// Appends to a string it does not own, and keeps the separators as views, so all three must
// outlive it. When an error is raised midway, the text already appended stays in the string.
class Writer {
public:
    Writer(std::string& out, std::string_view comma, std::string_view colon)
        : out_(out), comma_(comma), colon_(colon) {}

    // Recursion is safe: the depth is checked before each descent, so the call stack
    // never holds more than kMaxDepth container frames.
    void value(const Value& v, std::size_t depth) {
        const auto& s = v.storage();
        if (std::holds_alternative<Null>(s)) {
            out_ += "null";
        } else if (const bool* b = std::get_if<bool>(&s)) {
            out_ += *b ? "true" : "false";
        } else if (const Integer* i = std::get_if<Integer>(&s)) {
            write_integer(out_, *i);
        } else if (const double* d = std::get_if<double>(&s)) {
            write_double(out_, *d);
        } else if (const String* str = std::get_if<String>(&s)) {
            write_string(out_, *str);
        } else if (const Array* a = std::get_if<Array>(&s)) {
            enter(depth);
            out_ += '[';
            bool first = true;
            for (const Value& element : *a) {
                if (!first) out_ += comma_;
                first = false;
                value(element, depth + 1);
            }
            out_ += ']';
        } else {
            const Object& o = std::get<Object>(s);
            enter(depth);
            out_ += '{';
            bool first = true;
            // Members appear in the order in which Object iterates. Nothing here sorts them, so
            // the canonical form depends on that order.
            for (const auto& [key, member] : o) {
                if (!first) out_ += comma_;
                first = false;
                write_string(out_, key);
                out_ += colon_;
                value(member, depth + 1);
            }
            out_ += '}';
        }
    }

private:
    static void enter(std::size_t depth) {
        // The outermost container has depth 0, so kMaxDepth levels are allowed, the same number as
        // the Reader accepts. The test comes before the opening bracket is written.
        if (depth >= kMaxDepth) {
            throw LimitError("cannot write nesting deeper than " + std::to_string(kMaxDepth) +
                             " levels");
        }
    }

    std::string& out_;
    std::string_view comma_;
    std::string_view colon_;
};

std::string write(const Value& value, std::string_view comma, std::string_view colon) {
    std::string out;
    Writer(out, comma, colon).value(value, 0);
    return out;
}

}  // namespace

// Looking up a missing key, or any key in something that is not an object, gives a reference to
// one shared default Value instead of an error, so look-ups can be chained. The result does not
// tell an absent member from one that holds the same value.
const Value& Value::operator[](std::u32string_view key) const {
    static const Value null_value;
    if (const Object* o = get_if<Object>()) {
        const auto it = o->find(key);
        if (it != o->end()) return it->second;
    }
    return null_value;
}

bool operator==(const Value& a, const Value& b) {
    // Values of different kinds are never equal, so the Integer 1 differs from the double 1.0.
    if (a.v_.index() != b.v_.index()) return false;
    if (const double* x = std::get_if<double>(&a.v_)) {
        // Doubles are compared by their bits: a NaN equals one with the same bits, and 0.0 differs
        // from -0.0, which matches how the two zeros are written.
        return std::bit_cast<std::uint64_t>(*x) ==
               std::bit_cast<std::uint64_t>(std::get<double>(b.v_));
    }
    return a.v_ == b.v_;
}

Value parse(std::u32string_view text) { return Reader(text).document(); }

std::string write_canonical(const Value& value) { return write(value, ",", ":"); }

// For a caller that writes the enclosing containers itself: depth is the number already open and
// counts towards the limit, so at depth 1 the value may nest one level less than kMaxDepth.
void write_canonical(std::string& out, const Value& value, std::size_t depth) {
    Writer(out, ",", ":").value(value, depth);
}

std::string write_spaced(const Value& value) { return write(value, ", ", ": "); }

// The output is ASCII whatever the string holds. Everything outside 0x20 to 0x7E is escaped,
// including 0x7F, and a lone surrogate is written as its own escape, which read_string() takes
// back unchanged.
void write_string(std::string& out, std::u32string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto escape_unit = [&out](char32_t unit) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
    };
    out += '"';
    // Most text is plain printable ASCII; appending such runs whole, rather than character by
    // character, is what keeps writing a large manifest cheap.
    const auto plain = [](char32_t c) { return c >= 0x20 && c <= 0x7E && c != U'"' && c != U'\\'; };
    for (std::size_t i = 0; i < s.size();) {
        if (plain(s[i])) {
            std::size_t end = i + 1;
            while (end < s.size() && plain(s[end])) ++end;
            const std::size_t at = out.size();
            out.resize(at + (end - i));
            for (std::size_t k = i; k < end; ++k) out[at + (k - i)] = static_cast<char>(s[k]);
            i = end;
            continue;
        }
        // The index moves on before the switch, so each continue in it goes straight to the next
        // character; only characters without a short escape reach the code below.
        const char32_t c = s[i++];
        switch (c) {
            case U'"':
                out += "\\\"";
                continue;
            case U'\\':
                out += "\\\\";
                continue;
            case U'\b':
                out += "\\b";
                continue;
            case U'\f':
                out += "\\f";
                continue;
            case U'\n':
                out += "\\n";
                continue;
            case U'\r':
                out += "\\r";
                continue;
            case U'\t':
                out += "\\t";
                continue;
            default:
                break;
        }
        if (c <= 0xFFFF) {
            escape_unit(c);
        } else if (c <= 0x10FFFF) {
            // Splits a code point above 0xFFFF into a surrogate pair, the reverse of the joining
            // in read_string(). For U+1F600 the offset is 0xF600, whose upper part 0x3D gives d83d
            // and whose low ten bits 0x200 give de00.
            escape_unit(0xD800 + ((c - 0x10000) >> 10));
            escape_unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            throw Error("a string holds a value that is not a code point");
        }
    }
    out += '"';
}

}  // namespace updater::json
