/*
 * Holds the process-wide state behind failure reports: a caught-failure counter, a flag that stops
 * repeated per-render lines, and each thread's last reported operation. qwReportFailure counts and
 * records first, then prints unless the once-per-render flag was already set.
 */
#include "qw_guard.h"

#include <atomic>
#include <string>

#include "hostkit/host.h"
#include "hostkit/node.h"

namespace {

std::atomic<bool> g_renderFailurePrinted{false};
std::atomic<long> g_caught{0};
thread_local const char* t_lastOperation = nullptr;

}  // namespace

void qwNoteFailure() noexcept { g_caught.fetch_add(1, std::memory_order_relaxed); }

void qwReportFailure(const char* operation, const hk::Node* node, const std::exception* e,
                     bool oncePerRender) noexcept {
  qwNoteFailure();
  t_lastOperation = operation;
  // exchange sets the flag and returns its old value, so only the first once-per-render caller
  // after qwResetRenderFailures prints.
  if (oncePerRender && g_renderFailurePrinted.exchange(true)) return;
  // The line needs memory too; when there is none left for it, the answer still stands.
  try {
    std::string line = "QuartzWick: ";
    line += !e                                   ? std::string("an unexpected error")
            : dynamic_cast<const std::bad_alloc*>(e) ? std::string("out of memory")
                                                     : std::string(e->what());
    line += " in ";
    line += operation ? operation : "an operation";
    if (node) line += " of '" + hk::PrintableText(node->GetName().str()) + "'";
    hk::ConsolePrint(hk::String(line));
  } catch (...) {
  }
}

void qwResetRenderFailures() noexcept { g_renderFailurePrinted.store(false); }

long qwCaughtFailures() noexcept { return g_caught.load(std::memory_order_relaxed); }

const char* qwLastFailedOperation() noexcept { return t_lastOperation; }
