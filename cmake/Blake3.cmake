# BLAKE3 from the C sources that Debian ships with its Rust crate; built in
# place, never copied into this tree.
file(GLOB TQ_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT TQ_BLAKE3_DIRS)
list(GET TQ_BLAKE3_DIRS -1 TQ_BLAKE3_DIR)
if(NOT EXISTS ${TQ_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found (install librust-blake3-dev)")
endif()
add_library(blake3 STATIC
  ${TQ_BLAKE3_DIR}/blake3.c
  ${TQ_BLAKE3_DIR}/blake3_dispatch.c
  ${TQ_BLAKE3_DIR}/blake3_portable.c
  ${TQ_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${TQ_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${TQ_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${TQ_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${TQ_BLAKE3_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
