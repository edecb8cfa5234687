# The distribution server's base URL, checked at configure time (it is built in, never read at
# run time).

# Fails configure unless url is an https:// URL whose path ends in "/downloads/Orvex/" and holds
# only RFC 3986's unreserved characters and '/'. The launcher percent-escapes every request path
# whole, the base's part included, so a base path that is already escaped ("%20"), or that holds
# '+', ';', '?' or the like, would name other files on the server than the publisher meant.
function(orvex_check_base_url url)
  if(NOT url MATCHES "^https://[^/]+(/.*)?/downloads/Orvex/$")
    message(FATAL_ERROR
      "ORVEX_BASE_URL must be an https:// URL whose path ends in \"/downloads/Orvex/\" "
      "(got \"${url}\").")
  endif()
  string(REGEX REPLACE "^https://[^/]+" "" path "${url}")
  if(NOT path MATCHES "^[A-Za-z0-9._~/-]+$")
    message(FATAL_ERROR
      "ORVEX_BASE_URL's path may hold only letters, digits, '-', '.', '_', '~' and '/' "
      "(got \"${path}\"): the launcher escapes every request path itself, so a '%', '+', ';', '?', "
      "space or other character there would be escaped a second time and every request would go astray.")
  endif()
endfunction()
