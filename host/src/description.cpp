/*
 * Parses text description resources into lists of parameters, each an id plus a container of
 * settings, and keeps them in one process-wide table keyed by description name. Resource::Init
 * reads every .res file in the folder's "description" subfolder and every .str file in "strings".
 * It stops at the first bad file and only then enters the descriptions into the table, each
 * stamped with its owning Resource; destroying that Resource removes them again. A Description
 * copies one entry by name and then edits its own parameters. The range helpers give a parameter's
 * held bounds, clamp a value into them and word a message about the change.
 */
#include "hostkit/description.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

#include "hostkit/host.h"
#include "hostkit/jsontext.h"
#include "hostkit/memory.h"

namespace hk {
namespace {

// One parsed description as kept in the table; owner lets ~Resource erase only the entries its own
// Init added.
struct LoadedDescription {
  const Resource* owner;
  String name;
  std::vector<DescParam> params;
};

// A function-local static is built on first use, whatever order the statics of other files start
// in.
std::map<std::string, LoadedDescription>& loaded() {
  static std::map<std::string, LoadedDescription> m;
  return m;
}

struct KindWord {
  const char* word;
  DescKind kind;
};
// Lookup is a linear, case-sensitive, exact match on a line's first word.
constexpr KindWord kKinds[] = {
    {"GROUP", DESCKIND_GROUP},       {"BOOL", DESCKIND_BOOL},       {"INT", DESCKIND_INT},
    {"FLOAT", DESCKIND_FLOAT},       {"COLOR", DESCKIND_COLOR},     {"VECTOR", DESCKIND_VECTOR},
    {"STRING", DESCKIND_STRING},     {"FILENAME", DESCKIND_FILENAME}, {"LINK", DESCKIND_LINK},
    {"SHADERLINK", DESCKIND_SHADERLINK}, {"CYCLE", DESCKIND_CYCLE}, {"BUTTON", DESCKIND_BUTTON},
    {"SEPARATOR", DESCKIND_SEPARATOR}, {"BITMAP", DESCKIND_BITMAP},
};

// Splits a line into words; "quoted text" is one word (\" and \\ escape).
bool tokenize(const std::string& line, std::vector<std::string>& out, std::string& error) {
  size_t i = 0;
  while (i < line.size()) {
    if (std::isspace(static_cast<unsigned char>(line[i]))) {
      ++i;
      continue;
    }
    // '#' starts a comment only where a word would begin; inside a word such as a#b it is kept.
    if (line[i] == '#') break;
    std::string word;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
      // A quote may start mid-word, so abc"d e"f is one word, abcd ef.
      if (line[i] == '"') {
        ++i;
        bool closed = false;
        while (i < line.size()) {
          // A backslash as the line's last character is not an escape; it falls to the plain
          // branch and is kept.
          if (line[i] == '\\' && i + 1 < line.size()) {
            word += line[i + 1];
            i += 2;
          } else if (line[i] == '"') {
            closed = true;
            ++i;
            break;
          } else {
            word += line[i++];
          }
        }
        if (!closed) {
          error = "unclosed quote";
          return false;
        }
      } else {
        word += line[i++];
      }
    }
    // An empty pair of quotes still yields one empty word.
    out.push_back(word);
  }
  return true;
}

bool parseInt(const std::string& s, Int32& v) {
  try {
    size_t used = 0;
    // Base 0 lets stoll read "0x10" as 16 and "010" as 8.
    long long x = std::stoll(s, &used, 0);
    // The whole text must be used, so "12abc" fails; the range is checked before narrowing.
    if (used != s.size() || x < INT32_MIN || x > INT32_MAX) return false;
    v = static_cast<Int32>(x);
    return true;
  } catch (...) {
    return false;
  }
}

bool parseFloat(const std::string& s, double& v) {
  try {
    size_t used = 0;
    v = std::stod(s, &used);
    // The whole text must be used, so "1.5x" fails.
    return used == s.size();
  } catch (...) {
    return false;
  }
}

// Commas count as spaces, so "1,2,3" and "1 2 3" both parse, while "1,2" or "1,2,3,4" fail.
bool parseVector(const std::string& s, Vector& v) {
  std::string t = s;
  for (char& c : t)
    if (c == ',') c = ' ';
  std::istringstream in(t);
  std::string a, b, c, extra;
  if (!(in >> a >> b >> c) || (in >> extra)) return false;
  return parseFloat(a, v.x) && parseFloat(b, v.y) && parseFloat(c, v.z);
}

// The default's type follows the kind: a CYCLE default is a whole number, and kinds not listed,
// such as GROUP or BUTTON, take no default, so the parser rejects the line.
bool parseDefault(DescKind kind, const std::string& s, Data& out) {
  switch (kind) {
    case DESCKIND_BOOL:
      if (s == "1" || s == "true") out = Data(true);
      else if (s == "0" || s == "false") out = Data(false);
      else return false;
      return true;
    case DESCKIND_INT:
    case DESCKIND_CYCLE: {
      Int32 v;
      if (!parseInt(s, v)) return false;
      out = Data(v);
      return true;
    }
    case DESCKIND_FLOAT: {
      double v;
      if (!parseFloat(s, v)) return false;
      out = Data(v);
      return true;
    }
    case DESCKIND_COLOR:
    case DESCKIND_VECTOR: {
      Vector v;
      if (!parseVector(s, v)) return false;
      out = Data(v);
      return true;
    }
    case DESCKIND_STRING: out = Data(String(s)); return true;
    case DESCKIND_FILENAME: out = Data(Filename(s)); return true;
    default: return false;
  }
}

}  // namespace

