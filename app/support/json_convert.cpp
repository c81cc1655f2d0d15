/*
 * Rebuilds a JSON tree as the other of nlohmann's two object flavours. Both public functions call
 * the same recursive template with source and target types swapped, so a change to one kind of
 * value affects both directions.
 */
#include "support/json_convert.h"

#include <nlohmann/json.hpp>

namespace tesselin::support {
namespace {

// One walk for both directions; containers recurse, scalars are taken over by kind so
// that an unsigned or a float never turns into another kind of number.
template <class To, class From>
To convert(const From& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      // Starting from an explicit object keeps an empty source object as {}; a default-constructed
      // To is null. The array case does the same for [].
      To out = To::object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        // On an ordered target a new key is appended, so members end up in the source's iteration
        // order.
        out[it.key()] = convert<To>(it.value());
      }
      return out;
    }
    case nlohmann::json::value_t::array: {
      To out = To::array();
      for (const auto& element : value) out.push_back(convert<To>(element));
      return out;
    }
    case nlohmann::json::value_t::string:
      return To(value.template get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return To(value.template get<bool>());
    // The exact 64-bit type picks the constructor, and with it the number kind stored in the
    // result.
    case nlohmann::json::value_t::number_integer:
      return To(value.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return To(value.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return To(value.template get<double>());
    case nlohmann::json::value_t::binary:
      return To::binary(value.get_binary());
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
  }
  return To();
}

}  // namespace

nlohmann::json to_plain_json(const nlohmann::ordered_json& value) {
  return convert<nlohmann::json>(value);
}

nlohmann::ordered_json to_ordered_json(const nlohmann::json& value) {
  return convert<nlohmann::ordered_json>(value);
}

}  // namespace tesselin::support
