// The renderer's side of the video posts' render calls (videopost_render.cpp).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "hostkit/container.h"
#include "hostkit/plugin.h"
#include "hostkit/videopost_render.h"

namespace hk {

class VideoPostRenderState {
 public:
  struct Post {
    Node* node = nullptr;
    VideoPostData* data = nullptr;
    bool samples = false;  // asks for ProcessSample
  };
  struct UserLayer {
    std::string name;
    Int32 id = 0;
    Int32 firstChannel = 0;  // set once the render knows where the user channels start
  };

  // Finds the posts of the render settings that take part; false when none does.
  bool Collect(Document* doc, Node* renderSettings);
  // PrepareRenderBuffers for each post with a copy of `rs` filled in; answers whether the
  // posts' user layers are written: the render settings' multi-pass output is on and the
  // copy was handed back with it still on.
  bool Prepare(const Container& rs, Int32 width, Int32 height);
  // The user layers' channels start at `first` in the per-sample array of
  // `channelCount` values; their buffers get pixels when the image is done.
  void PlaceUserLayers(Int32 first, Int32 width, Int32 height, Int32 channelCount);
  Int32 UserChannelCount() const { return 3 * Int32(userLayers.size()); }
  // Stage 1 then stage 5 opened for each post.
  void Open();
  // Stage 5 closed in list order, then stage 1 closed, on a thread of their own.
  void Close(Int32 status);
  void Sample(VideoPostSample& sample);
  bool AnySamples() const;

  std::vector<Post> posts;
  std::vector<UserLayer> userLayers;
  Container settings;  // the copy, as handed back last
  Document* doc = nullptr;
  const std::atomic<bool>* stop = nullptr;
  RenderImageInfo image;
  RenderCameraInfo camera;
  RenderBuffer color;                         // valid while the image stage closes
  std::vector<RenderBuffer> userBuffers;      // one per user layer; pixels once the image is done
  std::function<bool(Int32, Int32, Vector&, Vector&)> cameraRay;
  std::function<bool(void* thread, const Vector&, const Vector&, double, double, RayCastHit&)> castRay;

 private:
  Int32 Call(VideoPostCall& call, const Post& post, Int32 stage, bool open);  // the post's answer
};

}  // namespace hk
