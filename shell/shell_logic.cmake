# The shell's GTK-free logic: where the engine lies, its command line and
# environment, the address line, the navigation and file-input rules, the
# web view's renderer and the window's fixed settings, the menu's tables,
# the About texts, the page bridge's message checks, the preview's file and
# the checks of drags to and from the file manager. The shell links it, and so do the unit tests, also in
# builds without the shell (the sanitizer build).
if(NOT TARGET corvidel_shell_logic)
  set(dir ${CMAKE_SOURCE_DIR}/shell)
  add_library(corvidel_shell_logic STATIC
    ${dir}/engine_start.cpp ${dir}/web_address.cpp ${dir}/web_policy.cpp ${dir}/web_renderer.cpp
    ${dir}/window_setup.cpp ${dir}/main_menu.cpp ${dir}/about_texts.cpp ${dir}/bridge_messages.cpp
    ${dir}/quick_look.cpp ${dir}/finder_drag.cpp)
  target_include_directories(corvidel_shell_logic PUBLIC ${dir})
  target_link_libraries(corvidel_shell_logic PUBLIC nlohmann_json::nlohmann_json PkgConfig::ICU)
endif()
