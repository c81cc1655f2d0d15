/*
 * Works out which folder trees a crash could leave behind while some code saves files.
 * record_file_calls runs the code on a thread traced by strace, and parse_file_calls replays the
 * trace into a model that holds, for each file and folder, both its present content and its
 * content at the last sync. Wherever the durable view may change, the model keeps a point, and
 * crash_states turns the points into trees. check_crash_states writes each tree into the real
 * folder and asks the caller's check about it. The replayed model must end where the disk did, or
 * the recording is refused.
 */
#include "platform/testing/crash_states.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/child_process.h"
#include "platform/testing/posix/thread_id.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::platform::for_testing {

namespace fs = std::filesystem;

namespace {

// Opening a path below this folder is how a test leaves a mark in the trace: mark() makes the call
// and Model::apply recognises the prefix, so both must use the same text.
constexpr std::string_view kMarkFolder = "/tesselin-crash-mark/";
// Larger than any one write a store makes (the biggest journal is 8 MiB).
constexpr std::size_t kTraceStringBytes = 32u << 20;

// A string that lives as long as the program, so that TreeEntry::text() can return a reference
// even when an entry has no bytes.
const std::string& empty_text() {
  static const std::string empty;
  return empty;
}

std::shared_ptr<const std::string> shared_text(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// Compares whole path components: the prefix "a/b" covers "a/b" and "a/b/c" but not "a/bc". Both
// sides are relative to the root, and a prefix must not end in a slash.
bool lies_under(std::string_view relative, const std::vector<std::string>& excluded) {
  return std::any_of(excluded.begin(), excluded.end(), [&](const std::string& prefix) {
    return relative == prefix || (relative.size() > prefix.size() && relative.starts_with(prefix) &&
                                  relative[prefix.size()] == '/');
  });
}

// ---------------------------------------------------------------------------------------
// Reading strace's lines.

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the C-style escapes strace writes (with -xx, every byte is \xNN).
std::string unescape(std::string_view text) {
  std::string out;
  // With -xx four characters of trace stand for one byte, so a quarter of the length is enough
  // room.
  out.reserve(text.size() / 4 + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\' || i + 1 >= text.size()) {
      out.push_back(c);
      continue;
    }
    char e = text[++i];
    switch (e) {
      case 'x': {
        int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
        int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        // A damaged escape ends the parse; guessing a byte here would put wrong content into the
        // model.
        if (high < 0 || low < 0) throw std::runtime_error("bad escape in trace");
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        break;
      }
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '"':
        out.push_back('"');
        break;
      default:
        if (e >= '0' && e <= '7') {
          // Takes at most three octal digits. For \101 the value goes 1, then 1 * 8 + 0 = 8, then
          // 8 * 8 + 1 = 65, the letter A.
          int value = e - '0';
          for (int n = 0; n < 2 && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7';
               ++n) {
            value = value * 8 + (text[++i] - '0');
          }
          out.push_back(static_cast<char>(value));
        } else {
          out.push_back(e);
        }
    }
  }
  return out;
}

// Splits the text between a call's parentheses at its top-level commas.
std::vector<std::string_view> split_arguments(std::string_view text) {
  std::vector<std::string_view> out;
  // Commas count as separators only at depth 0 and outside quotes, so a structure such as {a, b}
  // or a string holding a comma stays one argument. The results are views into the given text,
  // which must outlive them.
  int depth = 0;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // Skips the escaped character, so that an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
      continue;
    }
    switch (c) {
      case '"':
        quoted = true;
        break;
      case '(':
      case '[':
      case '{':
      case '<':
        ++depth;
        break;
      case ')':
      case ']':
      case '}':
      case '>':
        --depth;
        break;
      case ',':
        if (depth == 0) {
          out.push_back(text.substr(start, i - start));
          start = i + 1;
        }
        break;
      default:
        break;
    }
  }
  // Empty text gives no arguments at all, while text that ends in a comma gives a last, empty one.
  if (start < text.size() || !out.empty()) out.push_back(text.substr(start));
  for (auto& arg : out) {
    while (!arg.empty() && arg.front() == ' ') arg.remove_prefix(1);
    while (!arg.empty() && arg.back() == ' ') arg.remove_suffix(1);
  }
  return out;
}

// A quoted argument's bytes; a buffer strace cut short is an error, never a short write.
std::string quoted_bytes(std::string_view arg) {
  std::size_t open = arg.find('"');
  if (open == std::string_view::npos) throw std::runtime_error("expected a string in trace");
  std::size_t close = open + 1;
  for (; close < arg.size(); ++close) {
    if (arg[close] == '\\') {
      ++close;
      continue;
    }
    if (arg[close] == '"') break;
  }
  // An escape at the very end moves close one past the text, hence >= and not ==.
  if (close >= arg.size()) throw std::runtime_error("unterminated string in trace");
  // strace puts three dots right after the closing quote of a string that it shortened.
  if (arg.substr(close + 1).starts_with("...")) {
    throw std::runtime_error("strace cut a buffer short; the string limit is too small");
  }
  return unescape(arg.substr(open + 1, close - open - 1));
}

// The path strace shows for a descriptor ("3<...>"), and the number before it.
struct Descriptor {
  long number = -1;  // AT_FDCWD is -100
  std::optional<std::string> path;
};

// Reads both a bare number, which leaves the path unset, and a number followed by a path in angle
// brackets. AT_FDCWD may carry a path too, and then it names the current folder, which join()
// needs for relative paths. Any other text before the bracket gives the number -1.
Descriptor parse_descriptor(std::string_view arg) {
  Descriptor out;
  std::size_t angle = arg.find('<');
  std::string_view head = arg.substr(0, angle);
  if (head == "AT_FDCWD") {
    out.number = -100;
  } else {
    try {
      out.number = std::stol(std::string(head));
    } catch (...) {
      out.number = -1;
    }
  }
  if (angle != std::string_view::npos && arg.back() == '>') {
    // The length leaves out both brackets and what stands before them: with "3", "<", "/a", ">"
    // the size is 5 and angle is 1, so 5 - 1 - 2 = 2 characters remain.
    out.path = unescape(arg.substr(angle + 1, arg.size() - angle - 2));
  }
  return out;
}

// Base 0 lets the prefix decide: 0644 is read as octal, 0x1f as hexadecimal, 25 as decimal. Text
// that does not begin with a number throws.
std::uint64_t parse_number(std::string_view arg) {
  std::string text(arg);
  return std::stoull(text, nullptr, 0);
}

struct Call {
  long pid = 0;
  std::string name;
  std::vector<std::string_view> args;  // views into args_text, made once the call is in place
  std::string args_text;
  std::string result;  // the text after " = " up to the first space after it
  bool failed = false;
  std::string line;
};

// ---------------------------------------------------------------------------------------
// The model.

struct Node {
  // Nodes are known by their index in Model::nodes and are not removed from it, so an index stays
  // valid after the name is gone. Two hard links are two entries with the same index. A link's
  // target needs no sync of its own here: it is durable as soon as the entry that names it is.
  enum class Kind { file, folder, link } kind = Kind::file;
  std::string data;                           // a file's bytes now, a link's target
  // Null until the first sync, which makes the file appear empty in a crash state. Shared, so that
  // the many points can refer to the same bytes without copying them.
  std::shared_ptr<const std::string> synced;  // a file's bytes at its last fsync
  std::map<std::string, int> entries;         // a folder's entries now
  std::map<std::string, int> synced_entries;  // a folder's entries at its last fsync
  unsigned mode = 0600;
};

