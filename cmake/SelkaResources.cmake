# What ships beside the executable: the contents of resources/ are laid into the
# directory of each program that looks for them there (the application, and the test
# programs that run its setup step), once per directory, again whenever a resource
# changes.
# Callable from any directory: it names its files from the project and its own file,
# never from variables of the directory that included it.
#
# Beside resources/, the build assembles the records runtime folder once (Debian's own
# Python 3.11, never a python3 found on PATH) and lays an exact copy of it at
# "records-runtime/linux" in the same directories. The manifests of that folder and of
# "local-records" are generated from what is laid and compiled into
# `selka_resource_manifests`; any change to a shipped file makes them anew.
set(SELKA_RECORDS_PYTHON /usr/bin/python3.11 CACHE FILEPATH
    "Debian's Python 3.11 interpreter, copied into the records runtime folder")
set(SELKA_RECORDS_PYTHON_STDLIB /usr/lib/python3.11 CACHE PATH
    "The standard library of SELKA_RECORDS_PYTHON")
# Internal cache entries, so that the function below sees them from any directory.
set(SELKA_RECORDS_RESOURCES_TOOL ${PROJECT_SOURCE_DIR}/tools/records_resources/records_resources.py
    CACHE INTERNAL "")
set(SELKA_RECORDS_RUNTIME_STAGE ${CMAKE_BINARY_DIR}/records-resources/runtime CACHE INTERNAL "")
set(SELKA_RECORDS_RUNTIME_STAMP ${CMAKE_BINARY_DIR}/records-resources/runtime.stamp CACHE INTERNAL "")

if(NOT TARGET selka_records_runtime_stage)
  if(NOT EXISTS ${SELKA_RECORDS_PYTHON} OR NOT EXISTS ${SELKA_RECORDS_PYTHON_STDLIB}/os.py)
    message(FATAL_ERROR "The records runtime is built from ${SELKA_RECORDS_PYTHON} and "
                        "${SELKA_RECORDS_PYTHON_STDLIB}; run scripts/install-deps (package python3.11).")
  endif()
  set(records_tool ${SELKA_RECORDS_PYTHON} -I -B ${SELKA_RECORDS_RESOURCES_TOOL})
  # The interpreter and its standard library come from one Debian source package at one
  # version, so a new standard library always comes with a new interpreter file.
  file(GLOB records_dynload CONFIGURE_DEPENDS ${SELKA_RECORDS_PYTHON_STDLIB}/lib-dynload/*.so)
  add_custom_command(
    OUTPUT ${SELKA_RECORDS_RUNTIME_STAMP}
    COMMAND ${records_tool} assemble --interpreter ${SELKA_RECORDS_PYTHON}
            --stdlib ${SELKA_RECORDS_PYTHON_STDLIB} --output ${SELKA_RECORDS_RUNTIME_STAGE}
    COMMAND ${CMAKE_COMMAND} -E touch ${SELKA_RECORDS_RUNTIME_STAMP}
    DEPENDS ${SELKA_RECORDS_PYTHON} ${records_dynload} ${SELKA_RECORDS_RESOURCES_TOOL}
    COMMENT "Assembling the records runtime folder from ${SELKA_RECORDS_PYTHON}"
    VERBATIM)
  add_custom_target(selka_records_runtime_stage DEPENDS ${SELKA_RECORDS_RUNTIME_STAMP})

  file(GLOB_RECURSE local_records_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/local-records/*)
  list(FILTER local_records_files EXCLUDE REGEX "/__pycache__/|\\.py[co]$")
  set(manifests_source ${CMAKE_BINARY_DIR}/generated/records/resource_manifests.cpp)
  add_custom_command(
    OUTPUT ${manifests_source}
    COMMAND ${records_tool} manifests --local-records ${PROJECT_SOURCE_DIR}/resources/local-records
            --runtime ${SELKA_RECORDS_RUNTIME_STAGE} --output ${manifests_source}
    DEPENDS ${local_records_files} ${SELKA_RECORDS_RUNTIME_STAMP} ${SELKA_RECORDS_RESOURCES_TOOL}
    COMMENT "Writing the manifests of the shipped records folders"
    VERBATIM)
  add_library(selka_resource_manifests STATIC ${manifests_source})
  add_dependencies(selka_resource_manifests selka_records_runtime_stage)
  target_include_directories(selka_resource_manifests PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(selka_resource_manifests PRIVATE selka_warnings)
endif()

function(selka_copy_resources target)
  set(SELKA_RESOURCES_SOURCE ${PROJECT_SOURCE_DIR}/resources)
  set(SELKA_COPY_RESOURCES_SCRIPT ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/copy_resources.cmake)
  get_target_property(directory ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT directory)
    get_target_property(directory ${target} BINARY_DIR)
  endif()
  string(MD5 directory_key "${directory}")
  string(SUBSTRING "${directory_key}" 0 12 directory_key)
  set(copy_target selka_resources_${directory_key})
  if(NOT TARGET ${copy_target})
    file(GLOB_RECURSE resource_files CONFIGURE_DEPENDS ${SELKA_RESOURCES_SOURCE}/*)
    list(FILTER resource_files EXCLUDE REGEX "/__pycache__/|\\.py[co]$")
    set(stamp ${directory}/.selka-resources.stamp)
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DSOURCE=${SELKA_RESOURCES_SOURCE} -DDESTINATION=${directory}
              -P ${SELKA_COPY_RESOURCES_SCRIPT}
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${resource_files} ${SELKA_COPY_RESOURCES_SCRIPT}
      COMMENT "Laying resources/ beside the programs in ${directory}"
      VERBATIM)
    set(runtime_stamp ${directory}/.selka-records-runtime.stamp)
    add_custom_command(
      OUTPUT ${runtime_stamp}
      COMMAND ${SELKA_RECORDS_PYTHON} -I -B ${SELKA_RECORDS_RESOURCES_TOOL} lay
              --source ${SELKA_RECORDS_RUNTIME_STAGE} --destination ${directory}/records-runtime/linux
      COMMAND ${CMAKE_COMMAND} -E touch ${runtime_stamp}
      DEPENDS ${SELKA_RECORDS_RUNTIME_STAMP} ${SELKA_RECORDS_RESOURCES_TOOL}
      COMMENT "Laying the records runtime folder beside the programs in ${directory}"
      VERBATIM)
    add_custom_target(${copy_target} DEPENDS ${stamp} ${runtime_stamp})
    add_dependencies(${copy_target} selka_records_runtime_stage)
  endif()
  add_dependencies(${target} ${copy_target})
endfunction()
