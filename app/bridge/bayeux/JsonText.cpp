/*
 * Validates JSON text and finds the spans of its parts, with explicit counters and a bit stack in
 * place of recursion. check() runs a Checker once from left to right, and it alone judges syntax,
 * escapes and UTF-8. The walks then need only skip strings and count brackets, so text that has
 * not passed check() can give them wrong spans; flatMember() tests the structure it meets as it
 * goes, and messageIdOf() calls check() itself. Spans are views into the caller's text, and only
 * stringOf() copies, going to the JSON library when there are escapes to decode.
 */
#include "bridge/bayeux/JsonText.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

namespace orlix::bridge::json {

namespace {

// JSON allows just these four; std::isspace would also let vertical tab and form feed through, and
// depends on the locale.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Takes both letter cases; -1 marks a character that is no hex digit, which hex4() passes on as
// its own failure.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Which containers are open: a bit per level (set: object), inline up to 1,024 levels.
class ContainerStack {
  public:
    void push(bool object) {
        const std::size_t word = depth_ / 64;
        // Levels 0 to 1,023 live in inline_. Level 1,030, for example, is word 16, so spill_[0],
        // bit 6. Depth grows by one at a time, so a single new word is enough, and pop() leaves
        // words in place for the next push to use again.
        if (word >= inline_.size() && word - inline_.size() >= spill_.size()) {
            spill_.push_back(0);
        }
        auto& bits = word < inline_.size() ? inline_[word] : spill_[word - inline_.size()];
        const std::uint64_t mask = std::uint64_t{1} << (depth_ % 64);
        // The bit has to be cleared for an array, not just left alone: a popped object at this
        // level may have left it set.
        bits = object ? (bits | mask) : (bits & ~mask);
        ++depth_;
    }
    void pop() { --depth_; }
    // Needs an open container: at depth 0 the subtraction would wrap. run() tests depth() before
    // it calls this or pop().
    bool topIsObject() const {
        const std::size_t level = depth_ - 1;
        const std::size_t word = level / 64;
        const auto bits = word < inline_.size() ? inline_[word] : spill_[word - inline_.size()];
        return ((bits >> (level % 64)) & 1) != 0;
    }
    std::size_t depth() const { return depth_; }

  private:
    std::array<std::uint64_t, 16> inline_{};
    std::vector<std::uint64_t> spill_;
    std::size_t depth_ = 0;
};

// A cursor over the text: each parsing method starts at pos_ and, on success, leaves it just past
// what it accepted. After a failure pos_ means nothing, as run() gives up at the first one. One
// object serves one run().
class Checker {
  public:
    Checker(std::string_view text, std::size_t maxDepth) : t_(text), maxDepth_(maxDepth) {}

    // Alternates between two states: the outer loop expects a value, the inner one what may follow
    // a value. For [1,2] the bracket is pushed, 1 is read as a scalar, the comma leads back to the
    // outer loop for 2, and the closing bracket pops to depth 0, where only the end of the text is
    // accepted.
    Verdict run() {
        pos_ = detail::skipSpace(t_, 0);
        for (;;) {
            // A value starts at pos_.
            if (pos_ >= t_.size()) {
                return Verdict::NotJson;
            }
            const char c = t_[pos_];
            if (c == '{' || c == '[') {
                // Tested before the push, so nesting equal to the bound passes: with a bound of 2,
                // [[]] is accepted and the third bracket of [[[ gives TooDeep at once, whatever
                // follows it.
                if (maxDepth_ != 0 && stack_.depth() >= maxDepth_) {
                    return Verdict::TooDeep;
                }
                stack_.push(c == '{');
                pos_ = detail::skipSpace(t_, pos_ + 1);
                const char close = c == '{' ? '}' : ']';
                // An empty container is closed here because the outer loop insists on a value.
                // That is also what rejects [1,]: after a comma a closing bracket is no scalar.
                if (pos_ < t_.size() && t_[pos_] == close) {
                    ++pos_;
                    stack_.pop();
                } else {
                    if (c == '{' && !memberKey()) {
                        return Verdict::NotJson;
                    }
                    continue;
                }
            } else if (!scalar()) {
                return Verdict::NotJson;
            }
            // After a value: close containers, or go on to the next element or member.
            for (;;) {
                pos_ = detail::skipSpace(t_, pos_);
                // With nothing open, the top-level value is complete, so any byte left after the
                // white space makes the text invalid.
                if (stack_.depth() == 0) {
                    return pos_ == t_.size() ? Verdict::Ok : Verdict::NotJson;
                }
                if (pos_ >= t_.size()) {
                    return Verdict::NotJson;
                }
                const bool object = stack_.topIsObject();
                if (t_[pos_] == (object ? '}' : ']')) {
                    ++pos_;
                    stack_.pop();
                    continue;
                }
                if (t_[pos_] != ',') {
                    return Verdict::NotJson;
                }
                pos_ = detail::skipSpace(t_, pos_ + 1);
                if (object && !memberKey()) {
                    return Verdict::NotJson;
                }
                break;
            }
        }
    }

