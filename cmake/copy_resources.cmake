# Lays the contents of SOURCE (the repository's resources/) into DESTINATION (the
# directory of an executable), with modes set here and never taken from the umask or
# the checkout: directories 0755, files 0644. Compiled Python caches are never shipped,
# and one an interpreter left in a copied folder is removed.
#   cmake -DSOURCE=<dir> -DDESTINATION=<dir> -P copy_resources.cmake

set(directory_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(cache_pattern "(^|/)__pycache__(/|$)|\\.py[co]$")

file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${SOURCE} ${SOURCE}/*)
list(SORT entries)
foreach(entry IN LISTS entries)
  if(entry MATCHES "${cache_pattern}")
    continue()
  endif()
  set(target ${DESTINATION}/${entry})
  if(IS_DIRECTORY ${SOURCE}/${entry})
    file(MAKE_DIRECTORY ${target})
    file(CHMOD ${target} PERMISSIONS ${directory_mode})
  else()
    get_filename_component(parent ${target} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(COPY_FILE ${SOURCE}/${entry} ${target} ONLY_IF_DIFFERENT)
    file(CHMOD ${target} PERMISSIONS ${file_mode})
  endif()
endforeach()

file(GLOB top_entries RELATIVE ${SOURCE} ${SOURCE}/*)
foreach(top IN LISTS top_entries)
  if(NOT IS_DIRECTORY ${SOURCE}/${top})
    continue()
  endif()
  file(GLOB_RECURSE caches LIST_DIRECTORIES true ${DESTINATION}/${top}/*)
  foreach(cache IN LISTS caches)
    if(cache MATCHES "/__pycache__$")
      file(REMOVE_RECURSE ${cache})
    endif()
  endforeach()
endforeach()

# A folder proved against a manifest at run time must hold exactly what resources/
# holds, so an entry a change removed or renamed there is removed here too.
foreach(proved IN ITEMS local-records)
  file(GLOB_RECURSE laid LIST_DIRECTORIES true RELATIVE ${DESTINATION} ${DESTINATION}/${proved}/*)
  foreach(entry IN LISTS laid)
    if(NOT EXISTS ${SOURCE}/${entry} AND (EXISTS ${DESTINATION}/${entry} OR IS_SYMLINK ${DESTINATION}/${entry}))
      file(REMOVE_RECURSE ${DESTINATION}/${entry})
    endif()
  endforeach()
endforeach()
