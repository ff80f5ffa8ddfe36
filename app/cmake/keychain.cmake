# The credential store talks to the Secret Service through libsecret and falls back to the
# kernel's keyutils.
if(TARGET plimbar_core)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
  pkg_check_modules(KEYUTILS REQUIRED IMPORTED_TARGET libkeyutils)
  target_link_libraries(plimbar_core PRIVATE PkgConfig::LIBSECRET PkgConfig::KEYUTILS)
endif()
