# Precompiled headers: the JSON library and the standard headers most files include, parsed once
# per target instead of once per file. ccache caches the header and the files built with it when
# its sloppiness allows (the compiler launcher below sets it, so a plain `cmake --build` of a fresh
# clone caches too). Targets of a few files gain nothing and keep none.
option(LUMATROVE_PRECOMPILED_HEADERS "Precompile the common headers of each library" ON)
set(LUMATROVE_PCH_HEADERS <nlohmann/json.hpp> <string> <string_view> <vector> <optional>
    <filesystem> <map> <set> <unordered_map> <functional> <memory> <mutex> <thread> <chrono>
    <algorithm> <fstream> <sstream> <ostream> <atomic> <variant> <cstdint> <cmath>
    <system_error>)
set(LUMATROVE_PCH_MIN_SOURCES 3)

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

# lumatrove_precompile(target [EXTRA header...]): a precompiled header of its own for a target of
# at least LUMATROVE_PCH_MIN_SOURCES C++ files.
function(lumatrove_precompile target)
  if(NOT LUMATROVE_PRECOMPILED_HEADERS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "EXTRA")
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  if(count LESS LUMATROVE_PCH_MIN_SOURCES)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${LUMATROVE_PCH_HEADERS} ${arg_EXTRA})
endfunction()

# lumatrove_precompile_like(target model): `target` reuses the header `model` precompiled (both
# built with the same options).
function(lumatrove_precompile_like target model)
  if(LUMATROVE_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} REUSE_FROM ${model})
  endif()
endfunction()
