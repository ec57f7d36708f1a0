# Compile options shared by every target of the project, as one interface target.
add_library(orlix_options INTERFACE)
target_compile_features(orlix_options INTERFACE cxx_std_20)
target_compile_options(orlix_options INTERFACE -Wall -Wextra -Wpedantic)
# Boost.Signals2 and Boost.Thread headers under C++20 warn about their own code.
target_compile_definitions(orlix_options INTERFACE BOOST_BIND_GLOBAL_PLACEHOLDERS
                                                   BOOST_THREAD_VERSION=4)

if(DASHBOARD_UI_SANITIZE)
  target_compile_options(orlix_options INTERFACE -fsanitize=${DASHBOARD_UI_SANITIZE}
                                                 -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(orlix_options INTERFACE -fsanitize=${DASHBOARD_UI_SANITIZE})
endif()
