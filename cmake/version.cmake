# The version both programs print with --version: project()'s version and the
# git description of the checkout, rewritten at every build (only when it
# changed, so nothing recompiles for nothing). Targets link ovek_version and
# include "ovek_version.h" (OVEK_VERSION).
set(OVEK_VERSION_DIR ${CMAKE_BINARY_DIR}/generated)
add_custom_target(ovek_version_header
  COMMAND ${CMAKE_COMMAND} -DVERSION=${PROJECT_VERSION} -DSOURCE=${CMAKE_SOURCE_DIR}
          -DOUT=${OVEK_VERSION_DIR}/ovek_version.h -P ${CMAKE_SOURCE_DIR}/cmake/write_version.cmake
  BYPRODUCTS ${OVEK_VERSION_DIR}/ovek_version.h
  COMMENT "version header"
  VERBATIM)
add_library(ovek_version INTERFACE)
target_include_directories(ovek_version INTERFACE ${OVEK_VERSION_DIR})
add_dependencies(ovek_version ovek_version_header)
