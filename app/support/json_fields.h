// Declarative readers of fixed JSON records: required, optional and defaulted fields.
//
// This header includes nlohmann's full json.hpp (the templates below need the complete
// type). Only the stores that read records include it; keep it out of other headers.
//
//   Result<Marker> read_marker(const nlohmann::json& v) {
//     Marker m;
//     if (auto s = read_record(v, UnknownKeys::refuse, required("line", m.line),
//                              optional("createdAt", m.created_at),
//                              optional_or("count", m.count, 0),
//                              required("authority", m.authority, read_authority),
//                              required("records", m.records, array_of(read_entry)));
//         !s)
//       return std::unexpected(s.error());
//     return m;
//   }
//
// Errors (context: the path of the value, such as "records[3].authority.runId"):
//   json_not_object   the record is not an object
//   json_unknown_key  a key the record does not declare, under UnknownKeys::refuse
//   json_missing_key  a required key is absent
//   json_wrong_type   null where a value is required, or a value of another type
//   json_bad_value    for reader callbacks: right type, but not a value they accept
// A reader callback (const nlohmann::json&) -> Result<T> may be a record reader of its
// own: the path of the field is put in front of the context of these five codes, so a
// leaf callback fails with an empty context. Errors with other codes pass unchanged.
//
// Built-in targets: std::string; bool; std::uint64_t (an unsigned integer only, so 1.0,
// 1e3 and -1 are wrong type); std::int64_t (any integer that fits); double (any number);
// nlohmann::json (anything, null included, copied); std::vector<T> and
// std::map<std::string, T> of those. On failure the target record is partly filled.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace tesselin::support {

enum class UnknownKeys { refuse, ignore };

namespace json_fields_detail {

// Built-in leaf readers; each fails with an empty context.
Status read_leaf(const nlohmann::json& value, std::string& target);
Status read_leaf(const nlohmann::json& value, bool& target);
Status read_leaf(const nlohmann::json& value, std::uint64_t& target);
Status read_leaf(const nlohmann::json& value, std::int64_t& target);
Status read_leaf(const nlohmann::json& value, double& target);
Status read_leaf(const nlohmann::json& value, nlohmann::json& target);

// Puts `segment` ("key" or "[3]") in front of a field-reader error's path.
Error under(std::string_view segment, Error error);
std::string index_segment(std::size_t index);
Status check_known_keys(const nlohmann::json& object, const std::string_view* keys,
                        std::size_t count);

template <class Read>
using ReadValue = typename std::remove_cvref_t<
    std::invoke_result_t<const Read&, const nlohmann::json&>>::value_type;

template <class T>
struct LeafReader {
  Result<T> operator()(const nlohmann::json& value) const {
    T target{};
    if (Status s = read_leaf(value, target); !s) return std::unexpected(std::move(s.error()));
    return target;
  }
};

template <class T>
struct DefaultReaderOf {
  using type = LeafReader<T>;
};

template <class Read>
struct ArrayReader;
template <class Read>
struct MapReader;

template <class T>
struct DefaultReaderOf<std::vector<T>> {
  using type = ArrayReader<typename DefaultReaderOf<T>::type>;
};
template <class T>
struct DefaultReaderOf<std::map<std::string, T, std::less<>>> {
  using type = MapReader<typename DefaultReaderOf<T>::type>;
};
template <class T>
struct DefaultReaderOf<std::map<std::string, T>> {
  using type = MapReader<typename DefaultReaderOf<T>::type>;
};

template <class T>
using DefaultReader = typename DefaultReaderOf<T>::type;

template <class Read>
struct ArrayReader {
  Read read;
  Result<std::vector<ReadValue<Read>>> operator()(const nlohmann::json& value) const {
    if (!value.is_array()) return fail("json_wrong_type");
    std::vector<ReadValue<Read>> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto element = read(value[i]);
      if (!element) return std::unexpected(under(index_segment(i), std::move(element.error())));
      out.push_back(std::move(*element));
    }
    return out;
  }
};

template <class Read>
struct MapReader {
  Read read;
  Result<std::map<std::string, ReadValue<Read>, std::less<>>> operator()(
      const nlohmann::json& value) const {
    if (!value.is_object()) return fail("json_wrong_type");
    std::map<std::string, ReadValue<Read>, std::less<>> out;
    for (const auto& [key, member] : value.items()) {
      auto element = read(member);
      if (!element) return std::unexpected(under(key, std::move(element.error())));
      out.emplace_hint(out.end(), key, std::move(*element));
    }
    return out;
  }
};

