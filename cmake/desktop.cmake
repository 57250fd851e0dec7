# The packaged app's desktop entry and icon, and manual pages made from the programs' own --help.

# The entry names the installed program by its full path, so an installation outside PATH starts
# from the menu too; the path is the one `cmake --install --prefix` installs to.
install(CODE "
  file(READ \"${CMAKE_SOURCE_DIR}/packaging/linux/lumatrove.desktop.in\" entry)
  set(bindir \"${CMAKE_INSTALL_BINDIR}\")
  if(NOT IS_ABSOLUTE \"\${bindir}\")
    set(bindir \"\${CMAKE_INSTALL_PREFIX}/\${bindir}\")
  endif()
  string(REPLACE \"@LUMATROVE_APP_EXEC@\" \"\${bindir}/lumatrove-app\" entry \"\${entry}\")
  set(target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
  message(STATUS \"Installing: \${target}/lumatrove.desktop\")
  file(MAKE_DIRECTORY \"\${target}\")
  file(WRITE \"\${target}/lumatrove.desktop\" \"\${entry}\")
")
install(FILES packaging/linux/lumatrove.svg
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")

find_program(HELP2MAN_PROGRAM help2man)
if(HELP2MAN_PROGRAM)
  set(man_pages "")
  foreach(entry "lumatrove|catalog and search the files of your drives"
                "lumatrove-app|the Lumatrove desktop app"
                "lumatrove-beta|terminal side of the Lumatrove double-click launcher")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 program)
    list(GET entry 1 summary)
    set(page "${CMAKE_BINARY_DIR}/man/${program}.1")
    # --version-string: help2man asks the program for nothing but its --help.
    add_custom_command(OUTPUT "${page}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/man"
      COMMAND "${CMAKE_COMMAND}" -E env HOME=${CMAKE_BINARY_DIR}/man LUMATROVE_DATA_DIR=${CMAKE_BINARY_DIR}/man/data
              timeout 120 "${HELP2MAN_PROGRAM}" --no-info --no-discard-stderr --section=1
              "--name=${summary}" "--version-string=${PROJECT_VERSION}"
              --output "${page}" "$<TARGET_FILE:${program}>"
      DEPENDS ${program}
      VERBATIM)
    list(APPEND man_pages "${page}")
  endforeach()
  add_custom_target(lumatrove_man_pages ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
else()
  message(STATUS "help2man not found: no manual pages (scripts/setup installs it)")
endif()
