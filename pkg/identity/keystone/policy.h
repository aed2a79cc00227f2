// The policy records, their JSON format and their written form.
//
// A policy list is read from the policy file (newFromFile: the first JSON
// value of the file) or from the "policies" text of the policy ConfigMap
// (parsePolicies: the whole text, exactly one value). Both readings follow
// the same rules:
//   - the value is an array of policies, or null for an empty list; a null
//     element stays in the list as an empty entry (a null pointer);
//   - a member fills the field whose JSON name equals it exactly, else the one
//     it equals without regard to ASCII letter case; when an object spells one
//     field several ways, the exact spelling wins, and among the others the
//     first in byte order; members that fill no field are ignored;
//   - null leaves a field absent (no section, no text, no list); a null
//     element of a text list reads as the empty text, a null element of
//     "match" as an entry with an empty type and no values;
//   - a value of the wrong kind fails the whole reading with an error that
//     names the kind found and the member it was meant for; the first such
//     value in reading order (policies in order, then their members in the
//     order of the tables below) is the one reported.
// A list that failed to read is never handed out: on error the list is empty.
//
// Ownership: a list belongs to whoever read it until it is installed in an
// Authorizer, which then owns it whole. Records are never shared between two
// lists; installing a list in an Authorizer sorts the text lists inside it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace keystone {

using TextList = std::optional<std::vector<std::string>>;  // absent (null) or a list

struct resourcePolicySpec {
  TextList Verbs;                        // "verbs"
  TextList Resources;                    // "resources"
  std::optional<std::string> APIGroup;   // "version": the API group, not its version
  std::optional<std::string> Namespace;  // "namespace"
};

struct nonResourcePolicySpec {
  TextList Verbs;                              // "verbs"
  std::optional<std::string> NonResourcePath;  // "path"
};

struct policyMatch {
  std::string Type;  // "type"
  TextList Values;   // "values"
};

struct policy {
  std::unique_ptr<resourcePolicySpec> ResourceSpec;        // "resource"
  std::unique_ptr<nonResourcePolicySpec> NonResourceSpec;  // "nonresource"
  std::optional<std::vector<policyMatch>> Match;           // "match"
};

// In order; an empty entry (nullptr) stands for a JSON null in the array.
using policyList = std::vector<std::unique_ptr<policy>>;

// Reads the policy file at `path`: the first JSON value of the file, through
// a 4096-byte buffer; nothing after that value is read. Errors: the open or
// read error naming the path ("open /x: no such file or directory"), "EOF"
// for a file without any value, "unexpected EOF" for one that ends inside
// it, and the syntax and type errors of the format.
base::Result<policyList> newFromFile(const std::string& path);

// Reads a ConfigMap text whole: exactly one JSON value with only white space
// around it. An empty text, white space alone or a value cut short gives
// "unexpected end of JSON input"; text after the value is a syntax error.
base::Result<policyList> parsePolicies(std::string_view text);

// The written form used by log lines: JSON with two-space indentation,
// members in table order, absent sections left out, absent lists and texts
// as null, an empty entry as null.
std::string WritePolicyList(const policyList& pl);
std::string WritePolicy(const policy& p);

// Go-like %#v renderings for log lines: "keystone.policy{ResourceSpec:...}",
// with a leading "&" when `reference` is set.
std::string GoSyntax(const policy& p, bool reference);

}  // namespace keystone