// One entry that appears in or vanishes from one folder. A removal also names the node, so that
// replaying it does not take away an entry that has since been given to something else.
struct FolderChange {
  int folder = 0;
  std::string name;
  int node = -1;
  bool add = true;  // add: the entry names `node`; else the entry naming `node` goes
};

// The changes made by one call, in order; a rename within the root has two. They are kept or
// dropped as a unit when crash states are built.
struct FolderOp {
  std::size_t call = 0;
  std::vector<FolderChange> changes;
};

// Plays the part of the kernel's open file description. Descriptors made by dup, and those a child
// inherits, point to the same object, so a write through one moves the offset of the others.
struct OpenFile {
  int node = -1;  // -1: outside the root or under an excluded path
  bool append = false;
  std::uint64_t offset = 0;
  std::string path;  // as strace last showed it
};

using FdTable = std::map<long, std::shared_ptr<OpenFile>>;

// The member pointer selects which of a node's two entry maps to change. Adding overwrites
// whatever had the name, as a rename over an existing file does. crash_states applies the same
// rule to bare maps, so the two places must agree.
void apply_change(std::vector<Node>& nodes, const FolderChange& change,
                  std::map<std::string, int> Node::*entries) {
  auto& map = nodes[change.folder].*entries;
  if (change.add) {
    map[change.name] = change.node;
  } else {
    auto it = map.find(change.name);
    if (it != map.end() && it->second == change.node) map.erase(it);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------

const std::string& TreeEntry::text() const { return bytes ? *bytes : empty_text(); }

// Modes are not compared, so two trees that differ in nothing else count as equal.
bool operator==(const TreeEntry& a, const TreeEntry& b) {
  return a.kind == b.kind && a.text() == b.text();
}

// Lists what lies below the root, keyed by relative path with forward slashes. Links are recorded
// with their target and not followed; anything that is not a folder, regular file or link is left
// out.
Tree read_tree(const fs::path& root, const std::vector<std::string>& excluded) {
  Tree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) throw std::runtime_error("cannot list " + root.string() + ": " + ec.message());
    const std::string relative = it->path().lexically_relative(root).generic_string();
    if (lies_under(relative, excluded)) {
      // Keeps the walk out of an excluded folder; without this, everything inside would still be
      // visited, only to be skipped.
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    TreeEntry entry;
    const auto status = it->symlink_status();
    entry.mode = static_cast<unsigned>(status.permissions()) & 07777;
    if (fs::is_symlink(status)) {
      entry.kind = TreeEntry::Kind::link;
      entry.bytes = shared_text(fs::read_symlink(it->path()).string());
    } else if (fs::is_directory(status)) {
      entry.kind = TreeEntry::Kind::folder;
    } else if (fs::is_regular_file(status)) {
      entry.kind = TreeEntry::Kind::file;
      entry.bytes = shared_text(read_text(it->path()));
    } else {
      continue;
    }
    tree.emplace(relative, std::move(entry));
  }
  return tree;
}

// Makes the root hold what the tree says while leaving excluded paths untouched. What is there is
// first gathered, then removed, and only then is the tree written, so no folder is changed while
// it is being listed.
void write_tree(const fs::path& root, const Tree& tree, const std::vector<std::string>& excluded) {
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (lies_under(name, excluded)) continue;
    // A top-level folder that contains an excluded path cannot be removed whole. With "a/b/c"
    // excluded, "a" and "a/b" stay, "a/b/c" is skipped, and everything else inside "a" and "a/b"
    // is removed.
    bool holds_excluded = std::any_of(excluded.begin(), excluded.end(), [&](const std::string& e) {
      return e.starts_with(name + "/");
    });
    if (!holds_excluded) {
      doomed.push_back(entry.path());
      continue;
    }
    // A folder that holds an excluded path: clear it level by level.
    std::vector<fs::path> stack = {entry.path()};
    while (!stack.empty()) {
      fs::path folder = stack.back();
      stack.pop_back();
      for (const auto& inner : fs::directory_iterator(folder)) {
        const std::string relative = inner.path().lexically_relative(root).generic_string();
        if (lies_under(relative, excluded)) continue;
        bool deeper = std::any_of(excluded.begin(), excluded.end(), [&](const std::string& e) {
          return e.starts_with(relative + "/");
        });
        if (deeper)
          stack.push_back(inner.path());
        else
          doomed.push_back(inner.path());
      }
    }
  }
  for (const auto& path : doomed) {
    // Gives the owner access first, since remove_all cannot empty a folder that shuts its owner
    // out. A failure here is not looked at: remove_all sets ec anew, and its answer is the one
    // that counts.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow,
                    ec);
    fs::remove_all(path, ec);
    if (ec) throw std::runtime_error("cannot clear " + path.string() + ": " + ec.message());
  }
  // Folders first (the map's order puts a folder before what it holds), their modes last.
  std::vector<std::pair<fs::path, unsigned>> folders;
  for (const auto& [relative, entry] : tree) {
    if (lies_under(relative, excluded)) continue;
    const fs::path path = root / relative;
    switch (entry.kind) {
      case TreeEntry::Kind::folder:
        // Unlike create_directory's plural sibling, nothing else is needed for a folder that
        // survived the clearing above: one already there is not an error.
        fs::create_directories(path, ec);
        if (ec) throw std::runtime_error("cannot make " + path.string() + ": " + ec.message());
        folders.emplace_back(path, entry.mode);
        break;
      case TreeEntry::Kind::file: {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << entry.text();
        // Closing flushes the buffer, so that a failed write shows in the stream's state before it
        // is tested.
        out.close();
        if (!out) throw std::runtime_error("cannot write " + path.string());
        fs::permissions(path, static_cast<fs::perms>(entry.mode), ec);
        break;
      }
      case TreeEntry::Kind::link:
        fs::create_symlink(entry.text(), path, ec);
        if (ec) throw std::runtime_error("cannot link " + path.string() + ": " + ec.message());
        break;
    }
  }
  // Goes from the deepest folder upwards, so that a parent's mode cannot block the way to its
  // children. Owner access is always added, so a folder recorded as 0550 becomes 0750; the check
  // and the next write_tree can then still work in it.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    fs::permissions(it->first, static_cast<fs::perms>(it->second | 0700), ec);
  }
}

// The attempt to open is the whole effect. It shows in the trace between the calls around it, and
// whether the file can be opened does not matter.
void mark(std::string_view name) {
  std::ifstream never(std::string(kMarkFolder) + std::string(name));
}

bool CrashState::after(std::string_view mark_name) const {
  return std::find(marks.begin(), marks.end(), mark_name) != marks.end();
}

// One line for a failure report, for example: after call 3 keeping 1 unsynced folder operation(s)
// (past saved) { a/, a/b (5 B) }.
std::string CrashState::describe() const {
  std::string text = "after call " + std::to_string(after_call);
  if (kept_folder_ops > 0) {
    text += " keeping " + std::to_string(kept_folder_ops) + " unsynced folder operation(s)";
  }
  if (!marks.empty()) {
    text += " (past";
    for (const auto& m : marks) text += " " + m;
    text += ")";
  }
  text += " {";
  bool first = true;
  for (const auto& [path, entry] : tree) {
    text += first ? " " : ", ";
    first = false;
    text += path;
    if (entry.kind == TreeEntry::Kind::folder) text += "/";
    if (entry.kind == TreeEntry::Kind::file)
      text += " (" + std::to_string(entry.text().size()) + " B)";
  }
  return text + " }";
}

