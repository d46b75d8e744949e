// Typed containers, links and nodes of the host kit.
#include "hostkit/container.h"

#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "hostkit/evaluate.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/plugin.h"
#include "test_support.h"

namespace {

// Each read answers its fallback unless the stored type converts. Ints, floats and bools read as
// one another, while strings and vectors read only as themselves: the float 2.5 read as an int
// gives 2, and the vector at id 4 read as a string gives "fb".
TEST(Container, ReadsAnswerTheFallbackUnlessTheTypeFits) {
  hk::Container c;
  c.SetInt32(1, 7);
  c.SetFloat(2, 2.5);
  c.SetString(3, "text");
  c.SetVector(4, hk::Vector(1, 2, 3));
  c.SetBool(5, true);
  c.SetInt32(6, 0);
  // Every check is evaluated when the array is built, so a failing one is reported by its label
  // and the rest still run.
  struct Case {
    const char* what;
    bool ok;
  };
  const Case cases[] = {
      {"int as int", c.GetInt32(1, -1) == 7},
      {"missing int", c.GetInt32(99, -1) == -1},
      {"float as int truncates", c.GetInt32(2, -1) == 2},
      {"int as float", c.GetFloat(1, -1.0) == 7.0},
      {"string as int falls back", c.GetInt32(3, -1) == -1},
      {"vector as string falls back", c.GetString(4, "fb").str() == "fb"},
      {"int 7 as bool", c.GetBool(1, false)},
      {"int 0 as bool", !c.GetBool(6, true)},
      {"bool as int", c.GetInt32(5, -1) == 1},
      {"missing bool", c.GetBool(99, true)},
      {"string", c.GetString(3).str() == "text"},
      {"vector", c.GetVector(4) == hk::Vector(1, 2, 3)},
      {"string as vector falls back", c.GetVector(3, hk::Vector(9)) == hk::Vector(9)},
  };
  for (const Case& k : cases) EXPECT_TRUE(k.ok) << k.what;
  // Id 99 was never set, so GetType answers DTYPE_NONE for it rather than the type of some other
  // entry.
  const std::pair<hk::Int32, hk::Int32> types[] = {{1, hk::DTYPE_INT32}, {2, hk::DTYPE_FLOAT},  {3, hk::DTYPE_STRING},
                                                   {4, hk::DTYPE_VECTOR}, {5, hk::DTYPE_BOOL}, {99, hk::DTYPE_NONE}};
  for (auto [id, type] : types) EXPECT_EQ(c.GetType(id), type) << id;
  // The numeric value of the int type is pinned because stored types are compared as plain
  // numbers, not through the constant's name.
  EXPECT_EQ(hk::DTYPE_INT32, 15) << "plug-ins compare stored types with 15";
}

// Insert appends even when the id is already present, and InsertAt(pos, id, data) places the entry
// at pos and shifts the later ones. After the three inserts the order is [3 "first", 2 int, 3
// "second"]. InsertAt(1, ...) makes it [3 "first", 3 "inserted", 2 int, 3 "second"].
TEST(Container, OrderedEntriesKeepRepeatedIds) {
  hk::Container menu;
  menu.Insert(3, hk::Data("first"));
  menu.Insert(2, hk::Data(hk::Int32(1)));
  menu.Insert(3, hk::Data("second"));
  menu.InsertAt(1, 3, hk::Data("inserted"));
  ASSERT_EQ(menu.Count(), 4);
  // The null slot marks index 2, the int entry with id 2, which the loop skips.
  const char* texts[] = {"first", "inserted", nullptr, "second"};
  for (hk::Int32 i = 0; i < 4; ++i) {
    if (texts[i]) {
      EXPECT_EQ(menu.IdAt(i), 3);
      EXPECT_EQ(menu.DataAt(i)->GetString().str(), texts[i]);
    }
  }
  menu.SetString(3, "replaced");  // Set replaces the first entry only
  EXPECT_EQ(menu.DataAt(0)->GetString().str(), "replaced");
  EXPECT_EQ(menu.DataAt(3)->GetString().str(), "second");
  // Index 4 equals Count, one past the end. Out-of-range indexes answer -1 for the id and null for
  // the data instead of failing.
  EXPECT_EQ(menu.IdAt(4), -1);
  EXPECT_EQ(menu.DataAt(-1), nullptr);
}

// The first entry with the id, read through the ordered access alone.
const hk::Data* firstEntry(const hk::Container& c, hk::Int32 id) {
  for (hk::Int32 i = 0; i < c.Count(); ++i)
    if (c.IdAt(i) == id) return c.DataAt(i);
  return nullptr;
}

// The first id that Find answers elsewhere than the ordered entries say; empty when none.
std::string misfoundId(hk::Container& c) {
  // These probes are usually absent ids, including both extremes of Int32. They check that a
  // missing id makes Find answer null and Has answer false. Every stored id is added after them.
  std::vector<hk::Int32> ids = {-1, 0, 1 << 20, std::numeric_limits<hk::Int32>::min(),
                                std::numeric_limits<hk::Int32>::max()};
  for (hk::Int32 i = 0; i < c.Count(); ++i) ids.push_back(c.IdAt(i));
  for (hk::Int32 id : ids) {
    const hk::Data* want = firstEntry(c, id);
    // The check compares pointers, so Find must return the very first entry with the id, not
    // another entry holding an equal value. The const and non-const overloads and Has are all held
    // to the same answer.
    if (std::as_const(c).Find(id) != want || c.Find(id) != want || c.Has(id) != (want != nullptr))
      return "id " + std::to_string(id);
  }
  return "";
}

// Each builder below is run at every size in the list, and the resulting container is checked
// against the ordered scan with misfoundId.
TEST(Container, LookupsFindTheFirstEntryOfAnIdAtEverySize) {
  using C = hk::Container;
  // This places id i at position i with value i, so each id matches its index until a builder
  // moves things.
  const auto ascending = [](C& c, hk::Int32 n) {
    for (hk::Int32 i = 0; i < n; ++i) c.SetInt32(i, i);
  };
  struct Case {
    const char* what;
    std::function<void(C&, hk::Int32)> make;
  };
  const Case cases[] = {
      {"ascending ids", ascending},
      {"ids out of order, negative and extreme ones",
       [](C& c, hk::Int32 n) {
         // The ids scatter over [-504, 504] out of order. For example, i=1 gives 7919%1009-504 =
         // 352 and i=2 gives 15838%1009-504 = 199.
         for (hk::Int32 i = 0; i < n; ++i) c.SetInt32((i * 7919) % 1009 - 504, i);
         c.SetInt32(std::numeric_limits<hk::Int32>::min(), -1);
         c.SetInt32(std::numeric_limits<hk::Int32>::max(), -2);
       }},
      {"repeated ids, and Set replaces the first of them",
       [](C& c, hk::Int32 n) {
         // The ids cycle through 0..6. For n=20, id 3 sits at positions 3, 10 and 17.
         for (hk::Int32 i = 0; i < n; ++i) c.Insert(i % 7, hk::Data(i));
         c.SetInt32(3, -1);
         // With n>3, id 3 already exists, so Set replaces its first entry and Count stays n. With
         // n≤3 the id is absent and Set appends one: n=3 becomes 4.
         EXPECT_EQ(c.Count(), n > 3 ? n : n + 1) << "Set of a present id adds nothing";
         EXPECT_EQ(c.GetInt32(3), -1);
       }},
      {"ids at their positions, then some elsewhere",
       [&](C& c, hk::Int32 n) {
         ascending(c, n);
         // Id n+1 is set before id n, so both land out of order after the ascending run. For n>0,
         // the Insert adds a second entry with id 0 at the end.
         c.SetInt32(n + 1, -1);
         c.SetInt32(n, -2);
         c.Insert(0, hk::Data(-3));
       }},
      {"ids at their positions through changes at the end, then all moved by one",
       [&](C& c, hk::Int32 n) {
         ascending(c, n);
         // The first InsertAt appends an entry whose id equals its position. The two RemoveAt
         // calls then drop it and the last ascending entry. The Set re-adds that id at the end,
         // and the final InsertAt at the front shifts every entry by one.
         c.InsertAt(c.Count(), c.Count(), hk::Data(-1));
         c.RemoveAt(c.Count() - 1);
         c.RemoveAt(c.Count() - 1);
         c.SetInt32(c.Count(), -2);
         c.InsertAt(0, 0, hk::Data(-3));
       }},
      {"InsertAt in the middle moves the later entries",
       [&](C& c, hk::Int32 n) {
         ascending(c, n);
         // For n=10 the new entry with id 9 goes to index 5, ahead of the original id 9, which
         // moves to index 10.
         c.InsertAt(n / 2, n - 1, hk::Data(-1));  // now the first entry with that id
         c.InsertAt(1, 1 << 20, hk::Data(-2));
         c.InsertAt(0, -1, hk::Data(-3));
         c.InsertAt(c.Count(), 0, hk::Data(-4));  // at the end: a repeat that stays second
       }},
      {"RemoveAt in the middle moves the later entries",
       [&](C& c, hk::Int32 n) {
         ascending(c, n);
         // The removal from the middle and then the front shift later entries back by up to two,
         // so ids no longer match their positions.
         c.RemoveAt(n / 2);
         c.RemoveAt(0);
         c.SetInt32(n / 2, -1);  // added again, now at the end
       }},
      {"Remove uncovers the next entry with the id",
       [](C& c, hk::Int32 n) {
         // Ids 0..4 repeat. Remove reports true only when some entry has id 2, which is when n>2,
         // and it deletes only the first one, so Find must then answer the next entry with id 2.
         for (hk::Int32 i = 0; i < n; ++i) c.Insert(i % 5, hk::Data(i));
         EXPECT_EQ(c.Remove(2), n > 2);
         c.Remove(4);
         EXPECT_FALSE(c.Remove(12345));
       }},
      {"shrunk from the front, then grown again",
       [&](C& c, hk::Int32 n) {
         ascending(c, n);
         while (c.Count() > n / 3) c.RemoveAt(0);
         for (hk::Int32 i = 0; i < n; ++i) c.SetInt32(i, -i);
       }},
      {"cleared, then filled again",
       [&](C& c, hk::Int32 n) {
         ascending(c, n);
         c.Clear();
         // Ids run downward from n to 1, the reverse of their positions.
         for (hk::Int32 i = 0; i < n; ++i) c.SetInt32(n - i, i);
       }},
      {"copied, the original changed after",
       [&](C& c, hk::Int32 n) {
         C original;
         ascending(original, n);
         original.Insert(0, hk::Data(-1));
         // The copy is taken before the original changes, so each container must keep correct
         // lookups on its own.
         C copy(original);
         original.InsertAt(0, 5, hk::Data(-2));
         original.RemoveAt(original.Count() / 2);
         c = copy;
         c.InsertAt(n / 3, 7, hk::Data(-3));
         // The case loop checks only c, so the original is checked here.
         EXPECT_EQ(misfoundId(original), "") << "the original";
       }},
      {"assigned over a bigger container, and moved",
       [&](C& c, hk::Int32 n) {
         // The container starts with 3n entries under ids from 1000. Assigning the smaller one
         // must leave none of those ids findable, and then both move directions are exercised. For
         // every size tried, id 1000 is absent afterwards, so the Set appends it.
         for (hk::Int32 i = 0; i < 3 * n; ++i) c.SetInt32(i + 1000, i);
         C smaller;
         ascending(smaller, n);
         c = smaller;
         C moved(std::move(c));
         c = std::move(moved);
         c.SetInt32(1000, -1);
       }},
      {"merged with overlapping and repeated ids",
       [](C& c, hk::Int32 n) {
         for (hk::Int32 i = 0; i < n; ++i) c.SetInt32(2 * i, i);
         C other;
         // Other holds repeated ids. For n=4, n/2+1 = 3 gives ids 0, 3, 6, 0. The merge's handling
         // of repeats is not asserted; only that lookups agree with the ordered scan afterwards.
         for (hk::Int32 i = 0; i < n; ++i) other.Insert(3 * (i % (n / 2 + 1)), hk::Data(-i));
         c.MergeFrom(other);
       }},
  };
  // Small and big containers alike, across any size where a lookup may change its way.
  std::vector<hk::Int32> sizes;
  // Every size up to 80 is tried, plus sizes around 128 and 1000.
  for (hk::Int32 n = 0; n <= 80; ++n) sizes.push_back(n);
  for (hk::Int32 n : {127, 128, 129, 1000}) sizes.push_back(n);
  for (const Case& k : cases) {
    for (hk::Int32 n : sizes) {
      C c;
      k.make(c, n);
      EXPECT_EQ(misfoundId(c), "") << k.what << ", " << n << " entries";
    }
  }
}

TEST(Container, SubContainersAndCustomDataAreDeepCopies) {
  // Clone copies the whole payload, and CustomTypeId is the number GetCustom filters on.
  struct Payload : hk::CustomData {
    int value = 0;
    hk::Int32 CustomTypeId() const override { return 4242; }
    std::unique_ptr<hk::CustomData> Clone() const override { return std::make_unique<Payload>(*this); }
  };
  hk::Container inner(10);
  inner.SetInt32(1, 1);
  hk::Container outer;
  outer.SetContainer(5, inner);
  Payload p;
  p.value = 3;
  outer.SetData(6, hk::Data(p));
  // Only the copy's sub-container and payload are changed. The original keeping 1 and 3 shows that
  // nested containers and custom data are not shared between copies.
  hk::Container copy = outer;
  copy.GetContainerInstance(5)->SetInt32(1, 2);
  static_cast<Payload*>(copy.GetCustom(6, 4242))->value = 4;
  EXPECT_EQ(outer.GetContainerInstance(5)->GetInt32(1), 1);
  EXPECT_EQ(outer.GetContainerInstance(5)->GetId(), 10);
  EXPECT_EQ(static_cast<const Payload*>(outer.GetCustom(6, 4242))->value, 3);
  // A custom entry is answered only when the asked type id matches its CustomTypeId.
  EXPECT_EQ(outer.GetCustom(6, 1), nullptr) << "custom data of another type is not answered";
  EXPECT_EQ(outer.GetContainerInstance(6), nullptr);
  hk::Matrix m;
  m.off = {1, 2, 3};
  outer.SetMatrix(7, m);
  hk::Container again = outer;
  // Moved differs from m only in the offset's x, so the two reads below tell the copies apart.
  hk::Matrix moved = m;
  moved.off.x = 9;
  again.SetMatrix(7, moved);
  EXPECT_EQ(outer.GetMatrix(7), m) << "a matrix is copied with its container";
  EXPECT_EQ(again.GetMatrix(7), moved);
  EXPECT_EQ(outer.GetType(7), hk::DTYPE_MATRIX);
  EXPECT_EQ(outer.GetMatrix(5, moved), moved) << "a container read as a matrix answers the fallback";
}

class NodeTest : public qwtest::HostTest {};

// GetLink answers the node only while it sits in the given document, and only if it is of the
// asked type or a base of it. The light passes TYPE_LIGHT and TYPE_BASE_OBJECT but not
// TYPE_SPHERE.
TEST_F(NodeTest, LinksResolveOnlyInsideTheirDocumentAndByType) {
  hk::Document* doc = hk::Document::Alloc(HK_HERE);
  hk::Document* other = hk::Document::Alloc(HK_HERE);
  hk::Node* sphere = hk::Node::Alloc(hk::TYPE_SPHERE, HK_HERE);
  hk::Node* child = hk::Node::Alloc(hk::TYPE_LIGHT, HK_HERE);
  hk::Node* mat = hk::Node::Alloc(hk::TYPE_STANDARD_MATERIAL, HK_HERE);
  hk::Node* tag = hk::Node::Alloc(hk::TYPE_TEXTURE_TAG, HK_HERE);
  ASSERT_TRUE(doc->InsertObject(sphere));
  ASSERT_TRUE(doc->InsertObject(child, sphere));
  ASSERT_TRUE(doc->InsertMaterial(mat));
  ASSERT_TRUE(sphere->InsertTag(tag));
  hk::Container c;
  c.SetLink(1, child);
  c.SetLink(2, mat);
  c.SetLink(3, tag);
  EXPECT_EQ(c.GetLink(1, doc), child);
  EXPECT_EQ(c.GetLink(1, doc, hk::TYPE_LIGHT), child);
  EXPECT_EQ(c.GetLink(1, doc, hk::TYPE_BASE_OBJECT), child);
  EXPECT_EQ(c.GetLink(1, doc, hk::TYPE_SPHERE), nullptr);
  EXPECT_EQ(c.GetLink(2, doc, hk::TYPE_BASE_MATERIAL), mat);
  EXPECT_EQ(c.GetLink(3, doc), tag);
  EXPECT_EQ(c.GetLink(1, other), nullptr) << "a link never reaches into another document";
  EXPECT_EQ(c.GetLink(1, nullptr), nullptr);
  // Container c is not touched between these reads; only the node's place in doc changes. Remove
  // takes it out without freeing it, and after both steps the link answers null.
  child->Remove();
  EXPECT_EQ(c.GetLink(1, doc), nullptr) << "a removed node no longer resolves";
  hk::Node::Free(child);
  EXPECT_EQ(c.GetLink(1, doc), nullptr);
  hk::Document::Free(doc);
  hk::Document::Free(other);
}

// Links resolve to what the document walk reaches, however the node got there or left:
// subtrees made outside and inserted whole, nodes added under nodes already in, whole
// branches removed, nodes under a holder (never reached).
TEST_F(NodeTest, LinksFollowWholeBranchesIntoAndOutOfTheDocument) {
  hk::Document* doc = hk::Document::Alloc(HK_HERE);
  hk::Node* root = hk::Node::Alloc(hk::TYPE_NULL, HK_HERE);
  hk::Node* child = hk::Node::Alloc(hk::TYPE_SPHERE, HK_HERE);
  hk::Node* grandchild = hk::Node::Alloc(hk::TYPE_BOX, HK_HERE);
  hk::Node* tag = hk::Node::Alloc(hk::TYPE_TEXTURE_TAG, HK_HERE);
  hk::Node* material = hk::Node::Alloc(hk::TYPE_STANDARD_MATERIAL, HK_HERE);
  hk::Node* shader = hk::Node::Alloc(hk::TYPE_COLOR_SHADER, HK_HERE);
  // The whole tree, its tag and the shader are built before any document holds them.
  ASSERT_TRUE(root->InsertUnder(child));
  ASSERT_TRUE(child->InsertUnder(grandchild));
  ASSERT_TRUE(grandchild->InsertTag(tag));
  ASSERT_TRUE(material->InsertUnder(shader));
  const std::vector<hk::Node*> all = {root, child, grandchild, tag, material, shader};
  // This gives one character per node in the order of `all`, '1' when the document finds it by
  // serial. "100011" means root, material and shader are found while the removed branch (child,
  // grandchild, tag) is not.
  auto resolved = [&] {
    std::string found;
    for (hk::Node* n : all) found += doc->FindBySerial(n->Serial()) == n ? '1' : '0';
    return found;
  };
  EXPECT_EQ(resolved(), "000000") << "made outside the document";
  ASSERT_TRUE(doc->InsertObject(root));
  ASSERT_TRUE(doc->InsertMaterial(material));
  EXPECT_EQ(resolved(), "111111") << "inserted with everything under them";
  child->Remove();
  EXPECT_EQ(resolved(), "100011") << "a branch leaves whole";
  ASSERT_TRUE(doc->InsertObject(child, root));
  EXPECT_EQ(resolved(), "111111") << "and comes back whole";
  hk::Node* late = hk::Node::Alloc(hk::TYPE_TEXTURE_TAG, HK_HERE);
  // A null predecessor puts the tag first in the list.
  ASSERT_TRUE(child->InsertTagAfter(late, nullptr));
  EXPECT_EQ(doc->FindBySerial(late->Serial()), late) << "a tag added to an object in the document";
  hk::Node* holder = hk::Node::AllocHolder(doc, HK_HERE);
  hk::Node* held = hk::Node::Alloc(hk::TYPE_SPHERE, HK_HERE);
  hk::Node* heldTag = hk::Node::Alloc(hk::TYPE_TEXTURE_TAG, HK_HERE);
  ASSERT_TRUE(holder->InsertUnder(held));
  ASSERT_TRUE(held->InsertTag(heldTag));
  EXPECT_EQ(held->GetDocument(), doc);
  EXPECT_EQ(doc->FindBySerial(held->Serial()), nullptr) << "a holder's nodes are in no document walk";
  EXPECT_EQ(doc->FindBySerial(heldTag->Serial()), nullptr);
  // The serial is read before Free, since the freed node cannot be asked afterwards.
  const hk::UInt64 gone = grandchild->Serial();
  hk::Node::Free(grandchild);
  EXPECT_EQ(doc->FindBySerial(gone), nullptr) << "a freed node";
  material->Remove();
  // The freed grandchild and its tag are not asked again.
  EXPECT_EQ(doc->FindBySerial(material->Serial()), nullptr) << "a material leaves with its shaders";
  EXPECT_EQ(doc->FindBySerial(shader->Serial()), nullptr);
  // The material was removed, so the document will not free it. It and the holder are freed here,
  // and the document frees the rest.
  hk::Node::Free(material);
  hk::Node::Free(holder);
  hk::Document::Free(doc);
}

// GetNext, GetPred and removals find a node's place in its list however the list was
// changed before (appended to, inserted into, removed from), in every list a node can be in.
TEST_F(NodeTest, SiblingWalksFollowEveryChangeOfTheList) {
  hk::Document* doc = hk::Document::Alloc(HK_HERE);
  hk::Node* parent = hk::Node::Alloc(hk::TYPE_NULL, HK_HERE);
  ASSERT_TRUE(doc->InsertObject(parent));
  struct List {
    const char* what;
    std::function<const std::vector<hk::Node*>&()> nodes;
    std::function<hk::Node*(hk::Node* pred)> insertAfter;  // a new node after pred (null: first)
  };
  auto object = [] { return hk::Node::Alloc(hk::TYPE_SPHERE, HK_HERE); };
  // This frees a node that the list refused and returns null, so insertAfter reports the refusal
  // as null.
  auto dropped = [](hk::Node* n) -> hk::Node* {
    hk::Node::Free(n);
    return nullptr;
  };
  const List lists[] = {
      {"children", [&]() -> const std::vector<hk::Node*>& { return parent->Children(); },
       [&](hk::Node* pred) {
         hk::Node* n = object();
         return parent->InsertUnderAfter(n, pred) ? n : dropped(n);
       }},
      {"tags", [&]() -> const std::vector<hk::Node*>& { return parent->Tags(); },
       [&](hk::Node* pred) {
         hk::Node* n = hk::Node::Alloc(hk::TYPE_TEXTURE_TAG, HK_HERE);
         return parent->InsertTagAfter(n, pred) ? n : dropped(n);
       }},
      {"materials", [&]() -> const std::vector<hk::Node*>& { return doc->Materials(); },
       [&](hk::Node* pred) {
         hk::Node* n = hk::Node::Alloc(hk::TYPE_STANDARD_MATERIAL, HK_HERE);
         return doc->InsertMaterialAfter(n, pred) ? n : dropped(n);
       }},
  };
  for (const List& list : lists) {
    auto walkMatches = [&](const std::string& step) {
      // The list order is copied once, and both walks are compared with it. A stale sibling
      // pointer shows up as a mismatch or a walk that ends early.
      const std::vector<hk::Node*> nodes = list.nodes();
      std::vector<hk::Node*> forward, backward;
      for (hk::Node* n = nodes.empty() ? nullptr : nodes.front(); n; n = n->GetNext()) forward.push_back(n);
      // The backward walk is prepended, so it should come out in list order, the same as the
      // forward walk.
      for (hk::Node* n = nodes.empty() ? nullptr : nodes.back(); n; n = n->GetPred()) backward.insert(backward.begin(), n);
      EXPECT_EQ(forward, nodes) << list.what << ", " << step;
      EXPECT_EQ(backward, nodes) << list.what << ", " << step;
    };
    std::vector<hk::Node*> made;
    // Each of the 40 nodes is inserted after the previous one, so the list is built by appending.
    for (int i = 0; i < 40; ++i) made.push_back(list.insertAfter(made.empty() ? nullptr : made.back()));
    walkMatches("appended");
    ASSERT_NE(list.insertAfter(nullptr), nullptr);
    ASSERT_NE(list.insertAfter(made[20]), nullptr);
    walkMatches("inserted at the front and in the middle");
    // Indexes 0, 3, …, 39 are removed, which is 14 nodes. They are taken out of the list but not
    // freed yet.
    for (int i = 0; i < 40; i += 3) made[std::size_t(i)]->Remove();
    walkMatches("every third removed");
    hk::Node* outside = hk::Node::Alloc(hk::TYPE_STANDARD_MATERIAL, HK_HERE);
    // The predecessor was never inserted, so insertion must be refused and the new node is freed
    // by dropped.
    EXPECT_EQ(list.insertAfter(outside), nullptr) << list.what << ": after a node that is not in the list";
    hk::Node::Free(outside);
    for (int i = 0; i < 40; i += 3) hk::Node::Free(made[std::size_t(i)]);
    // Freeing a node takes it out of its list, so the list shrinks each pass. It is re-read every
    // time until it is empty.
    while (!list.nodes().empty()) {
      hk::Node* n = list.nodes()[list.nodes().size() / 2];
      hk::Node::Free(n);
    }
    walkMatches("emptied from the middle");
  }
  hk::Document::Free(doc);
}

TEST_F(NodeTest, TreeNavigationAndGlobalMatrix) {
  hk::Document* doc = hk::Document::Alloc(HK_HERE);
  hk::Node* a = hk::Node::Alloc(hk::TYPE_NULL, HK_HERE);
  hk::Node* b = hk::Node::Alloc(hk::TYPE_BOX, HK_HERE);
  hk::Node* c = hk::Node::Alloc(hk::TYPE_SPHERE, HK_HERE);
  doc->InsertObject(a);
  doc->InsertObject(b);
  doc->InsertObject(c, a);
  EXPECT_EQ(a->GetNext(), b);
  EXPECT_EQ(b->GetPred(), a);
  EXPECT_EQ(a->GetDown(), c);
  EXPECT_EQ(c->GetUp(), a);
  EXPECT_EQ(c->GetDocument(), doc);
  // Node c already sits under a, so a second insertion is refused and the tree is left as it was.
  EXPECT_FALSE(doc->InsertObject(c)) << "a node in a tree cannot be inserted twice";
  hk::Matrix ma;
  ma.off = hk::Vector(10, 0, 0);
  ma.v1 = hk::Vector(0, 0, -1);  // turned 90 degrees about y
  ma.v3 = hk::Vector(1, 0, 0);
  a->SetMl(ma);
  hk::Matrix mc;
  mc.off = hk::Vector(1, 2, 3);
  c->SetMl(mc);
  EXPECT_EQ(c->GetMg().off, hk::Vector(13, 2, -1));
  // Dirty values are counters that only grow, so the test compares them with greater-than, not by
  // exact value.
  const hk::UInt32 dirty = a->GetDirty(hk::DIRTY_ALL);
  a->SetParameter(1000, hk::Data(1.0));
  EXPECT_GT(a->GetDirty(hk::DIRTY_ALL), dirty);
  EXPECT_GT(a->GetDirty(hk::DIRTY_DATA), 0u);
  hk::Document::Free(doc);
}

// Init returning false makes Node::Alloc answer null for this plug-in's type.
struct RefusingData : hk::ObjectData {
  static hk::NodeData* Alloc() { return hk::NewObj<RefusingData>(HK_HERE); }
  bool Init(hk::Node*) override { return false; }
};

TEST_F(NodeTest, PluginNodesThatRefuseInitAreFreedWithoutLeaks) {
  ASSERT_TRUE(hk::RegisterObjectPlugin(1999100, "refuser", 0, RefusingData::Alloc, ""));
  const size_t live = hk::LiveAllocationCount();
  EXPECT_EQ(hk::Node::Alloc(1999100, HK_HERE), nullptr);
  EXPECT_EQ(hk::Node::Alloc(1999999, HK_HERE), nullptr) << "unknown type";
  // Neither the refused node nor the unknown type may leave an allocation behind.
  EXPECT_EQ(hk::LiveAllocationCount(), live);
}

TEST_F(NodeTest, RegistrationsCanBeRefusedAndIdsAreUnique) {
  // The refusal is switched on for one id and lifted by the second call. Once the id is taken by
  // an object plug-in, a material plug-in with the same id is refused.
  hk::testing::RefuseRegistration(1999200);
  EXPECT_FALSE(hk::RegisterObjectPlugin(1999200, "refused", 0, RefusingData::Alloc, ""));
  hk::testing::RefuseRegistration(1999200, false);
  EXPECT_TRUE(hk::RegisterObjectPlugin(1999200, "accepted", 0, RefusingData::Alloc, ""));
  EXPECT_FALSE(hk::RegisterMaterialPlugin(1999200, "same id", 0, RefusingData::Alloc, ""));
  struct Cmd : hk::CommandData {};
  const size_t live = hk::LiveAllocationCount();
  hk::testing::RefuseRegistration(1999201);
  // Command data is handed over at registration, so a refused registration must still free it.
  EXPECT_FALSE(hk::RegisterCommandPlugin(1999201, "cmd", 0, nullptr, "", hk::NewObj<Cmd>(HK_HERE)));
  EXPECT_EQ(hk::LiveAllocationCount(), live) << "a refused command's data is freed by the host";
  const auto regs = hk::RegisteredPlugins();
  // The registry holds only "accepted", so refused and duplicate registrations leave no entry.
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0]->name.str(), "accepted");
}

