# Crash and panic reports name the functions of each frame: export the program's own
# symbols to the dynamic symbol table of every executable that links the core.
if(TARGET plimbar_core)
  target_link_options(plimbar_core INTERFACE -rdynamic)
endif()
