# SimSIMD comes from its PyPI source distribution, which carries the headers
# and c/lib.c (the run-time dispatching library). The archive is fetched with
# pip into .deps/ once, checked against a pinned digest, and unpacked there.
set(ORRIMUND_SIMSIMD_VERSION "6.5.16")
set(ORRIMUND_SIMSIMD_SHA256 "0a005c6e2dacec83f235a747f7dbecca46b5d4d1e183ecc1929ca556ee7d7564")
set(ORRIMUND_DEPS_DIR "${PROJECT_SOURCE_DIR}/.deps" CACHE PATH "Download cache for dependencies")

set(_archive "${ORRIMUND_DEPS_DIR}/simsimd-${ORRIMUND_SIMSIMD_VERSION}.tar.gz")
set(SIMSIMD_SOURCE_DIR "${ORRIMUND_DEPS_DIR}/simsimd-${ORRIMUND_SIMSIMD_VERSION}")

if(NOT EXISTS "${SIMSIMD_SOURCE_DIR}/c/lib.c")
  if(NOT EXISTS "${_archive}")
    find_package(Python 3.11 REQUIRED COMPONENTS Interpreter)
    message(STATUS "Fetching the SimSIMD ${ORRIMUND_SIMSIMD_VERSION} source distribution with pip")
    execute_process(
      COMMAND "${Python_EXECUTABLE}" -m pip download --quiet --no-deps --no-binary :all:
              "simsimd==${ORRIMUND_SIMSIMD_VERSION}" -d "${ORRIMUND_DEPS_DIR}"
      RESULT_VARIABLE _pip_result)
    if(NOT _pip_result EQUAL 0 OR NOT EXISTS "${_archive}")
      message(FATAL_ERROR "Could not fetch simsimd==${ORRIMUND_SIMSIMD_VERSION} with pip; "
                          "run scripts/setup, which fetches it into ${ORRIMUND_DEPS_DIR}")
    endif()
  endif()
  file(SHA256 "${_archive}" _digest)
  if(NOT _digest STREQUAL ORRIMUND_SIMSIMD_SHA256)
    message(FATAL_ERROR "${_archive} has SHA-256 ${_digest}, expected ${ORRIMUND_SIMSIMD_SHA256}")
  endif()
  file(ARCHIVE_EXTRACT INPUT "${_archive}" DESTINATION "${ORRIMUND_DEPS_DIR}")
endif()

add_library(orrimund_simsimd STATIC EXCLUDE_FROM_ALL "${SIMSIMD_SOURCE_DIR}/c/lib.c")
target_include_directories(orrimund_simsimd SYSTEM PUBLIC "${SIMSIMD_SOURCE_DIR}/include")
target_compile_definitions(orrimund_simsimd PUBLIC
  SIMSIMD_DYNAMIC_DISPATCH=1 SIMSIMD_NATIVE_F16=0 SIMSIMD_NATIVE_BF16=0)
add_library(orrimund::simsimd ALIAS orrimund_simsimd)
