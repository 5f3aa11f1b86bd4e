# Compiler launcher, linker and warning flags shared by every target.

find_program(DADUR_CCACHE ccache)
if(DADUR_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER "${DADUR_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${DADUR_CCACHE}")
endif()

find_program(DADUR_MOLD mold)
if(DADUR_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

add_library(dadur_warnings INTERFACE)
# g++ 12 reports -Wmismatched-new-delete on every Asio coroutine frame (the frame's own operator
# new and delete match); the report is a false positive, so it is off.
target_compile_options(dadur_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-missing-field-initializers -Wno-mismatched-new-delete>)

if(DADUR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
