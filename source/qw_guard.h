// No exception leaves the plug-in. The host calls it through plain functions and virtual
// operations; what the standard library throws in there (std::bad_alloc above all) would
// end the host, and everything its user had open, on the way out. Every operation the
// host calls therefore ends its exceptions here and answers as that operation answers
// when it fails, with one console line naming it.
//
// The plug-in's classes stay as they are; their allocators hand the host a guarded
// class made from them (qwGuardedObject<qw_Sky>, ...), whose overrides run the class's
// own operation inside qwGuard. Function pointers given to the host or a library use
// qwGuard directly.
#pragma once

#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "hostkit/base.h"
#include "hostkit/evaluate.h"
#include "hostkit/gui.h"
#include "hostkit/memory.h"
#include "hostkit/plugin.h"
#include "hostkit/render.h"

// Answers of a failed operation where the host's own types give no word for it.
constexpr hk::Int32 QW_EXECUTE_FAILED = hk::EXECUTIONRESULT_OUTOFMEMORY;
constexpr hk::Int32 QW_RENDER_FAILED = 1;  // the post's and watermark's "not done" of their render calls

// Prints "QuartzWick: out of memory in <operation>" (another exception: its text in place
// of "out of memory"), naming the node when there is one. With `oncePerRender` only the
// first such failure of a render is printed: per-hit and per-sample calls fail together.
void qwReportFailure(const char* operation, const hk::Node* node, const std::exception* e,
                     bool oncePerRender = false) noexcept;
// Counts a caught failure without a line (an allocator's null is its whole answer).
void qwNoteFailure() noexcept;
// A new render: its first per-hit or per-sample failure is printed again.
void qwResetRenderFailures() noexcept;
// How many failures qwGuard has caught since the process began, and the operation of
// the last one this thread printed (tests read them).
long qwCaughtFailures() noexcept;
const char* qwLastFailedOperation() noexcept;

// Runs body; when it throws, reports and answers `failed` (or returns, for a void body).
template <class R, class F>
std::invoke_result_t<F&> qwGuard(R failed, const char* operation, const hk::Node* node, F&& body,
                                 bool oncePerRender = false) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    qwReportFailure(operation, node, &e, oncePerRender);
  } catch (...) {
    qwReportFailure(operation, node, nullptr, oncePerRender);
  }
  return static_cast<std::invoke_result_t<F&>>(failed);
}

template <class F>
bool qwGuardVoid(const char* operation, const hk::Node* node, F&& body, bool oncePerRender = false) noexcept {
  return qwGuard(
      false, operation, node, [&] {
        body();
        return true;
      },
      oncePerRender);
}

// The allocator the host is given: the class made in host memory, or null when the
// memory or the construction fails (the memory is then given back, nothing is printed).
template <class T, class... A>
T* qwNewGuarded(const char* file, int line, A&&... args) noexcept {
  void* m = hk::MemAlloc(sizeof(T), file, line);
  if (!m) return nullptr;
  try {
    return new (m) T(std::forward<A>(args)...);
  } catch (...) {
    hk::MemFree(m);
    qwNoteFailure();
  }
  return nullptr;
}

// ---- Node data: the operations every node kind shares ----

template <class T>
class qwGuardedNode : public T {
 public:
  using T::T;
  bool Init(hk::Node* n) override {
    return qwGuard(false, "Init", n, [&] { return T::Init(n); });
  }
  void Free(hk::Node* n) override {
    qwGuardVoid("Free", n, [&] { T::Free(n); });
  }
  bool Message(hk::Node* n, hk::Int32 type, void* data) override {
    return qwGuard(false, "Message", n, [&] { return T::Message(n, type, data); });
  }
  bool GetDescription(hk::Node* n, hk::Description* d, hk::UInt32& flags) override {
    return qwGuard(false, "GetDescription", n, [&] { return T::GetDescription(n, d, flags); });
  }
  bool GetParameter(hk::Node* n, hk::Int32 id, hk::Data& v, hk::UInt32& flags) override {
    return qwGuard(false, "GetParameter", n, [&] { return T::GetParameter(n, id, v, flags); });
  }
  bool SetParameter(hk::Node* n, hk::Int32 id, const hk::Data& v, hk::UInt32& flags) override {
    return qwGuard(false, "SetParameter", n, [&] { return T::SetParameter(n, id, v, flags); });
  }
  bool GetEnabling(hk::Node* n, hk::Int32 id, const hk::Data& v, hk::UInt32 flags,
                   const hk::Container* item) override {
    // The host's own answer when nothing decides: enabled.
    return qwGuard(true, "GetEnabling", n, [&] { return T::GetEnabling(n, id, v, flags, item); });
  }
  bool CopyTo(hk::NodeData* dest, const hk::Node* src, hk::Node* dst) override {
    return qwGuard(false, "CopyTo", src, [&] { return T::CopyTo(dest, src, dst); });
  }
};

