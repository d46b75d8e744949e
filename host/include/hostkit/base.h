// Basic value types shared by the host kit and everything that talks to it.
#pragma once

#include <cstdint>
#include <string>

#if defined(HOSTKIT_BUILD)
#define HK_API __attribute__((visibility("default")))
#else
#define HK_API
#endif

namespace hk {

using Int32 = std::int32_t;
using UInt32 = std::uint32_t;
using UInt8 = std::uint8_t;
using Int64 = std::int64_t;
using UInt64 = std::uint64_t;
using Float = double;
using Float32 = float;

struct Vector {
  double x = 0.0, y = 0.0, z = 0.0;
  constexpr Vector() = default;
  constexpr Vector(double a, double b, double c) : x(a), y(b), z(c) {}
  constexpr explicit Vector(double s) : x(s), y(s), z(s) {}
  constexpr Vector operator+(const Vector& o) const { return {x + o.x, y + o.y, z + o.z}; }
  constexpr Vector operator-(const Vector& o) const { return {x - o.x, y - o.y, z - o.z}; }
  constexpr Vector operator*(double s) const { return {x * s, y * s, z * s}; }
  constexpr bool operator==(const Vector&) const = default;
};

// Affine transform: columns v1, v2, v3 are the axes, off is the translation.
struct Matrix {
  Vector off{0, 0, 0};
  Vector v1{1, 0, 0};
  Vector v2{0, 1, 0};
  Vector v3{0, 0, 1};
  constexpr bool operator==(const Matrix&) const = default;
};

// The host's text type. Host strings are UTF-8; the C-string calls mirror how a
// plug-in obtains the bytes (ask the length, then the text).
class HK_API String {
 public:
  String() = default;
  String(const char* s) : text_(s ? s : "") {}  // NOLINT: implicit like a literal
  String(std::string s) : text_(std::move(s)) {}  // NOLINT
  const std::string& str() const { return text_; }
  bool IsEmpty() const { return text_.empty(); }
  // Length in bytes of the C-string form in the given encoding (0 = UTF-8).
  Int32 GetCStringLen(Int32 encoding = 0) const;
  // Writes at most maxLen bytes (terminating zero included); answers the bytes written
  // without the terminator, or -1 when the buffer is too small.
  Int32 GetCString(char* buffer, Int32 maxLen, Int32 encoding = 0) const;
  void SetCString(const char* s) { text_ = s ? s : ""; }
  bool operator==(const String&) const = default;
  String operator+(const String& o) const { return String(text_ + o.text_); }

 private:
  std::string text_;
};

// A file or folder name. Joining with `+` appends one path component.
class HK_API Filename {
 public:
  Filename() = default;
  Filename(const char* s) : path_(s ? s : "") {}  // NOLINT
  Filename(std::string s) : path_(std::move(s)) {}  // NOLINT
  const std::string& str() const { return path_; }
  bool IsEmpty() const { return path_.empty(); }
  Filename operator+(const Filename& component) const;
  Filename GetDirectory() const;
  String GetFileString() const;  // last component
  String GetSuffix() const;      // extension without the dot, lower case
  bool Exists() const;
  bool operator==(const Filename&) const = default;

 private:
  std::string path_;
};

}  // namespace hk

// Source position of an allocation: every host allocation takes one.
#define HK_HERE __FILE__, __LINE__