// ---------------------------------------------------------------------------------------

struct FileCallRecording::Model {
  // Normalised and without a trailing slash, because relative_of compares against this text with
  // one slash added.
  fs::path root;
  RecordingOptions options;
  std::vector<Node> nodes;  // node 0 is the root folder
  // Grows for the whole replay and is not trimmed at a sync; add_point picks out the operations
  // that are still pending.
  std::vector<FolderOp> folder_ops;
  std::map<int, std::size_t> last_folder_sync;  // folder node -> call index of its last fsync
  // Threads that share their descriptors hold the same table, so a close by one is seen by the
  // others.
  std::unordered_map<long, std::shared_ptr<FdTable>> tables;  // by thread id
  std::unordered_map<long, long> process_of;                  // thread id -> process id
  long first_process = -1;  // the traced program itself: the first process the trace shows
  // Texts already found, so that each adds its mark once, at the first write that contains it.
  std::set<std::string> write_marks_seen;

  // A snapshot taken after a counted call, or before the first one when call is 0. The vectors run
  // parallel to nodes and are indexed by node id.
  struct Point {
    std::size_t call = 0;
    std::vector<std::string> marks;
    // The durable view at this point: files' synced bytes and folders' synced entries.
    std::vector<std::shared_ptr<const std::string>> synced;
    std::vector<std::map<std::string, int>> synced_entries;
    std::vector<FolderOp> pending;  // folder operations not yet synced, in order
    std::vector<Node::Kind> kinds;
    std::vector<std::string> link_targets;
    std::vector<unsigned> modes;
  };
  std::vector<Point> points;
  std::vector<std::string> call_lines;
  std::vector<std::string> marks;

  // -- path resolution --------------------------------------------------------------

  enum class Where { inside, outside };
  // How a path looks to the model at this moment. Excluded paths are reported as outside, so calls
  // on them are ignored. A parent of -1 on an inside path means the root itself or a parent folder
  // that the model does not have.
  struct Resolved {
    Where where = Where::outside;
    int parent = -1;
    std::string name;
    int node = -1;  // -1 when nothing is at the path
  };

  // Works on the text alone and follows no links. With the root /t/r, the path /t/r/a/../b/ gives
  // "b", /t/r gives an empty string and /t/rx gives nothing.
  std::optional<std::string> relative_of(const std::string& path) const {
    fs::path p = fs::path(path).lexically_normal();
    const std::string text = p.generic_string();
    const std::string base = root.generic_string();
    if (text == base) return std::string();
    if (!text.starts_with(base + "/")) return std::nullopt;
    std::string relative = text.substr(base.size() + 1);
    while (!relative.empty() && relative.back() == '/') relative.pop_back();
    return relative;
  }

