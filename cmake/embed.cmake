# velmor_embed(<output.cpp> <files>): generates a source file that defines
# embedded_file(name), giving each file's bytes under its base name.
function(velmor_embed output files)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} "-DFILES=${files}"
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_generate.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/embed_generate.cmake
    COMMENT "Embedding scripts and assets"
    VERBATIM)
endfunction()
