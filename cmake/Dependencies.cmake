# Libraries are installed by scripts/setup (Debian packages and PyPI), never
# vendored. Each becomes an imported or locally built target named orrimund::*.

find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
add_library(orrimund::zstd ALIAS PkgConfig::ZSTD)

find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n)
find_package(simdjson 3 REQUIRED CONFIG)

# BLAKE3: Debian's librust-blake3-dev ships the official C sources; they are
# compiled here with the assembly kernels, which BLAKE3 dispatches at run time.
file(GLOB _orrimund_blake3_candidates /usr/share/cargo/registry/blake3-*/c)
find_path(BLAKE3_SOURCE_DIR blake3.h HINTS ${_orrimund_blake3_candidates}
          DOC "Directory holding BLAKE3's C sources")
if(NOT BLAKE3_SOURCE_DIR)
  message(FATAL_ERROR "BLAKE3 C sources not found; install librust-blake3-dev (scripts/setup)")
endif()
add_library(orrimund_blake3 STATIC EXCLUDE_FROM_ALL
  ${BLAKE3_SOURCE_DIR}/blake3.c
  ${BLAKE3_SOURCE_DIR}/blake3_dispatch.c
  ${BLAKE3_SOURCE_DIR}/blake3_portable.c
  ${BLAKE3_SOURCE_DIR}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_SOURCE_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_SOURCE_DIR}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_SOURCE_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(orrimund_blake3 SYSTEM PUBLIC ${BLAKE3_SOURCE_DIR})
add_library(orrimund::blake3 ALIAS orrimund_blake3)

include(SimSIMD)
