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
