# `cmake --install` makes the install folder, <prefix>/kavuno-desktop: the program, its privileged
# install helper, the icons, a .desktop file, the helper's polkit action and the marker that lets updates replace the folder.
# It is a folder of its own so that an update never replaces a shared one such as /usr/local.
set(KAVUNO_IDENTIFIER "com.kavuno.desktop")
set(_folder "${KAVUNO_INSTALL_DIR}")

install(TARGETS kavuno_desktop RUNTIME DESTINATION "${_folder}")
install(TARGETS kavuno_desktop_program LIBRARY DESTINATION "${_folder}")
get_filename_component(_helper_dir "${KAVUNO_INSTALL_HELPER}" DIRECTORY)
install(TARGETS kavuno_install_helper RUNTIME DESTINATION "${_folder}/${_helper_dir}")

foreach(_icon IN ITEMS "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:256x256")
  string(REPLACE ":" ";" _pair "${_icon}")
  list(GET _pair 0 _file)
  list(GET _pair 1 _size)
  install(FILES "${PROJECT_SOURCE_DIR}/icons/${_file}"
          DESTINATION "${_folder}/icons/hicolor/${_size}/apps" RENAME "${KAVUNO_IDENTIFIER}.png")
endforeach()

# The .desktop file names the folder where it is installed.
install(CODE "
  set(KAVUNO_FOLDER \"\${CMAKE_INSTALL_PREFIX}/${_folder}\")
  set(KAVUNO_EXECUTABLE_NAME \"${KAVUNO_EXECUTABLE_NAME}\")
  set(KAVUNO_IDENTIFIER \"${KAVUNO_IDENTIFIER}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/install/desktop-entry.in\"
                 \"\$ENV{DESTDIR}\${KAVUNO_FOLDER}/${KAVUNO_IDENTIFIER}.desktop\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${KAVUNO_FOLDER}/${KAVUNO_IDENTIFIER}.desktop\")")

# The polkit action of the administrator prompt, for a package to put into the system's actions
# folder (/usr/share/polkit-1/actions): it names the helper's path and says what the prompt is for.
install(CODE "
  set(KAVUNO_FOLDER \"\${CMAKE_INSTALL_PREFIX}/${_folder}\")
  set(KAVUNO_IDENTIFIER \"${KAVUNO_IDENTIFIER}\")
  set(KAVUNO_HELPER_PATH_XML \"\${KAVUNO_FOLDER}/${KAVUNO_INSTALL_HELPER}\")
  string(REPLACE \"&\" \"&amp;\" KAVUNO_HELPER_PATH_XML \"\${KAVUNO_HELPER_PATH_XML}\")
  string(REPLACE \"<\" \"&lt;\" KAVUNO_HELPER_PATH_XML \"\${KAVUNO_HELPER_PATH_XML}\")
  string(REPLACE \">\" \"&gt;\" KAVUNO_HELPER_PATH_XML \"\${KAVUNO_HELPER_PATH_XML}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/install/policy.in\"
                 \"\$ENV{DESTDIR}\${KAVUNO_FOLDER}/${KAVUNO_IDENTIFIER}.policy\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${KAVUNO_FOLDER}/${KAVUNO_IDENTIFIER}.policy\")")

# Last, so that a folder with the marker always holds the rest.
install(FILES "${PROJECT_SOURCE_DIR}/cmake/install/marker.txt"
        DESTINATION "${_folder}" RENAME "${KAVUNO_INSTALL_MARKER}")
