/*
 * Exports a String as a C string and handles Filename joining, splitting and suffix tests as thin
 * wrappers over std::string and std::filesystem::path.
 */
#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "hostkit/base.h"

namespace hk {

Int32 String::GetCStringLen(Int32 /*encoding*/) const { return static_cast<Int32>(text_.size()); }

Int32 String::GetCString(char* buffer, Int32 maxLen, Int32 /*encoding*/) const {
  if (!buffer || maxLen <= 0) return -1;
  // The copy includes the terminator, so "abc" needs a maxLen of at least 4; a shorter buffer gets
  // -1 and is not written.
  if (static_cast<size_t>(maxLen) < text_.size() + 1) return -1;
  std::memcpy(buffer, text_.c_str(), text_.size() + 1);
  return static_cast<Int32>(text_.size());
}

Filename Filename::operator+(const Filename& component) const {
  // An empty side yields the other operand unchanged, rather than a path with a stray separator.
  if (path_.empty()) return component;
  if (component.path_.empty()) return *this;
  return Filename((std::filesystem::path(path_) / component.path_).string());
}

Filename Filename::GetDirectory() const {
  return Filename(std::filesystem::path(path_).parent_path().string());
}

String Filename::GetFileString() const { return String(std::filesystem::path(path_).filename().string()); }

String Filename::GetSuffix() const {
  std::string ext = std::filesystem::path(path_).extension().string();
  // The leading dot is dropped and the rest lowercased, so "photo.JPG" gives "jpg"; a name with no
  // extension gives an empty string.
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return String(ext);
}

bool Filename::Exists() const {
  // The error_code overload keeps exists from throwing; an error reads as false.
  std::error_code ec;
  return !path_.empty() && std::filesystem::exists(path_, ec);
}

}  // namespace hk
