# The Windows build's libraries. Boost and nlohmann-json are header-only here:
# a folder of links to just those two, never the host's whole /usr/include.
find_package(Threads REQUIRED)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(QUILLOW_HOST_INCLUDE /usr/include CACHE PATH "Where the host keeps the Boost and nlohmann-json headers")
set(header_links ${CMAKE_BINARY_DIR}/header-links)
file(MAKE_DIRECTORY ${header_links})
foreach(dir boost nlohmann)
  file(CREATE_LINK ${QUILLOW_HOST_INCLUDE}/${dir} ${header_links}/${dir} SYMBOLIC)
endforeach()
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${header_links})
# Windows 10 APIs; Asio's own default is older.
target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${header_links})

# GoogleTest from Debian's sources, built with this compiler.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
