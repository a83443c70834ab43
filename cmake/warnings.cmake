# Warning flags live here only; every target of ours links quillow_warnings.
add_library(quillow_warnings INTERFACE)
target_compile_options(quillow_warnings INTERFACE
  -Wall -Wextra -Wpedantic
  -Wshadow -Wconversion -Wformat=2 -Wnon-virtual-dtor -Woverloaded-virtual)
if(QUILLOW_WERROR)
  target_compile_options(quillow_warnings INTERFACE -Werror)
endif()

if(QUILLOW_SANITIZE)
  add_compile_options(-fsanitize=${QUILLOW_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUILLOW_SANITIZE})
endif()
