# tupo_msvc_def(<names.def> <output>)
#
# Writes the module-definition file from which MSVC-built hosts make an
# import library for tupo.dll: every MSVC name that <names.def> (the DLL's
# own list of MSVC aliases, `"?Name@@..." = gcc_name`) exports, and the two
# hooks. Rewritten only when its text changes.
function(tupo_msvc_def names output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${names})
  file(STRINGS ${names} aliases REGEX "^ *\"[^\"]+\" *=")
  string(CONCAT text
    "; For MSVC-built hosts: make an import library for tupo.dll with\n"
    ";   lib /def:tupo-msvc.def /machine:x64 /out:tupo.lib\n"
    "LIBRARY tupo.dll\n"
    "EXPORTS\n")
  foreach(alias IN LISTS aliases)
    string(REGEX REPLACE "^ *\"([^\"]+)\".*" "\\1" name "${alias}")
    string(APPEND text "    ${name}\n")
  endforeach()
  string(APPEND text "    _penter\n    _pexit\n")
  file(WRITE ${output}.new "${text}")
  configure_file(${output}.new ${output} COPYONLY)
endfunction()
