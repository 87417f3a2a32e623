# Script mode (cmake -P): writes OUT with OVEK_VERSION = "VERSION" or
# "VERSION (git DESCRIPTION)" when SOURCE is a git checkout.
find_package(Git QUIET)
set(text "${VERSION}")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE} describe --always --dirty --tags
                  OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed AND described)
    set(text "${VERSION} (git ${described})")
  endif()
endif()
file(WRITE ${OUT}.new "#pragma once\n#define OVEK_VERSION \"${text}\"\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.new ${OUT})
file(REMOVE ${OUT}.new)
