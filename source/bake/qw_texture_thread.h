// The bake worker: turns one shader clone into a 24-bit texture and its small copy,
// either by copying the image the shader holds or by sampling it pixel by pixel. It runs
// on its own host thread (or inside the caller for a synchronous bake), touches only its
// own fields and what the manager lent it, and can be interrupted at any row.
#pragma once

#include "hostkit/base.h"
#include "hostkit/container.h"
#include "hostkit/thread.h"

namespace hk {
class Bitmap;
class Document;
class Node;
}  // namespace hk

constexpr const char* QW_BAKE_THREAD_NAME = "QUARTZWICK RENDERTHREAD";

// Result codes of a bake.
constexpr hk::Int32 QW_BAKE_NO_BITMAP = 0;         // the full or the small bitmap is missing
constexpr hk::Int32 QW_BAKE_NO_DOCUMENT = 1;
constexpr hk::Int32 QW_BAKE_NO_SHADER = 2;         // the link does not resolve, or the shader cannot be cloned
constexpr hk::Int32 QW_BAKE_SHADER_INIT = 3;       // the shader refuses to initialise for sampling
constexpr hk::Int32 QW_BAKE_COPY_BITMAP = 4;       // the full bitmap cannot be made for a copied image
constexpr hk::Int32 QW_BAKE_SAMPLE_BITMAP = 5;     // the full bitmap cannot be made for sampling
constexpr hk::Int32 QW_BAKE_SHADER_CHANGED = 6;    // the shader changed between two runs of one bake
constexpr hk::Int32 QW_BAKE_SMALL_BITMAP = 7;      // the small bitmap cannot be made
constexpr hk::Int32 QW_BAKE_NO_TRANSLATION = 20;   // the link translation refuses the document
constexpr hk::Int32 QW_BAKE_NO_HOLDER = 22;        // the clone's holder cannot be made

// Shaders of another plug-in that fill a bitmap on request instead of being sampled.
constexpr hk::Int32 QW_LINKED_SOURCE_SHADER_TYPE = 1032171;
constexpr hk::Int32 QW_MSG_LINKED_SOURCE_BITMAP = 1035319;
struct qwLinkedSourceBitmap {
  hk::Bitmap* bitmap = nullptr;  // the asker's empty bitmap; the shader fills it or puts its own here
  hk::Int32 reserved = 0;
};

// The texel a shader's colour becomes: the sRGB encoding of the linear sample, rounded
// (a value that is not a number is white, one beyond 1, infinity too, is white, and a
// negative one black). Colour channels are uploaded as sRGB and so
// come back linear; scalar and normal channels read the encoded value, as the final
// render reads them (linearToSrgb of the sample).
hk::UInt8 qwBakeTexel(double linear);

// Largest power of two not above n; 0 for n below 1.
hk::Int32 qwFloorPowerOfTwo(hk::Int32 n);

// How a run ended.
enum class qwBakeOutcome {
  finished,     // code holds the result
  interrupted,  // the host asked the thread to stop; resumeRow is where to go on
  notReady,     // the shader answered "not ready"; nothing was made, try again later
};

class textureManagerThread : public hk::Thread {
 public:
  ~textureManagerThread() override { End(true); }
  void Main() override;
  const char* GetName() override { return QW_BAKE_THREAD_NAME; }

  // In, set by the manager before a start (the worker only reads them):
  hk::Node* shader = nullptr;        // a clone made on the main thread, under its holder
  hk::Document* document = nullptr;
  hk::Bitmap* full = nullptr;        // the job's, allocated empty by the manager
  hk::Bitmap* small = nullptr;
  hk::Container request;             // a copy of the job's request; the worker writes its result keys here
  // In and out:
  hk::Int32 resumeRow = 0;           // 0: a fresh bake; else the row an interrupted run stopped at
  // Out, read by the manager after the thread has returned:
  qwBakeOutcome outcome = qwBakeOutcome::finished;
  hk::Int32 code = 0;
  hk::Int32 initAnswer = 0;          // the shader's answer when not ready

 private:
  void bake();
  bool copyImage(const hk::Bitmap* image);
  bool sampleRows();
  hk::Int32 makeSmall();

  // Where a run stands, for the code it ends with when its memory runs out.
  bool shaderReady_ = false;
  hk::Int32 failureCode_ = 0;
};
