# kavuno_embed_text(<out-var> SYMBOL <c-symbol> FILE <path>)
# Generates at build time a C source defining `const char <c-symbol>[]`, the file's bytes followed
# by a NUL, and appends its path to <out-var> (add it to a target's sources).
function(kavuno_embed_text out_var)
  cmake_parse_arguments(E "" "SYMBOL;FILE" "" ${ARGN})
  get_filename_component(input "${E_FILE}" ABSOLUTE)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/embed_${E_SYMBOL}.c")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${E_SYMBOL}
            -P "${PROJECT_SOURCE_DIR}/cmake/KavunoEmbedRun.cmake"
    DEPENDS "${input}" "${PROJECT_SOURCE_DIR}/cmake/KavunoEmbedRun.cmake"
    COMMENT "Embedding ${E_FILE}"
    VERBATIM)
  set(${out_var} ${${out_var}} "${output}" PARENT_SCOPE)
endfunction()
