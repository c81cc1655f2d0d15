# Packs one release archive (see cmake/release_archive.cmake): cmake -P with PROGRAM,
# RUNTIME, VERSION, PLATFORM, STAGE, ARCHIVE and STRIP defined.
foreach(name PROGRAM RUNTIME VERSION PLATFORM STAGE ARCHIVE STRIP)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "release_archive.cmake needs ${name}")
  endif()
endforeach()

file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}/ostrel-host")
# The program without its debug information; a build whose link left it out already
# strips nothing more.
execute_process(COMMAND "${STRIP}" --strip-debug -o "${STAGE}/tesselin" "${PROGRAM}"
                RESULT_VARIABLE stripped)
if(NOT stripped EQUAL 0)
  message(FATAL_ERROR "could not strip ${PROGRAM}")
endif()
# The runtime folder as laid out, each file linked rather than copied.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${RUNTIME}" "${RUNTIME}/*")
foreach(file IN LISTS files)
  get_filename_component(parent "${STAGE}/ostrel-host/${file}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  file(CREATE_LINK "${RUNTIME}/${file}" "${STAGE}/ostrel-host/${file}" COPY_ON_ERROR)
endforeach()
file(WRITE "${STAGE}/release.json"
     "{\"schemaVersion\":\"1.0.0\",\"product\":\"Tesselin for Ostrel\",\"version\":\"${VERSION}\",\"target\":\"${PLATFORM}\"}\n")

get_filename_component(folder "${ARCHIVE}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
file(REMOVE "${ARCHIVE}.partial")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E tar cf "${ARCHIVE}.partial" --zstd --format=pax --
          tesselin ostrel-host release.json
  WORKING_DIRECTORY "${STAGE}" RESULT_VARIABLE packed)
if(NOT packed EQUAL 0)
  message(FATAL_ERROR "could not pack ${ARCHIVE}")
endif()
file(RENAME "${ARCHIVE}.partial" "${ARCHIVE}")
file(REMOVE_RECURSE "${STAGE}")
