# HTML's named character references, generated at build time from the table Python's
# standard library keeps (Debian's python3, never one found on PATH), into the library
# `selka_html_references` (header src/mail/html_references.hpp). Included by the mail
# area's directory and by the fuzzing build, which configures no application folder; the
# rule is made once.
if(NOT TARGET selka_html_references)
  find_program(SELKA_TABLE_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  # A new standard library's table makes the source anew.
  execute_process(
    COMMAND ${SELKA_TABLE_PYTHON3} -I -c "import html.entities; print(html.entities.__file__, end='')"
    OUTPUT_VARIABLE html_entities_module
    RESULT_VARIABLE html_entities_found)
  if(NOT html_entities_found EQUAL 0 OR NOT EXISTS "${html_entities_module}")
    message(FATAL_ERROR "${SELKA_TABLE_PYTHON3} has no html.entities; run scripts/install-deps (package python3).")
  endif()
  set(html_references_tool ${PROJECT_SOURCE_DIR}/tools/html_references/make_html_references.py)
  set(html_references_source ${CMAKE_BINARY_DIR}/generated/mail/html_references.cpp)
  add_custom_command(
    OUTPUT ${html_references_source}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/mail
    COMMAND ${SELKA_TABLE_PYTHON3} -I -B ${html_references_tool} ${html_references_source}
    DEPENDS ${html_references_tool} ${html_entities_module}
    COMMENT "Writing HTML's named character references from Python's html.entities"
    VERBATIM)
  add_library(selka_html_references STATIC ${html_references_source})
  target_include_directories(selka_html_references PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(selka_html_references PRIVATE selka_warnings)
endif()
