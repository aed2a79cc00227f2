// The YAML is read through the parser's events into a tree of our own rather
// than through YAML::Load (as kube/config.cc reads a kubeconfig): a collection
// that holds itself through an alias must be refused with "anchor value
// contains itself" as it is read, where YAML::Load would build the cycle.
#include "pkg/identity/keystone/sync_config.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <map>
#include <memory>
#include <sstream>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/klog/klog.h"

namespace keystone {

namespace {

// Kubernetes limits a namespace name to 63 characters, the length of a DNS label.
constexpr size_t kMaxNamespaceLength = 63;

// A YAML document as a small tree, built from the parser's events, so that
// scalars keep their text and only the first document is ever read. The
// builder owns every node; a node refers to its children without owning
// them, so an alias shares the node it names and nothing can outlive the
// builder, whatever the text.
struct Node {
  enum class Kind { kNull, kScalar, kSequence, kMapping };
  Kind kind = Kind::kNull;
  std::string tag;                    // "?" for a plain scalar, "!" for a quoted one, else the explicit tag
  std::string value;                  // kScalar
  int line = 0;                       // 1-based, as error texts show it
  bool building = false;              // a collection whose end has not been read yet
  std::vector<const Node*> children;  // a mapping alternates keys and values
};
using NodePtr = const Node*;

class TreeBuilder final : public YAML::EventHandler {
 public:
  NodePtr root() const { return root_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Add(Make(Node::Kind::kNull, mark, ""), anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      Add(Make(Node::Kind::kNull, mark, ""), 0);
      return;
    }
    // A collection still being built would become its own descendant.
    if (it->second->building) throw YAML::ParserException(mark, "anchor value contains itself");
    Add(it->second, 0);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node* n = Make(Node::Kind::kScalar, mark, tag);
    n->value = value;
    Add(n, anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(Make(Node::Kind::kSequence, mark, tag), anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(Make(Node::Kind::kMapping, mark, tag), anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  Node* Make(Node::Kind kind, const YAML::Mark& mark, const std::string& tag) {
    auto n = std::make_unique<Node>();
    n->kind = kind;
    n->tag = tag;
    n->line = mark.line + 1;
    nodes_.push_back(std::move(n));
    return nodes_.back().get();
  }
  void Add(const Node* n, YAML::anchor_t anchor) {
    if (anchor != 0) anchors_[anchor] = n;
    if (open_.empty()) {
      root_ = n;
    } else {
      open_.back()->children.push_back(n);
    }
  }
  void Open(Node* n, YAML::anchor_t anchor) {
    Add(n, anchor);
    n->building = true;
    open_.push_back(n);
  }
  void Close() {
    if (open_.empty()) return;
    open_.back()->building = false;
    open_.pop_back();
  }

  std::vector<std::unique_ptr<Node>> nodes_;  // every node of the document
  NodePtr root_ = nullptr;
  std::vector<Node*> open_;  // the collections being built, outermost first
  std::map<YAML::anchor_t, const Node*> anchors_;
};

bool IsOneOf(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (s == w) return true;
  }
  return false;
}

// The tag a node resolves to, as error texts show it (!!str, !!int, ...).
std::string ShortTag(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull:
      return "!!null";
    case Node::Kind::kSequence:
      return "!!seq";
    case Node::Kind::kMapping:
      return "!!map";
    case Node::Kind::kScalar:
      break;
  }
  static const std::string kStandard = "tag:yaml.org,2002:";
  if (n.tag.rfind(kStandard, 0) == 0) return "!!" + n.tag.substr(kStandard.size());
  // Only a plain scalar is classified by its text below; a quoted "5" is a string. The result
  // serves error texts alone and never changes a value that is read.
  if (n.tag != "?") return n.tag == "!" ? "!!str" : n.tag;
  const std::string& v = n.value;
  if (IsOneOf(v, {"y",    "Y",    "yes",   "Yes",   "YES",   "n",  "N",  "no", "No",  "NO",  "true",
                  "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"})) {
    return "!!bool";
  }
  if (IsOneOf(v, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan",
                  ".NaN", ".NAN"})) {
    return "!!float";
  }
  // Scans for a decimal number after an optional sign; `digits` turns false at the first character
  // that does not fit. "-1_000" gives !!int. "1.5e-3" sets dot and exp, steps over the exponent's
  // sign and gives !!float. "12a" stops at the letter and gives !!str, and a lone "." does too,
  // because any_digit stays false.
  size_t i = (!v.empty() && (v[0] == '-' || v[0] == '+')) ? 1 : 0;
  bool digits = i < v.size(), dot = false, exp = false, any_digit = false;
  for (size_t k = i; k < v.size() && digits; ++k) {
    const char c = v[k];
    if (c >= '0' && c <= '9') {
      any_digit = true;
      continue;
    }
    if (c == '_') continue;
    if (c == '.' && !dot && !exp) {
      dot = true;
    } else if ((c == 'e' || c == 'E') && !exp && k > i) {
      exp = true;
      if (k + 1 < v.size() && (v[k + 1] == '-' || v[k + 1] == '+')) ++k;
    } else {
      digits = false;
    }
  }
  if (digits && any_digit) return dot || exp ? "!!float" : "!!int";
  return "!!str";
}

// Collects the shape errors of one reading, worded as the YAML reader words them.
class Decoder {
 public:
  void Scalar(const NodePtr& n, std::string* out) {
    if (n->kind == Node::Kind::kNull) {
      out->clear();
    } else if (n->kind == Node::Kind::kScalar) {
      *out = n->value;
    } else {
      Fail(*n, "string");
    }
  }
  void List(const NodePtr& n, std::vector<std::string>* out) {
    if (n->kind == Node::Kind::kNull) {
      out->clear();
      return;
    }
    if (n->kind != Node::Kind::kSequence) {
      Fail(*n, "[]string");
      return;
    }
    std::vector<std::string> items;
    for (const NodePtr& item : n->children) {
      std::string text;
      Scalar(item, &text);
      items.push_back(std::move(text));
    }
    *out = std::move(items);
  }
  void Fail(const Node& n, std::string_view into) {
    if (n.kind == Node::Kind::kScalar) {
      errors_.push_back(base::format::Sprintf("line %d: cannot unmarshal %s `%s` into %s", n.line,
                                              ShortTag(n), n.value, into));
    } else {
      errors_.push_back(
          base::format::Sprintf("line %d: cannot unmarshal %s into %s", n.line, ShortTag(n), into));
    }
  }
  base::Error Result() const {
    if (errors_.empty()) return {};
    std::string text = "yaml: unmarshal errors:";
    for (const std::string& e : errors_) text += "\n  " + e;
    return base::Error(text);
  }

