/*
 * Turns JSON into policy records, and policy records back into text for logs. The two reading
 * functions differ only in how they parse; both then pass the value to ReadList, which descends
 * through policies, sections and match entries. Each level hands its path down so that an error
 * can name the place, and the first error goes straight up. The log text comes in two forms,
 * indented JSON and Go syntax, and both keep an absent list apart from an empty one. No state is
 * shared between calls.
 */
#include "pkg/identity/keystone/policy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <utility>

#include "pkg/base/cleanup.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/json/json.h"

namespace keystone {
namespace {

// Extends the path used in errors by one member: "[2].match[0]" and "type" give
// "[2].match[0].type".
std::string Join(std::string_view where, std::string_view member) {
  return std::string(where) + "." + std::string(member);
}

// Pairs a JSON member name with the field it fills, as a pointer to member, so that one
// ReadSection can serve both section types.
template <typename Spec>
using ListMember = std::pair<const char*, TextList Spec::*>;
template <typename Spec>
using TextMember = std::pair<const char*, std::optional<std::string> Spec::*>;

// A section of a policy ("resource", "nonresource"): absent as null, else an
// object whose lists and then texts are read in the order given; the first
// malformed member ends the reading.
template <typename Spec>
base::Error ReadSection(const json::Value& v, const std::string& where, std::string_view type,
                        std::initializer_list<ListMember<Spec>> lists,
                        std::initializer_list<TextMember<Spec>> texts, std::unique_ptr<Spec>* out) {
  // Returns before out is touched, so the caller's pointer stays empty and the section counts as
  // absent. An object, even an empty one, creates the section.
  if (v.is_null()) return {};
  if (!v.is_object()) return json::TypeError(v, where, type);
  auto spec = std::make_unique<Spec>();
  for (const auto& [name, field] : lists) {
    // The dereference binds tighter than the member access, so this is the address, inside the new
    // section, of the field the table names.
    if (auto err = json::ReadStringList(json::Field(v, name), Join(where, name), &(*spec.*field))) return err;
  }
  for (const auto& [name, field] : texts) {
    if (auto err = json::ReadOptionalString(json::Field(v, name), Join(where, name), &(*spec.*field)))
      return err;
  }
  *out = std::move(spec);
  // The output is assigned only after the last member was read; an error above frees the
  // half-filled section and leaves the output as it was.
  return {};
}

base::Error ReadResource(const json::Value& v, const std::string& where,
                         std::unique_ptr<resourcePolicySpec>* out) {
  using Spec = resourcePolicySpec;
  // The order in the braces is the reading order: a section with malformed "verbs" and a malformed
  // "namespace" reports "verbs".
  return ReadSection<Spec>(v, where, "resourcePolicySpec",
                           {{"verbs", &Spec::Verbs}, {"resources", &Spec::Resources}},
                           {{"version", &Spec::APIGroup}, {"namespace", &Spec::Namespace}}, out);
}

base::Error ReadNonResource(const json::Value& v, const std::string& where,
                            std::unique_ptr<nonResourcePolicySpec>* out) {
  using Spec = nonResourcePolicySpec;
  return ReadSection<Spec>(v, where, "nonResourcePolicySpec", {{"verbs", &Spec::Verbs}},
                           {{"path", &Spec::NonResourcePath}}, out);
}

// Null leaves the list absent, while an empty array gives a present list without entries. The
// written form keeps this difference, as null and as [].
base::Error ReadMatch(const json::Value& v, const std::string& where,
                      std::optional<std::vector<policyMatch>>* out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return json::TypeError(v, where, "[]policyMatch");
  std::vector<policyMatch> entries;
  for (size_t i = 0; i < v.size(); ++i) {
    const json::Value& e = v[i];
    std::string at = base::format::Sprintf("%s[%d]", where, i);
    policyMatch m;
    if (!e.is_null()) {
      if (!e.is_object()) return json::TypeError(e, at, "policyMatch");
      if (auto err = json::ReadString(json::Field(e, "type"), Join(at, "type"), &m.Type)) return err;
      if (auto err = json::ReadStringList(json::Field(e, "values"), Join(at, "values"), &m.Values))
        return err;
    }
    // A null element arrives here with m still at its defaults. It is added all the same, so that
    // entry i of the list is element i of the array.
    entries.push_back(std::move(m));
  }
  *out = std::move(entries);
  return {};
}

// Returns the whole list or the first error; the policies read before an error are freed with pl.
// The path of a wrong top-level value is empty because no member leads to it.
base::Result<policyList> ReadList(const json::Value& v) {
  policyList pl;
  if (v.is_null()) return pl;
  if (!v.is_array()) return json::TypeError(v, "", "policyList");
  pl.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const json::Value& e = v[i];
    if (e.is_null()) {
      // Keeps the element's place in the list. Code that walks a policy list must therefore test
      // each entry for null before using it, as WritePolicyList does.
      pl.push_back(nullptr);
      continue;
    }
    std::string at = base::format::Sprintf("[%d]", i);
    if (!e.is_object()) return json::TypeError(e, at, "policy");
    auto p = std::make_unique<policy>();
    // A missing member skips the reader and leaves the section absent, the same result as an
    // explicit null.
    if (const json::Value* m = json::Field(e, "resource")) {
      if (auto err = ReadResource(*m, at + ".resource", &p->ResourceSpec)) return err;
    }
    if (const json::Value* m = json::Field(e, "nonresource")) {
      if (auto err = ReadNonResource(*m, at + ".nonresource", &p->NonResourceSpec)) return err;
    }
    if (const json::Value* m = json::Field(e, "match")) {
      if (auto err = ReadMatch(*m, at + ".match", &p->Match)) return err;
    }
    pl.push_back(std::move(p));
  }
  return pl;
}

json::OrderedValue TextsJSON(const TextList& l) {
  if (!l) return nullptr;
  json::OrderedValue a = json::OrderedValue::array();
  for (const auto& s : *l) a.push_back(s);
  return a;
}

json::OrderedValue TextJSON(const std::optional<std::string>& t) {
  if (!t) return nullptr;
  return *t;
}

// Absent sections are skipped, but "match" is written in both cases, so a policy with nothing set
// comes out as an object holding only a null "match". The assignments follow the member order the
// header promises.
json::OrderedValue PolicyJSON(const policy& p) {
  json::OrderedValue o = json::OrderedValue::object();
  if (p.ResourceSpec) {
    const auto& r = *p.ResourceSpec;
    json::OrderedValue s = json::OrderedValue::object();
    s["verbs"] = TextsJSON(r.Verbs);
    s["resources"] = TextsJSON(r.Resources);
    s["version"] = TextJSON(r.APIGroup);
    s["namespace"] = TextJSON(r.Namespace);
    o["resource"] = std::move(s);
  }
  if (p.NonResourceSpec) {
    const auto& n = *p.NonResourceSpec;
    json::OrderedValue s = json::OrderedValue::object();
    s["verbs"] = TextsJSON(n.Verbs);
    s["path"] = TextJSON(n.NonResourcePath);
    o["nonresource"] = std::move(s);
  }
  if (!p.Match) {
    o["match"] = nullptr;
  } else {
    json::OrderedValue a = json::OrderedValue::array();
    for (const auto& m : *p.Match) {
      json::OrderedValue e = json::OrderedValue::object();
      e["type"] = m.Type;
      e["values"] = TextsJSON(m.Values);
      a.push_back(std::move(e));
    }
    o["match"] = std::move(a);
  }
  return o;
}

// Gives []string(nil) for an absent list, []string{} for an empty one and []string{"get", "list"}
// for two verbs.
std::string GoTexts(const TextList& l) {
  if (!l) return "[]string(nil)";
  std::string out = "[]string{";
  for (size_t i = 0; i < l->size(); ++i) {
    if (i) out += ", ";
    out += base::format::Quote((*l)[i]);
  }
  return out + "}";
}

// An optional text as a pointer would show: nil, or the quoted text behind "&".
std::string GoText(const std::optional<std::string>& t) {
  return t ? "&" + base::format::Quote(*t) : std::string("(*string)(nil)");
}

}  // namespace

