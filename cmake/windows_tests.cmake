# Unit tests of the Windows build, run under Wine (make windows-test). Each
# test program is one CTest case: starting Wine costs about a second, so the
# cases of a program run in one process instead of one process each.
#
# Left out on Windows, with the reason. Whole files:
set(VELMIO_LINUX_ONLY_TEST_FILES
  # Each runs its servers in a network namespace of its own (unshare).
  app/controller_listeners_test.cpp
  console/settings_moves_test.cpp
  netboot/dhcp_server_storm_test.cpp
  # Read back Linux socket options (SO_BINDTODEVICE) and descriptor state.
  netboot/adapters_socket_test.cpp
  # systemd's notification socket and journal stream.
  platform/service_notify_test.cpp
)
# Single cases (gtest filter patterns), per module:
set(VELMIO_LINUX_ONLY_CASES_app "")

function(velmio_drop_linux_only_tests mod var)
  set(kept)
  foreach(src IN LISTS ${var})
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR}/unit ${src})
    if(NOT rel IN_LIST VELMIO_LINUX_ONLY_TEST_FILES)
      list(APPEND kept ${src})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

function(velmio_add_windows_test mod)
  set(filter "")
  if(DEFINED VELMIO_LINUX_ONLY_CASES_${mod} AND NOT VELMIO_LINUX_ONLY_CASES_${mod} STREQUAL "")
    list(JOIN VELMIO_LINUX_ONLY_CASES_${mod} ":" cases)
    set(filter "--gtest_filter=-${cases}")
  endif()
  add_test(NAME test_${mod} COMMAND test_${mod} ${filter})
  set_tests_properties(test_${mod} PROPERTIES TIMEOUT 600)
endfunction()
