# Batched compilation: the sources of one folder are compiled a few at a time as one
# translation unit, so the heavy headers (Boost.Asio, the JSON library, gtest) are
# parsed once per batch instead of once per file. A folder's batches hold only its
# own files, so a file added in one folder never changes another folder's batches.
#
# The batch files are written here rather than by CMake's own unity build, whose batch
# files include sources by absolute path: those would differ between two checkouts and
# defeat the compile cache. Ours include them relative to the batch file, which is the
# same in every clone that builds into <checkout>/build.
option(VORNIK_UNITY_BUILD "Compile each folder's sources in batches" ON)
set(VORNIK_UNITY_BATCH 8 CACHE STRING "Sources per batch of a batched compilation")
if(VORNIK_UNITY_BUILD)
  # Inside a batch a file's own anonymous-namespace types are no longer in the main
  # file, and GCC warns for every coroutine frame that holds one; the code is the same.
  target_compile_options(vornik_warnings INTERFACE -Wno-subobject-linkage)
endif()

# vornik_unity_sources(<out-var> <name> <sources>... [ALONE <sources>...])
# Gives the list to compile in place of <sources>: one batch file per up to
# VORNIK_UNITY_BATCH sources of the same folder. Sources after ALONE (files with their
# own compile definitions) are compiled on their own.
function(vornik_unity_sources out name)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "ALONE")
  set(sources ${arg_UNPARSED_ARGUMENTS})
  set(alone ${arg_ALONE})
  if(NOT VORNIK_UNITY_BUILD)
    set(${out} ${sources} PARENT_SCOPE)
    return()
  endif()
  set(batch_dir ${CMAKE_CURRENT_BINARY_DIR}/unity)
  set(result)
  set(dirs)
  foreach(src IN LISTS sources)
    if(src IN_LIST alone)
      list(APPEND result ${src})
      continue()
    endif()
    get_filename_component(dir ${src} DIRECTORY)
    list(APPEND dirs ${dir})
    string(MAKE_C_IDENTIFIER "${dir}" key)
    list(APPEND _in_${key} ${src})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(dir IN LISTS dirs)
    string(MAKE_C_IDENTIFIER "${dir}" key)
    set(files ${_in_${key}})
    list(SORT files)
    list(LENGTH files count)
    if(count EQUAL 1)
      list(APPEND result ${files})
      continue()
    endif()
    get_filename_component(leaf ${dir} NAME)
    # As many batches as the size asks for, filled evenly (9 files make 5 + 4, not 8 + 1).
    math(EXPR batches "(${count} + ${VORNIK_UNITY_BATCH} - 1) / ${VORNIK_UNITY_BATCH}")
    math(EXPR last "${batches} - 1")
    foreach(index RANGE ${last})
      set(text "")
      set(position 0)
      foreach(src IN LISTS files)
        math(EXPR owner "${position} * ${batches} / ${count}")
        if(owner EQUAL index)
          file(RELATIVE_PATH rel ${batch_dir} ${src})
          string(APPEND text "#include \"${rel}\"\n")
        endif()
        math(EXPR position "${position} + 1")
      endforeach()
      set(batch ${batch_dir}/${name}_${leaf}_${index}.cpp)
      file(CONFIGURE OUTPUT ${batch} CONTENT "${text}" @ONLY)
      list(APPEND result ${batch})
    endforeach()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
