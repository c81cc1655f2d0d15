// The user's own Pi settings, as a turn leaves them. Every turn gives Pi the steering mode of
// its run, and Pi keeps what it is given in the global "settings.json" of its agent folder:
// Pi offers no way to set the mode for one run only. So a turn holds the file as the user had
// it from before its start packet, and gives it back once Pi has taken the mode (and again
// when the turn ends), under the lock Pi itself guards the file with.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

namespace tesselin::pi_runtime {

class PiGlobalSettingsHold {
 public:
  // Notes the file as it is now, unless another turn already holds it (whose note is the
  // user's file, since nothing gave it back yet). Never fails: a file that cannot be read
  // under Pi's lock is noted as not to be touched.
  static std::shared_ptr<PiGlobalSettingsHold> take(std::filesystem::path settings_file);

  PiGlobalSettingsHold(const PiGlobalSettingsHold&) = delete;
  PiGlobalSettingsHold& operator=(const PiGlobalSettingsHold&) = delete;
  // Gives the file back once more and lets the note go when no other turn holds it.
  ~PiGlobalSettingsHold();

  // When the file differs from the note: the note's bytes again when nothing but the
  // steering mode changed (no file when there was none), else the file as it now is with the
  // note's steering mode in it. Idempotent; a file Pi's lock cannot be had for is left as it
  // is until the next call.
  void give_back();

 private:
  explicit PiGlobalSettingsHold(std::filesystem::path settings_file)
      : settings_file_(std::move(settings_file)) {}
  std::filesystem::path settings_file_;
};

// Pi's lock of a settings file: the folder "<file>.lock", made to take it and removed to let
// it go; one older than Pi's own staleness bound is taken for left by a Pi that died.
class PiSettingsFileLock {
 public:
  // Nothing when the lock could not be had before the deadline.
  static std::unique_ptr<PiSettingsFileLock> acquire(
      const std::filesystem::path& file, std::chrono::steady_clock::time_point deadline);
  PiSettingsFileLock(const PiSettingsFileLock&) = delete;
  PiSettingsFileLock& operator=(const PiSettingsFileLock&) = delete;
  ~PiSettingsFileLock();

 private:
  explicit PiSettingsFileLock(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

}  // namespace tesselin::pi_runtime
