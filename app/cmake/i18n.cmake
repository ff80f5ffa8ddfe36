# The message catalogues (app/src/i18n/*.ftl) are compiled into the core as byte arrays.
if(TARGET plimbar_core)
  set(_ftl_dir ${CMAKE_CURRENT_LIST_DIR}/../src/i18n)
  set(_ftl_out ${CMAKE_CURRENT_BINARY_DIR}/i18n_catalogues.cpp)
  add_custom_command(
    OUTPUT ${_ftl_out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${_ftl_out} -DEN=${_ftl_dir}/en.ftl -DPL=${_ftl_dir}/pl.ftl
            -P ${CMAKE_CURRENT_LIST_DIR}/embed_catalogues.cmake.in
    DEPENDS ${_ftl_dir}/en.ftl ${_ftl_dir}/pl.ftl ${CMAKE_CURRENT_LIST_DIR}/embed_catalogues.cmake.in
    COMMENT "Embedding the message catalogues")
  target_sources(plimbar_core PRIVATE ${_ftl_out})
endif()
