# One place for the compiler settings every target shares. The warnings
# alone serve code preloaded into other programs, which no sanitizer may
# instrument.
add_library(dbtrawl_warnings INTERFACE)
target_compile_options(dbtrawl_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wnull-dereference
  -Wimplicit-fallthrough -Werror)
add_library(dbtrawl_settings INTERFACE)
target_link_libraries(dbtrawl_settings INTERFACE dbtrawl_warnings)
if(DBTRAWL_SANITIZE)
  target_compile_options(dbtrawl_settings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(dbtrawl_settings INTERFACE -fsanitize=address,undefined)
  # GCC's flow analysis sees uninitialised reads in the standard library's
  # own code (std::function, std::regex) once the sanitizers instrument it;
  # the sanitizers check those reads for real at run time.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(dbtrawl_settings INTERFACE -Wno-maybe-uninitialized)
  endif()
endif()
if(DBTRAWL_TSAN)
  target_compile_options(dbtrawl_settings INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(dbtrawl_settings INTERFACE -fsanitize=thread)
  # ThreadSanitizer does not follow fences; the frame queue's fences only
  # order its sleepers' flags, which are atomics it follows.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(dbtrawl_settings INTERFACE -Wno-tsan)
  endif()
endif()