template <class T>
class qwGuardedObject final : public qwGuardedNode<T> {
 public:
  using qwGuardedNode<T>::qwGuardedNode;
  hk::Int32 Draw(hk::Node* n, hk::Int32 pass, hk::View* view) override {
    return qwGuard(hk::DRAWRESULT_SKIP, "Draw", n, [&] { return T::Draw(n, pass, view); });
  }
  bool RegisterExecution(hk::Node* n, hk::ExecutionList* list) override {
    return qwGuard(false, "RegisterExecution", n, [&] { return T::RegisterExecution(n, list); });
  }
  hk::Int32 Execute(hk::Node* n, hk::Document* doc) override {
    return qwGuard(QW_EXECUTE_FAILED, "Execute", n, [&] { return T::Execute(n, doc); });
  }
  bool BuildGeometry(hk::Node* n, hk::Document* doc) override {
    return qwGuard(false, "BuildGeometry", n, [&] { return T::BuildGeometry(n, doc); });
  }
};

// A hit whose operation failed is shaded as a cut hit: nothing, fully transparent.
inline void qwFailedHit(hk::HitData* hit) noexcept {
  if (!hit) return;
  hit->color = hk::Vector();
  hit->transparency = hk::Vector();
  hit->alpha = 0.0;
}

template <class T>
class qwGuardedMaterial final : public qwGuardedNode<T> {
 public:
  using qwGuardedNode<T>::qwGuardedNode;
  bool ViewportShaderMessage(hk::Node* n, hk::Int32 id, void* record) override {
    // False: the host draws the material's objects with its plain material.
    return qwGuard(false, "ViewportShaderMessage", n, [&] { return T::ViewportShaderMessage(n, id, record); });
  }
  hk::UInt32 GetRenderFlags(hk::Node* n) override {
    return qwGuard(hk::UInt32(0), "GetRenderFlags", n, [&] { return T::GetRenderFlags(n); });
  }
  hk::Int32 BeginRender(hk::Node* n, const hk::RenderStart& start) override {
    qwResetRenderFailures();
    hk::Int32 answer = hk::MATERIALINIT_OK;
    if (qwGuardVoid("BeginRender", n, [&] { answer = T::BeginRender(n, start); })) return answer;
    // The host ends only the materials that began: what this one took goes now.
    qwGuardVoid("EndRender", n, [&] { T::EndRender(n); });
    return hk::MATERIALINIT_OUTOFMEMORY;
  }
  void EndRender(hk::Node* n) override {
    qwGuardVoid("EndRender", n, [&] { T::EndRender(n); });
  }
  void PrepareHit(hk::Node* n, hk::HitData* hit) override {
    if (!qwGuardVoid("PrepareHit", n, [&] { T::PrepareHit(n, hit); }, true)) qwFailedHit(hit);
  }
  void GetOpacity(hk::Node* n, hk::HitData* hit) override {
    if (!qwGuardVoid("GetOpacity", n, [&] { T::GetOpacity(n, hit); }, true)) qwFailedHit(hit);
  }
  void AdjustNormal(hk::Node* n, hk::HitData* hit) override {
    // A failed normal keeps the renderer's, as a cut hit does.
    qwGuardVoid("AdjustNormal", n, [&] { T::AdjustNormal(n, hit); }, true);
  }
  void ShadeHit(hk::Node* n, hk::HitData* hit) override {
    if (!qwGuardVoid("ShadeHit", n, [&] { T::ShadeHit(n, hit); }, true)) qwFailedHit(hit);
  }
  void GetTransparency(hk::Node* n, hk::HitData* hit) override {
    if (!qwGuardVoid("GetTransparency", n, [&] { T::GetTransparency(n, hit); }, true)) qwFailedHit(hit);
  }
};

