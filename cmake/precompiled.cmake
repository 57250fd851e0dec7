# Precompiled headers: the JSON library and the standard headers most files include, parsed once
# instead of once per file. All the floors and the benchmarks share one (their options are the
# same), the modules' position-independent files a second, the tests a third of their own. ccache
# caches the headers and the files built with them when its sloppiness allows (the compiler
# launcher below sets it, so a plain `cmake --build` of a fresh clone caches too).
option(LUMATROVE_PRECOMPILED_HEADERS "Precompile the common headers" ON)
set(LUMATROVE_PCH_HEADERS <nlohmann/json.hpp> <string> <string_view> <vector> <optional>
    <filesystem> <map> <set> <unordered_map> <functional> <memory> <mutex> <thread> <chrono>
    <algorithm> <fstream> <sstream> <ostream> <atomic> <variant> <cstdint> <cmath>
    <system_error> "${CMAKE_SOURCE_DIR}/lumatrove/util/json.h")

# Variable-location tracking is the dearest part of optimised debug builds (a fifth of a file's
# compile time here); without it line tables, types and backtraces stay, and locals of optimised
# frames show as optimised out.
option(LUMATROVE_VAR_TRACKING "Track variable locations in optimised debug builds" OFF)
if(NOT LUMATROVE_VAR_TRACKING AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<AND:$<CONFIG:RelWithDebInfo>,$<COMPILE_LANGUAGE:CXX>>:-fno-var-tracking>)
endif()

# The compiler collects its garbage only once its heap has doubled past 512 MiB: the files here are
# template-heavy, a sixth of whose compile time went on collections (at most a few hundred MiB
# more per compiler; the code made is the same).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:--param ggc-min-expand=100>"
                      "$<$<COMPILE_LANGUAGE:CXX>:SHELL:--param ggc-min-heapsize=524288>")
endif()

if(CCACHE_PROGRAM)
  set(LUMATROVE_CCACHE_LAUNCHER env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      "${CCACHE_PROGRAM}")
  set(CMAKE_C_COMPILER_LAUNCHER ${LUMATROVE_CCACHE_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${LUMATROVE_CCACHE_LAUNCHER})
  if(LUMATROVE_PRECOMPILED_HEADERS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # ccache hashes the preprocessed text; this keeps the header's #include in it.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
  endif()
endif()

if(LUMATROVE_PRECOMPILED_HEADERS)
  # A header is used only where it was built with the same macros; the image library's flags bring
  # -pthread (_REENTRANT) to the files that use it, so every file gets it.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-pthread>)
endif()

# lumatrove_precompile(target): the shared precompiled header that matches the target's code
# model. The headers' own targets are made at the first call, once every global option is set.
function(lumatrove_precompile target)
  if(NOT LUMATROVE_PRECOMPILED_HEADERS)
    return()
  endif()
  if(NOT TARGET lumatrove_pch_static)
    foreach(kind IN ITEMS static pic)
      add_library(lumatrove_pch_${kind} OBJECT "${CMAKE_SOURCE_DIR}/cmake/precompiled.cpp")
      target_include_directories(lumatrove_pch_${kind} PRIVATE "${CMAKE_SOURCE_DIR}")
      target_link_libraries(lumatrove_pch_${kind} PRIVATE nlohmann_json::nlohmann_json)
      target_precompile_headers(lumatrove_pch_${kind} PRIVATE ${LUMATROVE_PCH_HEADERS})
    endforeach()
    set_target_properties(lumatrove_pch_pic PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
  if(pic)
    target_precompile_headers(${target} REUSE_FROM lumatrove_pch_pic)
  else()
    target_precompile_headers(${target} REUSE_FROM lumatrove_pch_static)
  endif()
endfunction()

# lumatrove_precompile_own(target header...): a precompiled header of the target's own, with more
# headers, for a target built with other options (the tests).
function(lumatrove_precompile_own target)
  if(LUMATROVE_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} PRIVATE ${LUMATROVE_PCH_HEADERS} ${ARGN})
  endif()
endfunction()
