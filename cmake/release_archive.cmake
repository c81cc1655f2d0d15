# tesselin_release_archive(<target> <executable target> <version>)
#   Adds <target>, which makes "<build>/release/tesselin-<version>-<platform>.tar.zst": the
#   program as "tesselin" (without debug information), the runtime folder "ostrel-host" the
#   build lays out, and "release.json" naming the version and the platform. Nothing else of
#   the build goes in; the files are gathered by hard links, so nothing large is copied.
set(TESSELIN_RELEASE_PLATFORM "linux-x64")
function(tesselin_release_archive target executable version)
  set(folder "${CMAKE_BINARY_DIR}/release")
  set(archive "${folder}/tesselin-${version}-${TESSELIN_RELEASE_PLATFORM}.tar.zst")
  find_program(TESSELIN_STRIP NAMES strip REQUIRED)
  add_custom_command(
    OUTPUT "${archive}"
    COMMAND "${CMAKE_COMMAND}" "-DPROGRAM=$<TARGET_FILE:${executable}>"
            "-DRUNTIME=${TESSELIN_HOST_RUNTIME_DIR}" "-DVERSION=${version}"
            "-DPLATFORM=${TESSELIN_RELEASE_PLATFORM}" "-DSTAGE=${folder}/${version}"
            "-DARCHIVE=${archive}" "-DSTRIP=${TESSELIN_STRIP}"
            -P "${PROJECT_SOURCE_DIR}/tools/release_archive.cmake"
    DEPENDS ${executable} "$<TARGET_FILE:${executable}>"
            "${TESSELIN_HOST_RUNTIME_DIR}/pin-receipt.json"
            "${PROJECT_SOURCE_DIR}/tools/release_archive.cmake"
    COMMENT "Packing the release archive of ${version}"
    VERBATIM)
  add_custom_target(${target} DEPENDS "${archive}")
  add_dependencies(${target} host_runtime_layout)
endfunction()