// Each line is NAME word, or KIND symbol id, then an optional display name and key=value words,
// for example INT SPEED 1001 "Speed" min=0 max=10. nameOut and out are written only on success; on
// failure error reads "file:line: message".
bool ParseDescription(const std::string& text, const std::string& fileName, String& nameOut,
                      std::vector<DescParam>& out, std::string& error) {
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  std::map<std::string, Int32> symbols;
  std::vector<DescParam> params;
  String name;
  // Captures lineNo by reference so the message names the line being read; it returns false so
  // callers can write return fail(...).
  auto fail = [&](const std::string& what) {
    error = fileName + ":" + std::to_string(lineNo) + ": " + what;
    return false;
  };
  while (std::getline(in, line)) {
    ++lineNo;
    std::vector<std::string> w;
    std::string tokErr;
    if (!tokenize(line, w, tokErr)) return fail(tokErr);
    if (w.empty()) continue;
    if (w[0] == "NAME") {
      // NAME may be given more than once; the last one wins.
      if (w.size() != 2) return fail("NAME takes one word");
      name = String(w[1]);
      continue;
    }
    const KindWord* kw = nullptr;
    for (const auto& k : kKinds)
      if (w[0] == k.word) kw = &k;
    if (!kw) return fail("unknown entry '" + w[0] + "'");
    // The shortest entry is a kind, a symbol and an id, e.g. BOOL ON 1.
    if (w.size() < 3) return fail(w[0] + " needs a symbol and an id");
    DescParam p;
    const std::string& symbol = w[1];
    if (!parseInt(w[2], p.id)) return fail("bad id '" + w[2] + "'");
    // Symbols and ids are checked only against earlier lines, since this line's symbol is entered
    // at the end.
    if (symbols.count(symbol)) return fail("symbol '" + symbol + "' defined twice");
    for (const auto& q : params)
      if (q.id == p.id) return fail("id " + w[2] + " defined twice");
    p.bc.SetInt32(DESC_KIND, kw->kind);
    p.bc.SetString(DESC_SYMBOL, String(symbol));
    size_t next = 3;
    // The fourth word is a display name only when it holds no '='; a name with '=' in it is read
    // as a key=value word.
    if (next < w.size() && w[next].find('=') == std::string::npos) p.bc.SetString(DESC_NAME, String(w[next++]));
    for (; next < w.size(); ++next) {
      const size_t eq = w[next].find('=');
      if (eq == std::string::npos) return fail("expected key=value, got '" + w[next] + "'");
      const std::string key = w[next].substr(0, eq), val = w[next].substr(eq + 1);
      if (key == "parent") {
        Int32 pid;
        // A known symbol wins over reading the text as a number; a parent defined on a later line
        // is rejected unless given by its id.
        if (symbols.count(val)) pid = symbols[val];
        else if (!parseInt(val, pid)) return fail("unknown parent '" + val + "'");
        p.bc.SetInt32(DESC_PARENTGROUP, pid);
      } else if (key == "default") {
        Data d;
        if (!parseDefault(kw->kind, val, d)) return fail("bad default '" + val + "' for " + w[0]);
        p.bc.SetData(DESC_DEFAULT, d);
      } else if (key == "min" || key == "max" || key == "step") {
        double v;
        if (!parseFloat(val, v)) return fail("bad number '" + val + "'");
        // min, max and step are stored as floats whatever the kind.
        p.bc.SetFloat(key == "min" ? DESC_MIN : key == "max" ? DESC_MAX : DESC_STEP, v);
      } else if (key == "hide") {
        // Any value other than 1 or true hides nothing, without an error.
        p.bc.SetBool(DESC_HIDE, val == "1" || val == "true");
      } else if (key == "linktype") {
        Int32 t;
        if (!parseInt(val, t)) return fail("bad link type '" + val + "'");
        p.bc.SetInt32(DESC_LINK_TYPE, t);
      } else if (key == "customgui") {
        p.bc.SetString(DESC_CUSTOMGUI, String(val));
      } else if (key == "cycle") {
        // cycle=0:Off|1:On gives 0 to "Off" and 1 to "On"; the label is everything after the first
        // colon, and an empty value gives no labels.
        Container labels;
        std::istringstream items(val);
        std::string item;
        while (std::getline(items, item, '|')) {
          const size_t colon = item.find(':');
          Int32 v;
          if (colon == std::string::npos || !parseInt(item.substr(0, colon), v))
            return fail("cycle items are value:label, got '" + item + "'");
          labels.Insert(v, Data(String(item.substr(colon + 1))));
        }
        p.bc.SetContainer(DESC_CYCLE, labels);
      } else {
        return fail("unknown key '" + key + "'");
      }
    }
    // Entered only once the whole line has parsed, so later lines can name it as a parent.
    symbols[symbol] = p.id;
    params.push_back(std::move(p));
  }
  // Checked after the last line so NAME may stand anywhere; lineNo 0 makes the message "file:0:
  // missing NAME".
  if (name.IsEmpty()) {
    lineNo = 0;
    return fail("missing NAME");
  }
  nameOut = name;
  out = std::move(params);
  return true;
}

