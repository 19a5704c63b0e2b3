# Build-time settings of the service: the only place its domains, hosts, collector and update key
# are chosen. Written into one generated header, build_settings.h. No secret has a default.
#
# PELMORA_TEST_SERVICE names the service under the reserved .test domain, for the test and demo
# builds that talk to the stand-ins in tests/support.
option(PELMORA_TEST_SERVICE "Name the service under the reserved .test domain (tests, demo)" OFF)

if(PELMORA_TEST_SERVICE)
  set(_first_domain "pelmora.test")
  set(_second_domain "pelmora-alt.test")
else()
  set(_first_domain "pelmora.app")
  set(_second_domain "pelmora.jp")
endif()

# A name the user did not set follows PELMORA_TEST_SERVICE and the names it is made from, also
# when the switch changes in an existing build folder: the value last derived is kept beside it,
# and a cache value still equal to it is derived anew. A value the user set stays as set. (A
# folder made before these records were kept has none: there a value equal to what would be
# derived now counts as derived.)
function(pelmora_derived_setting name derived doc)
  set(_last "PELMORA_DERIVED_${name}")
  if(NOT DEFINED CACHE{${name}} OR
     (DEFINED CACHE{${_last}} AND "$CACHE{${name}}" STREQUAL "$CACHE{${_last}}") OR
     (NOT DEFINED CACHE{${_last}} AND "$CACHE{${name}}" STREQUAL "${derived}"))
    if(DEFINED CACHE{${name}} AND NOT "$CACHE{${name}}" STREQUAL "${derived}")
      message(STATUS "${name} follows the build settings: '$CACHE{${name}}' -> '${derived}'")
    endif()
    set(${name} "${derived}" CACHE STRING "${doc}" FORCE)
    set(${_last} "${derived}" CACHE INTERNAL "The value last derived for ${name}")
  else()
    set(${name} "$CACHE{${name}}" CACHE STRING "${doc}")
    unset(${_last} CACHE)
  endif()
endfunction()

pelmora_derived_setting(PELMORA_FIRST_WEB_DOMAIN "${_first_domain}" "The service's first web domain")
pelmora_derived_setting(PELMORA_SECOND_WEB_DOMAIN "${_second_domain}" "The service's second web domain")
pelmora_derived_setting(PELMORA_FIRST_SIGN_IN_HOST "auth.${PELMORA_FIRST_WEB_DOMAIN}"
                        "Sign-in host of the first web domain")
pelmora_derived_setting(PELMORA_SECOND_SIGN_IN_HOST "auth.${PELMORA_SECOND_WEB_DOMAIN}"
                        "Sign-in host of the second web domain")
pelmora_derived_setting(PELMORA_FIRST_API_HOST "api.${PELMORA_FIRST_WEB_DOMAIN}"
                        "Host of the service's API origin")
pelmora_derived_setting(PELMORA_WEB_ORIGIN "https://${PELMORA_FIRST_WEB_DOMAIN}"
                        "The service's web origin (https://host[:port]), on one of the web domains")
pelmora_derived_setting(PELMORA_API_ORIGIN "https://${PELMORA_FIRST_API_HOST}"
                        "The service's API origin (https://host[:port]) on the first API host")
pelmora_derived_setting(PELMORA_COLLECTOR_URL "https://collector.${PELMORA_FIRST_WEB_DOMAIN}/collect"
                        "Telemetry collector endpoint")
set(PELMORA_COLLECTOR_KEY "" CACHE STRING
  "Telemetry collector API key: 16 ASCII letters. Empty: a test build makes its own, other builds send no telemetry")
set(PELMORA_UPDATE_PUBKEY "" CACHE STRING
  "Update public key: Base64 of a minisign public-key file. Empty: a test build makes its own key pair, other builds use a key whose secret was destroyed")

