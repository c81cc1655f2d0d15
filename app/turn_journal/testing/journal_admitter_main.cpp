// Test program: admits runs into one journal file one after another, for tests that kill it
// part-way through a save. Usage: journal_admitter <journal path> <count>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "turn_journal/records.h"
#include "turn_journal/store.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path path = argv[1];
  // atoi gives 0 for text that is not a number; the loop then admits nothing and the program still
  // ends with 0.
  const int count = std::atoi(argv[2]);
  std::puts("started");
  // Output to a pipe is buffered, so without the flush a parent waiting for this word might not
  // see it until after the saves.
  std::fflush(stdout);
  for (int i = 1; i <= count; ++i) {
    // Room for the largest int: "run-2147483647" is 14 characters, 15 with the terminator.
    char run[16];
    std::snprintf(run, sizeof run, "run-%04d", i);
    tesselin::turn_journal::TurnJournalAuthority authority{"0.1.0",
                                                           "travel",
                                                           run,
                                                           std::string("turn-") + run,
                                                           "thread-1",
                                                           1,
                                                           "session-1",
                                                           "companion-1",
                                                           std::string("user-") + run,
                                                           std::string("assistant-") + run};
    // The first admission that fails ends the program with 1, without "done"; exit code 2 means
    // wrong arguments.
    if (!tesselin::turn_journal::admit_turn(path, authority)) return 1;
  }
  std::puts("done");
  std::fflush(stdout);
  return 0;
}