// Copies the declared bounds. A COLOR defaults to 0 up to COLOR_COMPONENT_MAX, and a VECTOR's open
// sides get the extreme finite doubles. Any other kind keeps only what was declared.
Container HeldRange(const Container& param) {
  Container range;
  for (Int32 bound : {DESC_MIN, DESC_MAX})
    if (param.Has(bound)) range.SetFloat(bound, param.GetFloat(bound));
  const Int32 kind = param.GetInt32(DESC_KIND);
  if (kind == DESCKIND_COLOR) {
    if (!range.Has(DESC_MIN)) range.SetFloat(DESC_MIN, 0.0);
    // When the declared min lies above COLOR_COMPONENT_MAX, the max becomes the min so the range
    // is not inverted.
    if (!range.Has(DESC_MAX)) range.SetFloat(DESC_MAX, std::max(COLOR_COMPONENT_MAX, range.GetFloat(DESC_MIN)));
  } else if (kind == DESCKIND_VECTOR) {
    if (!range.Has(DESC_MIN)) range.SetFloat(DESC_MIN, std::numeric_limits<double>::lowest());
    if (!range.Has(DESC_MAX)) range.SetFloat(DESC_MAX, std::numeric_limits<double>::max());
  }
  return range;
}

// Returns true only when value was changed; kinds other than float, int and vector are left alone.
bool ClampToDeclaredRange(const Container& param, Data& value) {
  const Container range = HeldRange(param);
  const bool hasMin = range.Has(DESC_MIN), hasMax = range.Has(DESC_MAX);
  if (!hasMin && !hasMax) return false;
  const double lo = hasMin ? range.GetFloat(DESC_MIN) : -std::numeric_limits<double>::infinity();
  const double hi = hasMax ? range.GetFloat(DESC_MAX) : std::numeric_limits<double>::infinity();
  // A NaN becomes 0 before clamping. The upper bound is raised to lo when inverted, which keeps
  // std::clamp's lo <= hi rule: with lo=2, hi=1 every value becomes 2.
  auto held = [&](double v) { return std::clamp(std::isnan(v) ? 0.0 : v, lo, std::max(lo, hi)); };
  switch (value.GetType()) {
    case DTYPE_FLOAT: {
      const double v = value.GetFloat();
      if (held(v) == v) return false;  // never for a NaN
      value = Data(held(v));
      return true;
    }
    case DTYPE_INT32: {
      const double v = value.GetInt32();
      // Example: range 0.5 to 9.5, value 12 gives floor(9.5) = 9, and value 0 gives ceil(0.5) = 1.
      if (held(v) == v) return false;
      // The nearest whole number inside the range.
      value = Data(static_cast<Int32>(v < lo ? std::ceil(lo) : std::floor(hi)));
      return true;
    }
    case DTYPE_VECTOR: {
      const Vector v = value.GetVector();
      const Vector c(held(v.x), held(v.y), held(v.z));
      // Each component is clamped on its own.
      if (c == v) return false;
      value = Data(c);
      return true;
    }
    default: return false;
  }
}