  // Walks the present entries, not the synced ones, because the running program sees its own
  // unsynced changes.
  Resolved resolve(const std::string& path) const {
    Resolved out;
    auto relative = relative_of(path);
    if (!relative || lies_under(*relative, options.excluded)) return out;
    out.where = Where::inside;
    if (relative->empty()) {
      out.node = 0;
      return out;
    }
    int folder = 0;
    std::vector<std::string> parts;
    std::stringstream stream(*relative);
    for (std::string part; std::getline(stream, part, '/');) {
      if (!part.empty() && part != ".") parts.push_back(part);
    }
    // Stops before the last component, which may be missing: that is the name a create or a rename
    // is about to add.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const Node& node = nodes[folder];
      auto it = node.entries.find(parts[i]);
      if (node.kind != Node::Kind::folder || it == node.entries.end() ||
          nodes[it->second].kind != Node::Kind::folder) {
        out.parent = -1;
        out.name = parts.back();
        return out;  // a missing parent: the call failed, or will
      }
      folder = it->second;
    }
    out.parent = folder;
    out.name = parts.back();
    auto it = nodes[folder].entries.find(out.name);
    if (it != nodes[folder].entries.end()) out.node = it->second;
    return out;
  }

  // Turns the folder and path of an "at" call into one path. An absolute path ignores the folder,
  // as the kernel does.
  std::string join(const Descriptor& folder, const std::string& path) const {
    if (!path.empty() && path.front() == '/') return path;
    if (!folder.path) throw std::runtime_error("a relative path without its folder in trace");
    return *folder.path + "/" + path;
  }

  // -- descriptors --------------------------------------------------------------------

  std::shared_ptr<FdTable> table_of(long pid) {
    auto& table = tables[pid];
    if (!table) table = std::make_shared<FdTable>();
    return table;
  }

  std::shared_ptr<OpenFile> open_file(long pid, const Descriptor& descriptor) {
    auto table = table_of(pid);
    auto it = table->find(descriptor.number);
    if (it != table->end()) {
      if (descriptor.path) it->second->path = *descriptor.path;
      return it->second;
    }
    // A descriptor opened before the trace began: known by the path strace shows.
    auto file = std::make_shared<OpenFile>();
    if (descriptor.path) {
      file->path = *descriptor.path;
      Resolved resolved = resolve(*descriptor.path);
      if (resolved.where == Where::inside) {
        if (resolved.node < 0) {
          throw std::runtime_error("a descriptor of an unknown file below the root: " +
                                   *descriptor.path);
        }
        file->node = resolved.node;
        // The trace does not tell how far such a descriptor had got, so it is taken to stand at
        // the end of the file.
        file->offset = nodes[resolved.node].data.size();
      }
    }
    (*table)[descriptor.number] = file;
    return file;
  }

  // -- changes --------------------------------------------------------------------------

  void folder_op(std::size_t call, std::vector<FolderChange> changes) {
    // The present view changes at once; the durable view follows only when sync_node copies the
    // folder's entries.
    for (const auto& change : changes) apply_change(nodes, change, &Node::entries);
    folder_ops.push_back(FolderOp{call, std::move(changes)});
  }

  int new_node(Node::Kind kind, unsigned mode) {
    Node node;
    node.kind = kind;
    node.mode = mode;
    nodes.push_back(std::move(node));
    return static_cast<int>(nodes.size()) - 1;
  }

  // A thread whose creation the trace did not show counts as a process of its own.
  long process(long pid) const {
    auto it = process_of.find(pid);
    return it == process_of.end() ? pid : it->second;
  }

  // Changes the present bytes only; the synced ones wait for sync_node. A given position, as
  // pwrite has, leaves the descriptor's offset alone. `written` is what the call returned and may
  // be less than the buffer. For a file outside the model, the bytes are merely searched for the
  // texts that stand for marks.
  void write_at(OpenFile& file, const std::string& bytes, std::optional<std::uint64_t> position,
                std::size_t written, long pid = -1, long fd = -1) {
    if (file.node < 0) {
      // Only what the program itself writes to its standard output answers the test.
      if (fd != 1 || process(pid) != first_process) return;
      for (const auto& [text, name] : options.write_marks) {
        if (!write_marks_seen.count(text) && bytes.find(text) != std::string::npos) {
          write_marks_seen.insert(text);
          marks.push_back(name);
        }
      }
      return;
    }
    Node& node = nodes[file.node];
    if (node.kind != Node::Kind::file) return;
    std::uint64_t at = position ? *position : (file.append ? node.data.size() : file.offset);
    const std::size_t count = std::min(written, bytes.size());
    // Writing past the end leaves a gap of zeros: 2 bytes at offset 5 of a 3-byte file resize it
    // to 7, with zeros at 3 and 4.
    if (node.data.size() < at + count) node.data.resize(at + count, '\0');
    node.data.replace(at, count, bytes, 0, count);
    if (!position) file.offset = at + count;
  }

  // Makes the present state of one node durable. Syncing a file does not make its name durable:
  // that takes a sync of the folder holding the entry.
  void sync_node(int id, std::size_t call) {
    Node& node = nodes[id];
    if (node.kind == Node::Kind::file) {
      node.synced = shared_text(node.data);
    } else if (node.kind == Node::Kind::folder) {
      node.synced_entries = node.entries;
      last_folder_sync[id] = call;
    }
  }

  // An operation is pending while any folder it touched has not been synced since. After a rename
  // from one folder to another at call 5, a sync of the target folder at call 6 is not enough; the
  // source folder could still show the old name.
  bool is_pending(const FolderOp& op) const {
    return std::any_of(op.changes.begin(), op.changes.end(), [&](const FolderChange& change) {
      auto it = last_folder_sync.find(change.folder);
      return it == last_folder_sync.end() || it->second < op.call;
    });
  }

  void add_point(std::size_t call) {
    Point point;
    point.call = call;
    point.marks = marks;
    point.synced.reserve(nodes.size());
    for (const auto& node : nodes) {
      point.synced.push_back(node.synced);
      point.synced_entries.push_back(node.synced_entries);
      point.kinds.push_back(node.kind);
      point.link_targets.push_back(node.kind == Node::Kind::link ? node.data : std::string());
      point.modes.push_back(node.mode);
    }
    for (const auto& op : folder_ops) {
      if (is_pending(op)) point.pending.push_back(op);
    }
    points.push_back(std::move(point));
  }

  // Builds a tree from a point's files and a separately given set of folder entries, so that
  // crash_states can vary the entries while the file contents stay those of the last sync.
  static Tree tree_of(const Point& point, const std::vector<std::map<std::string, int>>& entries) {
    Tree tree;
    std::vector<std::pair<int, std::string>> stack = {{0, std::string()}};
    std::set<int> seen;
    while (!stack.empty()) {
      auto [folder, prefix] = stack.back();
      stack.pop_back();
      // A folder may be reachable under two names, for instance when its move out of one parent is
      // not durable but its arrival in the other is. It is listed at both, but its contents are
      // walked once, which also stops a cycle.
      if (!seen.insert(folder).second) continue;
      for (const auto& [name, id] : entries[folder]) {
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        TreeEntry entry;
        entry.mode = point.modes[id];
        switch (point.kinds[id]) {
          case Node::Kind::folder:
            entry.kind = TreeEntry::Kind::folder;
            stack.emplace_back(id, path);
            break;
          case Node::Kind::file:
            entry.kind = TreeEntry::Kind::file;
            entry.bytes = point.synced[id];
            break;
          case Node::Kind::link:
            entry.kind = TreeEntry::Kind::link;
            entry.bytes = shared_text(point.link_targets[id]);
            break;
        }
        tree.emplace(path, std::move(entry));
      }
    }
    return tree;
  }

  // -- one call ---------------------------------------------------------------------

  void apply(const Call& call, std::size_t index) {
    if (first_process < 0) first_process = call.pid;
    const std::string& name = call.name;
    const auto& args = call.args;
    auto arg = [&](std::size_t i) -> std::string_view {
      if (i >= args.size()) throw std::runtime_error("too few arguments: " + call.line);
      return args[i];
    };

    if (name == "clone" || name == "clone3" || name == "fork" || name == "vfork") {
      if (call.failed || call.result.empty() || call.result == "?") return;
      long child = std::stol(call.result);
      // A new thread belongs to its creator's process, so its writes to standard output can still
      // set marks; a forked child is a process of its own and its output is ignored.
      process_of[child] =
          call.args_text.find("CLONE_THREAD") != std::string::npos ? process(call.pid) : child;
      auto parent = table_of(call.pid);
      // The child may already have run, its lines printed before this one: what it opened
      // then is kept in the table it has from now on.
      std::shared_ptr<FdTable> early;
      if (auto it = tables.find(child); it != tables.end()) early = it->second;
      if (call.args_text.find("CLONE_FILES") != std::string::npos) {
        tables[child] = parent;
      } else {
        // Copies the table but not the open files in it: after a fork, parent and child close
        // descriptors independently, yet share offsets.
        tables[child] = std::make_shared<FdTable>(*parent);
      }
      if (early && early != tables[child]) {
        for (auto& [fd, file] : *early) (*tables[child])[fd] = file;
      }
      return;
    }

    // Opens: the test's marks first, whatever the open answered.
    if (name == "open" || name == "openat" || name == "openat2" || name == "creat") {
      const bool at = name == "openat" || name == "openat2";
      std::string path = quoted_bytes(arg(at ? 1 : 0));
      if (path.starts_with(kMarkFolder)) {
        marks.push_back(path.substr(kMarkFolder.size()));
        return;
      }
      if (call.failed) return;
      std::string flags =
          name == "creat" ? std::string("O_CREAT|O_WRONLY|O_TRUNC") : std::string(arg(at ? 2 : 1));
      Descriptor result = parse_descriptor(call.result);
      std::string full = at ? join(parse_descriptor(arg(0)), path) : path;
      // The path shown for the new descriptor is preferred, since the kernel has already resolved
      // links in it. A file unlinked meanwhile is shown with a suffix that is not part of its
      // name, and then the path from the arguments is used.
      if (result.path && !result.path->ends_with(" (deleted)")) full = *result.path;
      auto file = std::make_shared<OpenFile>();
      file->path = full;
      file->append = flags.find("O_APPEND") != std::string::npos;
      Resolved resolved = resolve(full);
      // A file opened with O_TMPFILE has no name to place in a folder, so its node stays -1 and
      // writes to it are ignored.
      if (resolved.where == Where::inside && flags.find("O_TMPFILE") == std::string::npos) {
        if (resolved.node < 0) {
          if (flags.find("O_CREAT") == std::string::npos) {
            // An existing file unknown here means that the model has missed something; going on
            // would yield crash states that could not happen.
            throw std::runtime_error("an open of a file the model does not have: " + call.line);
          }
          if (resolved.parent < 0)
            throw std::runtime_error("an open in an unknown folder: " + call.line);
          unsigned mode = 0600;
          if (args.size() > (at ? 3u : 2u)) {
            try {
              mode = static_cast<unsigned>(parse_number(arg(at ? 3 : 2))) & 0777;
            } catch (...) {
            }
          }
          // Assumes the usual umask of 022, so a requested 0666 becomes 0644. The final comparison
          // with the disk does not look at modes.
          int id = new_node(Node::Kind::file, mode & ~0022u);
          // Creating a file is a change to its folder: until the folder is synced, a crash may
          // leave no trace of the name, even if the file itself was synced.
          folder_op(index, {FolderChange{resolved.parent, resolved.name, id, true}});
          resolved.node = id;
        } else if (flags.find("O_TRUNC") != std::string::npos &&
                   nodes[resolved.node].kind == Node::Kind::file) {
          // Only the present bytes go. Until the next sync, a crash state still shows the file's
          // last synced content.
          nodes[resolved.node].data.clear();
        }
        file->node = resolved.node;
      }
      (*table_of(call.pid))[result.number] = file;
      return;
    }

    // A question mark stands where strace could not show a result; nothing is known to have
    // changed.
    if (call.failed || call.result == "?") return;

    if (name == "close") {
      table_of(call.pid)->erase(parse_descriptor(arg(0)).number);
      return;
    }
    if (name == "dup" || name == "dup2" || name == "dup3" || name == "fcntl") {
      // Matches F_DUPFD_CLOEXEC as well; fcntl's other commands make no new descriptor.
      if (name == "fcntl" && arg(1).find("F_DUPFD") == std::string_view::npos) return;
      auto file = open_file(call.pid, parse_descriptor(arg(0)));
      (*table_of(call.pid))[parse_descriptor(call.result).number] = file;
      return;
    }
    if (name == "lseek") {
      // The result of lseek is the new offset from the start of the file, so the way the caller
      // expressed the move does not matter.
      open_file(call.pid, parse_descriptor(arg(0)))->offset = parse_number(call.result);
      return;
    }
    if (name == "write" || name == "pwrite64") {
      auto file = open_file(call.pid, parse_descriptor(arg(0)));
      std::optional<std::uint64_t> position;
      if (name == "pwrite64") position = parse_number(arg(3));
      write_at(*file, quoted_bytes(arg(1)), position, parse_number(call.result), call.pid,
               parse_descriptor(arg(0)).number);
      return;
    }
    if (name == "writev" || name == "pwritev" || name == "pwritev2") {
      auto file = open_file(call.pid, parse_descriptor(arg(0)));
      std::string bytes;
      std::string_view vector = arg(1);
      for (std::size_t at = vector.find("iov_base="); at != std::string_view::npos;
           at = vector.find("iov_base=", at + 1)) {
        // Skips the 9 characters of iov_base= and reads up to the closing brace. With -xx the
        // string is made of escapes and cannot hold a brace itself. The pieces are joined in order
        // and written as one buffer, since the result counts across all of them.
        std::string_view rest = vector.substr(at + 9);
        auto parts = split_arguments(rest.substr(0, rest.find('}')));
        bytes += quoted_bytes(parts.at(0));
      }
      std::optional<std::uint64_t> position;
      if (name != "writev") position = parse_number(arg(3));
      write_at(*file, bytes, position, parse_number(call.result), call.pid,
               parse_descriptor(arg(0)).number);
      return;
    }
    if (name == "ftruncate" || name == "truncate") {
      int id = -1;
      if (name == "ftruncate") {
        id = open_file(call.pid, parse_descriptor(arg(0)))->node;
      } else {
        id = resolve(quoted_bytes(arg(0))).node;
      }
      if (id >= 0 && nodes[id].kind == Node::Kind::file) {
        // Cuts or extends the present bytes; an extension is filled with zeros.
        nodes[id].data.resize(parse_number(arg(1)), '\0');
      }
      return;
    }
    if (name == "fallocate") {
      auto file = open_file(call.pid, parse_descriptor(arg(0)));
      // Mode 0 extends the file when the range ends beyond it: offset 4 and length 4 turn 5 bytes
      // into 8. Other modes leave the modelled bytes as they are.
      if (file->node >= 0 && arg(1) == "0") {
        Node& node = nodes[file->node];
        std::uint64_t end = parse_number(arg(2)) + parse_number(arg(3));
        if (node.data.size() < end) node.data.resize(end, '\0');
      }
      return;
    }
    if (name == "fsync" || name == "fdatasync") {
      auto file = open_file(call.pid, parse_descriptor(arg(0)));
      // fdatasync is treated like fsync: the file's bytes, and with them its length, become
      // durable.
      if (file->node >= 0) sync_node(file->node, index);
      return;
    }
    if (name == "sync" || name == "syncfs") {
      for (std::size_t id = 0; id < nodes.size(); ++id) sync_node(static_cast<int>(id), index);
      return;
    }
    if (name == "copy_file_range" || name == "sendfile") {
      // The two calls order their arguments differently: sendfile names the target first,
      // copy_file_range the source.
      Descriptor in = parse_descriptor(arg(name == "sendfile" ? 1 : 0));
      Descriptor out = parse_descriptor(arg(name == "sendfile" ? 0 : 2));
      auto source = open_file(call.pid, in);
      auto target = open_file(call.pid, out);
      if (target->node < 0) return;
      // The trace shows no bytes for such a copy, so they can be taken only from a source that the
      // model holds.
      if (source->node < 0) throw std::runtime_error("a copy from outside the root: " + call.line);
      const std::string& from = nodes[source->node].data;
      std::size_t count = parse_number(call.result);
      std::uint64_t start = source->offset;
      // The start is limited to the source's length, because substr throws when it begins beyond
      // the end.
      std::string bytes = from.substr(std::min<std::uint64_t>(start, from.size()), count);
      source->offset += count;
      write_at(*target, bytes, std::nullopt, count);
      return;
    }
    if (name == "mkdir" || name == "mkdirat") {
      const bool at = name == "mkdirat";
      std::string path = quoted_bytes(arg(at ? 1 : 0));
      if (at) path = join(parse_descriptor(arg(0)), path);
      Resolved resolved = resolve(path);
      if (resolved.where != Where::inside || resolved.node >= 0) return;
      if (resolved.parent < 0)
        throw std::runtime_error("a folder made in an unknown folder: " + call.line);
      unsigned mode = static_cast<unsigned>(parse_number(arg(at ? 2 : 1))) & 07777;
      int id = new_node(Node::Kind::folder, mode & ~0022u);
      folder_op(index, {FolderChange{resolved.parent, resolved.name, id, true}});
      return;
    }
    if (name == "unlink" || name == "unlinkat" || name == "rmdir") {
      const bool at = name == "unlinkat";
      std::string path = quoted_bytes(arg(at ? 1 : 0));
      if (at) path = join(parse_descriptor(arg(0)), path);
      Resolved resolved = resolve(path);
      if (resolved.where != Where::inside || resolved.node < 0) return;
      // Only the entry goes. The node stays, so a descriptor still open can be written to and
      // other hard links keep the content.
      folder_op(index, {FolderChange{resolved.parent, resolved.name, resolved.node, false}});
      return;
    }
    if (name == "rename" || name == "renameat" || name == "renameat2") {
      const bool at = name != "rename";
      std::string from = quoted_bytes(arg(at ? 1 : 0));
      std::string to = quoted_bytes(arg(at ? 3 : 1));
      if (at) {
        from = join(parse_descriptor(arg(0)), from);
        to = join(parse_descriptor(arg(2)), to);
      }
      const bool exchange =
          name == "renameat2" && arg(4).find("RENAME_EXCHANGE") != std::string_view::npos;
      Resolved source = resolve(from);
      Resolved target = resolve(to);
      if (source.where != Where::inside && target.where != Where::inside) return;
      if (source.where != Where::inside) {
        // The moved content was not recorded, so the model could not say what the new name holds.
        throw std::runtime_error("something moved into the root from outside: " + call.line);
      }
      if (source.node < 0) return;
      if (target.where != Where::inside) {
        // Seen from the root, a move out of it is a plain removal.
        folder_op(index, {FolderChange{source.parent, source.name, source.node, false}});
        return;
      }
      if (target.parent < 0)
        throw std::runtime_error("a rename into an unknown folder: " + call.line);
      if (source.parent == target.parent && source.name == target.name) return;
      if (exchange) {
        // An exchange overwrites both names with the other's node, so neither name is absent at
        // any moment.
        folder_op(index, {FolderChange{source.parent, source.name, target.node, true},
                          FolderChange{target.parent, target.name, source.node, true}});
      } else {
        // Both changes go into one operation, so crash_states replays them together. The added
        // entry replaces a file already at the target name, whose node then has one name fewer.
        folder_op(index, {FolderChange{source.parent, source.name, source.node, false},
                          FolderChange{target.parent, target.name, source.node, true}});
      }
      return;
    }
    if (name == "link" || name == "linkat") {
      const bool at = name == "linkat";
      std::string from = quoted_bytes(arg(at ? 1 : 0));
      std::string to = quoted_bytes(arg(at ? 3 : 1));
      if (at) {
        from = join(parse_descriptor(arg(0)), from);
        to = join(parse_descriptor(arg(2)), to);
      }
      Resolved source = resolve(from);
      Resolved target = resolve(to);
      if (target.where != Where::inside) return;
      if (source.where != Where::inside || source.node < 0) {
        throw std::runtime_error("a link into the root from outside: " + call.line);
      }
      // The new name gets the same node, so a later write or sync through either name affects
      // both.
      folder_op(index, {FolderChange{target.parent, target.name, source.node, true}});
      return;
    }
    if (name == "symlink" || name == "symlinkat") {
      const bool at = name == "symlinkat";
      std::string target_text = quoted_bytes(arg(0));
      std::string path = quoted_bytes(arg(at ? 2 : 1));
      if (at) path = join(parse_descriptor(arg(1)), path);
      Resolved resolved = resolve(path);
      if (resolved.where != Where::inside || resolved.parent < 0) return;
      int id = new_node(Node::Kind::link, 0777);
      nodes[id].data = target_text;
      folder_op(index, {FolderChange{resolved.parent, resolved.name, id, true}});
      return;
    }
    if (name == "chmod" || name == "fchmod" || name == "fchmodat") {
      int id = -1;
      std::size_t mode_at = 1;
      if (name == "fchmod") {
        id = open_file(call.pid, parse_descriptor(arg(0)))->node;
      } else if (name == "chmod") {
        id = resolve(quoted_bytes(arg(0))).node;
      } else {
        id = resolve(join(parse_descriptor(arg(0)), quoted_bytes(arg(1)))).node;
        mode_at = 2;
      }
      // Modes have no separate synced value: a change shows in the next point without waiting for
      // a sync.
      if (id >= 0) nodes[id].mode = static_cast<unsigned>(parse_number(arg(mode_at))) & 07777;
      return;
    }
  }

  // Presents the current bytes as if they were synced, so that tree_of can build the present tree
  // with the same walk as it uses for crash states.
  Tree current_tree() const {
    Point point;
    for (const auto& node : nodes) {
      point.synced.push_back(shared_text(node.data));
      point.kinds.push_back(node.kind);
      point.link_targets.push_back(node.kind == Node::Kind::link ? node.data : std::string());
      point.modes.push_back(node.mode);
    }
    std::vector<std::map<std::string, int>> entries;
    for (const auto& node : nodes) entries.push_back(node.entries);
    return tree_of(point, entries);
  }
};

