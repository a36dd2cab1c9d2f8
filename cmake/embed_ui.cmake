# The console's built-in file tree (console/ui_files.hpp): the files of ui/
# and, from the noVNC package that npm installs (package-lock.json pins it),
# the core/ modules, the pako port they import and their notice files. The
# noVNC files keep the paths of its distribution under "ui/novnc/", so the
# relative imports of the modules ("../vendor/pako/lib/zlib/inflate.js")
# resolve in the browser.
#
# The globs are re-checked at every build (CONFIGURE_DEPENDS), so adding or
# removing a file re-runs the configure step; editing one re-runs only the
# generator.

set(VELMIO_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(VELMIO_NOVNC_DIR ${CMAKE_SOURCE_DIR}/node_modules/@novnc/novnc)

if(NOT EXISTS ${VELMIO_NOVNC_DIR}/core/rfb.js OR NOT EXISTS ${VELMIO_NOVNC_DIR}/vendor/pako)
  message(FATAL_ERROR
    "The noVNC viewer of the console is missing (${VELMIO_NOVNC_DIR}).\n"
    "Run `npm ci` in ${CMAKE_SOURCE_DIR} to install it (`make build` does this).")
endif()

file(GLOB ui_files CONFIGURE_DEPENDS LIST_DIRECTORIES false
  ${VELMIO_UI_DIR}/*.html
  ${VELMIO_UI_DIR}/*.svg
  ${VELMIO_UI_DIR}/*.ico
  ${VELMIO_UI_DIR}/locales/*.json)
file(GLOB_RECURSE novnc_files CONFIGURE_DEPENDS LIST_DIRECTORIES false
  ${VELMIO_NOVNC_DIR}/core/*
  ${VELMIO_NOVNC_DIR}/vendor/pako/*)
file(GLOB novnc_notices CONFIGURE_DEPENDS LIST_DIRECTORIES false
  ${VELMIO_NOVNC_DIR}/LICENSE.txt
  ${VELMIO_NOVNC_DIR}/AUTHORS
  ${VELMIO_NOVNC_DIR}/docs/LICENSE.*)
list(APPEND novnc_files ${novnc_notices})

set(embed_lines "")
set(embed_inputs "")
foreach(f IN LISTS ui_files)
  file(RELATIVE_PATH rel ${VELMIO_UI_DIR} ${f})
  string(APPEND embed_lines "ui/${rel}|${f}\n")
  list(APPEND embed_inputs ${f})
endforeach()
foreach(f IN LISTS novnc_files)
  file(RELATIVE_PATH rel ${VELMIO_NOVNC_DIR} ${f})
  string(APPEND embed_lines "ui/novnc/${rel}|${f}\n")
  list(APPEND embed_inputs ${f})
endforeach()

set(embed_list ${CMAKE_BINARY_DIR}/generated/ui_files.list)
set(embed_source ${CMAKE_BINARY_DIR}/generated/ui_files_data.cpp)
# Left untouched when the set of files is the same, so a re-configure alone
# does not regenerate the source.
set(old_lines "")
if(EXISTS ${embed_list})
  file(READ ${embed_list} old_lines)
endif()
if(NOT old_lines STREQUAL embed_lines)
  file(WRITE ${embed_list} "${embed_lines}")
endif()

add_custom_command(
  OUTPUT ${embed_source}
  COMMAND ${CMAKE_COMMAND} -DLIST=${embed_list} -DOUT=${embed_source}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_files_gen.cmake
  DEPENDS ${embed_inputs} ${embed_list} ${CMAKE_SOURCE_DIR}/cmake/embed_files_gen.cmake
  COMMENT "Embedding the console files (ui/ and noVNC)"
  VERBATIM)
target_sources(velmio_core PRIVATE ${embed_source})
