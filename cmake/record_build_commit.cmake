# Run by the build (cmake -P) before the foundation floor compiles: writes the generated file with
# the build identifier to record, the one the build was configured with (packaged builds set it),
# else the checkout's short commit, else "unknown". configure_file leaves the file untouched when
# its text is the same, so a build on the same commit recompiles nothing.
# Inputs: RECORDED, SOURCE_DIR, INPUT, OUTPUT.
set(commit "${RECORDED}")
if(commit STREQUAL "" OR commit STREQUAL "unknown")
  set(commit "unknown")
  find_program(GIT_PROGRAM git)
  if(GIT_PROGRAM)
    execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" rev-parse --short HEAD
                    OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0 AND NOT out STREQUAL "")
      set(commit "${out}")
    endif()
  endif()
endif()
set(LUMATROVE_RECORDED_BUILD_COMMIT "${commit}")
configure_file("${INPUT}" "${OUTPUT}" @ONLY)