base::Result<policyList> newFromFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open %s: %s", path, base::ErrnoText(errno));
  // Closes the descriptor on every return below, parse and type errors included.
  base::Cleanup close_fd([fd] { ::close(fd); });
  // Hands the parser up to size bytes a call, and 0 at the end of the file. A read interrupted by
  // a signal is repeated, since EINTR says nothing about the file. The function refers to path, so
  // it must not outlive this call.
  json::ReadFunc read = [fd, &path](char* buf, size_t size) -> base::Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Errorf("read %s: %s", path, base::ErrnoText(errno));
    }
  };
  auto v = json::ParseFirstFrom(read);
  if (!v.ok()) return v.err;
  return ReadList(v.value);
}

base::Result<policyList> parsePolicies(std::string_view text) {
  auto v = json::ParseWhole(text);
  if (!v.ok()) return v.err;
  return ReadList(v.value);
}

std::string WritePolicyList(const policyList& pl) {
  json::OrderedValue a = json::OrderedValue::array();
  // PolicyJSON takes a reference, so an empty entry has to be turned into null here.
  for (const auto& p : pl) a.push_back(p ? PolicyJSON(*p) : json::OrderedValue(nullptr));
  return json::WriteIndented(a);
}

std::string WritePolicy(const policy& p) { return json::WriteIndented(PolicyJSON(p)); }

// The reference flag changes only the outermost "&"; present sections carry their own because they
// are held by pointer, and match entries carry none because they are values. An empty policy
// without the flag gives keystone.policy{ResourceSpec:(*keystone.resourcePolicySpec)(nil),
// NonResourceSpec:(*keystone.nonResourcePolicySpec)(nil), Match:[]keystone.policyMatch(nil)}.
std::string GoSyntax(const policy& p, bool reference) {
  std::string out = reference ? "&keystone.policy{" : "keystone.policy{";
  out += "ResourceSpec:";
  if (p.ResourceSpec) {
    const auto& r = *p.ResourceSpec;
    out += "&keystone.resourcePolicySpec{Verbs:" + GoTexts(r.Verbs) + ", Resources:" + GoTexts(r.Resources) +
           ", APIGroup:" + GoText(r.APIGroup) + ", Namespace:" + GoText(r.Namespace) + "}";
  } else {
    out += "(*keystone.resourcePolicySpec)(nil)";
  }
  out += ", NonResourceSpec:";
  if (p.NonResourceSpec) {
    const auto& n = *p.NonResourceSpec;
    out += "&keystone.nonResourcePolicySpec{Verbs:" + GoTexts(n.Verbs) +
           ", NonResourcePath:" + GoText(n.NonResourcePath) + "}";
  } else {
    out += "(*keystone.nonResourcePolicySpec)(nil)";
  }
  out += ", Match:";
  if (!p.Match) {
    out += "[]keystone.policyMatch(nil)";
  } else {
    out += "[]keystone.policyMatch{";
    for (size_t i = 0; i < p.Match->size(); ++i) {
      const auto& m = (*p.Match)[i];
      if (i) out += ", ";
      out +=
          "keystone.policyMatch{Type:" + base::format::Quote(m.Type) + ", Values:" + GoTexts(m.Values) + "}";
    }
    out += "}";
  }
  return out + "}";
}

}  // namespace keystone
