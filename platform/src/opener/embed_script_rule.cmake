# embed_page_script(<js file> <header name> <constant name>): a build step that turns
# the script into a header in the current binary folder, redone when the script changes.
set(EMBED_SCRIPT_TOOL ${CMAKE_CURRENT_LIST_DIR}/embed_script.cmake)
function(embed_page_script input header name)
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${header}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/${header} -DNAME=${name}
            -P ${EMBED_SCRIPT_TOOL}
    DEPENDS ${input} ${EMBED_SCRIPT_TOOL}
    COMMENT "Embedding ${header}"
    VERBATIM)
endfunction()