namespace {

// Joins a line strace split around another thread's call ("<unfinished ...>" and
// "<... name resumed>") and parses it.
class LineJoiner {
 public:
  // Returns a call once it is complete, and nothing for other lines: exits, signals, and the first
  // half of a split call. A call that was split thus takes its place where it finished, not where
  // it began.
  std::optional<Call> take(std::string_view raw) {
    std::size_t space = raw.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    long pid = 0;
    try {
      pid = std::stol(std::string(raw.substr(0, space)));
    } catch (...) {
      return std::nullopt;
    }
    std::string_view rest = raw.substr(space + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.starts_with("+++") || rest.starts_with("---")) return std::nullopt;
    std::string text;
    constexpr std::string_view kUnfinished = " <unfinished ...>";
    if (rest.starts_with("<... ")) {
      auto it = pending_.find(pid);
      if (it == pending_.end()) return std::nullopt;
      std::size_t end = rest.find(" resumed>");
      if (end == std::string_view::npos) return std::nullopt;
      // The 9 skipped characters are " resumed>". The first half "write(3," and the rest of the
      // resumed line then join into one ordinary line.
      text = it->second + std::string(rest.substr(end + 9));
      pending_.erase(it);
    } else if (rest.ends_with(kUnfinished)) {
      // Keyed by thread id, which is enough because a thread can be inside only one system call at
      // a time.
      pending_[pid] = std::string(rest.substr(0, rest.size() - kUnfinished.size()));
      return std::nullopt;
    } else {
      text = std::string(rest);
    }
    return parse(pid, std::move(text));
  }