TEST(Allocator, ReportsWhereLiveAllocationsWereMade) {
  const size_t before = hk::LiveAllocationCount();
  void* p = hk::MemAlloc(24, "somewhere.cpp", 42);
  ASSERT_NE(p, nullptr);
  bool found = false;
  // Each live allocation records the file, line and size passed to MemAlloc.
  for (const auto& a : hk::LiveAllocations()) {
    if (a.ptr == p) {
      found = a.file == "somewhere.cpp" && a.line == 42 && a.size == 24;
    }
  }
  EXPECT_TRUE(found);
  hk::MemFree(p);
  EXPECT_EQ(hk::LiveAllocationCount(), before);
  // With these arguments the next allocation succeeds, the one after fails, and later ones succeed
  // again, as the three calls below check.
  hk::testing::FailAllocations(1, 1);
  void* ok = hk::MemAlloc(8, HK_HERE);
  EXPECT_NE(ok, nullptr);
  EXPECT_EQ(hk::MemAlloc(8, HK_HERE), nullptr);
  void* again = hk::MemAlloc(8, HK_HERE);
  EXPECT_NE(again, nullptr);
  hk::MemFree(ok);
  hk::MemFree(again);
}

}  // namespace

namespace {

// The order is shared by both plug-ins' Execute calls and cleared by the test before each
// evaluation.
std::vector<std::string> g_order;

struct OrderedObject : hk::ObjectData {
  static hk::NodeData* Alloc() { return hk::NewObj<OrderedObject>(HK_HERE); }
  bool RegisterExecution(hk::Node* node, hk::ExecutionList* list) override {
    // The priority comes from id 1 of the node's data container, which `add` sets.
    list->Add(node, node->GetDataInstance().GetInt32(1));
    return true;
  }
  hk::Int32 Execute(hk::Node* node, hk::Document*) override {
    g_order.push_back(node->GetName().str());
    return 0;
  }
};

struct OrderedHook : hk::SceneHookData {
  static hk::NodeData* Alloc() { return hk::NewObj<OrderedHook>(HK_HERE); }
  hk::Int32 Execute(hk::Node*, hk::Document*, hk::Int32 flags) override {
    g_order.push_back("hook " + std::to_string(flags));
    return 0;
  }
};

// Objects run by ascending priority regardless of tree nesting, so the child at 1000 runs before
// its parent at 5000. The hook registered at 3064 runs before the object of equal priority. The
// number after "hook" is the flags the hook was run with.
TEST_F(NodeTest, EvaluationRunsHooksAndObjectsByPriority) {
  ASSERT_TRUE(hk::RegisterObjectPlugin(1999300, "ordered", 0, OrderedObject::Alloc, ""));
  // The last argument is the hook's priority, equal to that of the "same as hook" object.
  ASSERT_TRUE(hk::RegisterSceneHookPlugin(1999301, "hook", 0, OrderedHook::Alloc, 3064));
  hk::Document* doc = hk::Document::Alloc(HK_HERE);
  auto add = [&](const char* name, hk::Int32 priority, hk::Node* parent) {
    hk::Node* n = hk::Node::Alloc(1999300, HK_HERE);
    n->SetName(name);
    n->GetDataInstance().SetInt32(1, priority);
    doc->InsertObject(n, parent);
    return n;
  };
  hk::Node* late = add("late", 5000, nullptr);
  add("early child", 1000, late);
  add("same as hook", 3064, nullptr);
  g_order.clear();
  hk::EvaluateDocument(doc);
  EXPECT_EQ(g_order, (std::vector<std::string>{"early child", "hook 1000", "same as hook", "late"}));
  g_order.clear();
  hk::EvaluateDocument(doc, hk::EXECUTIONFLAGS_RENDER);
  EXPECT_EQ(g_order[1], "hook 1024");
  hk::Document::Free(doc);
}

}  // namespace
