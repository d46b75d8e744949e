#include "bake/qw_texture_manager.h"

#include <algorithm>
#include <string>

#include "hooks/qw_messages.h"
#include "hostkit/bitmap.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/shader.h"
#include "quartzwick.h"
#include "quartzwick_prefs.h"
#include "qw_guard.h"

namespace {

textureManager* g_manager = nullptr;
// Ids rise across documents and plug-in restarts and are never reused.
hk::Int32 g_nextJobId = QW_FIRST_JOB_ID;

hk::Node* jobOwner(const textureJob& job) {
  return shaderOwner(job.container.GetLink(QW_TEXJOB_SHADER, job.document, hk::TYPE_BASE_SHADER));
}

}  // namespace

hk::String qwBakeStatusText(const hk::Container& request) {
  return hk::String("QuartzWick: Creating texture " + request.GetString(QW_TEXJOB_CHANNEL_NAME).str() + " for " +
                    request.GetString(QW_TEXJOB_MATERIAL_NAME).str());
}

hk::String qwBakeErrorText(hk::Int32 code, const hk::Container& request) {
  return hk::String("ERROR: #" + std::to_string(code) +
                    " <texture not created> QuartzWick encounted an error while creating texture " +
                    hk::PrintableText(request.GetString(QW_TEXJOB_CHANNEL_NAME).str()) + " for " +
                    hk::PrintableText(request.GetString(QW_TEXJOB_MATERIAL_NAME).str()));
}

textureManager::~textureManager() { stop(); }

hk::Int32 textureManager::addJob(const hk::Container& request, bool synchronous, hk::Document* doc,
                                 hk::Int32 ownerKey) {
  if (!doc) return 0;
  textureJob* job = hk::NewObj<textureJob>(HK_HERE);
  if (!job) return 0;
  job->id = g_nextJobId++;
  job->synchronous = synchronous;
  job->container = request;
  job->container.SetInt32(QW_TEXJOB_STATE, QW_TEXJOB_STATE_QUEUED);
  job->document = doc;
  job->ownerKey = ownerKey;
  jobs_.push_back(job);
  if (ownerKey != 0) {
    auto it = std::find_if(owners_.begin(), owners_.end(), [ownerKey](const auto& o) { return o.first == ownerKey; });
    if (it != owners_.end())
      ++it->second;
    else
      owners_.emplace_back(ownerKey, 1);
  }
  const hk::Int32 id = job->id;
  if (synchronous) runSynchronous(job);
  return id;
}

// The request waits for its bake: a running bake is interrupted (it resumes at its row
// later), the job runs on this thread, and everything finished is delivered.
void textureManager::runSynchronous(textureJob* job) {
  stopWorker();
  textureJob* interrupted = current_;
  current_ = job;
  while (current_ == job && !job->done) {
    if (!startCurrent(hk::THREADMODE_SYNCHRONOUS)) break;
    collectWorker();
  }
  if (!job->done) finishJob(job, QW_BAKE_NO_BITMAP);
  current_ = std::find(jobs_.begin(), jobs_.end(), interrupted) != jobs_.end() ? interrupted : nullptr;
  if (current_ && current_->done) current_ = nullptr;
  deliverDoneJobs();
  updateStatusText();
}

bool textureManager::cancelJob(hk::Int32 id) {
  auto it = std::find_if(jobs_.begin(), jobs_.end(), [id](const textureJob* j) { return j->id == id; });
  if (it == jobs_.end()) return false;
  textureJob* job = *it;
  if (job == current_) {
    stopWorker();
    current_ = nullptr;
  }
  job->done = true;
  return true;
}

void textureManager::cancelDocumentJobs(hk::Document* doc) {
  if (!doc) return;
  if (current_ && current_->document == doc) {
    stopWorker();
    current_ = nullptr;
  }
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if ((*it)->document != doc) {
      ++it;
      continue;
    }
    textureJob* job = *it;
    it = jobs_.erase(it);
    releaseOwnerJob(job->ownerKey);
    freeJob(job);
  }
  updateStatusText();
}

bool textureManager::scheduleJobs() {
  if (worker_.IsRunning()) return false;
  collectWorker();
  for (;;) {
    deliverDoneJobs();
    if (!current_) {
      auto sync = std::find_if(jobs_.begin(), jobs_.end(), [](const textureJob* j) { return j->synchronous; });
      current_ = sync != jobs_.end() ? *sync : (jobs_.empty() ? nullptr : jobs_.front());
    }
    if (!current_) break;
    const bool synchronous = current_->synchronous;
    if (!startCurrent(synchronous ? hk::THREADMODE_SYNCHRONOUS : hk::THREADMODE_ASYNCHRONOUS)) {
      // A job that could not start has been finished with its code; anything else
      // (no thread to be had) waits for the next run.
      if (current_ && !current_->done) {
        current_ = nullptr;
        break;
      }
      continue;
    }
    if (!synchronous) {
      updateStatusText();
      return true;
    }
    collectWorker();
  }
  updateStatusText();
  return false;
}

