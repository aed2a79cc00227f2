// Header: an ordered list of HTTP header fields, the one form that the HTTP
// client and the HTTPS server can share. Names are compared without regard to
// ASCII letter case; Add and Set keep the spelling they are given. A value
// type: copies are independent; not for concurrent writes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name by one with this value.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of the name, or "" when there is none.
  std::string Get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace base