  private:
    // A key and its ':' at pos_; leaves pos_ at the value.
    bool memberKey() {
        // Also rejects a trailing comma in an object, where a brace stands in place of the key's
        // quote.
        if (pos_ >= t_.size() || t_[pos_] != '"' || !string()) {
            return false;
        }
        pos_ = detail::skipSpace(t_, pos_);
        if (pos_ >= t_.size() || t_[pos_] != ':') {
            return false;
        }
        pos_ = detail::skipSpace(t_, pos_ + 1);
        return true;
    }

    // Needs pos_ inside the text, which run() has tested. It does not look at what follows the
    // word or number: in truex the x is left for run(), which accepts only a comma, a closing
    // bracket or the end there.
    bool scalar() {
        const char c = t_[pos_];
        if (c == '"') {
            return string();
        }
        if (c == '-' || isDigit(c)) {
            return number();
        }
        for (const std::string_view word : {"true", "false", "null"}) {
            if (t_.substr(pos_, word.size()) == word) {
                pos_ += word.size();
                return true;
            }
        }
        return false;
    }

    bool number() {
        if (t_[pos_] == '-') {
            ++pos_;
        }
        if (pos_ >= t_.size() || !isDigit(t_[pos_])) {
            return false;
        }
        // A leading zero stands alone: for 01 the number ends after the 0, and run() then rejects
        // the 1.
        if (t_[pos_] == '0') {
            ++pos_;
        } else {
            digits();
        }
        if (pos_ < t_.size() && t_[pos_] == '.') {
            ++pos_;
            if (digits() == 0) {
                return false;
            }
        }
        if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < t_.size() && (t_[pos_] == '+' || t_[pos_] == '-')) {
                ++pos_;
            }
            if (digits() == 0) {
                return false;
            }
        }
        return true;
    }

    // Returns how many digits it passed, so that callers can refuse an empty fraction or exponent,
    // as in 1. or 1e+.
    std::size_t digits() {
        const std::size_t start = pos_;
        while (pos_ < t_.size() && isDigit(t_[pos_])) {
            ++pos_;
        }
        return pos_ - start;
    }

    // A string at pos_ (its opening quote): escapes, control characters and UTF-8 checked.
    bool string() {
        ++pos_;
        while (pos_ < t_.size()) {
            const auto c = static_cast<unsigned char>(t_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            if (c == '\\') {
                if (!escape()) {
                    return false;
                }
            } else if (c < 0x80) {
                ++pos_;
            } else if (!utf8Sequence()) {
                return false;
            }
        }
        return false;
    }

    bool escape() {
        if (pos_ + 1 >= t_.size()) {
            return false;
        }
        const char kind = t_[pos_ + 1];
        if (kind != 'u') {
            pos_ += 2;
            return std::string_view("\"\\/bfnrt").find(kind) != std::string_view::npos;
        }
        const int unit = hex4(pos_ + 2);
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) {
            return false;  // a low surrogate without its high one
        }
        pos_ += 6;
        if (unit < 0xD800 || unit > 0xDBFF) {
            return true;
        }
        // A high surrogate must be followed by an escaped low one.
        if (t_.substr(pos_, 2) != "\\u") {
            return false;
        }
        const int low = hex4(pos_ + 2);
        // The lower bound also catches the -1 of an unreadable hex4().
        if (low < 0xDC00 || low > 0xDFFF) {
            return false;
        }
        pos_ += 6;
        return true;
    }

