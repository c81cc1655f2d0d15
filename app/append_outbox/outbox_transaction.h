// The one way the outbox is used under its lock: take the lock, make the path, load, let the
// caller read or change the outbox, and save only when the caller says it changed it. Every
// step's failure is answered as the step gave it, in that order: the lock's as
// "ostrel_append_outbox_unavailable", the path's as its own sentence, the load's as its code.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "append_outbox/append_outbox_state.h"
#include "append_outbox/outbox_context.h"
#include "append_outbox/outbox_store.h"
#include "support/result.h"
#include "support/time.h"

namespace tesselin::append_outbox {

// What a change of the outbox answers: its value, and whether the outbox is to be saved.
template <class T>
struct OutboxChange {
  T value;
  bool changed = false;
};

// `use(path)` under the outbox's lock, with the outbox's path made; for the store's own
// operations that load and save by themselves (insert, remove, the logs beside it). `use`
// answers a support::Result with a std::string error.
template <class Use>
auto with_outbox_path(OstrelAppendOutboxState& state, const std::filesystem::path& app_data_root,
                      Use&& use) -> std::invoke_result_t<Use, const std::filesystem::path&> {
  using Answer = std::invoke_result_t<Use, const std::filesystem::path&>;
  auto guard = state.lock.lock();
  if (!guard) return Answer(support::refuse(kOutboxUnavailable));
  auto path = append_outbox_path(app_data_root);
  if (!path) return Answer(std::unexpected(std::move(path).error()));
  return std::invoke(std::forward<Use>(use), std::as_const(*path));
}

// `read(outbox, path)` on the outbox as loaded under its lock; nothing is written.
template <class Read>
auto read_append_outbox(OstrelAppendOutboxState& state, const std::filesystem::path& app_data_root,
                        const support::Clock& clock, Read&& read)
    -> std::invoke_result_t<Read, const OstrelAppendOutbox&, const std::filesystem::path&> {
  using Answer =
      std::invoke_result_t<Read, const OstrelAppendOutbox&, const std::filesystem::path&>;
  return with_outbox_path(state, app_data_root, [&](const std::filesystem::path& path) -> Answer {
    auto outbox = load_append_outbox(path, clock);
    if (!outbox) return Answer(std::unexpected(std::move(outbox).error()));
    return std::invoke(std::forward<Read>(read), std::as_const(*outbox), path);
  });
}

template <class Read>
auto read_append_outbox(const OutboxContext& context, Read&& read) {
  return read_append_outbox(context.outbox, context.app_data_root, context.clock,
                            std::forward<Read>(read));
}

// The one read-modify-write of the outbox, which every writer under its lock goes through:
// `change(outbox, path)` answers an OutboxChange<T> (or its failure, answered as it is), and
// the outbox is saved only when the change says it changed something. Answers the change's
// value, or the save's failure.
template <class T, class Change>
support::Result<T, std::string> change_append_outbox(const OutboxContext& context,
                                                     Change&& change) {
  return with_outbox_path(
      context.outbox, context.app_data_root,
      [&](const std::filesystem::path& path) -> support::Result<T, std::string> {
        auto outbox = load_append_outbox(path, context.clock);
        if (!outbox) return std::unexpected(std::move(outbox).error());
        support::Result<OutboxChange<T>, std::string> changed =
            std::invoke(std::forward<Change>(change), *outbox, path);
        if (!changed) return std::unexpected(std::move(changed).error());
        if (changed->changed) {
          auto saved = save_append_outbox(path, std::move(*outbox), context.clock);
          if (!saved) return std::unexpected(std::move(saved).error());
        }
        return std::move(changed->value);
      });
}

}  // namespace tesselin::append_outbox
