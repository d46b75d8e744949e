/*
 * Reads whole text files and checks JSON text for problems that a parser may let through: nesting
 * past a depth limit, a key repeated in one object, a number too large for a double, and NUL
 * bytes. CheckJsonText does not parse. It walks the bytes once, keeping a stack of open brackets
 * and noting whether the next string in an object is a key. Each problem carries a byte offset,
 * which JsonTextPlace turns into a line and column. TextExcerpt and JsonErrorReason shorten text
 * for messages.
 */
#include "hostkit/jsontext.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "hostkit/host.h"

namespace hk {

namespace {
// Keys echoed in a problem's text are cut to this many characters.
constexpr std::size_t kShownKeyChars = 60;

// Moves a cut back to the start of a UTF-8 character.
std::size_t charStart(const std::string& s, std::size_t at) {
  while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}
}  // namespace

bool ReadTextFile(const std::string& file, const std::string& what, std::string& text, std::string* why) {
  std::string reason;
  const int fd = OpenToRead(file, what, &reason);
  if (fd < 0) {
    if (why) *why = reason;
    return false;
  }
  std::string read;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // An interrupted read is tried again instead of being taken as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) reason = "cannot read the file";
    // Zero is the end of the file. An error also ends the loop, and the part already read is then
    // dropped.
    if (n <= 0) break;
    read.append(chunk, std::size_t(n));
  }
  ::close(fd);
  if (!reason.empty()) {
    if (why) *why = reason;
    return false;
  }
  // The text is replaced only when the whole file was read.
  text = std::move(read);
  return true;
}

std::string TextExcerpt(const std::string& s, std::size_t keep) {
  if (s.size() <= keep) return PrintableText(s);
  // With keep 10 and 20 bytes, the result is the first 5 bytes, "..." and the last 5. Both cuts
  // move back to a character start, so the head can lose bytes and the tail can gain some.
  const std::size_t half = keep / 2;
  return PrintableText(s.substr(0, charStart(s, half))) + "..." + PrintableText(s.substr(charStart(s, s.size() - half)));
}

std::string JsonTextPlace(const std::string& text, std::size_t byte) {
  const std::size_t at = std::min(byte > 0 ? byte - 1 : 0, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string JsonErrorReason(const std::string& libraryText) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: <reason>"
  const std::size_t p = libraryText.find("parse error");
  // A text of the form "... parse error at ...: x" gives "x". Otherwise a leading
  // "[json.exception...] " tag is stripped, or the text is returned whole.
  const std::size_t colon = p == std::string::npos ? p : libraryText.find(": ", p);
  if (colon != std::string::npos) return libraryText.substr(colon + 2);
  const std::size_t tag = libraryText.find("] ");
  if (libraryText.rfind("[json.exception", 0) == 0 && tag != std::string::npos) return libraryText.substr(tag + 2);
  return libraryText;
}

std::optional<JsonTextProblem> CheckJsonText(const std::string& text, std::size_t maxDepth) {
  struct Open {
    bool object = false;
    bool expectKey = false;
    std::map<std::string, std::size_t> keys;  // key as written, where it first stood
  };
  std::vector<Open> open;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      if (open.size() >= maxDepth) return JsonTextProblem{i, "nested deeper than " + std::to_string(maxDepth) + " levels"};
      // An object expects a key first. An array never does.
      open.push_back(Open{c == '{', c == '{', {}});
      ++i;
    } else if (c == '}' || c == ']') {
      // A closing bracket with nothing open is ignored.
      if (!open.empty()) open.pop_back();
      ++i;
    } else if (c == ',') {
      if (!open.empty() && open.back().object) open.back().expectKey = true;
      ++i;
    } else if (c == '"') {
      const std::size_t start = i++;
      while (i < n && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      const std::size_t end = std::min(i, n);
      ++i;
      if (open.empty() || !open.back().expectKey) continue;
      open.back().expectKey = false;
      const std::string key = text.substr(start + 1, end - start - 1);
      // Keys are compared byte for byte as written, with escapes unresolved.
      auto [it, fresh] = open.back().keys.emplace(key, start);
      if (!fresh)
        return JsonTextProblem{start, "the key '" + TextExcerpt(key, kShownKeyChars) +
                                          "' appears twice in one object (first at " +
                                          JsonTextPlace(text, it->second + 1) + ")"};
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = i;
      // strchr finds the terminator too: a NUL byte is not part of a number.
      while (i < n && text[i] != '\0' &&
             (std::isdigit(static_cast<unsigned char>(text[i])) || std::strchr("+-.eE", text[i])))
        ++i;
      const std::string number = text.substr(start, i - start);
      errno = 0;
      const double value = std::strtod(number.c_str(), nullptr);
      // "1e400" gives infinity and is refused. "1e-400" sets ERANGE but stays near 0, so it
      // passes.
      if (!std::isfinite(value) || (errno == ERANGE && std::fabs(value) > 1.0))
        return JsonTextProblem{start, "the number " + TextExcerpt(number, kShownKeyChars) + " is too large"};
    } else if (c == '\0') {
      return JsonTextProblem{i, "a NUL byte, which JSON text cannot hold (the text must end before it)"};
    } else {
      // Whitespace, colons and literals pass unchecked.
      ++i;
    }
  }
  return std::nullopt;
}

}  // namespace hk
