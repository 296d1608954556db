# Embedding a built front end into the binary.
#
# tavik_page_assets(<name> DIST <folder> FUNCTION <cxx-name> [GENERATED <file>])
# A static library `tavik_<name>` with one generated source that holds every file of <folder>
# Brotli-compressed, with its size, content type, the page scripts' hash sources and the content-security
# policy; `const tavik::shell::PageAssets& tavik::shell::<cxx-name>()` answers them. The source is
# regenerated when a file of the folder, the generator or the front end's policy (ui/page-policy.mjs)
# changes. With GENERATED, the source is that file, made from the same folder and function name by another
# build folder of this tree, and is compiled as it is: compressing the pages takes longer than compiling them.
# Only that it defines <cxx-name>() is checked, once, when configuring; whether it was made from <folder>,
# and whether it is still current, is the caller's to know.
find_program(TAVIK_NODE node REQUIRED)

function(tavik_page_assets name)
  cmake_parse_arguments(P "" "DIST;FUNCTION;GENERATED" "" ${ARGN})
  if(NOT P_DIST OR NOT P_FUNCTION)
    message(FATAL_ERROR "tavik_page_assets(${name}) needs DIST and FUNCTION")
  endif()
  if(P_GENERATED)
    if(NOT EXISTS "${P_GENERATED}")
      message(FATAL_ERROR "tavik_page_assets(${name}): ${P_GENERATED} does not exist (build the folder that makes it first)")
    endif()
    file(STRINGS "${P_GENERATED}" defines REGEX "PageAssets& ${P_FUNCTION}\\(\\) {" LIMIT_COUNT 1)
    if(NOT defines)
      message(FATAL_ERROR "tavik_page_assets(${name}): ${P_GENERATED} does not define ${P_FUNCTION}()")
    endif()
    add_library(tavik_${name} STATIC "${P_GENERATED}")
    target_link_libraries(tavik_${name} PUBLIC tavik_shell)
    tavik_warnings(tavik_${name})
    return()
  endif()
  if(NOT EXISTS "${P_DIST}/index.html")
    message(FATAL_ERROR "tavik_page_assets(${name}): ${P_DIST} has no index.html (build the front end first)")
  endif()
  file(GLOB_RECURSE dist_files CONFIGURE_DEPENDS "${P_DIST}/*")
  set(generator "${CMAKE_SOURCE_DIR}/tools/embed_pages.mjs")
  set(policy "${CMAKE_SOURCE_DIR}/ui/page-policy.mjs")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/generated/${name}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${TAVIK_NODE}" "${generator}" --dist "${P_DIST}" --out "${output}" --function "${P_FUNCTION}"
    DEPENDS "${generator}" "${policy}" ${dist_files}
    COMMENT "Embedding the pages of ${P_DIST}"
    VERBATIM)
  add_library(tavik_${name} STATIC "${output}")
  target_link_libraries(tavik_${name} PUBLIC tavik_shell)
  tavik_warnings(tavik_${name})
endfunction()
