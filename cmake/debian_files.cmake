# Writes the two documents a Debian package needs besides the manual pages,
# from the project's own CHANGELOG.md and LICENSE:
#   ${out_dir}/changelog  the changes in Debian changelog form, newest first
#   ${out_dir}/copyright  the licence in machine-readable copyright form
# Run at configure time with include(); reads PROJECT_SOURCE_DIR and
# ZORVANE_PACKAGE_MAINTAINER.

# Text is read with CMake's list characters (; [ ]) replaced by control
# characters of one column each, so that lines and words can be CMake lists
# and lengths stay true; zorvane_restore puts them back.
string(ASCII 1 zorvane_semicolon)
string(ASCII 2 zorvane_open)
string(ASCII 3 zorvane_close)

function(zorvane_read out file)
  file(READ ${file} text)
  string(REPLACE ";" "${zorvane_semicolon}" text "${text}")
  string(REPLACE "[" "${zorvane_open}" text "${text}")
  string(REPLACE "]" "${zorvane_close}" text "${text}")
  string(REPLACE "\r" "" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(zorvane_restore var)
  set(text "${${var}}")
  string(REPLACE "${zorvane_semicolon}" ";" text "${text}")
  string(REPLACE "${zorvane_open}" "[" text "${text}")
  string(REPLACE "${zorvane_close}" "]" text "${text}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

# Leaves the file untouched when it holds `text` already, so that what is
# made from it is not made again at every configuration.
function(zorvane_write_if_changed file text)
  file(WRITE ${file}.new "${text}")
  file(COPY_FILE ${file}.new ${file} ONLY_IF_DIFFERENT)
  file(REMOVE ${file}.new)
endfunction()

# Appends `text` to the variable `out`, wrapped to 78 columns: the first line
# starts with `first`, the others with `rest`.
function(zorvane_wrap out text first rest)
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
  string(STRIP "${text}" text)
  string(REPLACE " " ";" words "${text}")
  set(wrapped "")
  set(line "${first}")
  set(line_has_word FALSE)
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" length)
    if(line_has_word AND length GREATER 78)
      string(APPEND wrapped "${line}\n")
      set(line "${rest}${word}")
    elseif(line_has_word)
      string(APPEND line " ${word}")
    else()
      string(APPEND line "${word}")
    endif()
    set(line_has_word TRUE)
  endforeach()
  string(APPEND wrapped "${line}\n")
  set(${out} "${${out}}${wrapped}" PARENT_SCOPE)
endfunction()

# Sets `out` to the date YYYY-MM-DD in the form Debian changelogs use.
function(zorvane_debian_date out iso)
  string(REGEX MATCH "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$"
         matched "${iso}")
  if(NOT matched)
    message(FATAL_ERROR "CHANGELOG.md: a release date is not YYYY-MM-DD: ${iso}")
  endif()
  math(EXPR year "${CMAKE_MATCH_1}")
  math(EXPR month "${CMAKE_MATCH_2}")
  math(EXPR day "${CMAKE_MATCH_3}")
  # The weekday by the Gregorian calendar, 0 = Sunday.
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  set(y ${year})
  if(month LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR weekday
       "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET weekdays ${weekday} weekday_name)
  list(GET months ${index} month_name)
  set(${out} "${weekday_name}, ${CMAKE_MATCH_3} ${month_name} ${year} 00:00:00 +0000"
      PARENT_SCOPE)
endfunction()

# CHANGELOG.md: "## VERSION (YYYY-MM-DD)" starts a release; under it, "- "
# starts an item and the lines after it continue it up to an empty line or
# the next item; other text makes paragraphs, and "###" headings are kept as
# lines of their own.
function(zorvane_debian_changelog out_file)
  zorvane_read(lines ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
  set(result "")
  set(in_release FALSE)
  set(item "")
  set(item_first "")
  set(item_rest "")
  set(releases 0)
  # A sentinel heading closes the last release.
  list(APPEND lines "## end (0000-00-00)")
  foreach(line IN LISTS lines)
    if(line MATCHES "^(#|- )" OR line STREQUAL "")
      if(NOT item STREQUAL "")
        zorvane_wrap(result "${item}" "${item_first}" "${item_rest}")
        set(item "")
      endif()
    endif()
    if(line MATCHES "^## ([^ ]+) \\(([^)]*)\\)$")
      set(version "${CMAKE_MATCH_1}")
      set(date "${CMAKE_MATCH_2}")
      if(in_release)
        string(APPEND result "\n -- ${ZORVANE_PACKAGE_MAINTAINER}  ${release_date}\n")
      endif()
      if(version STREQUAL "end")
        break()
      endif()
      if(releases EQUAL 0 AND NOT version STREQUAL PROJECT_VERSION)
        message(WARNING "CHANGELOG.md: the newest release is ${version}, "
                        "the project's version is ${PROJECT_VERSION}")
      endif()
      if(in_release)
        string(APPEND result "\n")
      endif()
      math(EXPR releases "${releases} + 1")
      zorvane_debian_date(release_date "${date}")
      string(APPEND result "zorvane (${version}) unstable; urgency=medium\n\n")
      set(in_release TRUE)
    elseif(NOT in_release OR line STREQUAL "")
    elseif(line MATCHES "^- (.*)")
      set(item "${CMAKE_MATCH_1}")
      set(item_first "  * ")
      set(item_rest "    ")
    elseif(line MATCHES "^#+ (.*)")
      zorvane_wrap(result "${CMAKE_MATCH_1}" "  " "  ")
    elseif(item STREQUAL "")
      set(item "${line}")
      set(item_first "  ")
      set(item_rest "  ")
    else()
      string(APPEND item " ${line}")
    endif()
  endforeach()
  zorvane_restore(result)
  zorvane_write_if_changed(${out_file} "${result}")
endfunction()

# The licence, under the project's copyright, in the machine-readable form.
function(zorvane_debian_copyright out_file)
  zorvane_read(license_lines ${PROJECT_SOURCE_DIR}/LICENSE)
  set(holder "")
  set(body "")
  set(started FALSE)
  foreach(line IN LISTS license_lines)
    if(line MATCHES "^Copyright \\(c\\) (.*)$")
      set(holder "${CMAKE_MATCH_1}")
      set(started TRUE)
    elseif(NOT started)
    elseif(line STREQUAL "")
      if(NOT body STREQUAL "")
        string(APPEND body " .\n")
      endif()
    else()
      string(APPEND body " ${line}\n")
    endif()
  endforeach()
  if(holder STREQUAL "")
    message(FATAL_ERROR "LICENSE: no copyright line")
  endif()
  zorvane_restore(body)
  zorvane_restore(holder)
  zorvane_write_if_changed(${out_file}
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: zorvane

Files: *
Copyright: ${holder}
License: Expat

License: Expat
${body}")
endfunction()
