# Checks how DEFAULT_URL gives DEFAULT_SERVER_DOMAIN, and that a bad DEFAULT_URL stops
# the project's own configure with a message that says what is expected.
# Run with -DSOURCE_DIR=<project> -DWORK_DIR=<scratch folder>.
set(failures 0)
macro(fail what)
  message(SEND_ERROR "${what}")
  math(EXPR failures "${failures} + 1")
endmacro()

set(domains
  "https://app.tovira.example=tovira.example"
  "https://APP.Tovira.EXAMPLE=tovira.example"
  "https://tovira.example=example"
  "https://web.app-1.example.org=app-1.example.org")
foreach(pair IN LISTS domains)
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 url)
  list(GET parts 1 expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -DURL=${url} -P ${SOURCE_DIR}/cmake/default_url.cmake
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out MATCHES "DEFAULT_SERVER_DOMAIN=${expected}\n")
    fail("${url}: expected ${expected}, got status ${status}: ${out}${err}")
  endif()
endforeach()

set(refused
  "https://localhost" "http://app.tovira.example" "https://app.tovira.example/"
  "https://app.tovira.example/chemin" "https://app.tovira.example:8443"
  "https://user@app.tovira.example" "https://app..example" "https://app.tovira.example."
  "https://.tovira.example" "ftp://app.tovira.example" "https://app.tovira.example?x" "")
foreach(url IN LISTS refused)
  execute_process(COMMAND ${CMAKE_COMMAND} -DURL=${url} -P ${SOURCE_DIR}/cmake/default_url.cmake
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(status EQUAL 0 OR NOT err MATCHES "DEFAULT_URL must be https:// followed by a host name")
    fail("\"${url}\" was not refused: status ${status}: ${out}${err}")
  endif()
endforeach()

# The project's configure itself stops on a bad value, before anything is generated.
set(scratch ${WORK_DIR}/bad-default-url)
file(REMOVE_RECURSE ${scratch})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${scratch} -DDEFAULT_URL=https://app.tovira.example/
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0 OR NOT err MATCHES "DEFAULT_URL must be https://" OR EXISTS ${scratch}/build.ninja
   OR EXISTS ${scratch}/Makefile)
  fail("the configure went on with a bad DEFAULT_URL: status ${status}: ${err}")
endif()
file(REMOVE_RECURSE ${scratch})

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
message(STATUS "all DEFAULT_URL cases passed")
