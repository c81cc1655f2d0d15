/*
 * Resolves this program's place from the app identifier on each call and then compares the record
 * with it. When the place cannot be resolved, that error is answered and the record is not looked
 * at.
 */
#include "desktop/record_channel.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/app_config.h"
#include "runtime_binding/runtime_binding.h"

namespace tesselin::desktop {

support::Result<void, std::string> check_record_channel_of_this_build(
    const nlohmann::json& record) {
  auto place = runtime_binding::this_program_place(app_identifier());
  if (!place) return std::unexpected(std::move(place).error());
  return runtime_binding::check_record_runtime_channel(record, *place);
}

}  // namespace tesselin::desktop
