# quillpost_module_includes(TARGET FOLDER)
#
# Gives TARGET, and whatever links it, the headers of FOLDER (a folder of the
# source tree, such as "mail" or "cmd/quillpost") under their usual names
# ("mail/header.hpp"), and nothing else: the include root is a directory of
# the build tree that holds only a link to that folder. A module that includes
# a header of a module it does not link therefore fails to build.
#
# Debug information names the headers by their paths in the source tree, not
# by the link, so stack traces show the files a developer edits.
function(quillpost_module_includes target folder)
  string(REPLACE "/" "_" tag "${folder}")
  set(root ${PROJECT_BINARY_DIR}/include/${tag})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
  target_compile_options(${target} PUBLIC "-fdebug-prefix-map=${root}=${PROJECT_SOURCE_DIR}")
endfunction()
