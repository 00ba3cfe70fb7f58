# The default server's domain: the host of DEFAULT_URL without its first label, in lower
# case, as the navigation policy compares hosts. DEFAULT_URL must be "https://" and a
# host name of at least two labels, with nothing after it; anything else stops the
# configure, since a wrong domain would quietly let other sites into the window.
function(tovira_default_server_domain url out_var)
  if(NOT url MATCHES "^https://([A-Za-z0-9-]+)\\.([A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)*)$")
    message(FATAL_ERROR
      "DEFAULT_URL must be https:// followed by a host name with at least one dot and "
      "nothing after it (no port, path or trailing slash), for instance "
      "https://app.example.org; it is \"${url}\"")
  endif()
  string(TOLOWER "${CMAKE_MATCH_2}" domain)
  set(${out_var} "${domain}" PARENT_SCOPE)
endfunction()

# Run as a script (cmake -DURL=... -P default_url.cmake), prints the domain.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tovira_default_server_domain("${URL}" domain)
  message(STATUS "DEFAULT_SERVER_DOMAIN=${domain}")
endif()