bool textureManager::startCurrent(hk::Int32 mode) {
  textureJob* job = current_;
  hk::Node* source = job->container.GetLink(QW_TEXJOB_SHADER, job->document, hk::TYPE_BASE_SHADER);
  if (!source) {
    finishJob(job, QW_BAKE_NO_SHADER);
    return false;
  }
  // A shader that changed since the interrupted run began is baked again from the top.
  const hk::UInt32 dirty = hk::ShaderDirtyCount(source);
  if (job->started && job->resumeRow > 0 && dirty != job->shaderDirty) job->resumeRow = 0;
  if (!job->started || job->resumeRow == 0) {
    hk::Bitmap::Free(job->full);
    hk::Bitmap::Free(job->small);
    job->full = hk::Bitmap::Alloc(HK_HERE);
    job->small = hk::Bitmap::Alloc(HK_HERE);
    job->resumeRow = 0;
    job->shaderDirty = dirty;
  }
  // The clone is made here, on the main thread, while nothing edits the document.
  hk::LinkTranslation translation;
  if (!translation.Init(job->document)) {
    finishJob(job, QW_BAKE_NO_TRANSLATION);
    return false;
  }
  clone_ = translation.Clone(source, HK_HERE);
  if (!clone_) {
    finishJob(job, QW_BAKE_NO_SHADER);
    return false;
  }
  translation.Translate();
  holder_ = hk::Node::AllocHolder(job->document, HK_HERE);
  if (!holder_ || !holder_->InsertUnder(clone_)) {
    releaseClone();
    finishJob(job, QW_BAKE_NO_HOLDER);
    return false;
  }
  job->started = true;
  worker_.shader = clone_;
  worker_.document = job->document;
  worker_.full = job->full;
  worker_.small = job->small;
  worker_.request = job->container;  // its own copy: the status bar reads the job's meanwhile
  worker_.resumeRow = job->resumeRow;
  workerOwesOutcome_ = true;
  const hk::Int32 priority = mode == hk::THREADMODE_SYNCHRONOUS ? hk::THREADPRIORITY_CALLER : hk::THREADPRIORITY_NORMAL;
  if (!worker_.Start(mode, priority)) {
    workerOwesOutcome_ = false;
    releaseClone();
    return false;
  }
  return true;
}

// Applies what the returned worker made to the current job.
void textureManager::collectWorker() {
  if (!workerOwesOutcome_ || worker_.IsRunning()) return;
  worker_.End(true);  // joins the finished thread
  workerOwesOutcome_ = false;
  releaseClone();
  worker_.shader = nullptr;
  worker_.document = nullptr;
  worker_.full = worker_.small = nullptr;
  textureJob* job = current_;
  if (!job) return;
  job->container = worker_.request;
  switch (worker_.outcome) {
    case qwBakeOutcome::finished:
      job->resumeRow = 0;
      job->started = false;
      finishJob(job, worker_.code);
      break;
    case qwBakeOutcome::interrupted: job->resumeRow = worker_.resumeRow; break;
    case qwBakeOutcome::notReady: {
      const hk::Int32 limit = job->synchronous ? QW_BAKE_SYNC_NOT_READY_TRIES : QW_BAKE_ASYNC_NOT_READY_TRIES;
      if (++job->notReadyTries >= limit) finishJob(job, QW_BAKE_SHADER_INIT);
      break;
    }
  }
}

void textureManager::stopWorker() {
  worker_.End(true);
  collectWorker();
}

void textureManager::finishJob(textureJob* job, hk::Int32 code) {
  job->code = code;
  job->done = true;
  job->pending = code == QW_TEXJOB_RESULT_OK;
  if (code != QW_TEXJOB_RESULT_OK) hk::ConsolePrint(qwBakeErrorText(code, job->container));
  if (job == current_) current_ = nullptr;
}