 private:
  std::vector<std::string> errors_;
};

// The search goes on behind each hit in the original text, so inserted text is not searched again
// within one call. `from` must not be empty, or the position would never advance.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos, std::string::npos);
  return out;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ^[a-zA-Z0-9][a-zA-Z0-9_.-]*[a-zA-Z0-9]$
bool IsValidName(std::string_view s) {
  if (s.size() < 2 || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  for (char c : s) {
    if (!IsAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace

const std::vector<std::string>& allowedDataTypes() {
  // Built once on first use, which C++ makes safe between threads; the returned reference stays
  // good for the life of the program.
  static const std::vector<std::string> types = {kDataTypeProjects, kDataTypeRoleAssignments};
  return types;
}

syncConfig defaultSyncConfig() {
  syncConfig c;
  c.DataTypesToSync = allowedDataTypes();
  c.NamespaceFormat = "%i";
  return c;
}

base::Result<syncConfig> ParseSyncConfig(std::string_view text) {
  // Starting from the defaults is what lets a key missing from the text keep its default.
  syncConfig config = defaultSyncConfig();
  TreeBuilder builder;
  bool has_document = false;
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    // Called once, so later documents are not read. It returns false when the text holds no
    // document, and the defaults are then returned.
    has_document = parser.HandleNextDocument(builder);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return base::Errorf("yaml: %s", e.msg);
    return base::Errorf("yaml: line %d: %s", e.mark.line + 1, e.msg);
  }
  NodePtr root = builder.root();
  if (!has_document || !root) return config;

  Decoder decoder;
  switch (root->kind) {
    case Node::Kind::kNull:
      // A null document gives empty settings, not the defaults; validate refuses them because the
      // format lacks "%i".
      return syncConfig{};
    case Node::Kind::kScalar:
    case Node::Kind::kSequence:
      decoder.Fail(*root, "keystone.syncConfig");
      return decoder.Result();
    case Node::Kind::kMapping:
      break;
  }
  // Children alternate, so i is a key and i + 1 its value. A repeated key simply writes its field
  // again, but an error from its earlier value still counts.
  for (size_t i = 0; i + 1 < root->children.size(); i += 2) {
    const Node& key = *root->children[i];
    const NodePtr& value = root->children[i + 1];
    if (key.kind != Node::Kind::kScalar) continue;
    if (key.value == "data_types_to_sync") {
      decoder.List(value, &config.DataTypesToSync);
    } else if (key.value == "namespace_format") {
      decoder.Scalar(value, &config.NamespaceFormat);
    } else if (key.value == "projects_black_list") {
      decoder.List(value, &config.ProjectBlackList);
    }
  }
  // Tested after the whole mapping is read, so one error text lists the wrong shapes of all three
  // settings.
  if (base::Error err = decoder.Result()) return err;
  return config;
}

base::Result<syncConfig> newSyncConfigFromFile(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) {
    KLOG(ERROR) << base::format::Sprintf("yamlFile get err   #%v ", text.err);
    return text.err;
  }
  base::Result<syncConfig> config = ParseSyncConfig(text.value);
  if (!config.ok()) {
    KLOG(ERROR) << base::format::Sprintf("Unmarshal: %v", config.err);
    return config.err;
  }
  return config;
}

base::Error syncConfig::validate() const {
  if (NamespaceFormat.find("%i") == std::string::npos) {
    return base::Errorf("format string should comprise a %%i substring (keystone project id)");
  }
  const std::string sample =
      ReplaceAll(ReplaceAll(ReplaceAll(NamespaceFormat, "%i", "aa"), "%n", "aa"), "%d", "aa");
  if (!IsValidName(sample)) {
    return base::Error(
        "namespace name must consist of alphanumeric characters, '-', '_' or '.', and must start and end "
        "with an "
        "alphanumeric character");
  }
  // An empty list passes, and a run with it then makes no requests.
  for (const std::string& type : DataTypesToSync) {
    bool allowed = false;
    for (const std::string& a : allowedDataTypes()) allowed |= type == a;
    if (!allowed) {
      std::string joined;
      for (const std::string& a : allowedDataTypes()) joined += (joined.empty() ? "" : ",") + a;
      return base::Errorf("Unsupported data type to sync: %v. Available values: %v", type, joined);
    }
  }
  return {};
}

std::string syncConfig::formatNamespaceName(std::string_view project_id, std::string_view project_name,
                                            std::string_view domain_id) const {
  std::string name = ReplaceAll(NamespaceFormat, "%i", project_id);
  name = ReplaceAll(std::move(name), "%n", project_name);
  name = ReplaceAll(std::move(name), "%d", domain_id);
  if (name.size() <= kMaxNamespaceLength) return name;
  KLOG(WARNING) << base::format::Sprintf(
      "Generated namespace name '%v' exceeds the maximum possible length of 63 characters. Just Keystone "
      "project "
      "id '%v' will be used as the namespace name.",
      name, std::string(project_id));
  return std::string(project_id);
}

}  // namespace keystone