 private:
  static std::optional<Call> parse(long pid, std::string text) {
    Call call;
    call.pid = pid;
    std::size_t open = text.find('(');
    if (open == std::string::npos) return std::nullopt;
    call.name = text.substr(0, open);
    // The matching parenthesis: the last ")" before " = ", strace padding the space between
    // with blanks on short lines. With -xx no string holds a ")" of its own.
    std::size_t equals = text.rfind(" = ");
    while (equals != std::string::npos && equals > open) {
      std::size_t close = equals;
      while (close > open && text[close - 1] == ' ') --close;
      if (close > open && text[close - 1] == ')') {
        call.args_text = text.substr(open + 1, close - 1 - open - 1);
        break;
      }
      // This " = " did not follow a closing parenthesis, so an earlier one is tried.
      equals = equals == 0 ? std::string::npos : text.rfind(" = ", equals - 1);
    }
    if (equals == std::string::npos || equals <= open) return std::nullopt;
    std::string result = text.substr(equals + 3);
    std::size_t space = result.find(' ');
    call.result = result.substr(0, space);
    // A failure shows as -1 followed by an error name such as ENOENT; the bare number alone is not
    // taken as one.
    call.failed = call.result.starts_with("-1") && result.find(" E") != std::string::npos;
    call.line = std::move(text);
    return call;
  }

  std::unordered_map<long, std::string> pending_;
};

}  // namespace

// The members below are defined here because Model is complete only in this file, and unique_ptr
// needs the complete type to destroy it.
FileCallRecording::FileCallRecording(std::unique_ptr<Model> model) : model_(std::move(model)) {}
FileCallRecording::FileCallRecording(FileCallRecording&&) noexcept = default;
FileCallRecording& FileCallRecording::operator=(FileCallRecording&&) noexcept = default;
FileCallRecording::~FileCallRecording() = default;

std::size_t FileCallRecording::call_count() const { return model_->call_lines.size(); }

Tree FileCallRecording::final_tree() const { return model_->current_tree(); }

std::string FileCallRecording::describe_calls() const {
  std::string text;
  for (std::size_t i = 0; i < model_->call_lines.size(); ++i) {
    std::string line = model_->call_lines[i];
    if (line.size() > 240) line = line.substr(0, 240) + "...";
    // Numbered from 1, to match the call number that CrashState::describe prints.
    text += std::to_string(i + 1) + ": " + line + "\n";
  }
  return text;
}

