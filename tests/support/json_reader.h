/*
 * Parses a whole JSON text into a tree of Values by recursive descent. Parse builds a Reader,
 * whose Document reads one value and insists that only white space follows. Read picks the kind of
 * value from its first character and calls itself for array items and object members, while the
 * single position at_ moves forward through the text. The first error throws std::runtime_error
 * with the byte position, so no partial tree is returned. Nesting depth is limited only by the
 * call stack.
 */
#pragma once
// A small JSON reader for tests of the files tupo writes: strict (RFC 8259:
// no trailing commas, no comments, strings of valid escapes), values kept as
// they are written (numbers as their text, strings unescaped as UTF-8).
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace json {

// The kind tells which of the other fields carry meaning; the rest keep their defaults.
struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a number's text, or a string's contents
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;  // in the file's order

  bool Has(std::string_view name) const {
    for (const auto& member : members)
      if (member.first == name) return true;
    return false;
  }
  // A linear search in which the first of several equal names wins. A value that is not an object
  // has no members, so it throws here as a missing name does.
  const Value& operator[](std::string_view name) const {
    for (const auto& member : members)
      if (member.first == name) return member.second;
    throw std::runtime_error("no member " + std::string(name));
  }
  double Number() const {
    if (kind != Kind::kNumber) throw std::runtime_error("not a number");
    // Converted only on request, so the text stays exact: 1.50 is kept as written while this gives
    // 1.5.
    return std::stod(text);
  }
  const std::string& String() const {
    if (kind != Kind::kString) throw std::runtime_error("not a string");
    return text;
  }
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Value Document() {
    Value value = Read();
    Space();
    // For the text "1 2" the value 1 is read, then this fails at byte 2.
    if (at_ != text_.size()) Fail("text after the value");
    return value;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error("JSON at byte " + std::to_string(at_) + ": " + what);
  }
  void Space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  // Skips white space and returns the next character without consuming it, leaving at_ on that
  // character. It throws at the end of the text, so callers may index at_ straight afterwards.
  char Peek() {
    Space();
    if (at_ >= text_.size()) Fail("the text ends");
    return text_[at_];
  }
  void Expect(char c) {
    if (Peek() != c) Fail(std::string("expected ") + c);
    ++at_;
  }
  Value Read() {
    Value value;
    const char c = Peek();
    if (c == '{') {
      value.kind = Value::Kind::kObject;
      // Room for the members of a trace event at once: growing member lists
      // one by one made parsing a few megabytes take seconds under Wine,
      // whose heap the many small freed blocks slow down.
      value.members.reserve(8);
      ++at_;
      if (Peek() == '}') {
        ++at_;
        return value;
      }
      for (;;) {
        // After a comma the loop comes back here, so {"a":1,} fails because a brace stands where a
        // name must.
        if (Peek() != '"') Fail("expected a name");
        std::string name = String();
        Expect(':');
        value.members.emplace_back(std::move(name), Read());
        if (Peek() == ',') {
          ++at_;
          continue;
        }
        Expect('}');
        return value;
      }
    }
    if (c == '[') {
      value.kind = Value::Kind::kArray;
      ++at_;
      if (Peek() == ']') {
        ++at_;
        return value;
      }
      for (;;) {
        // In [1,] the call after the comma meets the bracket, which starts no value, and fails.
        value.items.push_back(Read());
        if (Peek() == ',') {
          ++at_;
          continue;
        }
        Expect(']');
        return value;
      }
    }
    if (c == '"') {
      value.kind = Value::Kind::kString;
      value.text = String();
      return value;
    }
    for (const char* word : {"true", "false", "null"}) {
      // Near the end of the text substr gives a shorter piece, which simply compares unequal. What
      // follows the word is left to the caller: nullx fails in Document.
      if (text_.substr(at_, std::strlen(word)) == word) {
        at_ += std::strlen(word);
        value.kind = word[0] == 'n' ? Value::Kind::kNull : Value::Kind::kBool;
        value.boolean = word[0] == 't';
        return value;
      }
    }
    const std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    // Moves past a run of digits and returns its length, so 0 means that a required digit is
    // missing.
    auto digits = [this] {
      const std::size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ - from;
    };
    // Any character that starts no other kind of value ends up here, as does a minus sign on its
    // own.
    if (digits() == 0) Fail("expected a value");
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (digits() == 0) Fail("a number's fraction has no digits");
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (digits() == 0) Fail("a number's exponent has no digits");
    }
    value.kind = Value::Kind::kNumber;
    value.text = std::string(text_.substr(start, at_ - start));
    return value;
  }
  // Expects at_ to be on the opening quote, which both callers have checked with Peek, and leaves
  // it just past the closing one.
  std::string String() {
    ++at_;  // the quote
    std::string out;
    for (;;) {
      if (at_ >= text_.size()) Fail("a string does not end");
      // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and do not count as control
      // characters below.
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return out;
      if (c < 0x20) Fail("a control character in a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_ >= text_.size()) Fail("a string does not end");
      const char escaped = text_[at_++];
      switch (escaped) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (at_ + 4 > text_.size()) Fail("a short \\u escape");
          const unsigned long code = std::stoul(std::string(text_.substr(at_, 4)), nullptr, 16);
          at_ += 4;
          // A surrogate is half of a pair and has no UTF-8 form alone.
          if (code >= 0xD800 && code < 0xE000) Fail("a surrogate in a \\u escape (not needed here)");
          if (code < 0x80) {
            out += static_cast<char>(code);
          } else if (code < 0x800) {
            // Two bytes: code 0xE9 becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
          } else {
            // Three bytes: code 0x20AC becomes 0xE2 0x82 0xAC. Four hex digits cannot need more.
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
          }
          break;
        }
        default: Fail(std::string("a bad escape \\") + escaped);
      }
    }
  }

  // A view, so the text must outlive the Reader; the Values hold copies and may outlive both.
  std::string_view text_;
  std::size_t at_ = 0;
};

inline Value Parse(std::string_view text) { return Reader(text).Document(); }

}  // namespace json
