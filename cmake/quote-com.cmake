# QUOTE.COM: the run, the writer and the content of quote over the MS-DOS
# platform, linked by our own script into a flat .COM image.
add_executable(quote_com src/quote.cpp src/platform/dos.cpp src/platform/memory.cpp)
target_link_libraries(quote_com PRIVATE quote_core)
target_compile_options(quote_com PRIVATE ${quote_compile_options})
set(quote_com_script ${CMAKE_CURRENT_LIST_DIR}/dos-com.ld)
# The script must place every section: a stray one, such as a table of
# constructors that nothing here would run, fails the link.
target_link_options(quote_com PRIVATE -T ${quote_com_script} -Wl,--orphan-handling=error)
set_target_properties(quote_com PROPERTIES OUTPUT_NAME QUOTE SUFFIX .COM LINK_DEPENDS ${quote_com_script})
