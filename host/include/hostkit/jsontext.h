// Texts that people write as JSON (scene files, input scripts): reading them from the
// file a person named, and what the JSON library leaves unjudged, so that every such
// file is refused alike and with its place.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "hostkit/base.h"

namespace hk {

// The whole file as text, opened without waiting (OpenToRead). False with one reason in
// *why: "is a folder, not <what>" (what: "a scene file", "an input script"), "is a FIFO,
// not a file", "is not a regular file" (a device could be read without end), "cannot open
// the file: <the system's reason>", "cannot read the file".
HK_API bool ReadTextFile(const std::string& file, const std::string& what, std::string& text, std::string* why);

// A problem the JSON library does not report, or reports with no place.
struct JsonTextProblem {
  std::size_t byte = 0;  // where it starts, from 0
  std::string what;
};
// The first of these, found in one pass over the text: brackets nested deeper than
// maxDepth (the parser and its tree would grow without bound), a key that appears twice
// in one object (the parser keeps the last in silence), a number too large for a double
// (the parser names no place for it) and a NUL byte outside a string (the parser takes it
// for the end of the text and never reads what follows it).
HK_API std::optional<JsonTextProblem> CheckJsonText(const std::string& text, std::size_t maxDepth);

// "line L, column C" of the byte the JSON library counts from 1 (a problem's byte + 1).
HK_API std::string JsonTextPlace(const std::string& text, std::size_t byte);

// The reason alone from a JSON library's error text, without its id and position (the
// caller names the place).
HK_API std::string JsonErrorReason(const std::string& libraryText);

// At most about `keep` characters of s, its beginning and end around "...", never cut
// inside a UTF-8 character, as PrintableText: a line that echoes a huge name, or one
// holding a line break or a terminal's escape, stays one line a person reads.
HK_API std::string TextExcerpt(const std::string& s, std::size_t keep);

}  // namespace hk
