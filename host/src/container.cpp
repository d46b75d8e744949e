#include "hostkit/container.h"

#include <type_traits>

#include "hostkit/node.h"

namespace hk {

CustomData::~CustomData() = default;

Link::Link(const Node* node) : serial_(node ? node->Serial() : 0) {}

Node* Link::Resolve(const Document* doc, Int32 type) const {
  if (!doc || serial_ == 0) return nullptr;
  Node* n = doc->FindBySerial(serial_);
  if (!n) return nullptr;
  if (type != 0 && !n->IsInstanceOf(type)) return nullptr;
  return n;
}

Data::Data(const Container& v) : v_(std::make_unique<Container>(v)) {}
Data::Data(const CustomData& v) : v_(v.Clone()) {}
Data::~Data() = default;

Data::Data(const Data& o) { *this = o; }

Data& Data::operator=(const Data& o) {
  if (this == &o) return *this;
  std::visit(
      [this](const auto& val) {
        using T = std::decay_t<decltype(val)>;
        if constexpr (std::is_same_v<T, std::unique_ptr<Container>>) {
          v_ = val ? std::make_unique<Container>(*val) : std::unique_ptr<Container>();
        } else if constexpr (std::is_same_v<T, std::unique_ptr<CustomData>>) {
          v_ = val ? val->Clone() : std::unique_ptr<CustomData>();
        } else {
          v_ = val;
        }
      },
      o.v_);
  return *this;
}

Int32 Data::GetType() const {
  switch (v_.index()) {
    case 0: return DTYPE_NONE;
    case 1: return DTYPE_BOOL;
    case 2: return DTYPE_INT32;
    case 3: return DTYPE_INT64;
    case 4: return DTYPE_FLOAT;
    case 5: return DTYPE_VECTOR;
    case 6: return DTYPE_MATRIX;
    case 7: return DTYPE_STRING;
    case 8: return DTYPE_FILENAME;
    case 9: return DTYPE_LINK;
    case 10: return DTYPE_CONTAINER;
    case 11: return DTYPE_CUSTOM;
  }
  return DTYPE_NONE;
}

namespace {
// Numeric kinds read as each other; everything else does not.
template <class R>
bool readNumber(const auto& v, R& out) {
  if (auto* b = std::get_if<bool>(&v)) { out = static_cast<R>(*b ? 1 : 0); return true; }
  if (auto* i = std::get_if<Int32>(&v)) { out = static_cast<R>(*i); return true; }
  if (auto* l = std::get_if<Int64>(&v)) { out = static_cast<R>(*l); return true; }
  if (auto* d = std::get_if<double>(&v)) { out = static_cast<R>(*d); return true; }
  return false;
}
}  // namespace

bool Data::GetBool(bool fallback) const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  if (auto* i = std::get_if<Int32>(&v_)) return *i != 0;
  if (auto* l = std::get_if<Int64>(&v_)) return *l != 0;
  if (auto* d = std::get_if<double>(&v_)) return *d != 0.0;
  return fallback;
}
Int32 Data::GetInt32(Int32 fallback) const {
  Int32 r = fallback;
  return readNumber(v_, r) ? r : fallback;
}
Int64 Data::GetInt64(Int64 fallback) const {
  Int64 r = fallback;
  return readNumber(v_, r) ? r : fallback;
}
double Data::GetFloat(double fallback) const {
  double r = fallback;
  return readNumber(v_, r) ? r : fallback;
}
Vector Data::GetVector(const Vector& fallback) const {
  auto* p = std::get_if<Vector>(&v_);
  return p ? *p : fallback;
}
Matrix Data::GetMatrix(const Matrix& fallback) const {
  auto* p = std::get_if<Matrix>(&v_);
  return p ? *p : fallback;
}
String Data::GetString(const String& fallback) const {
  auto* p = std::get_if<String>(&v_);
  return p ? *p : fallback;
}
Filename Data::GetFilename(const Filename& fallback) const {
  if (auto* p = std::get_if<Filename>(&v_)) return *p;
  // A file name given as text is still a file name.
  if (auto* s = std::get_if<String>(&v_)) return Filename(s->str());
  return fallback;
}
Link Data::GetLink() const {
  auto* p = std::get_if<Link>(&v_);
  return p ? *p : Link();
}
const Container* Data::GetContainer() const {
  auto* p = std::get_if<std::unique_ptr<Container>>(&v_);
  return p ? p->get() : nullptr;
}
Container* Data::GetContainer() {
  auto* p = std::get_if<std::unique_ptr<Container>>(&v_);
  return p ? p->get() : nullptr;
}
const CustomData* Data::GetCustom(Int32 customType) const {
  auto* p = std::get_if<std::unique_ptr<CustomData>>(&v_);
  if (!p || !*p) return nullptr;
  if (customType != 0 && (*p)->CustomTypeId() != customType) return nullptr;
  return p->get();
}
CustomData* Data::GetCustom(Int32 customType) {
  return const_cast<CustomData*>(static_cast<const Data*>(this)->GetCustom(customType));
}

