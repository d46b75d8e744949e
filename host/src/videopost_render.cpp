// Video posts in the CPU renderer (hostkit/videopost_render.h): the call sequence, the
// call record's services and the buffers the closing calls read and write.
#include "hostkit/videopost_render.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/render.h"
#include "hostkit/viewport.h"
#include "host_internal.h"
#include "videopost_render_internal.h"

namespace hk {

// Base answers: a post takes no part in renders unless it says so.
bool VideoPostData::AcceptsRenderer(Node*, Int32) { return false; }
Int32 VideoPostData::PrepareRenderBuffers(Node*, VideoPostCall*) { return 0; }
Int32 VideoPostData::ExecuteRender(Node*, VideoPostCall*) { return 0; }
void VideoPostData::ProcessSample(Node*, VideoPostSample*) {}

namespace {

// Surfaces a ray passes through in this renderer (VPSETTING_TRACE_DEPTH).
constexpr Int32 kTraceDepth = 16;

std::mutex g_callsLock;
std::vector<testing::VideoPostRenderCall> g_calls;
std::atomic<Int32> g_reportedVersion{0};
std::atomic<bool> g_withholdColor{false};
Container g_lastSettings;
Container g_override;
std::string g_colorProfile;

// Records a call as it starts; answers its place, for noteAnswer (-1 when lost).
std::size_t note(const Node* node, Int32 stage, bool open) {
  testing::VideoPostRenderCall c;
  c.nodeType = node ? node->GetType() : 0;
  c.stage = stage;
  c.open = open;
  c.mainThreadContext = ViewportContextIsCurrent();
  std::lock_guard<std::mutex> lock(g_callsLock);
  try {
    g_calls.push_back(c);
  } catch (const std::exception&) {
    // A record that does not fit is lost; the closing thread must not end the process.
    return std::size_t(-1);  // no record to answer
  }
  return g_calls.size() - 1;
}

void noteAnswer(std::size_t at, Int32 answer) {
  std::lock_guard<std::mutex> lock(g_callsLock);
  if (at < g_calls.size()) g_calls[at].answer = answer;
}

bool displaySet() {
  const char* display = std::getenv("DISPLAY");
  return display && *display;
}

}  // namespace

Int32 GetHostApiVersion() {
  const Int32 v = g_reportedVersion.load();
  return v > 0 ? v : HOST_API_VERSION;
}

// ---- RenderBuffer ----

Int32 RenderBuffer::GetInfo(Int32 what) const {
  if (what == BUFFERINFO_CHANNELS) return channels;
  if (what == BUFFERINFO_FIRST_CHANNEL) return firstChannel + BUFFERINFO_FIRST_CHANNEL_OFFSET;
  return 0;
}

bool RenderBuffer::GetLine(Int32 x, Int32 y, Int32 cnt, float* dst) const {
  if (!pixels || !dst || cnt < 1 || x < 0 || y < 0 || y >= height || x + cnt > width) return false;
  const std::size_t at = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * std::size_t(channels);
  std::memcpy(dst, pixels->data() + at, sizeof(float) * std::size_t(cnt) * std::size_t(channels));
  return true;
}

bool RenderBuffer::SetLine(Int32 x, Int32 y, Int32 cnt, const float* src) {
  if (!pixels || !src || cnt < 1 || x < 0 || y < 0 || y >= height || x + cnt > width) return false;
  const std::size_t at = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * std::size_t(channels);
  std::memcpy(pixels->data() + at, src, sizeof(float) * std::size_t(cnt) * std::size_t(channels));
  return true;
}

bool RenderBuffer::SetLayerMode(Int32 m) {
  if (!user || (m != LAYERMODE_NORMAL && m != LAYERMODE_MULTIPLY && m != LAYERMODE_ADD)) return false;
  mode = m;
  return true;
}

bool RenderBuffer::SetBitmapParameter(Int32 id, Int32 value) {
  if (!user || id != LAYERPARAM_VISIBLE) return false;
  visible = value != 0;
  return true;
}

// ---- VideoPostCall ----

bool VideoPostCall::StopRequested() const { return state && state->stop && state->stop->load(); }

Container* VideoPostCall::GetSettingsCopy() { return state ? &state->settings : nullptr; }

bool VideoPostCall::SetSettings(const Container& settings) {
  if (!state || stage != 0) return false;
  if (&settings != &state->settings) state->settings = settings;
  return true;
}

bool VideoPostCall::AddRenderBuffer(Int32, Int32, Int32, Int32) { return state && stage == 0; }

Int32 VideoPostCall::AddUserLayer(const String& name, Int32, Int32) {
  if (!state || stage != 0 || name.IsEmpty()) return -1;
  VideoPostRenderState::UserLayer layer;
  layer.name = name.str();
  layer.id = Int32(state->userLayers.size()) + 1;
  state->userLayers.push_back(layer);
  return layer.id;
}

bool VideoPostCall::GetImageInfo(RenderImageInfo& info) const {
  if (!state || state->image.width < 1) return false;
  info = state->image;
  return true;
}

bool VideoPostCall::GetCameraInfo(RenderCameraInfo& info) const {
  if (!state || !state->camera.camera) return false;
  info = state->camera;
  return true;
}

RenderBuffer* VideoPostCall::GetBuffer(Int32 type, Int32 id) {
  if (!state) return nullptr;
  if (type == RENDERBUFFER_COLOR && id == RENDERBUFFER_ID_IMAGE)
    return state->color.pixels && !g_withholdColor ? &state->color : nullptr;
  if (type != RENDERBUFFER_USER) return nullptr;
  for (std::size_t i = 0; i < state->userLayers.size() && i < state->userBuffers.size(); ++i)
    if (state->userLayers[i].id == id) return state->userBuffers[i].channels > 0 ? &state->userBuffers[i] : nullptr;
  return nullptr;
}

String VideoPostCall::DefaultColorProfile() const { return String(COLORPROFILE_LINEAR); }
String VideoPostCall::BufferColorProfile(const RenderBuffer* buffer) const {
  std::lock_guard<std::mutex> lock(g_callsLock);
  if (state && buffer == &state->color && !g_colorProfile.empty()) return String(g_colorProfile);
  return String(COLORPROFILE_LINEAR);
}

bool VideoPostCall::CameraRay(Int32 x, Int32 y, Vector& origin, Vector& direction) const {
  return state && state->cameraRay && state->cameraRay(x, y, origin, direction);
}

bool VideoPostCall::CastRay(const Vector& origin, const Vector& direction, double tmin, double tmax,
                            RayCastHit& hit) const {
  return state && state->castRay && state->castRay(thread, origin, direction, tmin, tmax, hit);
}

void VideoPostCall::SetStatusText(const String& text) {
  if (state) StatusSetText(text);
}

RenderFragmentList* VideoPostCall::GetFragments(Int32 x, Int32 y, Int32 cnt) const {
  const RenderBuffer* image = state ? &state->color : nullptr;
  if (!image || !image->pixels || cnt < 1 || x < 0 || y < 0 || y >= image->height || cnt > image->width - x)
    return nullptr;
  // One block: the lists, then their fragments.
  const std::size_t n = std::size_t(cnt);
  void* block = MemAlloc(n * (sizeof(RenderFragmentList) + sizeof(RenderFragment)), __FILE__, __LINE__);
  if (!block) return nullptr;
  auto* lists = static_cast<RenderFragmentList*>(block);
  auto* fragments = reinterpret_cast<RenderFragment*>(lists + n);
  const std::size_t channels = std::size_t(image->channels);
  const float* px = image->pixels->data() + (std::size_t(y) * std::size_t(image->width) + std::size_t(x)) * channels;
  for (std::size_t i = 0; i < n; ++i, px += channels) {
    new (&fragments[i]) RenderFragment{Vector(px[0], px[1], px[2]), 256};
    new (&lists[i]) RenderFragmentList{&fragments[i], 1};
  }
  return lists;
}

void VideoPostCall::FreeFragments(RenderFragmentList*& lists) {
  MemFree(lists);  // one block; its parts need no destruction
  lists = nullptr;
}

// ---- the sequence ----

bool VideoPostRenderState::Collect(Document* d, Node* rs) {
  doc = d;
  posts.clear();
  if (!rs) return false;
  for (Node* vp : rs->Children()) {
    if (vp->GetBit(NBIT_DISABLED) || vp->GetKind() != NODEKIND_VIDEOPOST || !vp->GetNodeData()) continue;
    auto* data = static_cast<VideoPostData*>(vp->GetNodeData());
    if (!data->AcceptsRenderer(vp, VIDEOPOST_RENDERER_CPU)) continue;
    posts.push_back({vp, data, (data->GetRenderFlags(vp) & VIDEOPOSTRENDER_PROCESS_SAMPLE) != 0});
  }
  return !posts.empty();
}

Int32 VideoPostRenderState::Call(VideoPostCall& call, const Post& post, Int32 stage, bool open) {
  call.stage = stage;
  call.open = open;
  const std::size_t at = note(post.node, stage, open);
  const Int32 answer =
      stage == 0 ? post.data->PrepareRenderBuffers(post.node, &call) : post.data->ExecuteRender(post.node, &call);
  noteAnswer(at, answer);
  return answer;
}

bool VideoPostRenderState::Prepare(const Container& rs, Int32 width, Int32 height) {
  settings = Container();
  settings.SetFloat(VPSETTING_WIDTH, width);
  settings.SetFloat(VPSETTING_HEIGHT, height);
  settings.SetInt32(VPSETTING_TRACE_DEPTH, kTraceDepth);
  settings.SetBool(VPSETTING_ALPHA, rs.GetBool(RENDER_ALPHA, false));
  settings.SetBool(VPSETTING_SAVE, true);
  // The copy's multi-pass switch starts as the render settings' multi-pass output. A post
  // may switch it off for its render; switched on where the render settings have no
  // multi-pass output it adds none: that output is the person's choice in the render
  // settings (the switch with its multi-pass entry), which a post can only ask for.
  const bool output = MultipassOutputOn(doc ? doc->GetActiveRenderSettings() : nullptr);
  settings.SetBool(VPSETTING_MULTIPASS, output);
  settings.SetInt32(VPSETTING_FORMAT, 0);
  settings.SetString(VPSETTING_FILENAME, String("final.exr"));
  settings.SetInt32(VPSETTING_BIT_DEPTH, 2);
  {
    std::lock_guard<std::mutex> lock(g_callsLock);
    settings.MergeFrom(g_override);
  }
  userLayers.clear();
  VideoPostCall call;
  call.state = this;
  call.doc = doc;
  for (const Post& p : posts) Call(call, p, 0, true);
  // A person sees the layers' switches on and would otherwise find no layer and no cause.
  if (!output && !userLayers.empty())
    ConsolePrint("Render: " + std::to_string(userLayers.size()) +
                 (userLayers.size() == 1 ? " layer" : " layers") +
                 " asked for by the video posts not written: the render settings' multi-pass output is off");
  {
    std::lock_guard<std::mutex> lock(g_callsLock);
    g_lastSettings = settings;
  }
  return output && settings.GetBool(VPSETTING_MULTIPASS, false);
}

void VideoPostRenderState::PlaceUserLayers(Int32 first, Int32 width, Int32 height, Int32 channelCount) {
  userBuffers.clear();
  for (std::size_t i = 0; i < userLayers.size(); ++i) {
    UserLayer& u = userLayers[i];
    u.firstChannel = first + 3 * Int32(i);
    // A layer the channels do not reach is left out (its buffer answers nothing).
    RenderBuffer b;
    if (u.firstChannel + 3 <= channelCount) b = RenderBuffer{width, height, 3, u.firstChannel, nullptr, u.name, true};
    userBuffers.push_back(b);
  }
}

void VideoPostRenderState::Open() {
  VideoPostCall call;
  call.state = this;
  call.doc = doc;
  call.flags = VIDEOPOST_CALL_FLOAT_COLOR;
  for (const Post& p : posts) Call(call, p, VIDEOPOST_STAGE_RENDER, true);
  for (const Post& p : posts) Call(call, p, VIDEOPOST_STAGE_IMAGE, true);
}

void VideoPostRenderState::Close(Int32 status) {
  // A thread of its own: the caller's thread may hold the viewport's GL context, and a
  // post that makes another kind of context current there would break it.
  auto run = [&] {
    VideoPostCall call;
    call.state = this;
    call.doc = doc;
    call.flags = VIDEOPOST_CALL_FLOAT_COLOR;
    call.status = status;
    // A post that draws in a window of its own goes on without it: it says so on the
    // console and still delivers the image. With no X display that line has a cause a
    // person can mend, said after it.
    bool wentOnWithout = false;
    for (const Post& p : posts) {
      const std::size_t before = HostInternals::consoleLineCount();
      const Int32 answer = Call(call, p, VIDEOPOST_STAGE_IMAGE, false);
      wentOnWithout = (answer == 0 && HostInternals::consoleLineCount() > before) || wentOnWithout;
    }
    if (wentOnWithout && !displaySet()) ConsolePrint(kNeedsDisplay);
    for (const Post& p : posts) Call(call, p, VIDEOPOST_STAGE_RENDER, false);
  };
  try {
    std::thread closer(run);
    closer.join();
  } catch (const std::exception&) {
    run();  // no thread to be had: the posts still close
  }
}

bool VideoPostRenderState::AnySamples() const {
  return std::any_of(posts.begin(), posts.end(), [](const Post& p) { return p.samples; });
}

void VideoPostRenderState::Sample(VideoPostSample& sample) {
  for (const Post& p : posts)
    if (p.samples) p.data->ProcessSample(p.node, &sample);
}

namespace testing {
std::vector<VideoPostRenderCall> VideoPostRenderCalls() {
  std::lock_guard<std::mutex> lock(g_callsLock);
  return g_calls;
}
void ClearVideoPostRenderCalls() {
  std::lock_guard<std::mutex> lock(g_callsLock);
  g_calls.clear();
}
void SetReportedApiVersion(Int32 version) { g_reportedVersion = version; }
void WithholdColorBuffer(bool on) { g_withholdColor = on; }
void SetColorBufferProfile(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_callsLock);
  g_colorProfile = name;
}
Container LastVideoPostSettings() {
  std::lock_guard<std::mutex> lock(g_callsLock);
  return g_lastSettings;
}
void SetVideoPostSettingsOverride(const Container* values) {
  std::lock_guard<std::mutex> lock(g_callsLock);
  g_override = values ? *values : Container();
}
}  // namespace testing

}  // namespace hk
