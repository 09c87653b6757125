# embed_file(<target-var> INPUT <file> SYMBOL <name>)
# Turns a file into a C++ source defining
#   extern const unsigned char <name>[]; extern const std::size_t <name>_size;
# (with a trailing NUL that <name>_size does not count, so text can be read as a C string).
function(embed_file out_var)
  cmake_parse_arguments(EMBED "" "INPUT;SYMBOL" "" ${ARGN})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${EMBED_SYMBOL}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${EMBED_INPUT} -DOUTPUT=${output} -DSYMBOL=${EMBED_SYMBOL}
            -P ${PROJECT_SOURCE_DIR}/tools/embed_file.cmake
    DEPENDS ${EMBED_INPUT} ${PROJECT_SOURCE_DIR}/tools/embed_file.cmake
    COMMENT "Embedding ${EMBED_INPUT}"
    VERBATIM)
  set(${out_var} ${output} PARENT_SCOPE)
endfunction()
