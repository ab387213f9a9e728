# dbtrawl_layer(NAME SOURCES src/... HEADERS folder/x.h... DEPENDS target...)
#
# One static library, dbtrawl_NAME, of the given sources below src/. Its
# headers are the only ones it shows: each is linked into an include folder
# of the library's own (BUILD/layers/NAME/folder/x.h), which the library and
# whatever links it get on their include path. A source therefore reaches a
# header only when its library depends on the one that shows it (DEPENDS,
# passed on to the libraries above): an include that runs back up the road,
# or into a library not listed, fails to build with "No such file".
function(dbtrawl_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;HEADERS;DEPENDS")
  set(root ${PROJECT_BINARY_DIR}/layers/${name})
  file(REMOVE_RECURSE ${root})
  foreach(header IN LISTS arg_HEADERS)
    get_filename_component(folder ${root}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${header} ${root}/${header} SYMBOLIC)
  endforeach()
  list(TRANSFORM arg_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)
  add_library(dbtrawl_${name} STATIC ${arg_SOURCES})
  target_include_directories(dbtrawl_${name} PUBLIC ${root})
  target_link_libraries(dbtrawl_${name} PUBLIC dbtrawl_settings ${arg_DEPENDS})
endfunction()