// ---- Container ----

const Data* Container::Find(Int32 id) const {
  for (const auto& [eid, d] : entries_)
    if (eid == id) return &d;
  return nullptr;
}
Data* Container::Find(Int32 id) {
  for (auto& [eid, d] : entries_)
    if (eid == id) return &d;
  return nullptr;
}
Int32 Container::GetType(Int32 id) const {
  const Data* d = Find(id);
  return d ? d->GetType() : DTYPE_NONE;
}
Data Container::GetData(Int32 id) const {
  const Data* d = Find(id);
  return d ? *d : Data();
}
bool Container::GetBool(Int32 id, bool fallback) const {
  const Data* d = Find(id);
  return d ? d->GetBool(fallback) : fallback;
}
Int32 Container::GetInt32(Int32 id, Int32 fallback) const {
  const Data* d = Find(id);
  return d ? d->GetInt32(fallback) : fallback;
}
Int64 Container::GetInt64(Int32 id, Int64 fallback) const {
  const Data* d = Find(id);
  return d ? d->GetInt64(fallback) : fallback;
}
double Container::GetFloat(Int32 id, double fallback) const {
  const Data* d = Find(id);
  return d ? d->GetFloat(fallback) : fallback;
}
Vector Container::GetVector(Int32 id, const Vector& fallback) const {
  const Data* d = Find(id);
  return d ? d->GetVector(fallback) : fallback;
}
Matrix Container::GetMatrix(Int32 id, const Matrix& fallback) const {
  const Data* d = Find(id);
  return d ? d->GetMatrix(fallback) : fallback;
}
String Container::GetString(Int32 id, const String& fallback) const {
  const Data* d = Find(id);
  return d ? d->GetString(fallback) : fallback;
}
Filename Container::GetFilename(Int32 id, const Filename& fallback) const {
  const Data* d = Find(id);
  return d ? d->GetFilename(fallback) : fallback;
}
Link Container::GetLinkValue(Int32 id) const {
  const Data* d = Find(id);
  return d ? d->GetLink() : Link();
}
Node* Container::GetLink(Int32 id, const Document* doc, Int32 type) const {
  return GetLinkValue(id).Resolve(doc, type);
}
Container* Container::GetContainerInstance(Int32 id) {
  Data* d = Find(id);
  return d ? d->GetContainer() : nullptr;
}
const Container* Container::GetContainerInstance(Int32 id) const {
  const Data* d = Find(id);
  return d ? d->GetContainer() : nullptr;
}
Container Container::GetContainer(Int32 id) const {
  const Container* c = GetContainerInstance(id);
  return c ? *c : Container();
}
CustomData* Container::GetCustom(Int32 id, Int32 customType) {
  Data* d = Find(id);
  return d ? d->GetCustom(customType) : nullptr;
}
const CustomData* Container::GetCustom(Int32 id, Int32 customType) const {
  const Data* d = Find(id);
  return d ? d->GetCustom(customType) : nullptr;
}
void Container::SetData(Int32 id, const Data& value) {
  if (Data* d = Find(id)) {
    *d = value;
    return;
  }
  entries_.emplace_back(id, value);
}
bool Container::Remove(Int32 id) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == id) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}
Int32 Container::IdAt(Int32 index) const {
  if (index < 0 || index >= Count()) return -1;
  return entries_[static_cast<size_t>(index)].first;
}
const Data* Container::DataAt(Int32 index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return &entries_[static_cast<size_t>(index)].second;
}
Data* Container::DataAt(Int32 index) {
  if (index < 0 || index >= Count()) return nullptr;
  return &entries_[static_cast<size_t>(index)].second;
}
Data* Container::Insert(Int32 id, const Data& value) {
  entries_.emplace_back(id, value);
  return &entries_.back().second;
}
Data* Container::InsertAt(Int32 index, Int32 id, const Data& value) {
  if (index < 0 || index > Count()) index = Count();
  auto it = entries_.insert(entries_.begin() + index, {id, value});
  return &it->second;
}
void Container::RemoveAt(Int32 index) {
  if (index < 0 || index >= Count()) return;
  entries_.erase(entries_.begin() + index);
}
void Container::MergeFrom(const Container& other) {
  for (const auto& [id, d] : other.entries_) SetData(id, d);
}

}  // namespace hk