// For each point, gives the tree with just the synced entries, then the trees with the first 1, 2
// and so on of the pending folder operations added. Three pending operations give up to four
// states. Operations are kept in the order they were made, not in arbitrary subsets, and file
// contents are those of the last sync throughout.
std::vector<CrashState> FileCallRecording::crash_states(const CrashStateOptions& options) const {
  std::vector<CrashState> states;
  std::set<std::pair<std::string, std::vector<std::string>>> seen;
  auto add = [&](const Model::Point& point, std::vector<std::map<std::string, int>> entries,
                 std::size_t kept) {
    Tree tree = Model::tree_of(point, entries);
    // The size stands before the text so that file content holding NUL bytes cannot make two
    // different trees give the same key.
    std::string key;
    for (const auto& [path, entry] : tree) {
      key += path;
      key.push_back('\0');
      key.push_back(static_cast<char>(entry.kind));
      key += std::to_string(entry.text().size());
      key.push_back('\0');
      key += entry.text();
      key.push_back('\0');
    }
    // Marks are part of the identity: the same tree may be acceptable before an acknowledgement
    // and wrong after it.
    if (!seen.insert({std::move(key), point.marks}).second) return;
    CrashState state;
    state.after_call = point.call;
    state.kept_folder_ops = kept;
    state.marks = point.marks;
    state.tree = std::move(tree);
    states.push_back(std::move(state));
  };
  for (const auto& point : model_->points) {
    std::vector<std::map<std::string, int>> entries = point.synced_entries;
    add(point, entries, 0);
    if (!options.directory_prefixes) continue;
    // entries carries over from one round to the next, so each state builds on the one before it.
    for (std::size_t kept = 0; kept < point.pending.size(); ++kept) {
      for (const auto& change : point.pending[kept].changes) {
        if (static_cast<std::size_t>(change.folder) >= entries.size()) continue;
        auto& map = entries[change.folder];
        if (change.add) {
          map[change.name] = change.node;
        } else {
          auto it = map.find(change.name);
          if (it != map.end() && it->second == change.node) map.erase(it);
        }
      }
      add(point, entries, kept + 1);
    }
  }
  return states;
}

// Replays a trace over the tree that was there before it. The root must be written as the trace
// writes it, since paths are compared as text. Throws when the trace shows something the model
// cannot follow, so a recording that is returned was replayed to its end.
FileCallRecording parse_file_calls(std::string_view strace_output, const fs::path& root,
                                   const Tree& before, const RecordingOptions& options) {
  auto model = std::make_unique<FileCallRecording::Model>();
  model->root = root.lexically_normal();
  // A path ending in a slash has no file name; its parent path is the same folder without the
  // slash.
  if (model->root.has_filename() == false && model->root.has_parent_path()) {
    model->root = model->root.parent_path();
  }
  model->options = options;
  Node root_node;
  root_node.kind = Node::Kind::folder;
  root_node.mode = 0700;
  model->nodes.push_back(std::move(root_node));
  // Everything already there counts as durable.
  for (const auto& [relative, entry] : before) {
    if (lies_under(relative, options.excluded)) continue;
    // The map's order puts a folder before what it holds, so the parent is already in the model
    // when its child is looked up.
    auto resolved = model->resolve((model->root / relative).string());
    if (resolved.parent < 0)
      throw std::runtime_error("the tree before lacks a parent of " + relative);
    Node node;
    node.mode = entry.mode;
    switch (entry.kind) {
      case TreeEntry::Kind::folder:
        node.kind = Node::Kind::folder;
        break;
      case TreeEntry::Kind::file:
        node.kind = Node::Kind::file;
        node.data = entry.text();
        node.synced = shared_text(node.data);
        break;
      case TreeEntry::Kind::link:
        node.kind = Node::Kind::link;
        node.data = entry.text();
        break;
    }
    model->nodes.push_back(std::move(node));
    const int id = static_cast<int>(model->nodes.size()) - 1;
    model->nodes[resolved.parent].entries[resolved.name] = id;
    model->nodes[resolved.parent].synced_entries[resolved.name] = id;
  }

  // The first point is the untouched tree, as after a crash before the first call.
  model->add_point(0);
  LineJoiner joiner;
  std::size_t start = 0;
  while (start < strace_output.size()) {
    std::size_t end = strace_output.find('\n', start);
    if (end == std::string_view::npos) end = strace_output.size();
    std::string_view raw = strace_output.substr(start, end - start);
    start = end + 1;
    auto call = joiner.take(raw);
    if (!call) continue;
    // The views point into the call's own text, so they are made where it stays.
    call->args = split_arguments(call->args_text);
    const std::size_t marks_before = model->marks.size();
    const std::size_t ops_before = model->folder_ops.size();
    // The number this call will have if it is counted. A call that is not counted leaves the
    // number to the next one.
    const std::size_t index = model->call_lines.size() + 1;
    try {
      model->apply(*call, index);
    } catch (const std::exception& error) {
      throw std::runtime_error(std::string(error.what()) + "\n  in: " + call->line.substr(0, 400));
    }
    const bool synced = call->name == "fsync" || call->name == "fdatasync" ||
                        call->name == "sync" || call->name == "syncfs";
    const bool marked = model->marks.size() != marks_before;
    const bool folder_changed = model->folder_ops.size() != ops_before;
    // Only calls on the root's files count; the durable view changes only at a sync, a
    // folder operation or a mark, so the points are taken there.
    bool counted = marked || folder_changed;
    // Writes and file syncs are counted when their descriptor belongs to a file in the model. They
    // must be looked at after apply, which has by then registered descriptors opened before the
    // trace.
    if (!counted) {
      if (call->name == "write" || call->name == "pwrite64" || call->name == "writev" ||
          call->name == "pwritev" || call->name == "pwritev2" || call->name == "ftruncate" ||
          synced) {
        if (!call->args.empty()) {
          auto table = model->table_of(call->pid);
          auto it = table->find(parse_descriptor(call->args[0]).number);
          counted = it != table->end() && it->second->node >= 0;
        }
        // These two make every node durable, whichever descriptor they were given, if any.
        if (call->name == "sync" || call->name == "syncfs") counted = true;
      }
    }
    if (!counted) continue;
    model->call_lines.push_back(call->line);
    // A plain write is counted but adds no point, because the durable view is the same before and
    // after it.
    if (synced || marked || folder_changed) model->add_point(model->call_lines.size());
  }
  return FileCallRecording(std::move(model));
}

// The parser depends on these options. -f follows threads and children, -y shows the path of each
// descriptor, -xx escapes all string bytes so that names cannot contain quotes or brackets, and -s
// makes room for whole buffers. A call newly handled in Model::apply must also be added to the
// trace list, or it will not appear.
std::vector<std::string> strace_arguments(const fs::path& output) {
  return {"-f",
          "-y",
          "-xx",
          "-s",
          std::to_string(kTraceStringBytes),
          "-e",
          "signal=none",
          "-e",
          "trace=open,openat,openat2,creat,close,dup,dup2,dup3,fcntl,lseek,write,pwrite64,writev,"
          "pwritev,pwritev2,truncate,ftruncate,fallocate,fsync,fdatasync,sync,syncfs,rename,"
          "renameat,renameat2,mkdir,mkdirat,unlink,unlinkat,rmdir,link,linkat,symlink,symlinkat,"
          "chmod,fchmod,fchmodat,clone,clone3,fork,vfork,copy_file_range,sendfile",
          "-o",
          output.string()};
}

