# Writes the Java sections of a cloud home's VTQConfig.ini, as CloudGate's
# Java VM start reads them: [JAVA_HOME] JavaHomePath (the folder whose
# lib/server/libjvm.so is the VM library), and HOMEPATH (the jar's folder) and
# JAR_FILES (its file name, ";"-terminated) of COMMON_CONFIG, AMAZONS3_CONFIG
# and AZURE_CONFIG. All paths are absolute host paths.
#
#   cmake -DINI=<file> -DJAVA_HOME=<folder> -DCOMMON_JAR=<jar> -DS3_JAR=<jar>
#         -DAZURE_JAR=<jar> -P VTQJavaConfig.cmake
#
# The four Java sections belong to the build: every earlier copy of them (any
# case of the name) is dropped and the current ones are appended. Every other
# line of an existing file (other sections, comments, a UTF-8 byte-order
# mark, its line ends) is kept as it is. A UTF-16LE file is left alone with a
# warning, since this script cannot write one. The file is only rewritten when
# its content changes: written beside itself and renamed over the old one,
# 0600 (it may hold a pass phrase), its new folders 0700.
cmake_minimum_required(VERSION 3.25)

foreach(arg INI JAVA_HOME COMMON_JAR S3_JAR AZURE_JAR)
  if(NOT DEFINED ${arg} OR "${${arg}}" STREQUAL "")
    message(FATAL_ERROR "VTQJavaConfig: ${arg} not given")
  endif()
endforeach()
foreach(arg JAVA_HOME COMMON_JAR S3_JAR AZURE_JAR)
  if(NOT IS_ABSOLUTE "${${arg}}")
    message(FATAL_ERROR "VTQJavaConfig: ${arg} is not an absolute path: ${${arg}}")
  endif()
endforeach()

set(owned JAVA_HOME COMMON_CONFIG AMAZONS3_CONFIG AZURE_CONFIG)
set(old "")
set(bom "")
set(eol "\n")
if(EXISTS "${INI}")
  file(READ "${INI}" head LIMIT 3 HEX)
  if(head MATCHES "^fffe")
    message(WARNING "${INI} is a UTF-16LE file: its Java sections are left as they are")
    return()
  endif()
  file(READ "${INI}" old)
  # file(READ) gives "\r\n" as "\n": the line ends are seen in the bytes.
  file(READ "${INI}" bytes HEX)
  if(bytes MATCHES "^(..)*0d0a")
    set(eol "\r\n")
  endif()
endif()
set(text "${old}")
if(head STREQUAL "efbbbf")
  string(SUBSTRING "${text}" 0 3 bom)
  string(SUBSTRING "${text}" 3 -1 text)
endif()

# Line by line with string operations only: values may hold ";" and "[",
# which list operations would split or group.
set(kept "")
set(dropping FALSE)
while(NOT "${text}" STREQUAL "")
  string(FIND "${text}" "\n" nl)
  if(nl EQUAL -1)
    set(line "${text}")
    set(text "")
  else()
    string(SUBSTRING "${text}" 0 ${nl} line)
    math(EXPR next "${nl} + 1")
    string(SUBSTRING "${text}" ${next} -1 text)
  endif()
  string(REGEX REPLACE "\r$" "" line "${line}")
  # A section header as the INI reader sees one: blanks, "[", the name up to the first "]".
  if("${line}" MATCHES "^[ \t]*\\[([^]]*)\\]")
    string(REGEX REPLACE "^[ \t]+" "" name "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "[ \t]+$" "" name "${name}")
    string(TOUPPER "${name}" name)
    if(name IN_LIST owned)
      set(dropping TRUE)
    else()
      set(dropping FALSE)
    endif()
  endif()
  if(NOT dropping)
    string(APPEND kept "${line}${eol}")
  endif()
endwhile()

set(sections "[JAVA_HOME]${eol}JavaHomePath=${JAVA_HOME}${eol}")
foreach(pair "COMMON_CONFIG|${COMMON_JAR}" "AMAZONS3_CONFIG|${S3_JAR}" "AZURE_CONFIG|${AZURE_JAR}")
  string(FIND "${pair}" "|" bar)
  string(SUBSTRING "${pair}" 0 ${bar} section)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${pair}" ${bar} -1 jar)
  get_filename_component(folder "${jar}" DIRECTORY)
  get_filename_component(file "${jar}" NAME)
  string(APPEND sections "[${section}]${eol}HOMEPATH=${folder}${eol}JAR_FILES=${file};${eol}")
endforeach()
set(new "${bom}${kept}${sections}")
if(EXISTS "${INI}")
  string(HEX "${new}" new_bytes)
  if(new_bytes STREQUAL bytes)
    return()
  endif()
endif()

get_filename_component(config_folder "${INI}" DIRECTORY)
get_filename_component(vtq_folder "${config_folder}" DIRECTORY)
foreach(folder "${vtq_folder}" "${config_folder}")
  if(NOT IS_DIRECTORY "${folder}")
    file(MAKE_DIRECTORY "${folder}")
    file(CHMOD "${folder}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  endif()
endforeach()
string(RANDOM LENGTH 8 suffix)
set(temporary "${INI}.${suffix}.tmp")
file(WRITE "${temporary}" "${new}")
file(CHMOD "${temporary}" PERMISSIONS OWNER_READ OWNER_WRITE)
file(RENAME "${temporary}" "${INI}")
