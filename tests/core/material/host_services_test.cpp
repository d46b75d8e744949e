// The host services materials rely on: selected objects, tag order, the preview value.
#include <vector>

#include "hostkit/host.h"
#include "hostkit/material.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "test_support.h"

namespace {

// Each test gets a fresh document inserted into the host, and TearDown requires the live
// allocation count to return to the value taken in SetUp, so every node a test allocates must
// either end up in that document or be freed by the test itself.
class MaterialHostTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The count is taken before the document is allocated, so the document counts as a test
    // allocation that FreeAllDocuments must release.
    live_ = hk::LiveAllocationCount();
    doc_ = hk::Document::Alloc(HK_HERE);
    hk::InsertDocument(doc_);
  }
  void TearDown() override {
    hk::FreeAllDocuments();
    EXPECT_EQ(hk::LiveAllocationCount(), live_);
    HostTest::TearDown();
  }
  // A parent of nullptr makes a top-level object; inserting it hands ownership to the document, so
  // it is released with the document.
  hk::Node* object(hk::Node* parent, bool active) {
    hk::Node* n = hk::Node::Alloc(hk::TYPE_NULL, HK_HERE);
    EXPECT_TRUE(doc_->InsertObject(n, parent));
    if (active) n->SetBit(hk::NBIT_ACTIVE);
    return n;
  }
  hk::Document* doc_ = nullptr;
  size_t live_ = 0;
};

TEST_F(MaterialHostTest, ActiveObjectsDepthFirstAndOnlyTopLevelWithoutTheFlag) {
  hk::Node* a = object(nullptr, true);
  hk::Node* a1 = object(a, true);
  object(a, false);
  hk::Node* b = object(nullptr, false);
  hk::Node* b1 = object(b, true);
  hk::Node* c = object(nullptr, true);
  // With the children flag the walk is depth-first in tree order: a, its active child a1, skipping
  // the inactive sibling, then down into inactive b to reach b1, then c. Without the flag only
  // active top-level objects count, so a and c.
  EXPECT_EQ(hk::GetActiveObjects(doc_, hk::GETACTIVEOBJECTS_CHILDREN), (std::vector<hk::Node*>{a, a1, b1, c}));
  EXPECT_EQ(hk::GetActiveObjects(doc_, 0), (std::vector<hk::Node*>{a, c}));
  EXPECT_TRUE(hk::GetActiveObjects(nullptr, 1).empty());
}

TEST_F(MaterialHostTest, InsertTagAfterPlacesTheTagOrRefuses) {
  hk::Node* obj = object(nullptr, false);
  auto tag = [] { return hk::Node::Alloc(hk::TYPE_SELECTION_TAG, HK_HERE); };
  hk::Node* first = tag();
  hk::Node* last = tag();
  ASSERT_TRUE(obj->InsertTag(first));
  ASSERT_TRUE(obj->InsertTag(last));
  hk::Node* middle = tag();
  ASSERT_TRUE(obj->InsertTagAfter(middle, first));
  hk::Node* front = tag();
  // A nullptr predecessor puts the tag at the front of the list.
  ASSERT_TRUE(obj->InsertTagAfter(front, nullptr));
  EXPECT_EQ(obj->Tags(), (std::vector<hk::Node*>{front, first, middle, last}));
  EXPECT_EQ(middle->GetDocument(), doc_);
  hk::Node* stranger = tag();
  hk::Node* other = tag();
  // A refused tag stays unattached; stranger and other were never inserted, so they are freed by
  // hand below to keep the allocation count balanced.
  EXPECT_FALSE(obj->InsertTagAfter(other, stranger)) << "pred is not one of the tags";
  EXPECT_EQ(other->GetObjectOfTag(), nullptr);
  EXPECT_FALSE(obj->InsertTagAfter(middle, first)) << "already placed";
  hk::Node::Free(stranger);
  hk::Node::Free(other);
}

TEST_F(MaterialHostTest, PreviewValueIsStampedAndOnlyPreviewsAreStored) {
  hk::Node* mat = hk::Node::Alloc(hk::TYPE_STANDARD_MATERIAL, HK_HERE);
  ASSERT_TRUE(doc_->InsertMaterial(mat));
  hk::Data out;
  // Get and Set fail until a real preview value is stored, and the refused plain float is not
  // written into the container either.
  EXPECT_FALSE(hk::MaterialPreviewGet(mat, 1001, out, 3)) << "none stored yet";
  EXPECT_FALSE(hk::MaterialPreviewSet(mat, 1001, hk::Data(2.0)));
  EXPECT_FALSE(mat->GetDataInstance().Has(1001));
  hk::Data preview;
  ASSERT_TRUE(hk::MakeMaterialPreview(preview));
  ASSERT_TRUE(hk::MaterialPreviewSet(mat, 1001, preview));
  // The last argument is stamped as the revision of the returned preview, here 7.
  ASSERT_TRUE(hk::MaterialPreviewGet(mat, 1001, out, 7));
  const auto* p = static_cast<const hk::MaterialPreviewData*>(out.GetCustom(hk::CUSTOMDATA_MATERIAL_PREVIEW));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->revision, 7);
  // The refusal is switched off again right away so it cannot leak into later tests.
  hk::testing::RefuseMaterialPreview(true);
  EXPECT_FALSE(hk::MakeMaterialPreview(preview));
  hk::testing::RefuseMaterialPreview(false);
}

}  // namespace
