# Puts the page together: every line "<!-- include: NAME -->" of the template TEMPLATE becomes the
# file NAME (beside the template), so the style and each view's script are edited as files of
# their own and served as one file.
#   cmake -DTEMPLATE=lumatrove/ui/page.html -DOUT=build/ui/index.html -P cmake/page.cmake
if(NOT TEMPLATE OR NOT OUT)
  message(FATAL_ERROR "page.cmake needs -DTEMPLATE=... and -DOUT=...")
endif()
get_filename_component(page_dir "${TEMPLATE}" DIRECTORY)
file(READ "${TEMPLATE}" page)
string(REGEX MATCHALL "<!-- include: [A-Za-z0-9_./-]+ -->" markers "${page}")
foreach(marker IN LISTS markers)
  string(REGEX REPLACE "^<!-- include: (.+) -->$" "\\1" name "${marker}")
  if(NOT EXISTS "${page_dir}/${name}")
    message(FATAL_ERROR "the page's template includes ${name}, which is not in ${page_dir}")
  endif()
  file(READ "${page_dir}/${name}" part)
  # The marker stands on a line of its own: the part's last line break is the marker's.
  string(REGEX REPLACE "\n$" "" part "${part}")
  string(REPLACE "${marker}" "${part}" page "${page}")
endforeach()
file(WRITE "${OUT}" "${page}")