template <class T>
class qwGuardedVideoPost final : public qwGuardedNode<T> {
 public:
  using qwGuardedNode<T>::qwGuardedNode;
  hk::Int32 GetRenderFlags(hk::Node* n) override {
    return qwGuard(hk::Int32(0), "GetRenderFlags", n, [&] { return T::GetRenderFlags(n); });
  }
  bool ComputeCameraRay(hk::Node* n, hk::CameraRay* ray, double x, double y) override {
    // False: the camera's own ray.
    return qwGuard(false, "ComputeCameraRay", n, [&] { return T::ComputeCameraRay(n, ray, x, y); }, true);
  }
  hk::UInt32 PrepareViewport(hk::Node* n, hk::Document* doc, hk::View* view) override {
    return qwGuard(hk::UInt32(0), "PrepareViewport", n, [&] { return T::PrepareViewport(n, doc, view); });
  }
  bool DrawViewport(hk::Node* n, hk::View* view, hk::ViewFrame* frame, hk::Int32 color, hk::Int32 depth,
                    hk::Int32 drawType) override {
    return qwGuard(false, "DrawViewport", n, [&] { return T::DrawViewport(n, view, frame, color, depth, drawType); });
  }
  bool AcceptsRenderer(hk::Node* n, hk::Int32 renderer) override {
    return qwGuard(false, "AcceptsRenderer", n, [&] { return T::AcceptsRenderer(n, renderer); });
  }
  hk::Int32 PrepareRenderBuffers(hk::Node* n, hk::VideoPostCall* call) override {
    qwResetRenderFailures();
    return qwGuard(QW_RENDER_FAILED, "PrepareRenderBuffers", n, [&] { return T::PrepareRenderBuffers(n, call); });
  }
  hk::Int32 ExecuteRender(hk::Node* n, hk::VideoPostCall* call) override {
    return qwGuard(QW_RENDER_FAILED, "ExecuteRender", n, [&] { return T::ExecuteRender(n, call); });
  }
  void ProcessSample(hk::Node* n, hk::VideoPostSample* sample) override {
    qwGuardVoid("ProcessSample", n, [&] { T::ProcessSample(n, sample); }, true);
  }
};

template <class T>
class qwGuardedSceneHook final : public qwGuardedNode<T> {
 public:
  using qwGuardedNode<T>::qwGuardedNode;
  bool Draw(hk::Node* n, hk::Document* doc, hk::View* view, hk::Int32 pass, hk::Int32 flags) override {
    return qwGuard(false, "Draw", n, [&] { return T::Draw(n, doc, view, pass, flags); });
  }
  hk::Int32 Execute(hk::Node* n, hk::Document* doc, hk::Int32 flags) override {
    return qwGuard(QW_EXECUTE_FAILED, "Execute", n, [&] { return T::Execute(n, doc, flags); });
  }
};

template <class T>
class qwGuardedPrefs final : public qwGuardedNode<T> {
 public:
  using qwGuardedNode<T>::qwGuardedNode;
  bool SetDefaultValue(hk::Int32 id, hk::Description* description) override {
    return qwGuard(false, "SetDefaultValue", nullptr, [&] { return T::SetDefaultValue(id, description); });
  }
};

// ---- Commands, custom GUIs, dialogs and user areas ----

template <class T>
class qwGuardedCommand final : public T {
 public:
  using T::T;
  bool Execute(hk::Document* doc) override {
    return qwGuard(false, "a command's Execute", nullptr, [&] { return T::Execute(doc); });
  }
  bool ExecuteOptions(hk::Document* doc) override {
    return qwGuard(false, "a command's ExecuteOptions", nullptr, [&] { return T::ExecuteOptions(doc); });
  }
  hk::Int32 GetState(hk::Document* doc) override {
    return qwGuard(hk::Int32(0), "a command's GetState", nullptr, [&] { return T::GetState(doc); });
  }
};

