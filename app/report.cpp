#include "report.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <system_error>
#include <utility>

#include "hostkit/description.h"
#include "hostkit/host.h"
#include "hostkit/node.h"
#include "hostkit/plugin.h"

namespace qw {
namespace {

Report* g_active = nullptr;

// The most names the summary's line of removed files shows; the rest are counted.
constexpr std::size_t kRemovedShown = 5;

// Width of the progress bar in characters.
constexpr int kBarWidth = 30;

// The label of the switch that makes a sky the document's default sky.
constexpr const char* kDefaultSkyLabel = "Default sky";

std::string seconds(std::chrono::steady_clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f s", std::chrono::duration<double>(d).count());
  return text;
}

// A sky type: an object plug-in whose description has the "Default sky" switch.
// Answers that switch's id, or -1 for any other type.
hk::Int32 defaultSkySwitch(hk::Int32 type) {
  const hk::PluginRecord* rec = hk::FindPlugin(type, hk::PLUGIN_OBJECT);
  hk::Description description;
  if (!rec || rec->description.IsEmpty() || !description.LoadDescription(rec->description)) return -1;
  for (const hk::DescParam& p : description.Params())
    if (p.bc.GetInt32(hk::DESC_KIND) == hk::DESCKIND_BOOL && p.bc.GetString(hk::DESC_NAME).str() == kDefaultSkyLabel)
      return p.id;
  return -1;
}

// Whether an object of `type` below `n` (and its siblings) has its switch `id` on.
bool anySwitchedOn(hk::Node* n, hk::Int32 type, hk::Int32 id) {
  for (; n; n = n->GetNext()) {
    hk::Data on;
    if (n->GetType() == type && n->GetParameter(id, on) && on.GetBool()) return true;
    if (anySwitchedOn(n->GetDown(), type, id)) return true;
  }
  return false;
}

}  // namespace

std::string sizeText(std::uintmax_t bytes) {
  char text[32];
  if (bytes >= 1024 * 1024) std::snprintf(text, sizeof(text), "%.1f MB", double(bytes) / (1024.0 * 1024.0));
  else if (bytes >= 1024) std::snprintf(text, sizeof(text), "%.0f KB", double(bytes) / 1024.0);
  else std::snprintf(text, sizeof(text), "%ju bytes", bytes);
  return text;
}

Report::Report(std::ostream& err, bool terminal, bool quiet)
    : err_(err), terminal_(terminal), quiet_(quiet), started_(std::chrono::steady_clock::now()),
      phaseStarted_(started_) {
  g_active = this;
}

Report::~Report() {
  if (g_active == this) g_active = nullptr;
}

Report* Report::active() { return g_active; }

void Report::begin(const std::string& what) {
  doing_ = what;
  phaseStarted_ = std::chrono::steady_clock::now();
}

void Report::done(const std::string& line) { done(line, std::chrono::steady_clock::now() - phaseStarted_); }

void Report::done(const std::string& line, std::chrono::steady_clock::duration spent) {
  if (barPercent_ >= 0) err_ << "\n";
  barPercent_ = -1;
  if (!quiet_) err_ << "qwhost: " << hk::PrintableText(line) << " (" << seconds(spent) << ")\n";
  doing_.clear();
}

void Report::progress(const std::string& what, double fraction) {
  if (!terminal_ || quiet_) return;
  const int percent = int(std::clamp(fraction, 0.0, 1.0) * 100.0);
  if (percent == barPercent_) return;
  barPercent_ = percent;
  const int filled = percent * kBarWidth / 100;
  err_ << "\rqwhost: " << what << " " << percent << "% [" << std::string(std::size_t(filled), '#')
       << std::string(std::size_t(kBarWidth - filled), ' ') << "]" << std::flush;
}

void Report::outputFolder(const std::filesystem::path& folder) {
  folder_ = folder;
  placed_.clear();
  removed_.clear();
  removedSaid_ = false;
}

void Report::removed(const std::filesystem::path& name) { removed_.push_back(name); }

void Report::sayRemoved(bool failing) {
  if ((quiet_ && !failing) || removedSaid_) return;
  removedSaid_ = true;
  // An earlier file the run then wrote again is among the files written, not gone.
  const std::vector<std::filesystem::path> files = filesWritten();
  std::vector<std::filesystem::path> removed;
  for (const auto& f : removed_)
    if (std::find(files.begin(), files.end(), f) == files.end()) removed.push_back(f);
  std::sort(removed.begin(), removed.end());
  if (removed.empty()) return;
  err_ << "qwhost: removed " << removed.size() << (removed.size() == 1 ? " file" : " files")
       << " an earlier run of this command placed:";
  for (std::size_t i = 0; i < removed.size() && i < kRemovedShown; ++i)
    err_ << (i ? ", " : " ") << hk::PrintableText(removed[i].string());
  if (removed.size() > kRemovedShown) err_ << " and " << removed.size() - kRemovedShown << " more";
  err_ << "\n";
}

void Report::placed(const std::filesystem::path& name) {
  if (std::find(placed_.begin(), placed_.end(), name) == placed_.end()) placed_.push_back(name);
}

std::vector<std::filesystem::path> Report::filesWritten() const {
  std::vector<std::filesystem::path> files = placed_;
  std::sort(files.begin(), files.end());
  return files;
}

// A material finds its sky through a link to a sky (an object type with the "Default
// sky" switch): the linked sky, else a sky of the document with that switch on. One that
// finds neither has no environment light, which a person sees as a black reflection.
void Report::checkSkies(hk::Document* doc) {
  noSky_.clear();
  for (hk::Node* material : doc->Materials()) {
    hk::Description description;
    hk::UInt32 flags = 0;
    if (!material->GetNodeData() || !material->GetNodeData()->GetDescription(material, &description, flags)) continue;
    for (const hk::DescParam& p : description.Params()) {
      if (p.bc.GetInt32(hk::DESC_KIND) != hk::DESCKIND_LINK) continue;
      const hk::Int32 skyType = p.bc.GetInt32(hk::DESC_LINK_TYPE);
      const hk::Int32 defaultSwitch = defaultSkySwitch(skyType);
      if (defaultSwitch < 0) continue;
      const bool found = material->GetDataInstance().GetLink(p.id, doc, skyType) ||
                         anySwitchedOn(doc->Objects().empty() ? nullptr : doc->Objects().front(), skyType, defaultSwitch);
      if (!found) noSky_.push_back(material->GetName().str());
      break;
    }
  }
}

void Report::summary() {
  if (quiet_) return;
  const std::vector<std::filesystem::path> files = filesWritten();
  if (!folder_.empty()) {
    err_ << "qwhost: wrote " << files.size() << (files.size() == 1 ? " file" : " files") << " into " << hk::PrintableText(folder_.string())
         << (files.empty() ? "" : ":") << "\n";
    std::size_t width = 0;
    for (const auto& f : files) width = std::max(width, f.string().size());
    for (const auto& f : files) {
      std::error_code ec;
      const std::string name = f.string();
      err_ << "  " << name << std::string(width - name.size() + 2, ' ')
           << sizeText(std::filesystem::file_size(folder_ / f, ec)) << "\n";
    }
    sayRemoved();
  }
  // Every console line is something a person should read: the host and the plug-in
  // print only what went wrong or could not be done.
  std::vector<std::pair<std::string, int>> warnings;
  for (const std::string& line : hk::GetRecords().console) {
    auto it = std::find_if(warnings.begin(), warnings.end(), [&](const auto& w) { return w.first == line; });
    if (it == warnings.end()) warnings.emplace_back(line, 1);
    else ++it->second;
  }
  if (!warnings.empty()) {
    std::size_t count = 0;
    for (const auto& w : warnings) count += std::size_t(w.second);
    err_ << "qwhost: " << count << (count == 1 ? " warning" : " warnings") << " on the console:\n";
    for (const auto& [line, times] : warnings) {
      err_ << "  " << line;
      if (times > 1) err_ << " (" << times << " times)";
      err_ << "\n";
    }
  }
  if (!noSky_.empty()) {
    err_ << "qwhost: " << (noSky_.size() == 1 ? "material" : "materials") << " without a sky (no sky link, no default "
         << "sky), so without environment light:";
    for (std::size_t i = 0; i < noSky_.size(); ++i) err_ << (i ? ", " : " ") << hk::PrintableText(noSky_[i]);
    err_ << "\n";
  }
  err_ << "qwhost: done in " << seconds(std::chrono::steady_clock::now() - started_) << "\n";
}

}  // namespace qw
