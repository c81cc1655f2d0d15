# Turns a text file into a C++ source whose one function answers that text; run by the
# build with
#   cmake -DINPUT=... -DOUTPUT=... -DINCLUDE=... -DNAMESPACE=... -DFUNCTION=... -P embed_text.cmake
# The function is `const std::string& FUNCTION()` in NAMESPACE, declared by the header
# INCLUDE. The bytes are written as character literals, so no text in the file can end
# the literal early.
foreach(var INPUT OUTPUT INCLUDE NAMESPACE FUNCTION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_text.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
# Sixteen bytes a line (CMake's expressions have no repeat counts).
string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])"
       "\\1 " hex "${hex}")
string(REGEX REPLACE "([^ ]+ [^ ]+ [^ ]+ [^ ]+ )" "\\1|" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REPLACE " " "" bytes "${bytes}")
string(REPLACE "|" "\n    " bytes "${bytes}")
get_filename_component(name "${INPUT}" NAME)

file(WRITE "${OUTPUT}.tmp"
"// Made at build time from ${name}; edit that file, not this one.
#include \"${INCLUDE}\"

#include <string>

namespace ${NAMESPACE} {

const std::string& ${FUNCTION}() {
  static const char kText[] = {
    ${bytes}'\\0'};
  static const std::string kString(kText, sizeof kText - 1);
  return kString;
}

}  // namespace ${NAMESPACE}
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
