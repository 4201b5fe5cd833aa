# The updater's trusted keys: each the Base64 of a minisign public-key file. A list of them may be
# separated by ";", ",", spaces, tabs or line ends, in any mix; empty entries are dropped. The
# program (trusted_key_texts) and the release tool (scripts/release.sh) split a list the same way.

# Script mode (the tests) has no project to set the policies.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# Sets `out` to the keys of `text` as a CMake list.
function(mirastel_key_list out text)
  string(REGEX REPLACE "[;,\r\n\t ]+" ";" keys "${text}")
  list(FILTER keys EXCLUDE REGEX "^$")
  set(${out} "${keys}" PARENT_SCOPE)
endfunction()

# Fails the configuration, naming the entry, unless every key in `keys` decodes as a minisign
# public key: strict Base64 of a text whose second line is the Base64 of 42 bytes starting with
# "Ed" (its algorithm), as the program reads it.
function(mirastel_check_update_keys keys)
  if(keys STREQUAL "")
    message(FATAL_ERROR "MIRASTEL_UPDATE_PUBKEY holds no key: updates could never be verified")
  endif()
  set(scratch "${CMAKE_CURRENT_BINARY_DIR}/update-key-check")
  foreach(key IN LISTS keys)
    string(LENGTH "${key}" length)
    math(EXPR rest "${length} % 4")
    if(NOT key MATCHES "^[A-Za-z0-9+/]+(=|==)?$" OR NOT rest EQUAL 0)
      message(FATAL_ERROR "MIRASTEL_UPDATE_PUBKEY: \"${key}\" is not Base64 (the Base64 of a minisign .pub file)")
    endif()
    file(WRITE "${scratch}" "${key}")
    execute_process(COMMAND base64 -d INPUT_FILE "${scratch}" OUTPUT_VARIABLE text RESULT_VARIABLE failed
                    ERROR_QUIET)
    file(REMOVE "${scratch}")
    # The second line: after the first line end, up to the next one (CR LF or LF).
    string(FIND "${text}" "\n" first_end)
    set(line "")
    if(NOT failed AND first_end GREATER_EQUAL 0)
      math(EXPR start "${first_end} + 1")
      string(SUBSTRING "${text}" ${start} -1 line)
      string(REGEX REPLACE "\r?\n.*$" "" line "${line}")
    endif()
    # 42 bytes are 56 Base64 symbols without padding; "Ed" and "ED" begin "RW" and "RU".
    if(NOT line MATCHES "^R[UW][Q-T][A-Za-z0-9+/]+$")
      message(FATAL_ERROR "MIRASTEL_UPDATE_PUBKEY: \"${key}\" is not a minisign public key")
    endif()
    string(LENGTH "${line}" line_length)
    if(NOT line_length EQUAL 56)
      message(FATAL_ERROR "MIRASTEL_UPDATE_PUBKEY: \"${key}\" is not a minisign public key")
    endif()
  endforeach()
endfunction()

# Script mode, for the tests: cmake -DKEYS=... -P UpdateKeys.cmake prints the keys one a line.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  mirastel_key_list(keys "${KEYS}")
  mirastel_check_update_keys("${keys}")
  foreach(key IN LISTS keys)
    message(STATUS "key ${key}")
  endforeach()
endif()