    // The value of four hex digits, 0 to 0xFFFF, or -1 when the text ends too soon or one is no
    // hex digit.
    int hex4(std::size_t at) const {
        if (at + 4 > t_.size()) {
            return -1;
        }
        int value = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int digit = hexValue(t_[at + k]);
            if (digit < 0) {
                return -1;
            }
            value = value * 16 + digit;
        }
        return value;
    }

    // One well-formed UTF-8 sequence of two to four bytes at pos_.
    bool utf8Sequence() {
        const auto byte = [this](std::size_t k) {
            return static_cast<unsigned char>(t_[pos_ + k]);
        };
        const unsigned char lead = byte(0);
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
            high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        } else {
            return false;
        }
        // The length test must come first, since byte() does not check bounds.
        if (pos_ + length > t_.size() || byte(1) < low || byte(1) > high) {
            return false;
        }
        for (std::size_t k = 2; k < length; ++k) {
            if (byte(k) < 0x80 || byte(k) > 0xBF) {
                return false;
            }
        }
        pos_ += length;
        return true;
    }

    // A view, not a copy: the text must outlive the checker.
    std::string_view t_;
    // 0 means no bound.
    std::size_t maxDepth_;
    std::size_t pos_ = 0;
    ContainerStack stack_;
};

// The end of the string whose opening quote is at `pos`.
std::size_t stringEnd(std::string_view text, std::size_t pos) {
    for (++pos; pos < text.size(); ++pos) {
        if (text[pos] == '\\') {
            ++pos;
        } else if (text[pos] == '"') {
            return pos + 1;
        }
    }
    return text.size();
}

}  // namespace

namespace detail {

// A position at or past the end comes back unchanged, so callers may pass one and test the result
// once.
std::size_t skipSpace(std::string_view text, std::size_t pos) {
    while (pos < text.size() && isSpace(text[pos])) {
        ++pos;
    }
    return pos;
}

}  // namespace detail

Verdict check(std::string_view text, std::size_t maxDepth) {
    return Checker(text, maxDepth).run();
}

// `pos` must be at the value's first character, not at white space before it. A scalar ends at a
// delimiter; a container ends where the bracket count returns to 0. Which kind of bracket closes
// is not compared, as check() has matched them.
std::size_t valueEnd(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) {
        return text.size();
    }
    const char first = text[pos];
    if (first == '"') {
        return stringEnd(text, pos);
    }
    if (first != '{' && first != '[') {
        while (pos < text.size() && !isSpace(text[pos]) && text[pos] != ',' && text[pos] != '}' &&
               text[pos] != ']' && text[pos] != ':') {
            ++pos;
        }
        return pos;
    }
    std::size_t depth = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        // Strings are skipped whole because brackets in them do not count: in {"a":"}"} the first
        // closing brace is data.
        if (c == '"') {
            pos = stringEnd(text, pos);
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) {
                return pos + 1;
            }
        }
        ++pos;
    }
    return text.size();
}

// The greatest number of brackets open at once, those inside strings left out: {"a":[1,[2]]} gives
// 3.
std::size_t depthOf(std::string_view value) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    for (std::size_t pos = 0; pos < value.size();) {
        const char c = value[pos];
        if (c == '"') {
            pos = stringEnd(value, pos);
            continue;
        }
        if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if (c == '}' || c == ']') {
            --depth;
        }
        ++pos;
    }
    return deepest;
}

bool keyIs(std::string_view rawKey, std::string_view name) {
    if (rawKey.find('\\') == std::string_view::npos) {
        return rawKey == name;
    }
    const auto decoded = stringOf(std::string("\"") + std::string(rawKey) + "\"");
    return decoded && *decoded == name;
}

std::optional<std::string> stringOf(std::string_view value) {
    if (value.size() < 2 || value.front() != '"') {
        return std::nullopt;
    }
    // The closing quote is assumed, not tested: the value must be a span that ends with it.
    const auto inner = value.substr(1, value.size() - 2);
    if (inner.find('\\') == std::string_view::npos) {
        return std::string(inner);
    }
    // The last argument turns exceptions off; a failed parse gives a discarded value, which
    // is_string() rejects.
    const auto parsed = nlohmann::json::parse(value, nullptr, false);
    if (!parsed.is_string()) {
        return std::nullopt;
    }
    return parsed.get<std::string>();
}

