# Build settings that keep a whole build quick on a small machine (the test command builds two
# configurations on two cores). They change how the build runs, not what it builds.

# mold links the many test programs, each with the host and bridge libraries and their debug
# information, several times faster than the default linker. Used when the compiler can use it.
option(DASHBOARD_UI_FAST_LINKER "Link with mold when it is installed" ON)
if(DASHBOARD_UI_FAST_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=mold DASHBOARD_UI_LINKER_MOLD)
  if(DASHBOARD_UI_LINKER_MOLD)
    # Without --no-fork mold returns while a child of its own still holds the output open for
    # writing, and running the program at once (the tests' listing does) fails as "text file busy".
    add_link_options(-fuse-ld=mold -Wl,--no-fork)
  endif()
endif()
