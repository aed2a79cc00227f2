// Reading records out of a JSON tree: field lookup by name and the typed
// readers with their Go-style type errors.
#include <utility>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/json/json.h"

namespace json {

std::string KindName(const Value& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

const Value* Field(const Value& object, std::string_view json_name) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const Value::object_t&>();
  auto it = members.find(std::string(json_name));
  if (it != members.end()) return &it->second;
  for (const auto& [key, member] : members) {
    if (base::EqualFold(key, json_name)) return &member;
  }
  return nullptr;
}

const Value& Member(const Value& object, std::string_view name) {
  static const Value kNull;
  if (!object.is_object()) return kNull;
  const auto& members = object.get_ref<const Value::object_t&>();
  auto it = members.find(name);
  return it != members.end() ? it->second : kNull;
}

std::string StringMember(const Value& object, std::string_view name) {
  const Value& v = Member(object, name);
  return v.is_string() ? v.get_ref<const std::string&>() : std::string();
}

base::Error TypeError(const Value& found, std::string_view where, std::string_view want) {
  if (where.empty()) {
    return base::Errorf("json: cannot unmarshal %s into value of type %s", KindName(found), want);
  }
  return base::Errorf("json: cannot unmarshal %s into field %s of type %s", KindName(found), where, want);
}

base::Error ReadString(const Value* member, std::string_view where, std::string* out) {
  if (member == nullptr || member->is_null()) return {};
  if (!member->is_string()) return TypeError(*member, where, "string");
  *out = member->get_ref<const std::string&>();
  return {};
}

base::Error ReadOptionalString(const Value* member, std::string_view where, std::optional<std::string>* out) {
  if (member == nullptr || member->is_null()) return {};
  if (!member->is_string()) return TypeError(*member, where, "string");
  *out = member->get_ref<const std::string&>();
  return {};
}

base::Error ReadStringList(const Value* member, std::string_view where,
                           std::optional<std::vector<std::string>>* out) {
  if (member == nullptr || member->is_null()) return {};
  if (!member->is_array()) return TypeError(*member, where, "[]string");
  std::vector<std::string> list;
  const auto& elements = member->get_ref<const Value::array_t&>();
  list.reserve(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    const Value& e = elements[i];
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get_ref<const std::string&>());
    } else {
      return TypeError(e, base::format::Sprintf("%s[%d]", where, i), "string");
    }
  }
  *out = std::move(list);
  return {};
}

}  // namespace json
