/*
 * Turns a broken invariant into a thrown Panic carrying message and location.
 */
#include "support/check.h"

namespace tesselin::support {

void panic(const std::string& message, std::source_location where) { throw Panic(message, where); }

}  // namespace tesselin::support
