// Typed values and containers: the host's parameter storage.
#pragma once

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "hostkit/base.h"

namespace hk {

class Container;
class Document;
class Node;

// Value type codes answered by Container::GetType and Data::GetType.
enum DataType : Int32 {
  DTYPE_NONE = 0,        // no value
  DTYPE_BOOL = 1,
  DTYPE_FLOAT = 2,       // 64-bit float
  DTYPE_VECTOR = 3,
  DTYPE_STRING = 4,
  DTYPE_FILENAME = 5,
  DTYPE_CONTAINER = 6,
  DTYPE_LINK = 7,
  DTYPE_CUSTOM = 8,      // CustomData; its own type id tells which
  DTYPE_MATRIX = 9,
  DTYPE_INT64 = 10,
  DTYPE_INT32 = 15,      // plug-ins compare against this number directly
};

// Base of host and plug-in data types stored by value in a container.
class HK_API CustomData {
 public:
  virtual ~CustomData();
  virtual Int32 CustomTypeId() const = 0;
  virtual std::unique_ptr<CustomData> Clone() const = 0;
};

// A reference to a node by its process-unique serial; it resolves only while the
// node is part of the document it is asked against.
class HK_API Link {
 public:
  Link() = default;
  explicit Link(const Node* node);
  UInt64 Serial() const { return serial_; }
  bool IsEmpty() const { return serial_ == 0; }
  // Answers the node when it lives in `doc` and, with a non-zero type, is an instance of it.
  Node* Resolve(const Document* doc, Int32 type = 0) const;
  bool operator==(const Link&) const = default;

 private:
  UInt64 serial_ = 0;
};

class HK_API Data {
 public:
  Data() = default;
  Data(bool v) : v_(v) {}                      // NOLINT
  Data(Int32 v) : v_(v) {}                     // NOLINT
  Data(Int64 v) : v_(v) {}                     // NOLINT
  Data(double v) : v_(v) {}                    // NOLINT
  Data(const Vector& v) : v_(v) {}             // NOLINT
  Data(const Matrix& v) : v_(std::make_unique<Matrix>(v)) {}  // NOLINT
  Data(const String& v) : v_(v) {}             // NOLINT
  Data(const char* v) : v_(String(v)) {}       // NOLINT
  Data(const Filename& v) : v_(v) {}           // NOLINT
  Data(const Link& v) : v_(v) {}               // NOLINT
  Data(const Container& v);                    // NOLINT
  Data(Container&& v);                         // NOLINT
  Data(const CustomData& v);                   // NOLINT
  Data(const Data& o);
  Data(Data&&) noexcept = default;
  Data& operator=(const Data& o);
  Data& operator=(Data&&) noexcept = default;
  ~Data();

  Int32 GetType() const;
  bool IsNone() const { return GetType() == DTYPE_NONE; }
  // Reads convert between the numeric kinds (bool, integers, float); anything else
  // that does not match answers the fallback.
  bool GetBool(bool fallback = false) const;
  Int32 GetInt32(Int32 fallback = 0) const;
  Int64 GetInt64(Int64 fallback = 0) const;
  double GetFloat(double fallback = 0.0) const;
  Vector GetVector(const Vector& fallback = Vector()) const;
  Matrix GetMatrix(const Matrix& fallback = Matrix()) const;
  String GetString(const String& fallback = String()) const;
  Filename GetFilename(const Filename& fallback = Filename()) const;
  Link GetLink() const;
  const Container* GetContainer() const;  // null unless a container
  Container* GetContainer();
  const CustomData* GetCustom(Int32 customType = 0) const;  // 0: any custom type
  CustomData* GetCustom(Int32 customType = 0);

