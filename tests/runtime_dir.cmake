# Read by ctest before it starts any test (the folder's test include file).
# Qt wants a private runtime folder and warns on every start without one, as
# for root on a console or in a container. When the session gives none, the
# tests get one of their own in the build tree, made as Qt wants it: owned
# by the user, mode 0700. A session's own folder is left as it is.
if("$ENV{XDG_RUNTIME_DIR}" STREQUAL "")
  set(_talven_runtime "${CMAKE_CURRENT_LIST_DIR}/xdg-runtime")
  file(MAKE_DIRECTORY "${_talven_runtime}")
  file(CHMOD "${_talven_runtime}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set(ENV{XDG_RUNTIME_DIR} "${_talven_runtime}")
endif()
