# Run by CTest after a test binary's discovered tests are read: gives each
# test the binary's labels, and the label "tmux" to each test that needs a
# live tmux server. A test needs one
# when its file includes a fixture that starts tmux (TARN_TMUX_FIXTURES);
# the file's TEST/TEST_F lines name its tests. Read at test time, so a new
# test is labelled without configuring again.
#
# In: tarn_target, tarn_label (the binary's own labels), tarn_sources.
set(TARN_TMUX_FIXTURES
  "#include \"(tarn_test/tmux_server|tmux/fixture|daemon/fixture|daemon/test_util|rpc/harness|e2e_util)\\.hpp\"")
set(tarn_tmux_tests "")
foreach(src IN LISTS tarn_sources)
  file(READ "${src}" text)
  if(NOT text MATCHES "${TARN_TMUX_FIXTURES}")
    continue()
  endif()
  string(REGEX MATCHALL "TEST(_F)?\\([ \t\n]*[A-Za-z0-9_]+,[ \t\n]*[A-Za-z0-9_]+" found "${text}")
  foreach(f IN LISTS found)
    string(REGEX REPLACE "^TEST(_F)?\\([ \t\n]*([A-Za-z0-9_]+),[ \t\n]*([A-Za-z0-9_]+)$" "\\2.\\3" name "${f}")
    list(APPEND tarn_tmux_tests "${name}")
  endforeach()
endforeach()
foreach(t IN LISTS ${tarn_target}_TESTS)
  # (CTest reads this without the policies of a project: no IN_LIST.)
  list(FIND tarn_tmux_tests "${t}" at)
  if(at GREATER -1)
    set_tests_properties("${t}" PROPERTIES LABELS "${tarn_label};tmux")
  else()
    set_tests_properties("${t}" PROPERTIES LABELS "${tarn_label}")
  endif()
endforeach()
