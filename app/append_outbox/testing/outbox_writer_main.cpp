// Test program: inserts items into one outbox file and removes the oldest ones, reporting
// each change once it is done, for tests that kill it part-way through a save.
// Usage: outbox_writer <outbox path> <round> <count>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "append_outbox/outbox_store.h"
#include "append_outbox/testing/outbox_fixtures.h"

int main(int argc, char** argv) {
  using namespace tesselin::append_outbox;
  if (argc != 4) return 2;
  const std::filesystem::path path = argv[1];
  const std::string round = argv[2];
  const int count = std::atoi(argv[3]);
  // Big enough that a save takes a while, so kills land inside saves too.
  const std::string answer(4096, 'a');
  std::puts("started");
  std::fflush(stdout);
  for (int k = 0; k < count; ++k) {
    const std::string id = "r" + round + "-" + std::to_string(k);
    if (!insert_outbox_item(path, for_testing::legacy_item(id, answer))) return 1;
    std::printf("inserted %s\n", id.c_str());
    std::fflush(stdout);
    auto outbox = load_append_outbox(path);
    if (!outbox) return 1;
    if (outbox->items().size() <= 24) continue;
    const std::string oldest = outbox->items()[0]["itemId"];
    auto removed = remove_outbox_items(
        path, [&](const nlohmann::json& item) { return item["itemId"] == oldest; });
    if (!removed || *removed != 1) return 1;
    std::printf("removed %s\n", oldest.c_str());
    std::fflush(stdout);
  }
  std::puts("done");
  std::fflush(stdout);
  return 0;
}
