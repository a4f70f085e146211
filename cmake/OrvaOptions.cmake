# Warnings and sanitizers shared by every target of the project.
add_library(orva_options INTERFACE)
target_compile_options(orva_options INTERFACE
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
target_compile_definitions(orva_options INTERFACE
  ORVA_VERSION_TEXT="${PROJECT_VERSION}"
  OPENSSL_SUPPRESS_DEPRECATED)

if(ORVA_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # -O1 and line tables only: symbolized stack traces at half the compile time of -O2 -g. They
  # come after the build type's flags, so they win.
  add_compile_options(-O1 -g1)
elseif(ORVA_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT ORVA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ORVA_SANITIZE must be address, thread or empty")
endif()
if(ORVA_FUZZ)
  # Coverage for libFuzzer in every library; the fuzzers themselves link -fsanitize=fuzzer.
  set(_san -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
endif()
if(_san)
  add_compile_options(${_san})
  add_link_options(${_san})
endif()

# orva_add_c_library(<name> MAP <version script> SOURCES <file>... [LIBS <target>...])
# A shared library with a C interface for programs outside the project: only what the version
# script names is exported, so the static libraries inside stay private to it.
function(orva_add_c_library name)
  cmake_parse_arguments(L "" "MAP" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${L_LIBS} orva_options)
  target_link_options(${name} PRIVATE -Wl,--version-script=${L_MAP})
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${L_MAP})
endfunction()
