// The texture bake manager: the one process-wide list of bake jobs, run one at a time on
// the bake worker under the host's background handler, with status-bar progress, and
// each finished texture handed to the material that owns the shader.
//
// Everything here runs on the main thread. The worker touches only its own fields and
// the current job's bitmaps and container; the manager reads what it made only after
// the worker has returned, and never hands out a job while the worker runs.
#pragma once

#include <utility>
#include <vector>

#include "bake/qw_texture_thread.h"
#include "hostkit/container.h"

namespace hk {
class Bitmap;
class Document;
class Node;
}  // namespace hk

constexpr hk::Int32 QW_FIRST_JOB_ID = 100;
// "Not ready" answers of a shader tried again before its bake fails with
// QW_BAKE_SHADER_INIT: inside one synchronous request, and across background runs.
constexpr hk::Int32 QW_BAKE_SYNC_NOT_READY_TRIES = 16;
constexpr hk::Int32 QW_BAKE_ASYNC_NOT_READY_TRIES = 90000;

struct textureJob {
  hk::Int32 id = 0;
  bool synchronous = false;
  hk::Container container;  // the request, with the keys the bake wrote
  hk::Document* document = nullptr;
  hk::Bitmap* full = nullptr;   // owned until delivery
  hk::Bitmap* small = nullptr;
  bool done = false;     // finished or cancelled: the next scheduling delivers and removes it
  bool pending = false;  // a success waits for delivery
  hk::Int32 code = 0;
  hk::Int32 ownerKey = 0;
  bool started = false;         // its bitmaps hold a run that may be resumed
  hk::Int32 resumeRow = 0;      // the row an interrupted bake goes on at
  hk::UInt32 shaderDirty = 0;   // the shader's dirty count when the bake began
  hk::Int32 notReadyTries = 0;
};

class textureManager {
 public:
  textureManager() = default;
  ~textureManager();
  textureManager(const textureManager&) = delete;
  textureManager& operator=(const textureManager&) = delete;

  // A new job; its id, or 0 for a null document. A synchronous job is baked and
  // delivered before this returns.
  hk::Int32 addJob(const hk::Container& request, bool synchronous, hk::Document* doc, hk::Int32 ownerKey);
  // Ends the worker when it bakes the job, then marks it done; false when no job has the id.
  bool cancelJob(hk::Int32 id);
  // The document is about to go: its jobs leave at once, nothing is delivered.
  void cancelDocumentJobs(hk::Document* doc);
  // Delivers finished jobs and starts the next; true when the worker was started.
  bool scheduleJobs();
  // The background handler's events (hk::BACKGROUND_EVENT_*).
  hk::Int32 backgroundEvent(hk::Int32 event, hk::Int32 flags);
  // Ends the worker and frees every job.
  void stop();
  void updateStatusText();

  hk::Int32 jobCount() const { return static_cast<hk::Int32>(jobs_.size()); }
  bool isBaking() const { return current_ && worker_.IsRunning(); }
  const textureJob* currentJob() const { return current_; }
  const textureJob* findJob(hk::Int32 id) const;
  hk::Int32 ownerCount(hk::Int32 key) const;

 private:
  bool startCurrent(hk::Int32 mode);
  void collectWorker();
  void stopWorker();
  void finishJob(textureJob* job, hk::Int32 code);
  void deliverDoneJobs();
  hk::Int32 releaseOwnerJob(hk::Int32 key);
  void releaseClone();
  void freeJob(textureJob* job);
  void runSynchronous(textureJob* job);

  textureManagerThread worker_;
  bool workerOwesOutcome_ = false;  // started, and what it made is not collected yet
  std::vector<textureJob*> jobs_;   // in the order they were added
  std::vector<std::pair<hk::Int32, hk::Int32>> owners_;  // owner key, jobs not yet delivered
  textureJob* current_ = nullptr;
  hk::Node* clone_ = nullptr;   // the current bake's shader clone, made and freed here
  hk::Node* holder_ = nullptr;
  bool idleShown_ = true;
};

// The manager of the loaded plug-in, or null.
textureManager* qwTextureManager();
// Makes the manager and installs its background handler (registration of the scene
// hook); an earlier manager is stopped and freed first, after its handler is removed.
void installTextureManager();
// Stops the handler's jobs, removes the handler, then stops and frees the manager.
void freeTextureManager();
hk::Int32 textureBackgroundHandler(void* manager, hk::Int32 event, hk::Int32 flags, void* data);

// The status and console texts of a bake.
hk::String qwBakeStatusText(const hk::Container& request);
hk::String qwBakeErrorText(hk::Int32 code, const hk::Container& request);