// Whole numbers print exactly, vectors as "(x, y, z)", anything else through GetFloat with the
// stream's default six significant digits.
std::string ShownValue(const Data& d) {
  std::ostringstream s;
  if (d.GetType() == DTYPE_VECTOR) {
    const Vector v = d.GetVector();
    s << "(" << v.x << ", " << v.y << ", " << v.z << ")";
  } else if (d.GetType() == DTYPE_INT32) {
    s << d.GetInt32();
  } else {
    s << d.GetFloat();
  }
  return s.str();
}

// Produces text such as "12 lies outside 0 to 10; set to 10", worded by which bounds are finite.
std::string HeldValueText(const Data& typed, const Data& held, const Container& param) {
  const Container bounds = HeldRange(param);
  std::ostringstream range;
  // A vector's range reaches the largest finite numbers where nothing bounds it: said as none.
  auto bounded = [&](Int32 id) { return bounds.Has(id) && std::fabs(bounds.GetFloat(id)) < std::numeric_limits<double>::max(); };
  // A vector declared only with min=0 has the largest finite double as its max, so it reads "0 or
  // more".
  if (!bounded(DESC_MAX)) range << bounds.GetFloat(DESC_MIN) << " or more";
  else if (!bounded(DESC_MIN)) range << bounds.GetFloat(DESC_MAX) << " or less";
  else range << bounds.GetFloat(DESC_MIN) << " to " << bounds.GetFloat(DESC_MAX);
  return ShownValue(typed) + " lies outside " + range.str() + "; set to " + ShownValue(held);
}

// ---- Description ----

bool Description::LoadDescription(const String& name) {
  // Assigns the table entry's name and parameters, so later edits change only this Description; an
  // unknown name leaves it untouched.
  auto it = loaded().find(name.str());
  if (it == loaded().end()) return false;
  name_ = it->second.name;
  params_ = it->second.params;
  return true;
}

// Linear search by id; SetParameter appending a new id may move the elements, so a returned
// pointer should not be held across it.
Container* Description::GetParameterI(Int32 id) {
  for (auto& p : params_)
    if (p.id == id) return &p.bc;
  return nullptr;
}
const Container* Description::GetParameterI(Int32 id) const {
  for (const auto& p : params_)
    if (p.id == id) return &p.bc;
  return nullptr;
}
// Replaces the whole container of a known id, else appends a new parameter; it always returns
// true.
bool Description::SetParameter(Int32 id, const Container& bc) {
  if (Container* c = GetParameterI(id)) {
    *c = bc;
    return true;
  }
  params_.push_back({id, bc});
  return true;
}
// Like SetName, SetCycleLabels and SetDefault, returns false for an unknown id and adds nothing.
bool Description::Hide(Int32 id, bool hide) {
  Container* c = GetParameterI(id);
  if (!c) return false;
  c->SetBool(DESC_HIDE, hide);
  return true;
}
bool Description::SetName(Int32 id, const String& name) {
  Container* c = GetParameterI(id);
  if (!c) return false;
  c->SetString(DESC_NAME, name);
  return true;
}
// Replaces any earlier labels as a whole.
bool Description::SetCycleLabels(Int32 id, const std::vector<std::pair<Int32, String>>& labels) {
  Container* c = GetParameterI(id);
  if (!c) return false;
  Container cycle;
  for (const auto& [v, l] : labels) cycle.Insert(v, Data(l));
  c->SetContainer(DESC_CYCLE, cycle);
  return true;
}
bool Description::SetDefault(Int32 id, const Data& value) {
  Container* c = GetParameterI(id);
  if (!c) return false;
  c->SetData(DESC_DEFAULT, value);
  return true;
}
// The first parameter whose symbol matches gives its id; -1 when none does.
Int32 Description::FindSymbol(const std::string& symbol) const {
  for (const auto& p : params_)
    if (p.bc.GetString(DESC_SYMBOL).str() == symbol) return p.id;
  return -1;
}

