/*
 * Data is a tagged value held in a std::variant whose owned container, matrix and custom payloads
 * are deep-copied. Container is an ordered list of (id, Data) pairs in which ids may repeat and
 * every lookup answers the first match. Lookups take one of three paths: when every id equals its
 * position (dense) the id is the index, short lists are scanned, and longer non-dense lists keep a
 * hash index of each id's first position. Appends update that state in place, while edits that
 * shift entries rebuild it through reindex.
 */
#include "hostkit/container.h"

#include <type_traits>
#include <utility>

#include "hostkit/node.h"

namespace hk {

CustomData::~CustomData() = default;

// A link stores only the node's serial, 0 for null, and finds the node through a document when
// resolved.
Link::Link(const Node* node) : serial_(node ? node->Serial() : 0) {}

Node* Link::Resolve(const Document* doc, Int32 type) const {
  if (!doc || serial_ == 0) return nullptr;
  Node* n = doc->FindBySerial(serial_);
  if (!n) return nullptr;
  // type 0 accepts any node; otherwise the node must be an instance of type.
  if (type != 0 && !n->IsInstanceOf(type)) return nullptr;
  return n;
}

Data::Data(const Container& v) : v_(std::make_unique<Container>(v)) {}
Data::Data(Container&& v) : v_(std::make_unique<Container>(std::move(v))) {}
Data::Data(const CustomData& v) : v_(v.Clone()) {}
Data::~Data() = default;

// The variant starts default-constructed and is then filled through operator=.
Data::Data(const Data& o) { *this = o; }

Data& Data::operator=(const Data& o) {
  if (this == &o) return *this;
  // Owned pointers are cloned rather than shared, so the copy can change without affecting o;
  // plain values copy directly.
  std::visit(
      [this](const auto& val) {
        using T = std::decay_t<decltype(val)>;
        if constexpr (std::is_same_v<T, std::unique_ptr<Container>>) {
          v_ = val ? std::make_unique<Container>(*val) : std::unique_ptr<Container>();
        } else if constexpr (std::is_same_v<T, std::unique_ptr<Matrix>>) {
          v_ = val ? std::make_unique<Matrix>(*val) : std::unique_ptr<Matrix>();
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
  // Maps the variant's alternative index to a type code, so the switch must stay in step with the
  // order of the alternatives.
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
  // bool reads as 1 or 0, and a double converts by static_cast, which truncates for integer
  // targets: 2.9 reads as 2.
  if (auto* b = std::get_if<bool>(&v)) { out = static_cast<R>(*b ? 1 : 0); return true; }
  if (auto* i = std::get_if<Int32>(&v)) { out = static_cast<R>(*i); return true; }
  if (auto* l = std::get_if<Int64>(&v)) { out = static_cast<R>(*l); return true; }
  if (auto* d = std::get_if<double>(&v)) { out = static_cast<R>(*d); return true; }
  return false;
}
}  // namespace

bool Data::GetBool(bool fallback) const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  // Any numeric kind reads as true when nonzero; strings and other kinds give the fallback.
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
  auto* p = std::get_if<std::unique_ptr<Matrix>>(&v_);
  // A null matrix pointer counts as a missing value.
  return p && *p ? **p : fallback;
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
  // customType 0 accepts any payload; otherwise its CustomTypeId must match.
  if (customType != 0 && (*p)->CustomTypeId() != customType) return nullptr;
  return p->get();
}
CustomData* Data::GetCustom(Int32 customType) {
  // The non-const overload reuses the const lookup.
  return const_cast<CustomData*>(static_cast<const Data*>(this)->GetCustom(customType));
}

// ---- Container ----

namespace {
// Up to this many entries a linear search is as quick as the index and costs no memory.
constexpr size_t kIndexedAbove = 32;
}  // namespace

// Each id's first position, in an open-addressing table that is at most half full.
class Container::Index {
 public:
  explicit Index(size_t ids) { resize(ids); }

  // Probes linearly from the hash slot until an empty slot ends the chain; the table is never
  // full, so the loop always stops.
  Int32 Find(Int32 id) const {
    for (size_t s = slotOf(id);; s = (s + 1) & mask_) {
      if (slots_[s].pos < 0) return -1;
      if (slots_[s].id == id) return slots_[s].pos;
    }
  }
  // Makes room for one more id, so that Add after it cannot fail.
  void ReserveOneMore() {
    // Grows when one more id would fill over half the table: 64 used in 128 slots gives (64 + 1) *
    // 2 = 130 > 128, so the table grows to 256.
    if ((used_ + 1) * 2 > slots_.size()) resize(used_ + 1);
  }
  // Keeps an earlier position of the id: lookups answer the first entry.
  void Add(Int32 id, Int32 pos) {
    size_t s = slotOf(id);
    // An id already present keeps its earlier, lower position.
    for (; slots_[s].pos >= 0; s = (s + 1) & mask_)
      if (slots_[s].id == id) return;
    slots_[s] = {id, pos};
    ++used_;
  }

 private:
  struct Slot {
    Int32 id = 0;
    Int32 pos = -1;  // -1: empty
  };
  // Fibonacci hashing: the top bits of the product spread consecutive ids evenly.
  size_t slotOf(Int32 id) const {
    // shift_ keeps only the top bits of the 64-bit product, one per bit of the table size.
    return static_cast<size_t>((static_cast<UInt64>(static_cast<UInt32>(id)) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void resize(size_t ids) {
    // At least 128 slots and at least twice the ids, always a power of two so mask_ can wrap
    // probes; the old slots are re-added afterwards.
    int bits = 7;
    while ((size_t(1) << bits) < ids * 2) ++bits;
    const std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(size_t(1) << bits));
    mask_ = slots_.size() - 1;
    shift_ = 64 - bits;
    used_ = 0;
    for (const Slot& k : old)
      if (k.pos >= 0) Add(k.id, k.pos);
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  int shift_ = 64;
  size_t used_ = 0;
};

Container::Container(Int32 id) : id_(id) {}
// The index is deep-copied, so the two containers never share one.
Container::Container(const Container& o)
    : id_(o.id_),
      dense_(o.dense_),
      entries_(o.entries_),
      index_(o.index_ ? std::make_unique<Index>(*o.index_) : nullptr) {}
// The source is left empty, and so consistent.
Container::Container(Container&& o) noexcept
    : id_(o.id_), dense_(o.dense_), entries_(std::move(o.entries_)), index_(std::move(o.index_)) {
  o.Clear();
}
Container& Container::operator=(const Container& o) {
  // Copied first: o may live inside this container.
  if (this != &o) *this = Container(o);
  return *this;
}
Container& Container::operator=(Container&& o) noexcept {
  if (this == &o) return *this;
  id_ = o.id_;
  dense_ = o.dense_;
  entries_ = std::move(o.entries_);
  index_ = std::move(o.index_);
  o.Clear();
  return *this;
}
Container::~Container() = default;

Int32 Container::firstIndexOf(Int32 id) const {
  // In a dense container entry i has id i, so the id is its own position.
  if (dense_) return id >= 0 && id < Count() ? id : -1;
  if (index_) return index_->Find(id);
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].first == id) return static_cast<Int32>(i);
  return -1;
}

// Every step that can fail comes before the entry is added, so the index never misses one.
template <class V>
Data* Container::append(Int32 id, V&& value) {
  // Appending id == Count() keeps a dense container dense; any other id ends density.
  const bool dense = dense_ && id == Count();
  if (index_) index_->ReserveOneMore();
  entries_.emplace_back(id, std::forward<V>(value));
  dense_ = dense;
  // The new position is recorded only if the id is new, because lookups want the first entry.
  if (index_) index_->Add(id, Count() - 1);
  else if (!dense_ && entries_.size() > kIndexedAbove) reindex();
  return &entries_.back().second;
}

// After entries moved, or when ids stopped matching positions: the index is made again,
// unless the container is dense or small.
void Container::reindex() {
  index_.reset();
  dense_ = true;
  // Ids 0, 1, 2 are dense; 0, 2 are not, because entry 1 has id 2.
  for (size_t i = 0; dense_ && i < entries_.size(); ++i) dense_ = entries_[i].first == static_cast<Int32>(i);
  if (dense_ || entries_.size() <= kIndexedAbove) return;
  auto index = std::make_unique<Index>(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) index->Add(entries_[i].first, static_cast<Int32>(i));
  index_ = std::move(index);
}

const Data* Container::Find(Int32 id) const {
  const Int32 i = firstIndexOf(id);
  return i < 0 ? nullptr : &entries_[static_cast<size_t>(i)].second;
}
Data* Container::Find(Int32 id) {
  return const_cast<Data*>(static_cast<const Container*>(this)->Find(id));
}
Int32 Container::GetType(Int32 id) const {
  const Data* d = Find(id);
  return d ? d->GetType() : DTYPE_NONE;
}
// Returns a copy, so a container value is deep-copied.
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
// Returns a copy; GetContainerInstance gives access without copying.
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
  // Only the first entry with this id is overwritten; later duplicates stay as they are.
  if (Data* d = Find(id)) {
    *d = value;
    return;
  }
  // A new id is appended at the end.
  append(id, value);
}
void Container::SetData(Int32 id, Data&& value) {
  if (Data* d = Find(id)) {
    *d = std::move(value);
    return;
  }
  append(id, std::move(value));
}
bool Container::Remove(Int32 id) {
  // Only the first entry with the id is removed.
  const Int32 i = firstIndexOf(id);
  if (i < 0) return false;
  RemoveAt(i);
  return true;
}
void Container::Clear() {
  entries_.clear();
  index_.reset();
  dense_ = true;
}
Int32 Container::IdAt(Int32 index) const {
  // An index out of range gives -1 instead of an id.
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
Data* Container::Insert(Int32 id, const Data& value) { return append(id, value); }
Data* Container::InsertAt(Int32 index, Int32 id, const Data& value) {
  // An index outside the entries appends instead, so InsertAt(Count(), ...) and InsertAt(-1, ...)
  // both add at the end.
  if (index < 0 || index >= Count()) return append(id, value);
  entries_.insert(entries_.begin() + index, {id, value});
  // Entries after the insert moved, so the dense flag and the index are rebuilt.
  reindex();
  return &entries_[static_cast<size_t>(index)].second;
}
void Container::RemoveAt(Int32 index) {
  if (index < 0 || index >= Count()) return;
  entries_.erase(entries_.begin() + index);
  // Entries after the removed one moved, so the dense flag and the index are rebuilt.
  reindex();
}
void Container::MergeFrom(const Container& other) {
  // Each of other's entries is set in order: an id this container already has is overwritten at
  // its first entry, and others are appended. Duplicates in other therefore collapse into one
  // entry, with the last one winning.
  for (const auto& [id, d] : other.entries_) SetData(id, d);
}

}  // namespace hk
