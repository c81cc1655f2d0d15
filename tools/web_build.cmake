# Builds the front end and embeds it; run by the desktop library's build with
#   cmake -DWEB_DIR=... -DOUT_DIR=... -DTABLE=... -DEMBED=... -DNPM=... -DSTAMP=... -DIDENTIFIER=...
#         [-DWERROR=ON] -P web_build.cmake
# The table source is rewritten only when the built files change, so an unchanged
# front end recompiles nothing.
foreach(var WEB_DIR OUT_DIR TABLE EMBED NPM STAMP IDENTIFIER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "web_build.cmake: ${var} is not set")
  endif()
endforeach()

if(NOT EXISTS "${WEB_DIR}/node_modules/.package-lock.json")
  message(FATAL_ERROR
    "The front end's packages are not installed (${WEB_DIR}/node_modules): run tools/setup "
    "(make run and make test do that).")
endif()

execute_process(
  # The page checks the runtime channel against the identifier the program is built with.
  COMMAND "${CMAKE_COMMAND}" -E env "VITE_TESSELIN_IDENTIFIER=${IDENTIFIER}"
          "${NPM}" run --silent build -- --outDir "${OUT_DIR}" --emptyOutDir --logLevel warn
  WORKING_DIRECTORY "${WEB_DIR}"
  OUTPUT_VARIABLE said
  ERROR_VARIABLE said
  COMMAND_ERROR_IS_FATAL ANY)
# At this log level Vite says nothing unless it warns; with warnings as errors (WERROR, the
# test preset) a warning fails the build as a compiler's does.
string(STRIP "${said}" said)
if(NOT said STREQUAL "")
  if(WERROR)
    message(FATAL_ERROR "The front end's build warned:\n${said}")
  endif()
  message(WARNING "The front end's build warned:\n${said}")
endif()
execute_process(COMMAND "${EMBED}" "${OUT_DIR}" "${TABLE}" COMMAND_ERROR_IS_FATAL ANY)
file(TOUCH "${STAMP}")