FileCallRecording record_file_calls(const fs::path& root_given, const std::function<void()>& body,
                                    const RecordingOptions& options) {
  // strace shows descriptor paths with links resolved, so the root has to be resolved as well.
  const fs::path root = fs::canonical(root_given);
  TempFolder scratch("tesselin-trace");
  const fs::path output = scratch / "trace.txt";
  const Tree before = read_tree(root, options.excluded);

  auto strace = platform::find_program("strace", "/usr/bin:/bin");
  if (!strace) throw std::runtime_error("strace is not installed (Debian's package strace)");

  // The body runs on a thread of its own, so that strace is attached to that thread alone
  // (attached to a process's first thread it would take all of them) and to what it starts.
  std::promise<long> thread_id;
  // Holds the worker back until strace is attached. The value false tells it to end without
  // running the body.
  std::promise<bool> go;
  std::exception_ptr failure;
  std::thread worker([&] {
    thread_id.set_value(current_thread_id());
    if (!go.get_future().get()) return;
    try {
      body();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // Covers the throws between here and the release. Without it the worker would wait forever, and
  // destroying a thread that can still be joined ends the program.
  struct JoinOnExit {
    std::thread& thread;
    std::promise<bool>& go;
    bool released = false;
    ~JoinOnExit() {
      if (!released) go.set_value(false);
      if (thread.joinable()) thread.join();
    }
  } join{worker, go};

  ChildSpec spec;
  spec.program = *strace;
  spec.args = strace_arguments(output);
  spec.args.push_back("-p");
  // Waits until the worker has started and told its thread id.
  spec.args.push_back(std::to_string(thread_id.get_future().get()));
  spec.stdout_mode = StreamMode::null;
  spec.stderr_mode = StreamMode::pipe;
  auto child = spawn_child(spec);
  if (!child) throw std::runtime_error("cannot start strace: " + child.error().context);

  // strace says so once it is attached; what the thread does from then on is traced.
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (said.find(" attached") == std::string::npos || said.back() != '\n') {
    char buffer[512];
    auto got = child->stderr_pipe().read_some(buffer, deadline);
    // An error, the deadline or the end of the output all mean that strace will not attach; its
    // own words go into the message.
    if (!got || *got == 0) throw std::runtime_error("strace did not attach: " + said);
    said.append(buffer, *got);
  }
  // Set before the release, because setting a promise a second time would throw.
  join.released = true;
  go.set_value(true);
  // The body must have finished before strace is told to detach, or its last calls would be
  // missing from the trace.
  worker.join();
  // SIGTERM makes strace detach and finish its output.
  child->terminate_group();
  auto ended = child->wait_for(std::chrono::seconds(20));
  if (!ended) {
    child->kill_group();
    throw std::runtime_error("strace did not end");
  }
  // The body's own exception is passed on only after strace has ended, so no tracer is left
  // running.
  if (failure) std::rethrow_exception(failure);

  FileCallRecording recording = parse_file_calls(read_text(output), root, before, options);
  const Tree disk = read_tree(root, options.excluded);
  const Tree modelled = recording.final_tree();
  // Guards against calls that the model missed or misread: if its final tree differs from the
  // disk, the crash states derived from it cannot be relied on. Only paths, kinds and contents are
  // compared.
  if (!(disk == modelled)) {
    std::string difference;
    for (const auto& [path, entry] : disk) {
      auto it = modelled.find(path);
      if (it == modelled.end())
        difference += " missing in the model: " + path + ";";
      else if (!(it->second == entry))
        difference += " differs: " + path + ";";
    }
    for (const auto& [path, entry] : modelled) {
      if (!disk.count(path)) difference += " only in the model: " + path + ";";
    }
    throw std::runtime_error("the model of the recorded calls does not end where the disk did:" +
                             difference + "\n" + recording.describe_calls());
  }
  return recording;
}

std::string CrashRun::summary(std::string_view name) const {
  return std::string(name) + ": " + std::to_string(calls) + " calls recorded, " +
         std::to_string(states) + " crash states, " + std::to_string(failures.size()) + " failed";
}

// Runs the save once, then puts the root into each possible crash state in turn and lets check
// open it. An empty answer from check means that the state is acceptable. The check may change the
// root freely, since write_tree clears it before the next state.
CrashRun check_crash_states(const fs::path& root_given, const std::function<void()>& save,
                            const std::function<std::string(const CrashState&)>& check,
                            const RecordingOptions& recording_options,
                            const CrashStateOptions& options) {
  const fs::path root = fs::canonical(root_given);
  FileCallRecording recording = record_file_calls(root, save, recording_options);
  // Kept so that the root can be put back to how the save left it once the states have been tried.
  const Tree after = read_tree(root, recording_options.excluded);
  CrashRun run;
  run.calls = recording.call_count();
  for (const CrashState& state : recording.crash_states(options)) {
    ++run.states;
    write_tree(root, state.tree, recording_options.excluded);
    std::string problem;
    try {
      problem = check(state);
    } catch (const std::exception& error) {
      // An exception counts as a failure of this state alone, and the remaining states are still
      // tried.
      problem = std::string("the check threw: ") + error.what();
    }
    if (!problem.empty()) run.failures.push_back(state.describe() + ": " + problem);
  }
  write_tree(root, after, recording_options.excluded);
  return run;
}

// Answers an empty string when the content is acceptable. Before the acknowledgement mark, both
// the old and the new content will do; after it, only the new, because the caller has been told
// that the save is done.
std::string old_or_new(const CrashState& state, const std::string& opened,
                       const std::string& old_content, const std::string& new_content,
                       std::string_view acknowledgement) {
  if (opened == new_content) return {};
  if (opened == old_content && !state.after(acknowledgement)) return {};
  std::string want =
      state.after(acknowledgement) ? "the new content" : "the old or the new content";
  auto cut = [](const std::string& text) {
    return text.size() > 300 ? text.substr(0, 300) + "..." : text;
  };
  return "opened as [" + cut(opened) + "], not " + want + " (old [" + cut(old_content) +
         "], new [" + cut(new_content) + "])";
}

// For a series of saves, each given as its mark and the content it leaves. The content opened must
// be that of the last step whose mark was passed, or of a later one. With steps a, b, c and the
// marks of a and b passed, b and c are allowed; with no mark passed, the initial content and all
// three are.
std::string at_least_acknowledged(const CrashState& state, const std::string& opened,
                                  const std::string& initial,
                                  const std::vector<std::pair<std::string, std::string>>& steps) {
  std::size_t first = 0;  // the first step whose content may still be read; 0 is the initial
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The last mark passed decides, so the content of earlier steps is no longer accepted.
    if (state.after(steps[i].first)) first = i + 1;
  }
  std::vector<std::string> allowed;
  if (first == 0) allowed.push_back(initial);
  // Starts at the acknowledged step itself: first is one more than its index, so first = 2 begins
  // at index 1.
  for (std::size_t i = first == 0 ? 0 : first - 1; i < steps.size(); ++i) {
    allowed.push_back(steps[i].second);
  }
  if (std::find(allowed.begin(), allowed.end(), opened) != allowed.end()) return {};
  std::string text = "opened as [" + opened + "], past " +
                     (first == 0 ? std::string("no step") : steps[first - 1].first) + "; allowed:";
  for (const auto& content : allowed) text += " [" + content + "]";
  return text;
}

}  // namespace tesselin::platform::for_testing
