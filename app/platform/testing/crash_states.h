// Test helper: what a power cut could leave on disk at each point of a recorded save.
//
// A save's file-system calls are recorded with strace (Debian's package): those of the calling
// thread and of the threads and children it starts (`record_file_calls`), or of a whole program
// that a test ran under `strace -f` itself (`parse_file_calls`). A model of the file system
// replays them and builds every crash state that keeps only what was made durable:
//   - a file's bytes only as its last fsync left them (a file never synced is empty);
//   - a folder's entries only as its last fsync left them (an entry not yet synced into its
//     folder is gone, and with a folder everything below it).
// A second model also keeps any prefix, in order, of the folder operations made since (the
// order a journalling file system keeps them in). Each state can be written in place of the
// recorded folder and opened with the store's own reader.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesselin::platform::for_testing {

// One entry below a root: a file with its bytes, a folder, or a symbolic link and its target.
struct TreeEntry {
  enum class Kind { file, folder, link };
  Kind kind = Kind::file;
  std::shared_ptr<const std::string> bytes;  // a file's content or a link's target
  unsigned mode = 0600;                      // permission bits of a file or folder

  const std::string& text() const;
  friend bool operator==(const TreeEntry& a, const TreeEntry& b);
};

// The entries below a root by their path relative to it ("turn-journal/travel.json").
using Tree = std::map<std::string, TreeEntry>;

// What is below `root` now. Paths under an `excluded` one (relative, "pi") are left out.
Tree read_tree(const std::filesystem::path& root, const std::vector<std::string>& excluded = {});

// Makes what is below `root` exactly `tree`: everything else there is removed, except what
// lies under an excluded path, which is neither removed nor written.
void write_tree(const std::filesystem::path& root, const Tree& tree,
                const std::vector<std::string>& excluded = {});

// A test's own marker in a recording: an open of a path that never exists, which strace
// shows. The acknowledgement of a save is marked as "ack" (see CrashState::after).
void mark(std::string_view name);

struct RecordingOptions {
  // Relative paths below the root whose calls are not modelled (a toolchain a test links in).
  std::vector<std::string> excluded;
  // A write of the traced program itself (not of its children) to its standard output that
  // holds this text marks the point with the given name, once: how a whole program's answer
  // is found in its trace.
  std::vector<std::pair<std::string, std::string>> write_marks;
};

struct CrashStateOptions {
  // Also the states that keep a prefix of the folder operations not yet synced.
  bool directory_prefixes = true;
};

struct CrashState {
  std::size_t after_call = 0;       // recorded calls that had happened (0: none yet)
  std::size_t kept_folder_ops = 0;  // folder operations kept beyond what was synced
  std::vector<std::string> marks;   // the marks passed, in order
  Tree tree;

  bool after(std::string_view mark_name) const;
  std::string describe() const;
};

// The recorded calls of one save, parsed, and the model's crash states.
class FileCallRecording {
 public:
  FileCallRecording(FileCallRecording&&) noexcept;
  FileCallRecording& operator=(FileCallRecording&&) noexcept;
  ~FileCallRecording();

  // The calls below the root that the model replays (marks included).
  std::size_t call_count() const;
  // Where the calls leave the tree, by the model: a test compares it with the disk.
  Tree final_tree() const;
  // Every distinct crash state, from before the first call to after the last; two cuts that
  // leave the same tree having passed the same marks count once.
  std::vector<CrashState> crash_states(const CrashStateOptions& options = {}) const;
  // A line per call, for a failure's message.
  std::string describe_calls() const;

 private:
  friend FileCallRecording parse_file_calls(std::string_view, const std::filesystem::path&,
                                            const Tree&, const RecordingOptions&);
  struct Model;
  explicit FileCallRecording(std::unique_ptr<Model> model);
  std::unique_ptr<Model> model_;
};

// Parses what `strace -f -y -xx -s <large>` wrote (the trace options of `strace_arguments`),
// starting from `before`, the tree below `root` when the trace began. Throws
// std::runtime_error on a line it cannot model (a truncated buffer, an unknown descriptor's
// write it cannot place).
FileCallRecording parse_file_calls(std::string_view strace_output,
                                   const std::filesystem::path& root, const Tree& before,
                                   const RecordingOptions& options = {});

// The strace options a trace must be made with (before the program or "-p").
std::vector<std::string> strace_arguments(const std::filesystem::path& output);

// Runs `body` on this thread while strace records the file calls of this thread and of the
// threads and children it starts, and answers them. Throws std::runtime_error when strace
// cannot be started or attached, or when the model does not end where the disk did.
FileCallRecording record_file_calls(const std::filesystem::path& root,
                                    const std::function<void()>& body,
                                    const RecordingOptions& options = {});

// What a run of every crash state of one save found.
struct CrashRun {
  std::size_t calls = 0;
  std::size_t states = 0;
  std::vector<std::string> failures;  // "<state>: <what was wrong>"

  // "<name>: N calls recorded, M crash states, F failed", for the test's output.
  std::string summary(std::string_view name) const;
};

// Records `save` below `root`, writes each crash state in place of the folder and asks
// `check` what is wrong with it (an empty text when nothing is); then puts back the tree the
// save left. `save` marks its acknowledgement with mark("ack").
CrashRun check_crash_states(const std::filesystem::path& root, const std::function<void()>& save,
                            const std::function<std::string(const CrashState&)>& check,
                            const RecordingOptions& recording = {},
                            const CrashStateOptions& options = {});

// The usual rule, for a store's reader that answered `opened` (a description of what it
// read, or of its failure): before the acknowledgement the old content or the new, from it
// on only the new. Answers what is wrong, or an empty text.
std::string old_or_new(const CrashState& state, const std::string& opened,
                       const std::string& old_content, const std::string& new_content,
                       std::string_view acknowledgement = "ack");

// The same for a save of several acknowledged steps: `steps` pairs each step's mark with what
// the store holds once it is done. Before any mark the initial content or any step's counts;
// past a step's mark only that step's content or a later one's.
std::string at_least_acknowledged(const CrashState& state, const std::string& opened,
                                  const std::string& initial,
                                  const std::vector<std::pair<std::string, std::string>>& steps);

}  // namespace tesselin::platform::for_testing