template <class T>
class qwGuardedCustomGui final : public T {
 public:
  using T::T;
  hk::iCustomGui* Alloc(const hk::Container& settings) override {
    return qwGuard(static_cast<hk::iCustomGui*>(nullptr), "a custom GUI's Alloc", nullptr,
                   [&] { return T::Alloc(settings); });
  }
  void Free(hk::iCustomGui* gui) override {
    qwGuardVoid("a custom GUI's Free", nullptr, [&] { T::Free(gui); });
  }
  const char* GetResourceSymbol() override {
    return qwGuard(static_cast<const char*>(nullptr), "a custom GUI's GetResourceSymbol", nullptr,
                   [&] { return T::GetResourceSymbol(); });
  }
  hk::Int32 GetDataTypes(const hk::Int32*& types) override {
    return qwGuard(hk::Int32(0), "a custom GUI's GetDataTypes", nullptr, [&] { return T::GetDataTypes(types); });
  }
};

template <class T>
class qwGuardedArea final : public T {
 public:
  using T::T;
  bool GetMinimumSize(hk::Int32& w, hk::Int32& h) override {
    return qwGuard(false, "a user area's GetMinimumSize", nullptr, [&] { return T::GetMinimumSize(w, h); });
  }
  void DrawArea(hk::Int32 x1, hk::Int32 y1, hk::Int32 x2, hk::Int32 y2) override {
    qwGuardVoid("a user area's DrawArea", nullptr, [&] { T::DrawArea(x1, y1, x2, y2); });
  }
  bool OnInput(const hk::Container& message) override {
    return qwGuard(false, "a user area's OnInput", nullptr, [&] { return T::OnInput(message); });
  }
  bool OnCoreMessage(hk::Int32 id, const hk::Container& message) override {
    return qwGuard(false, "a user area's OnCoreMessage", nullptr, [&] { return T::OnCoreMessage(id, message); });
  }
};

template <class T>
class qwGuardedDialog : public T {
 public:
  using T::T;
  bool BuildLayout() override {
    return qwGuard(false, "a dialog's BuildLayout", nullptr, [&] { return T::BuildLayout(); });
  }
  bool InitDialogValues() override {
    return qwGuard(false, "a dialog's InitDialogValues", nullptr, [&] { return T::InitDialogValues(); });
  }
  bool OnCommand(hk::Int32 id, const hk::Container& message) override {
    return qwGuard(false, "a dialog's OnCommand", nullptr, [&] { return T::OnCommand(id, message); });
  }
  bool Message(const hk::Container& message, hk::Container& result) override {
    return qwGuard(false, "a dialog's Message", nullptr, [&] { return T::Message(message, result); });
  }
  bool OnCoreMessage(hk::Int32 id, const hk::Container& message) override {
    return qwGuard(false, "a dialog's OnCoreMessage", nullptr, [&] { return T::OnCoreMessage(id, message); });
  }
  void OnTimer(const hk::Container& message) override {
    qwGuardVoid("a dialog's OnTimer", nullptr, [&] { T::OnTimer(message); });
  }
};

// A custom GUI's dialog: a dialog with the value operations of the attribute view.
template <class T>
class qwGuardedGuiDialog final : public qwGuardedDialog<T> {
 public:
  using qwGuardedDialog<T>::qwGuardedDialog;
  bool SetData(const hk::TriState& value) override {
    return qwGuard(false, "a custom GUI's SetData", nullptr, [&] { return T::SetData(value); });
  }
  hk::TriState GetData() override {
    return qwGuard(hk::TriState(), "a custom GUI's GetData", nullptr, [&] { return T::GetData(); });
  }
  hk::Int32 GetWidth() override {
    return qwGuard(hk::Int32(0), "a custom GUI's GetWidth", nullptr, [&] { return T::GetWidth(); });
  }
  hk::Int32 GetHeight() override {
    return qwGuard(hk::Int32(0), "a custom GUI's GetHeight", nullptr, [&] { return T::GetHeight(); });
  }
  void Redraw() override {
    qwGuardVoid("a custom GUI's Redraw", nullptr, [&] { T::Redraw(); });
  }
};
