// The manifest of the projections made for a Journey (".ostrel/projections/current.json" at
// its registered workspace root), proved to be the Journey's own and to lie inside the
// workspace, and the notices the page is given about them. It is only ever read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tesselin::journeys {

inline constexpr std::uint64_t kProjectionManifestMaxBytes = 1'048'576;

// The member names of the manifest's `projections` object.
std::set<std::string> collect_projection_ids(const nlohmann::json& projections);

// {journeyId, operational, tactical, strategic, errors}: the three projections are always
// null (no view of this program shows one yet) and `errors` holds at least one entry. A
// fault of the manifest becomes its one entry, never a failure. Anything but a regular file
// in the manifest's place is refused without being opened for reading.
nlohmann::ordered_json read_journey_projection_manifest(const std::filesystem::path& workspace,
                                                        std::string_view journey_id);

}  // namespace tesselin::journeys
