// JSON in and out, the way the API server, Keystone and the policy texts
// expect it.
//
// Reading: ParseFirst / ParseFirstFrom take the first JSON value of their
// input and ignore what follows (a request body, the policy file); ParseWhole
// wants exactly one value with only white space around it (a ConfigMap text).
// Both build a generic tree (nlohmann::json):
//   - object members are kept in ascending byte order of their names; when one
//     object names a member twice, the later value replaces the earlier one;
//   - every number is held as a double (-0 included); a number too large for a
//     double is refused;
//   - inside strings every byte that does not belong to valid UTF-8 text, and
//     every \u escape of an unpaired surrogate, reads as U+FFFD;
//   - objects and arrays nest at most kMaxDepth levels deep; deeper input is
//     refused with an error instead of exhausting the stack.
// Errors carry the texts the callers show: "EOF" (ErrorKind::kEndOfInput)
// when the input ends before a value begins, "unexpected EOF" when it ends
// inside the value (ParseWhole says "unexpected end of JSON input" for both),
// and syntax errors that name the offending character and what was expected
// ("invalid character 'x' looking for beginning of value").
//
// Writing: WriteIndented gives the two-space indented form with "\n" line
// ends and no trailing line end; WriteCompact the same without any white
// space. Members stand in their stored order (byte order for Value, insertion
// order for OrderedValue); < > & U+2028 U+2029 are escaped as \u003c \u003e
// \u0026 \u2028 \u2029; numbers are written as ECMAScript's number-to-string
// writes a double (1 for 1.0, 1e+21, 1e-7).
//
// Record reading: Field finds the member that fills a record field (see its
// comment for the rule), Member and StringMember find one by its exact name,
// the Read* helpers fill text fields and TypeError
// builds the error for a value of the wrong kind.
//
// Everything here is a pure function of its arguments and thread-safe; no
// exception leaves this component.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace json {

using Value = nlohmann::json;                 // members in byte order
using OrderedValue = nlohmann::ordered_json;  // members in insertion order

// Objects and arrays nested deeper than this are refused.
inline constexpr int kMaxDepth = 512;

// The first JSON value of `text`; anything after it is ignored, even bytes
// that are not JSON.
base::Result<Value> ParseFirst(std::string_view text);

// A pull source for ParseFirstFrom: fills at most `size` bytes of `buf` and
// returns how many it filled, 0 at the end of input, or an error that is
// passed on unchanged.
using ReadFunc = std::function<base::Result<size_t>(char* buf, size_t size)>;

// As ParseFirst, reading chunk by chunk from `read` and stopping as soon as
// the first value is complete: the input after it is never read.
base::Result<Value> ParseFirstFrom(const ReadFunc& read);

// Exactly one JSON value with nothing but white space around it.
base::Result<Value> ParseWhole(std::string_view text);

std::string WriteIndented(const Value& v);
std::string WriteIndented(const OrderedValue& v);
std::string WriteCompact(const Value& v);
std::string WriteCompact(const OrderedValue& v);

// A double as ECMAScript's number-to-string writes it. NaN and the
// infinities, which JSON cannot hold, are written as null.
std::string FormatNumber(double d);

// The same tree with members in insertion order, so that fields with a fixed
// order can be added after the copied members.
OrderedValue ToOrdered(const Value& v);

// "string", "number", "object", "array", "bool" or "null".
std::string KindName(const Value& v);

// The member of `object` that fills the record field named `json_name`: the
// member with exactly that name, else the first member, in byte order, whose
// name equals it without regard to ASCII letter case. So when an object names
// a field twice in different cases, the exact spelling wins, and among other
// spellings the one first in byte order ("VERBS" before "Verbs"); every other
// spelling is ignored, whatever its value. nullptr when no member matches or
// `object` is not an object.
const Value* Field(const Value& object, std::string_view json_name);

// The member of `object` named exactly `name` (no case folding: the way the
// Kubernetes API reads its objects), or a null value when there is none or
// `object` is not an object. Lookups chain: Member(Member(j, "metadata"), "name").
const Value& Member(const Value& object, std::string_view name);
// The text of the member named exactly `name` when it is a string, else "".
std::string StringMember(const Value& object, std::string_view name);

// The type error for `found`, met where a value of type `want` was expected.
// `where` names the member by its path ("token.user.name", "[2].match[0].type")
// or is empty for the top-level value:
//   json: cannot unmarshal number into field token.user.name of type string
//   json: cannot unmarshal object into value of type policyList
base::Error TypeError(const Value& found, std::string_view where, std::string_view want);

// Record field readers. `member` is what Field returned; absent (nullptr) or
// null leaves the field as it is (empty, or absent for optional ones). A value
// of another kind gives the TypeError for `where`.
base::Error ReadString(const Value* member, std::string_view where, std::string* out);
base::Error ReadOptionalString(const Value* member, std::string_view where, std::optional<std::string>* out);
// A list of texts: an array of strings, a null element reads as the empty
// text. `out` stays absent for a missing or null member; [] gives an empty list.
base::Error ReadStringList(const Value* member, std::string_view where,
                           std::optional<std::vector<std::string>>* out);

}  // namespace json
