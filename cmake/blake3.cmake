# BLAKE3's official C implementation, compiled from the sources Debian installs.
file(GLOB BLAKE3_DIRS LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
if(BLAKE3_DIRS)
  list(SORT BLAKE3_DIRS COMPARE NATURAL ORDER DESCENDING)
  list(GET BLAKE3_DIRS 0 BLAKE3_C_DIR)
endif()
if(NOT BLAKE3_C_DIR OR NOT EXISTS "${BLAKE3_C_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources not found (install librust-blake3-dev)")
endif()
set(BLAKE3_SOURCES "${BLAKE3_C_DIR}/blake3.c" "${BLAKE3_C_DIR}/blake3_dispatch.c"
                   "${BLAKE3_C_DIR}/blake3_portable.c")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND BLAKE3_SOURCES
       "${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S" "${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S"
       "${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S" "${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S")
endif()
add_library(blake3 STATIC ${BLAKE3_SOURCES})
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  target_compile_definitions(blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
target_include_directories(blake3 SYSTEM PUBLIC "${BLAKE3_C_DIR}")
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
