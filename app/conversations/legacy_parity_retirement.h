// Clearing the namespace where an earlier layout kept Journey conversation projections and
// their backups: each file is classified, the ones the dedicated threads supersede are moved
// out of it, the rest stay for review, and every decision leaves a receipt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/time.h"

namespace tesselin::conversations {

// In the application data folder itself, not in a per-home one.
inline constexpr std::string_view kLegacyParityNamespace = "journey-conversations";
inline constexpr std::string_view kRetiredParityStateFolder = "retired-parity-state";
inline constexpr std::string_view kRetiredParityReceiptsFolder = "receipts";
// Where retired files are kept: the files moved out of the namespace keep their relative
// path below this folder, so nothing the earlier layout held is lost by the retirement.
inline constexpr std::string_view kRetiredParityFilesFolder = "retired";

struct LegacyParityRetirementSummary {
  std::uint64_t retired = 0;
  std::uint64_t retained = 0;
};

// The relative path as a receipt name: every character but an ASCII letter, digit or "-"
// becomes one "_" (a non-ASCII character, whatever its length in UTF-8, one "_").
std::string receipt_slug(std::string_view text);

// Walks <app data>/journey-conversations without following links and classifies every
// file; the first failure stops the walk, and what was done before it stays done. A
// missing namespace answers zero counts and creates nothing.
support::Result<LegacyParityRetirementSummary, std::string> retire_legacy_parity_namespace(
    const std::filesystem::path& app_data_root, const support::Clock& clock);

}  // namespace tesselin::conversations
