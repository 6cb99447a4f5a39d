#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace dh::base {

// A glob pattern over window and web-view labels: "*" matches any run of
// characters, "?" any one character, "[abc]", "[a-z]" and "[!a-z]" one
// character of (or not of) a set. Every other character matches itself.
class Glob {
  public:
    static std::expected<Glob, std::string> parse(std::string_view pattern);

    bool matches(std::string_view label) const;
    const std::string& text() const { return text_; }

  private:
    struct Token {
        enum Kind { Literal, Any, Star, Class } kind;
        char ch = 0;
        bool negated = false;
        std::vector<std::pair<char, char>> ranges;
    };
    bool token_matches(const Token& t, char c) const;

    std::string text_;
    std::vector<Token> tokens_;
};

}  // namespace dh::base