// One job at a time is taken out of the list before its message goes, so a receiver may
// add or cancel jobs meanwhile.
void textureManager::deliverDoneJobs() {
  for (;;) {
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [](const textureJob* j) { return j->done; });
    if (it == jobs_.end()) return;
    textureJob* job = *it;
    jobs_.erase(it);
    if (job == current_) current_ = nullptr;
    const hk::Int32 remaining = releaseOwnerJob(job->ownerKey);
    bool sent = false;
    // A success without pixels (a shader without an image) is delivered too: the slot then
    // shows its default instead of the image it held before.
    if (job->pending && job->code == QW_TEXJOB_RESULT_OK) {
      if (hk::Node* owner = jobOwner(*job)) {
        textureJobResult result;
        result.jobId = job->id;
        result.resultCode = QW_TEXJOB_RESULT_OK;
        result.container = job->container;
        result.full = job->full;
        result.small = job->small;
        result.remaining = remaining;
        job->full = job->small = nullptr;
        sendTextureJobDone(owner, result);
        sent = true;
      }
    }
    // The material redraws on its last delivery; without one it would wait for good.
    if (!sent && job->ownerKey != 0 && remaining == 0) hk::RequestRedraw(hk::EVENT_NONE);
    freeJob(job);
  }
}

hk::Int32 textureManager::releaseOwnerJob(hk::Int32 key) {
  if (key == 0) return 0;
  auto it = std::find_if(owners_.begin(), owners_.end(), [key](const auto& o) { return o.first == key; });
  if (it == owners_.end()) return 0;
  const hk::Int32 left = --it->second;
  if (left <= 0) owners_.erase(it);
  return std::max(left, 0);
}

hk::Int32 textureManager::ownerCount(hk::Int32 key) const {
  for (const auto& o : owners_)
    if (o.first == key) return o.second;
  return 0;
}

const textureJob* textureManager::findJob(hk::Int32 id) const {
  for (const textureJob* j : jobs_)
    if (j->id == id) return j;
  return nullptr;
}

void textureManager::releaseClone() {
  if (holder_) {
    hk::Node::Free(holder_);  // with the clone under it
    clone_ = nullptr;
  }
  hk::Node::Free(clone_);
}

void textureManager::freeJob(textureJob* job) {
  hk::Bitmap::Free(job->full);
  hk::Bitmap::Free(job->small);
  hk::DeleteObj(job);
}

void textureManager::updateStatusText() {
  if (current_) {
    // Shown at every call, not only when the text changes: a material's values phase
    // clears the bar after its own upload text, and a resumed bake must show again.
    idleShown_ = false;
    hk::StatusSetSpin();
    hk::StatusSetText(qwBakeStatusText(current_->container));
  } else if (!idleShown_) {
    idleShown_ = true;
    hk::StatusClear();
  }
}

hk::Int32 textureManager::backgroundEvent(hk::Int32 event, hk::Int32 flags) {
  switch (event) {
    case hk::BACKGROUND_EVENT_CHECK:
      updateStatusText();
      return isBaking() ? 1 : 0;
    case hk::BACKGROUND_EVENT_STOP: {
      updateStatusText();
      const bool synchronous = current_ && current_->synchronous;
      if (current_ && !synchronous) stopWorker();
      return synchronous ? 0 : 1;
    }
    case hk::BACKGROUND_EVENT_RUN:
      if ((flags & (hk::BACKGROUND_RUN_USER_BUSY | hk::BACKGROUND_RUN_RENDERING)) != 0 || jobs_.empty()) return 1;
      return scheduleJobs() ? 1 : 0;
    default: return 1;
  }
}

void textureManager::stop() {
  stopWorker();
  releaseClone();
  current_ = nullptr;
  for (textureJob* job : jobs_) freeJob(job);
  jobs_.clear();
  owners_.clear();
}

textureManager* qwTextureManager() { return g_manager; }

hk::Int32 textureBackgroundHandler(void* manager, hk::Int32 event, hk::Int32 flags, void*) {
  if (!manager) return 1;
  return qwGuard(hk::Int32(1), "the texture bake's background handler", nullptr,
                 [&] { return static_cast<textureManager*>(manager)->backgroundEvent(event, flags); });
}

void freeTextureManager() {
  // The handler goes before the manager it points at.
  hk::StopBackgroundJobs(ID_QW_BACKGROUND_HANDLER, 0);
  hk::RemoveBackgroundHandler(ID_QW_BACKGROUND_HANDLER);
  if (!g_manager) return;
  g_manager->stop();
  hk::DeleteObj(g_manager);
}

void installTextureManager() {
  freeTextureManager();
  g_manager = qwNewGuarded<textureManager>(HK_HERE);
  // Without a manager, the bake messages and the handler do nothing.
  if (!g_manager) return;
  hk::InstallBackgroundHandler(textureBackgroundHandler, g_manager, ID_QW_BACKGROUND_HANDLER, prefsBakePriority());
}