// The result keeps a string's quotes and points into `text`. Since a nested value ends the scan,
// {"a":1,"b":{},"a":3} gives 1 for a: the later a is not reached.
std::optional<std::string_view> flatMember(std::string_view text, std::string_view key) {
    std::size_t pos = detail::skipSpace(text, 0);
    if (pos >= text.size() || text[pos] != '{') {
        return std::nullopt;
    }
    std::optional<std::string_view> found;
    pos = detail::skipSpace(text, pos + 1);
    while (pos < text.size() && text[pos] == '"') {
        const std::size_t keyEnd = stringEnd(text, pos);
        // The length leaves out both quotes. For an unterminated key it is wrong, but then keyEnd
        // is the end of the text and the colon test returns before rawKey is used.
        const auto rawKey = text.substr(pos + 1, keyEnd - pos - 2);
        pos = detail::skipSpace(text, keyEnd);
        if (pos >= text.size() || text[pos] != ':') {
            return found;
        }
        pos = detail::skipSpace(text, pos + 1);
        if (pos >= text.size() || text[pos] == '{' || text[pos] == '[') {
            return found;  // not flat beyond this point
        }
        const std::size_t end = valueEnd(text, pos);
        if (keyIs(rawKey, key)) {
            found = text.substr(pos, end - pos);
        }
        pos = detail::skipSpace(text, end);
        if (pos >= text.size() || text[pos] != ',') {
            return found;
        }
        pos = detail::skipSpace(text, pos + 1);
    }
    return found;
}

std::optional<std::uint64_t> messageIdOf(std::string_view value) {
    if (value.empty() || (value[0] != '-' && !isDigit(value[0])) || check(value) != Verdict::Ok) {
        return std::nullopt;
    }
    // An integer that fits goes as one; anything else (a fraction, an exponent, a magnitude
    // of 2^64 or more) is a floating value, as the JSON reader of the request channel has it.
    if (value.find_first_of(".eE") == std::string_view::npos) {
        const bool negative = value[0] == '-';
        const auto digits = value.substr(negative ? 1 : 0);
        std::uint64_t magnitude = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        // Both tests count: an overflow sets the error, and leftover characters leave `end` short.
        // Negatives go down to -2^63; -9223372036854775809 falls through to the double below and
        // rounds to -2^63.
        if (error == std::errc() && end == digits.data() + digits.size() &&
            (!negative || magnitude <= std::uint64_t{1} << 63)) {
            // Unsigned subtraction wraps by definition: -5 becomes 2^64 - 5.
            return negative ? std::uint64_t{0} - magnitude : magnitude;
        }
    }
    // A magnitude beyond a double is a reading error there (no reply comes), one below it
    // reads as 0.
    double number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    // check() allows white space after the number, from_chars does not take it, so a value with
    // trailing space ends here as nullopt.
    if (end != value.data() + value.size()) {
        return std::nullopt;
    }
    if (error == std::errc::result_out_of_range) {
        const auto exponent = value.find_first_of("eE");
        // The sign of the exponent tells the two range errors apart: 1e-400 reads as 0, 1e400
        // gives nullopt. Indexing past the e is in bounds because check() required a digit after
        // it.
        const bool tiny = exponent != std::string_view::npos && value[exponent + 1] == '-';
        if (!tiny) {
            return std::nullopt;
        }
        number = 0;
    }
    constexpr double kTwoTo64 = 18446744073709551616.0;
    // fmod keeps the sign and brings the magnitude below 2^64, without which the casts below would
    // be undefined. 18446744073709551616 comes out as 0.
    const double truncated = std::fmod(std::trunc(number), kTwoTo64);
    if (!std::isfinite(truncated)) {
        return 0;
    }
    // A negative double cannot be cast to unsigned directly, so its magnitude is cast and then
    // negated modulo 2^64: -2.7 truncates to -2 and gives 2^64 - 2.
    if (truncated < 0) {
        return std::uint64_t{0} - static_cast<std::uint64_t>(-truncated);
    }
    return static_cast<std::uint64_t>(truncated);
}

}  // namespace orlix::bridge::json
