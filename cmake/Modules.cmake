# The modules and their layering, read from cmake/modules.txt (see there).
#
#   quillpost_modules          the folders, bottom to top
#   quillpost_uses_<tag>       the modules the folder may use; <tag> is the
#                              folder with "/" written "_"
#
# quillpost_add_modules([OPTIONAL]) adds the folder of each module, in order,
# below the current source directory: the modules themselves at the top, their
# tests in tests/ (OPTIONAL: only the folders that exist there).
# quillpost_check_module_links(), called once everything is added, fails the
# configuration when a target of a folder so added links the library of a
# module that its module may not use.
set(QUILLPOST_MODULES_FILE ${CMAKE_CURRENT_LIST_DIR}/modules.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUILLPOST_MODULES_FILE})

set(quillpost_modules)
file(STRINGS ${QUILLPOST_MODULES_FILE} quillpost_module_lines)
foreach(line IN LISTS quillpost_module_lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "[ \t]+" ";" words "${line}")
  list(POP_FRONT words folder)
  foreach(used IN LISTS words)
    if(NOT used IN_LIST quillpost_modules)
      message(FATAL_ERROR "cmake/modules.txt: ${folder} uses ${used}, which is not listed above it")
    endif()
  endforeach()
  list(APPEND quillpost_modules ${folder})
  string(REPLACE "/" "_" tag "${folder}")
  set(quillpost_uses_${tag} ${words})
endforeach()

function(quillpost_add_modules)
  cmake_parse_arguments(M "OPTIONAL" "" "" ${ARGN})
  foreach(folder IN LISTS quillpost_modules)
    if(M_OPTIONAL AND NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/CMakeLists.txt)
      continue()
    endif()
    add_subdirectory(${folder})
    set_property(GLOBAL APPEND PROPERTY quillpost_module_directories
                 "${folder}=${CMAKE_CURRENT_SOURCE_DIR}/${folder}")
  endforeach()
endfunction()

# quillpost_module_includes(TARGET FOLDER)
#
# Gives TARGET, and whatever links it, the headers of FOLDER (a folder of the
# source tree, such as "mail" or "cmd/quillpost") under their usual names
# ("mail/header.hpp"), and nothing else: the include root is a directory of
# the build tree that holds only a link to that folder. A module that includes
# a header of a module it does not link therefore fails to build. TARGET
# becomes the module's library, which quillpost_check_module_links knows.
#
# Debug information names the headers by their paths in the source tree, not
# by the link, so stack traces show the files a developer edits.
function(quillpost_module_includes target folder)
  if(NOT folder IN_LIST quillpost_modules)
    message(FATAL_ERROR "${folder} is not a module of cmake/modules.txt")
  endif()
  string(REPLACE "/" "_" tag "${folder}")
  set(root ${PROJECT_BINARY_DIR}/include/${tag})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
  target_compile_options(${target} PUBLIC "-fdebug-prefix-map=${root}=${PROJECT_SOURCE_DIR}")
  set_property(GLOBAL PROPERTY quillpost_module_of_${target} ${folder})
endfunction()

function(quillpost_check_module_links)
  get_property(directories GLOBAL PROPERTY quillpost_module_directories)
  foreach(entry IN LISTS directories)
    string(REGEX REPLACE "=.*" "" folder "${entry}")
    string(REGEX REPLACE "^[^=]*=" "" directory "${entry}")
    string(REPLACE "/" "_" tag "${folder}")
    set(allowed ${folder} ${quillpost_uses_${tag}})
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "UTILITY")
        continue()
      endif()
      get_target_property(links ${target} LINK_LIBRARIES)
      get_target_property(interface_links ${target} INTERFACE_LINK_LIBRARIES)
      foreach(linked IN LISTS links interface_links)
        if(NOT TARGET "${linked}")
          continue()
        endif()
        get_property(used GLOBAL PROPERTY quillpost_module_of_${linked})
        if(used AND NOT used IN_LIST allowed)
          message(FATAL_ERROR "${target} (${directory}) links ${linked}, the library of ${used}, "
                              "which cmake/modules.txt does not let ${folder} use")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()
