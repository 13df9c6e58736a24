/*
 * Turns test text into edn::Edn values by recursive descent: edn_of wraps the text in an EdnText,
 * and read() picks the form by its first character and calls itself for nested forms. The helpers
 * share the position pos_ and move it past what they take. The text is only viewed, so it must
 * outlive the reader. Problems go through ADD_FAILURE, which does not throw, so reading goes on
 * after one is reported.
 */
#pragma once

// A small EDN text reader for the transaction processor's tests, so that a
// case is written as the forms a user would send: nil, booleans, integers,
// doubles, strings (with \" and \\), keywords, symbols, lists, vectors, maps
// (kept in the written order), sets and tagged literals (#tag value).
// Malformed text fails the test that wrote it.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

#include "edn/edn.h"

namespace zetrel::transactor::testing {

class EdnText {
 public:
  explicit EdnText(std::string_view text) : text_(text) {}

  edn::Edn read() {
    skip();
    if (pos_ >= text_.size()) return fail("end of text");
    const char c = text_[pos_];
    if (c == '[') return edn::Edn::vector(items(']'));
    if (c == '(') return edn::Edn::list(items(')'));
    if (c == '{') return map();
    if (c == '"') return string();
    if (c == ':') return edn::Edn::keyword(token().substr(1));
    if (c == '#') {
      ++pos_;
      if (pos_ < text_.size() && text_[pos_] == '{') return edn::Edn::set(items('}'));
      const std::string tag = token();
      // The tag is read first, then the form after it as its value, so tags can nest.
      return edn::Edn::tagged(tag, read());
    }
    const std::string t = token();
    if (t == "nil") return edn::Edn::nil();
    if (t == "true" || t == "false") return edn::Edn::boolean(t == "true");
    // A lone sign falls through to a symbol: "-" has size 1, while "-5" goes to stoll and "-1.5"
    // to stod because of its dot.
    if (std::isdigit(static_cast<unsigned char>(t[0])) || ((t[0] == '-' || t[0] == '+') && t.size() > 1)) {
      if (t.find_first_of(".eE") != std::string::npos) return edn::Edn::double_(std::stod(t));
      return edn::Edn::long_(std::stoll(t));
    }
    return edn::Edn::symbol(t);
  }

 private:
  edn::Edn fail(std::string_view what) {
    ADD_FAILURE() << "bad EDN text (" << what << "): " << text_;
    return edn::Edn();
  }
  void skip() {
    while (pos_ < text_.size() && (std::isspace(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == ','))
      ++pos_;
  }
  std::string token() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[pos_])) &&
           std::string_view("[](){}\",").find(text_[pos_]) == std::string_view::npos)
      ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }
  edn::EdnVec items(char close) {
    // pos_ must stand on the opening bracket, which is stepped over unchecked.
    ++pos_;
    edn::EdnVec out;
    // Blanks and commas are skipped before each test for the closing bracket, so "[1, 2 ]" gives
    // two items.
    for (skip(); pos_ < text_.size() && text_[pos_] != close; skip()) out.push_back(read());
    if (pos_ >= text_.size()) fail("unclosed collection");
    ++pos_;
    return out;
  }
  edn::Edn map() {
    edn::EdnVec flat = items('}');
    if (flat.size() % 2 != 0) return fail("odd map");
    edn::EdnMap pairs;
    for (std::size_t i = 0; i < flat.size(); i += 2) pairs.emplace_back(flat[i], flat[i + 1]);
    return edn::Edn::map(std::move(pairs));
  }
  edn::Edn string() {
    ++pos_;
    std::string out;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
      out.push_back(text_[pos_++]);
    }
    if (pos_ >= text_.size()) return fail("unclosed string");
    ++pos_;
    return edn::Edn::str(std::move(out));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

inline edn::Edn edn_of(std::string_view text) { return EdnText(text).read(); }

}  // namespace zetrel::transactor::testing