 private:
  // A matrix is held apart: in place it would make every value of every container four
  // times the size of a vector.
  std::variant<std::monostate, bool, Int32, Int64, double, Vector, std::unique_ptr<Matrix>, String, Filename, Link,
               std::unique_ptr<Container>, std::unique_ptr<CustomData>>
      v_;
};

// Ordered (id, value) entries. Set* replaces the first entry with the id or appends;
// Insert* always adds, so ids may repeat (menus rely on that).
// Lookups stay fast in big containers: while entry i has id i (a mesh's points) the id is
// the position; otherwise a container above a small size keeps an index of each id's first
// entry. Only the changing operations touch either, so const reads are safe from many threads.
class HK_API Container {
 public:
  explicit Container(Int32 id = 0);
  Container(const Container& o);
  Container(Container&& o) noexcept;
  Container& operator=(const Container& o);
  Container& operator=(Container&& o) noexcept;
  ~Container();
  Int32 GetId() const { return id_; }
  void SetId(Int32 id) { id_ = id; }

  Int32 GetType(Int32 id) const;  // DTYPE_NONE when absent
  bool Has(Int32 id) const { return Find(id) != nullptr; }
  const Data* Find(Int32 id) const;
  Data* Find(Int32 id);
  Data GetData(Int32 id) const;  // a copy; empty when absent

  bool GetBool(Int32 id, bool fallback = false) const;
  Int32 GetInt32(Int32 id, Int32 fallback = 0) const;
  Int64 GetInt64(Int32 id, Int64 fallback = 0) const;
  double GetFloat(Int32 id, double fallback = 0.0) const;
  Vector GetVector(Int32 id, const Vector& fallback = Vector()) const;
  Matrix GetMatrix(Int32 id, const Matrix& fallback = Matrix()) const;
  String GetString(Int32 id, const String& fallback = String()) const;
  Filename GetFilename(Int32 id, const Filename& fallback = Filename()) const;
  Link GetLinkValue(Int32 id) const;
  Node* GetLink(Int32 id, const Document* doc, Int32 type = 0) const;
  // The stored sub-container itself (null when absent or of another type).
  Container* GetContainerInstance(Int32 id);
  const Container* GetContainerInstance(Int32 id) const;
  Container GetContainer(Int32 id) const;  // a copy; empty when absent
  CustomData* GetCustom(Int32 id, Int32 customType = 0);
  const CustomData* GetCustom(Int32 id, Int32 customType = 0) const;

  void SetData(Int32 id, const Data& value);
  void SetData(Int32 id, Data&& value);  // the same; a big value moves in uncopied
  void SetBool(Int32 id, bool v) { SetData(id, Data(v)); }
  void SetInt32(Int32 id, Int32 v) { SetData(id, Data(v)); }
  void SetFloat(Int32 id, double v) { SetData(id, Data(v)); }
  void SetVector(Int32 id, const Vector& v) { SetData(id, Data(v)); }
  void SetMatrix(Int32 id, const Matrix& v) { SetData(id, Data(v)); }
  void SetString(Int32 id, const String& v) { SetData(id, Data(v)); }
  void SetFilename(Int32 id, const Filename& v) { SetData(id, Data(v)); }
  void SetLink(Int32 id, const Node* node) { SetData(id, Data(Link(node))); }
  void SetContainer(Int32 id, const Container& c) { SetData(id, Data(c)); }
  void SetContainer(Int32 id, Container&& c) { SetData(id, Data(std::move(c))); }
  bool Remove(Int32 id);  // removes the first entry with the id
  void Clear();

  // Ordered access, repeated ids included.
  Int32 Count() const { return static_cast<Int32>(entries_.size()); }
  Int32 IdAt(Int32 index) const;
  const Data* DataAt(Int32 index) const;
  Data* DataAt(Int32 index);
  Data* Insert(Int32 id, const Data& value);                   // appends
  Data* InsertAt(Int32 index, Int32 id, const Data& value);    // before the entry at index
  void RemoveAt(Int32 index);

  void MergeFrom(const Container& other);  // sets every id of other

 private:
  class Index;
  Int32 firstIndexOf(Int32 id) const;  // -1 when absent
  template <class V>
  Data* append(Int32 id, V&& value);
  void reindex();

  Int32 id_ = 0;
  bool dense_ = true;  // entry i has id i
  std::vector<std::pair<Int32, Data>> entries_;
  std::unique_ptr<Index> index_;  // null when dense or small
};

}  // namespace hk