// ---- Resource ----

namespace {

// The files of a folder with the extension, in name order (none when it is no folder).
std::vector<std::filesystem::path> filesIn(const std::filesystem::path& dir, const char* extension) {
  // The error_code overloads keep a missing or unreadable folder from throwing; it gives fewer or
  // no files.
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  if (!std::filesystem::is_directory(dir, ec)) return files;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().extension() == extension) files.push_back(e.path());
  // Sorting fixes the load order, so when two files share a NAME the one later in order wins in
  // the table.
  std::sort(files.begin(), files.end());
  return files;
}

// The texts of every "*.str" file of the folder: lines `ID "text"`, `#` comments. A
// malformed line stops the folder from loading, like a malformed description.
bool loadStrings(const std::filesystem::path& dir, std::vector<std::pair<Int32, String>>& out) {
  for (const auto& f : filesIn(dir, ".str")) {
    std::string text, why;
    if (!ReadTextFile(f.string(), "a strings file", text, &why)) {
      ConsolePrint(String("Resource error: " + PrintableText(f.string()) + ": " + why));
      return false;
    }
    std::istringstream in(text);
    std::string line, tokErr;
    int lineNo = 0;
    while (std::getline(in, line)) {
      ++lineNo;
      std::vector<std::string> w;
      Int32 id = 0;
      // Blank and comment-only lines pass; other lines need exactly two words, the first a whole
      // number, e.g. 1001 "Speed".
      const bool ok = tokenize(line, w, tokErr) && (w.empty() || (w.size() == 2 && parseInt(w[0], id)));
      if (!ok) {
        ConsolePrint(String("Resource error: " + PrintableText(f.string()) + ":" + std::to_string(lineNo) +
                            ": expected ID \"text\""));
        return false;
      }
      // Repeated ids are all kept; GetString returns the first.
      if (!w.empty()) out.emplace_back(id, String(w[1]));
    }
  }
  return true;
}

}  // namespace

// Every file is read and parsed into found before the table is touched, so any failure returns
// null and leaves the table as it was.
Resource* Resource::Init(const Filename& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (folder.IsEmpty() || !fs::is_directory(folder.str(), ec)) return nullptr;
  std::vector<LoadedDescription> found;
  for (const auto& f : filesIn(fs::path(folder.str()) / "description", ".res")) {
    // Read without waiting, as every file a run opens.
    std::string text, why, error;
    // owner stays null until the Resource exists.
    LoadedDescription d{nullptr, String(), {}};
    if (!ReadTextFile(f.string(), "a description resource", text, &why) ||
        !ParseDescription(text, f.string(), d.name, d.params, error)) {
      // A parse error already names file and line; a read failure has only the path and the
      // reason.
      ConsolePrint(String("Resource error: " + PrintableText(error.empty() ? f.string() + ": " + why : error)));
      return nullptr;
    }
    found.push_back(std::move(d));
  }
  std::vector<std::pair<Int32, String>> strings;
  if (!loadStrings(fs::path(folder.str()) / "strings", strings)) return nullptr;
  // Built by placement new in MemAlloc memory; it has to be released through Free, which runs the
  // destructor and then MemFree.
  void* mem = MemAlloc(sizeof(Resource), HK_HERE);
  if (!mem) return nullptr;
  Resource* res = new (mem) Resource();
  res->folder_ = folder;
  res->strings_ = std::move(strings);
  for (auto& d : found) {
    d.owner = res;
    // Replaces any entry of the same name, even one another Resource loaded.
    loaded()[d.name.str()] = std::move(d);
  }
  return res;
}

// Linear search; an empty String when no text has the id.
String Resource::GetString(Int32 id) const {
  for (const auto& [key, text] : strings_)
    if (key == id) return text;
  return String();
}

Resource::~Resource() {
  for (auto it = loaded().begin(); it != loaded().end();) {
    // erase returns the next iterator, which keeps the loop valid while removing.
    if (it->second.owner == this) it = loaded().erase(it);
    else ++it;
  }
}

// Null is ignored and the pointer is set to null, so a second Free does nothing.
void Resource::Free(Resource*& res) {
  if (!res) return;
  res->~Resource();
  MemFree(res);
  res = nullptr;
}

// Copies the derived object through its copy constructor.
std::unique_ptr<CustomData> BitmapElementData::Clone() const { return std::make_unique<BitmapElementData>(*this); }

}  // namespace hk
