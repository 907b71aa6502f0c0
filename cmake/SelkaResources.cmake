# What ships beside the executable: the contents of resources/ are laid into the
# directory of each program that looks for them there (the application, and the test
# programs that run its setup step), once per directory, again whenever a resource
# changes.
# Callable from any directory: it names its files from the project and its own file,
# never from variables of the directory that included it.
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
    add_custom_target(${copy_target} DEPENDS ${stamp})
  endif()
  add_dependencies(${target} ${copy_target})
endfunction()
