# orvane_library(<target> <folder> [DEPS <public deps>...] [PRIVATE <private deps>...])
# A static library from the .cpp files directly inside <folder>. A folder with
# no sources yet becomes an INTERFACE library so that dependants still link.
function(orvane_library target folder)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# orvane_embed_migrations(<target> <folder>)
# Compiles every *.sql file of <folder> into <target> as a sorted table of
# (name, content) pairs; see internal/database/embedded.hpp.
function(orvane_embed_migrations target folder)
  file(GLOB sqls CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.sql)
  list(SORT sqls)
  set(out ${CMAKE_BINARY_DIR}/generated/embedded_migrations.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} "-DFILES=${sqls}"
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    DEPENDS ${sqls} ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    COMMENT "Embedding SQL migrations"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# orvane_web_assets(<target>)
# Builds the web front end (node web/build.mjs into <build>/web/dist) and
# compiles its files into the static library <target>; see
# internal/webassets/webassets.hpp. The rule reruns only when a file under
# web/src, the build script, tsconfig.json or the package files change; the
# packages themselves come from scripts/bootstrap (npm ci), never from here.
function(orvane_web_assets target)
  set(web ${PROJECT_SOURCE_DIR}/web)
  set(dist ${CMAKE_BINARY_DIR}/web/dist)
  set(out ${CMAKE_BINARY_DIR}/generated/web_assets.cpp)
  find_program(ORVANE_NODE NAMES node nodejs)
  if(NOT ORVANE_NODE)
    message(FATAL_ERROR "node (Node.js 18 or later) not found; it builds the web front end: run scripts/bootstrap")
  endif()
  execute_process(COMMAND ${ORVANE_NODE} --version OUTPUT_VARIABLE nodeVersion
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE nodeRC)
  string(REGEX REPLACE "\n.*" "" nodeVersion "${nodeVersion}")
  string(REGEX REPLACE "^v" "" nodeVersion "${nodeVersion}")
  if(NOT nodeRC EQUAL 0 OR nodeVersion VERSION_LESS 18)
    message(FATAL_ERROR "'${ORVANE_NODE} --version' gave '${nodeVersion}' (${nodeRC}); the web front end needs "
                        "Node.js 18 or later: run scripts/bootstrap")
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${web}/src/*)
  file(GLOB inputs CONFIGURE_DEPENDS ${web}/build.mjs ${web}/tsconfig.json ${web}/package.json
       ${web}/package-lock.json)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${ORVANE_NODE} ${web}/build.mjs --out ${dist}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dist} -DOUT=${out} -P ${PROJECT_SOURCE_DIR}/cmake/EmbedWeb.cmake
    DEPENDS ${srcs} ${inputs} ${PROJECT_SOURCE_DIR}/docs/openapi.json ${PROJECT_SOURCE_DIR}/cmake/EmbedWeb.cmake
    COMMENT "Building the web front end"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()
