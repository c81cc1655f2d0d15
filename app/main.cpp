// Process entry.
#include <cstdio>

int main() {
  // The window shell is not part of this build yet; say so rather than exit silently.
  std::fputs("Tesselin: this build has no window yet; nothing to show.\n", stderr);
  return 0;
}
