// The catalog of models the local Pi can use, read from the table Pi prints with
// "--list-models", and the merge of what the user's own Pi lists with what this
// application's Pi runs can reach.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/child_process.h"
#include "support/result.h"

namespace tesselin::toolchain {

struct PiModelRow {
  std::string provider;
  std::string model;
  std::uint64_t context_window = 0;
  std::uint64_t max_output = 0;
  bool thinking = false;
  bool images = false;
  bool available = true;
  friend bool operator==(const PiModelRow&, const PiModelRow&) = default;
};

inline constexpr std::size_t kPiModelCatalogMaxRows = 5000;

// "200K" is 200000, "1.5M" 1500000, "2e3" 2000: a non-negative finite decimal number, times
// 1000 for a final "K" or 1000000 for "M", truncated, saturating at 2^64 - 1.
support::Result<std::uint64_t, std::string> parse_catalog_count(std::string_view cell);

// The rows of one table as Pi prints it (every row available). A row whose provider or
// model name is not one the settings can hold is left out rather than failing the whole
// catalog: Pi's own catalog holds such names ("@cf/..."), and one of them must not cost the
// user every other model.
support::Result<std::vector<PiModelRow>, std::string> read_pi_model_table(std::string_view text);

// How long one listing may take and how much of its output is kept; a Pi that hangs (an
// extension waiting, a lock) is killed with its group rather than holding the command.
struct PiModelCatalogLimits {
  std::chrono::milliseconds deadline{std::chrono::seconds(60)};
  std::size_t output_bytes = 8 << 20;
};

// Runs one prepared listing to its end, within the limits, and reads its table.
support::Result<std::vector<PiModelRow>, std::string> read_pi_model_catalog(
    platform::ChildSpec spec, const PiModelCatalogLimits& limits = {});

// Every row of the first table in order (duplicates kept), available when the second lists
// the same provider and model; then the second's rows not listed yet, once each.
std::vector<PiModelRow> merge_pi_model_catalogs(const std::vector<PiModelRow>& first,
                                                const std::vector<PiModelRow>& second);

// [{"provider", "model", "contextWindow", "maxOutput", "thinking", "images", "available"}].
nlohmann::ordered_json pi_model_rows_to_json(const std::vector<PiModelRow>& rows);

}  // namespace tesselin::toolchain
