# Libraries the agent needs only now and then (downloads, directory lookups) are not linked:
# they are loaded at their first use, by absolute path, so that an agent that never downloads
# never maps them (libcurl and OpenLDAP bring some twenty more: GnuTLS, Kerberos, SASL...).
#
# orva_on_demand_library(<var> <development library file>)
# Sets <var> to the run-time file that the program would have been linked to: the library's
# folder and its SONAME (libcurl.so -> /usr/lib/<triplet>/libcurl.so.4). The path joins the
# list scripts/package reads to name the packages the agent depends on.
function(orva_on_demand_library var devfile)
  get_filename_component(dir "${devfile}" DIRECTORY)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p "${devfile}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  string(REGEX MATCH "SONAME +([^ \n]+)" found "${dump}")
  if(NOT rc EQUAL 0 OR NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "no SONAME in ${devfile}")
  endif()
  set(path "${dir}/${CMAKE_MATCH_1}")
  set(${var} "${path}" PARENT_SCOPE)
  set_property(GLOBAL APPEND PROPERTY ORVA_ON_DEMAND_LIBRARIES "${path}")
endfunction()

# orva_use_on_demand(<target> <source> <pkg-config module> <library name> <definition>)
# The module's headers for <target>, and <definition> (the run-time path, as above) for
# <source>, the one file that opens the library.
function(orva_use_on_demand target source module libname definition)
  pkg_check_modules(_od REQUIRED ${module})
  find_library(ORVA_${libname}_DEV NAMES ${libname} HINTS ${_od_LIBRARY_DIRS} REQUIRED)
  orva_on_demand_library(path "${ORVA_${libname}_DEV}")
  target_include_directories(${target} PRIVATE ${_od_INCLUDE_DIRS})
  set_source_files_properties(${source} PROPERTIES COMPILE_DEFINITIONS "${definition}=\"${path}\"")
endfunction()

# Called once every folder is configured: build/on-demand-libraries.txt, one path per line.
function(orva_write_on_demand_list)
  get_property(paths GLOBAL PROPERTY ORVA_ON_DEMAND_LIBRARIES)
  list(REMOVE_DUPLICATES paths)
  list(JOIN paths "\n" text)
  file(WRITE "${CMAKE_BINARY_DIR}/on-demand-libraries.txt" "${text}\n")
endfunction()
