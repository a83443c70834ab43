# Warning flags live here only; every target of ours links quillow_warnings.
add_library(quillow_warnings INTERFACE)
target_compile_options(quillow_warnings INTERFACE
  -Wall -Wextra -Wpedantic
  -Wshadow -Wconversion -Wformat=2 -Wnon-virtual-dtor -Woverloaded-virtual)
# GCC 12 at -O3 reports overlapping copies inside std::string's own
# concatenation (GCC bug 105329): a false alarm that fails the release build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(quillow_warnings INTERFACE -Wno-restrict)
endif()
if(QUILLOW_WERROR)
  target_compile_options(quillow_warnings INTERFACE -Werror)
endif()

if(QUILLOW_SANITIZE)
  add_compile_options(-fsanitize=${QUILLOW_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUILLOW_SANITIZE})
endif()