// A read result into a target of a possibly different but assignable type (a
// std::map<std::string, T> from the transparent map a MapReader yields, say).
template <class T, class R>
void assign(T& target, R&& value) {
  if constexpr (std::is_assignable_v<T&, R&&>) {
    target = std::forward<R>(value);
  } else {
    target = T(value.begin(), value.end());
  }
}

template <class T, class Read>
struct Required {
  std::string_view key;
  T& target;
  Read read;
  Status apply(const nlohmann::json* value) const {
    if (value == nullptr) return fail("json_missing_key", std::string(key));
    if (value->is_null() && !std::is_same_v<T, nlohmann::json>) {
      return fail("json_wrong_type", std::string(key));
    }
    auto result = read(*value);
    if (!result) return std::unexpected(under(key, std::move(result.error())));
    assign(target, std::move(*result));
    return {};
  }
};

template <class T, class Read>
struct Optional {
  std::string_view key;
  std::optional<T>& target;
  Read read;
  Status apply(const nlohmann::json* value) const {
    if (value == nullptr || value->is_null()) {
      target.reset();
      return {};
    }
    auto result = read(*value);
    if (!result) return std::unexpected(under(key, std::move(result.error())));
    target.emplace();
    assign(*target, std::move(*result));
    return {};
  }
};

template <class T, class Read>
struct OptionalOr {
  std::string_view key;
  T& target;
  T fallback;
  Read read;
  Status apply(const nlohmann::json* value) const {
    if (value == nullptr || value->is_null()) {
      target = fallback;
      return {};
    }
    auto result = read(*value);
    if (!result) return std::unexpected(under(key, std::move(result.error())));
    assign(target, std::move(*result));
    return {};
  }
};

template <class Field>
Status apply_field(const nlohmann::json::object_t& object, const Field& field) {
  const auto found = object.find(field.key);
  return field.apply(found == object.end() ? nullptr : &found->second);
}

}  // namespace json_fields_detail

// A required field: absent is "json_missing_key", null or another type "json_wrong_type".
template <class T>
auto required(std::string_view key, T& target) {
  return json_fields_detail::Required<T, json_fields_detail::DefaultReader<T>>{key, target, {}};
}
template <class T, class Read>
auto required(std::string_view key, T& target, Read read) {
  return json_fields_detail::Required<T, Read>{key, target, std::move(read)};
}

// An optional field: absent and null both leave the target empty.
template <class T>
auto optional(std::string_view key, std::optional<T>& target) {
  return json_fields_detail::Optional<T, json_fields_detail::DefaultReader<T>>{key, target, {}};
}
template <class T, class Read>
auto optional(std::string_view key, std::optional<T>& target, Read read) {
  return json_fields_detail::Optional<T, Read>{key, target, std::move(read)};
}

// An optional field with a value for absent and null.
template <class T>
auto optional_or(std::string_view key, T& target, std::type_identity_t<T> fallback) {
  return json_fields_detail::OptionalOr<T, json_fields_detail::DefaultReader<T>>{
      key, target, std::move(fallback), {}};
}
template <class T, class Read>
auto optional_or(std::string_view key, T& target, std::type_identity_t<T> fallback, Read read) {
  return json_fields_detail::OptionalOr<T, Read>{key, target, std::move(fallback), std::move(read)};
}

// Readers of arrays and string-keyed maps whose elements another reader reads.
template <class Read>
auto array_of(Read read) {
  return json_fields_detail::ArrayReader<Read>{std::move(read)};
}
template <class Read>
auto map_of(Read read) {
  return json_fields_detail::MapReader<Read>{std::move(read)};
}

// Reads the declared fields of an object, in the order given, stopping at the first
// error. Under UnknownKeys::refuse a key outside the declared ones is refused first.
template <class... Fields>
Status read_record(const nlohmann::json& value, UnknownKeys unknown, const Fields&... fields) {
  if (!value.is_object()) return fail("json_not_object");
  const auto& object = value.get_ref<const nlohmann::json::object_t&>();
  if (unknown == UnknownKeys::refuse) {
    const std::array<std::string_view, sizeof...(Fields)> keys{fields.key...};
    if (Status s = json_fields_detail::check_known_keys(value, keys.data(), keys.size()); !s) {
      return s;
    }
  }
  Status status;
  static_cast<void>(((status = json_fields_detail::apply_field(object, fields)) && ...));
  return status;
}

}  // namespace tesselin::support