# Domains and hosts end up inside quoted script strings and the content policy.
foreach(_name PELMORA_FIRST_WEB_DOMAIN PELMORA_SECOND_WEB_DOMAIN PELMORA_FIRST_SIGN_IN_HOST
              PELMORA_SECOND_SIGN_IN_HOST PELMORA_FIRST_API_HOST)
  if(NOT "${${_name}}" MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
    message(FATAL_ERROR "${_name} must be a plain host name, not '${${_name}}'")
  endif()
endforeach()
foreach(_name PELMORA_WEB_ORIGIN PELMORA_API_ORIGIN)
  if(NOT "${${_name}}" MATCHES "^https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
    message(FATAL_ERROR "${_name} must be https://host[:port] with no quote, backslash, path or line break, not '${${_name}}'")
  endif()
endforeach()
# The reserved .test names belong to the stand-ins; a production build (update key included)
# that names them was most likely switched by hand, so say so.
if(NOT PELMORA_TEST_SERVICE)
  foreach(_name PELMORA_FIRST_WEB_DOMAIN PELMORA_SECOND_WEB_DOMAIN PELMORA_FIRST_SIGN_IN_HOST
                PELMORA_SECOND_SIGN_IN_HOST PELMORA_FIRST_API_HOST PELMORA_WEB_ORIGIN
                PELMORA_API_ORIGIN PELMORA_COLLECTOR_URL)
    string(TOLOWER "${${_name}}" _value)
    if(_value MATCHES "\\.test(:[0-9]+)?(/collect)?$")
      message(WARNING "${_name} '${${_name}}' names a stand-in under .test, but PELMORA_TEST_SERVICE is OFF: this is a production build")
    endif()
  endforeach()
endif()
# The origins must name the service the hosts name: a build folder switched between the test and
# the production service must not keep one service's origin beside the other's hosts.
string(REGEX REPLACE "^https://([^:]+).*$" "\\1" _api_origin_host "${PELMORA_API_ORIGIN}")
string(TOLOWER "${_api_origin_host}" _api_origin_host)
string(TOLOWER "${PELMORA_FIRST_API_HOST}" _api_host)
if(NOT _api_origin_host STREQUAL _api_host)
  message(FATAL_ERROR "PELMORA_API_ORIGIN '${PELMORA_API_ORIGIN}' is not on PELMORA_FIRST_API_HOST '${PELMORA_FIRST_API_HOST}'")
endif()
string(REGEX REPLACE "^https://([^:]+).*$" "\\1" _web_origin_host "${PELMORA_WEB_ORIGIN}")
string(TOLOWER "${_web_origin_host}" _web_origin_host)
set(_inside_web_domains FALSE)
foreach(_domain "${PELMORA_FIRST_WEB_DOMAIN}" "${PELMORA_SECOND_WEB_DOMAIN}")
  # Host names hold letters, digits, "-" and "." only (checked above).
  string(TOLOWER "${_domain}" _domain)
  string(REPLACE "." "\\." _domain "${_domain}")
  if(_web_origin_host MATCHES "^([a-z0-9-]+\\.)*${_domain}$")
    set(_inside_web_domains TRUE)
  endif()
endforeach()
if(NOT _inside_web_domains)
  message(FATAL_ERROR "PELMORA_WEB_ORIGIN '${PELMORA_WEB_ORIGIN}' is outside the web domains PELMORA_FIRST_WEB_DOMAIN '${PELMORA_FIRST_WEB_DOMAIN}' and PELMORA_SECOND_WEB_DOMAIN '${PELMORA_SECOND_WEB_DOMAIN}'")
endif()
if(NOT "${PELMORA_COLLECTOR_URL}" MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?/collect$")
  message(FATAL_ERROR "PELMORA_COLLECTOR_URL must be an https URL whose path is /collect")
endif()

# Collector key. A test build without one makes its own, once per build folder, for the stand-in
# collector; it stays in a file only the owner can read and never enters the cache or the output.
set(_sixteen_letters "^[A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z]$")
set(_collector_key "${PELMORA_COLLECTOR_KEY}")
if(_collector_key STREQUAL "" AND PELMORA_TEST_SERVICE)
  set(PELMORA_TEST_COLLECTOR_KEY_FILE "${CMAKE_BINARY_DIR}/collector-key")
  if(NOT EXISTS "${PELMORA_TEST_COLLECTOR_KEY_FILE}")
    # Letters only, taken from the system's random source by rejection (tr drops every other
    # byte), so each of the 52 is equally likely. umask: the file is never readable by others.
    execute_process(
      COMMAND sh -c "umask 077 && LC_ALL=C tr -dc A-Za-z </dev/urandom | head -c 16 >\"$1\"" sh
              "${PELMORA_TEST_COLLECTOR_KEY_FILE}")
  endif()
  file(READ "${PELMORA_TEST_COLLECTOR_KEY_FILE}" _collector_key)
  if(NOT _collector_key MATCHES "${_sixteen_letters}")
    file(REMOVE "${PELMORA_TEST_COLLECTOR_KEY_FILE}")
    message(FATAL_ERROR "could not make the test collector key in ${PELMORA_TEST_COLLECTOR_KEY_FILE}")
  endif()
endif()
if(_collector_key STREQUAL "")
  message(STATUS "PELMORA_COLLECTOR_KEY is not set: telemetry is off in this build")
elseif(NOT _collector_key MATCHES "${_sixteen_letters}")
  message(FATAL_ERROR "PELMORA_COLLECTOR_KEY must be exactly 16 ASCII letters")
endif()
set(PELMORA_COLLECTOR_KEY_EFFECTIVE "${_collector_key}")

# Update key. The built-in default's secret key was destroyed when it was made, so nobody can sign
# an update for a default build. Test builds sign their own fixtures with a pair made here.
set(PELMORA_DESTROYED_SECRET_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjNEMDA0N0IwRDEwNzRDQQpSV1RLZEJBTmV3VFFJeWJvVGowemxSdjU3YzNwVzhtUTd0RmpaVitVN21CU2k3SXZ5Ym4zV1ZQUwo=")
set(_pubkey "${PELMORA_UPDATE_PUBKEY}")
if(_pubkey STREQUAL "" AND PELMORA_TEST_SERVICE)
  set(PELMORA_TEST_KEY_DIR "${CMAKE_BINARY_DIR}/update-key")
  if(NOT EXISTS "${PELMORA_TEST_KEY_DIR}/update.pub")
    find_program(MINISIGN minisign REQUIRED)
    file(MAKE_DIRECTORY "${PELMORA_TEST_KEY_DIR}")
    # minisign writes the key id in its comment without leading zeros: about one pair in 256 makes
    # a file too short for the 152-character setting, so such a pair is made again.
    foreach(_attempt RANGE 1 16)
      file(REMOVE "${PELMORA_TEST_KEY_DIR}/update.pub" "${PELMORA_TEST_KEY_DIR}/update.key")
      execute_process(
        COMMAND ${MINISIGN} -G -W -p "${PELMORA_TEST_KEY_DIR}/update.pub" -s "${PELMORA_TEST_KEY_DIR}/update.key"
        INPUT_FILE /dev/null OUTPUT_QUIET RESULT_VARIABLE _rc)
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "minisign could not make the test update key pair")
      endif()
      file(SIZE "${PELMORA_TEST_KEY_DIR}/update.pub" _pub_size)
      if(_pub_size GREATER_EQUAL 112)
        break()
      endif()
    endforeach()
  endif()
  execute_process(COMMAND base64 -w0 "${PELMORA_TEST_KEY_DIR}/update.pub" OUTPUT_VARIABLE _pubkey
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
elseif(_pubkey STREQUAL "")
  set(_pubkey "${PELMORA_DESTROYED_SECRET_PUBKEY}")
endif()
# 152 Base64 characters: a two-line minisign public-key file of 113 bytes.
if(NOT _pubkey MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "PELMORA_UPDATE_PUBKEY is not Base64")
endif()
string(LENGTH "${_pubkey}" _len)
if(NOT _len EQUAL 152)
  message(FATAL_ERROR "PELMORA_UPDATE_PUBKEY must be 152 Base64 characters (a minisign public-key file)")
endif()
set(PELMORA_UPDATE_PUBKEY_EFFECTIVE "${_pubkey}")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings/pelmora/build_settings.h @ONLY)
add_library(pelmora_build_settings INTERFACE)
target_include_directories(pelmora_build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated/build_settings)
