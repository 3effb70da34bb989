/*
 * Walks the text once with a small state machine that tells keys from strings and comments, to
 * find over-deep keys and the bytes to hide. step hands each character to the handler for state_;
 * bare and quoted key parts meet in add_part, and end_chain decides whether the finished chain
 * named the secret. mark_secret then writes to secret_from, which new_line grows by one entry per
 * line, so line_ is always a valid index. is_secret and masked read that list afterwards.
 */
#include "config/config_scan.h"

#include <algorithm>
#include <cstdint>

namespace tervald {
namespace {

constexpr std::size_t kNone = std::string_view::npos;
constexpr std::string_view kSecretKey = "password";

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

enum class State : std::uint8_t { Normal, Basic, Literal, MultiBasic, MultiLiteral, Comment };

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) { scan_.secret_from.assign(1, kNone); }

  // Moves the result out, so a Scanner serves for one call. The last end_chain covers a text that
  // stops right after `password`.
  ConfigScan run() {
    while (i_ < text_.size()) step();
    end_chain(false);
    return std::move(scan_);
  }

 private:
  void step() {
    const char c = text_[i_];
    switch (state_) {
      case State::Normal: normal(c); return;
      case State::Comment:
        if (c == '\n') {
          state_ = State::Normal;
          // The newline still has to pass through normal, which counts the line.
          normal(c);
          return;
        }
        ++i_;
        return;
      case State::Basic:
      case State::Literal: single_line_string(c); return;
      case State::MultiBasic:
      case State::MultiLiteral: multi_line_string(c); return;
    }
  }

  void normal(char c) {
    if (is_bare_key_char(c)) {
      const std::size_t begin = i_;
      while (i_ < text_.size() && is_bare_key_char(text_[i_])) ++i_;
      add_part(begin, text_.substr(begin, i_ - begin));
      return;
    }
    if (c == ' ' || c == '\t') {
      ++i_;
      return;
    }
    // A dot continues a chain only after a part, so in `a..b` the second dot ends it.
    if (c == '.' && parts_ > 0 && !need_part_) {
      need_part_ = true;
      ++i_;
      return;
    }
    if (c == '"' || c == '\'') {
      const bool multi = text_.substr(i_, 3) == std::string_view(c == '"' ? "\"\"\"" : "'''");
      string_begin_ = i_;
      if (multi) {
        end_chain(false);
        state_ = c == '"' ? State::MultiBasic : State::MultiLiteral;
        i_ += 3;
      } else {
        state_ = c == '"' ? State::Basic : State::Literal;
        ++i_;
      }
      return;
    }
    // Anything else ends a chain of key parts.
    end_chain(c == '=');
    // end_chain has just set pending_secret_ if the key was the secret one. In `password = x` the
    // '=' sits at offset 9, so hiding starts at offset 10.
    if (c == '=' && pending_secret_) {
      mark_secret(i_ + 1);
      secret_value_ = true;
    }
    pending_secret_ = false;
    if (c == '#') state_ = State::Comment;
    if (c == '\n') new_line();
    ++i_;
  }

  void single_line_string(char c) {
    const char quote = state_ == State::Basic ? '"' : '\'';
    if (c == '\n') {  // unterminated: the reader reports it; go on after it
      state_ = State::Normal;
      return;
    }
    // Steps over both characters, so that an escaped quote does not close the string; a newline is
    // left for the branch that deals with line ends.
    if (c == '\\' && state_ == State::Basic && i_ + 1 < text_.size() && text_[i_ + 1] != '\n') {
      i_ += 2;
      return;
    }
    ++i_;
    if (c == quote) {
      state_ = State::Normal;
      const std::size_t begin = string_begin_ + 1;
      add_part(string_begin_, text_.substr(begin, i_ - 1 - begin));
    }
  }

  void multi_line_string(char c) {
    const std::string_view close = state_ == State::MultiBasic ? "\"\"\"" : "'''";
    if (c == '\n') {
      new_line();
      // new_line has moved line_start_ to i_ + 1, so this marks the new line from offset 0.
      if (secret_value_) mark_secret(i_ + 1);
      ++i_;
      return;
    }
    if (c == '\\' && state_ == State::MultiBasic && i_ + 1 < text_.size() && text_[i_ + 1] != '\n') {
      i_ += 2;
      return;
    }
    if (text_.substr(i_, 3) == close) {
      i_ += 3;
      // Up to two more quotes still belong to the string.
      for (int extra = 0; extra < 2 && i_ < text_.size() && text_[i_] == close[0]; ++extra) ++i_;
      state_ = State::Normal;
      return;
    }
    ++i_;
  }

  void add_part(std::size_t begin, std::string_view part) {
    if (parts_ > 0 && need_part_) {
      ++parts_;
    } else {
      end_chain(false);
      parts_ = 1;
      chain_begin_ = begin;
    }
    need_part_ = false;
    last_part_ = part;
    last_part_end_ = i_;
    // Only the first such chain is recorded: 64 parts pass, the 65th sets the position.
    if (parts_ > kMaxKeyParts && !scan_.deep_key) {
      scan_.deep_key = ConfigScan::Position{line_ + 1, chain_begin_ - line_start_ + 1};
    }
  }

  // A chain whose last part is the secret key hides everything after its '='
  // on the line, or after the key itself when no '=' follows.
  void end_chain(bool at_equals) {
    if (parts_ > 0 && last_part_ == kSecretKey) {
      if (at_equals) {
        pending_secret_ = true;
      } else {
        // `password: x` ends its chain at the colon and is shown as `password ***`.
        mark_secret(last_part_end_);
      }
    }
    parts_ = 0;
    need_part_ = false;
    last_part_ = {};
  }

  void mark_secret(std::size_t at) {
    const std::size_t offset = at >= line_start_ ? at - line_start_ : 0;
    std::size_t& from = scan_.secret_from[line_];
    // kNone is the largest size_t, so the first mark replaces it and later ones can only widen the
    // hidden part.
    from = std::min(from, offset);
  }

  void new_line() {
    ++line_;
    line_start_ = i_ + 1;
    scan_.secret_from.push_back(kNone);
    // Inside a multi-line string the flag stays set, so its later lines are hidden too.
    if (state_ == State::Normal) secret_value_ = false;
    pending_secret_ = false;
  }

  std::string_view text_;
  ConfigScan scan_;
  State state_ = State::Normal;
  std::size_t i_ = 0;
  std::size_t line_ = 0;
  std::size_t line_start_ = 0;
  std::size_t string_begin_ = 0;
  // The chain of dotted parts being read.
  std::size_t parts_ = 0;
  bool need_part_ = false;
  std::size_t chain_begin_ = 0;
  std::string_view last_part_;
  std::size_t last_part_end_ = 0;
  // A secret key's chain just ended at its '='.
  bool pending_secret_ = false;
  // The rest of this line, and a multi-line string opening on it, is secret.
  bool secret_value_ = false;
};

}  // namespace

bool ConfigScan::is_secret(std::size_t line) const {
  return line > 0 && line <= secret_from.size() && secret_from[line - 1] != kNone;
}

std::string ConfigScan::masked(std::size_t line, std::string_view content) const {
  if (line == 0 || line > secret_from.size()) return std::string(content);
  const std::size_t from = secret_from[line - 1];
  if (from == kNone) return std::string(content);
  if (from == 0) return "***";
  std::string shown(content.substr(0, std::min(from, content.size())));
  if (!shown.empty() && shown.back() != ' ') shown += ' ';
  return shown + "***";
}

ConfigScan scan_config_text(std::string_view text) { return Scanner(text).run(); }

}  // namespace tervald
