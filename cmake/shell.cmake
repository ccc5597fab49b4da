# The desktop application: the embedded page, the shell over GTK 3 + WebKit2GTK 4.1,
# the executable build/kestralune, its automation-enabled test build and their tests.

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)  # the X11 probe's real pointer clicks
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)  # the update tests' HTTPS server and certificates
find_program(NODE_EXECUTABLE node REQUIRED)
find_program(NPM_EXECUTABLE npm REQUIRED)
find_program(BASH_EXECUTABLE bash REQUIRED)

# --- The page, built by Vite and embedded as a Brotli-compressed asset table ----------
add_executable(kl-embed-assets ${CMAKE_SOURCE_DIR}/src/app/kl_embed_assets.cpp)
target_link_libraries(kl-embed-assets PRIVATE PkgConfig::BROTLI PkgConfig::GDK_PIXBUF)

file(GLOB_RECURSE KL_UI_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/ui/src/*
  ${CMAKE_SOURCE_DIR}/ui/public/*)
list(APPEND KL_UI_SOURCES
  ${CMAKE_SOURCE_DIR}/ui/index.html
  ${CMAKE_SOURCE_DIR}/ui/vite.config.ts
  ${CMAKE_SOURCE_DIR}/ui/tsconfig.json
  ${CMAKE_SOURCE_DIR}/ui/package.json
  ${CMAKE_SOURCE_DIR}/ui/package-lock.json)
# Each build folder builds the page into its own folder, so builds never share output.
set(KL_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
set(KL_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
set(KL_ASSETS_STAMP ${CMAKE_BINARY_DIR}/generated/embedded_assets.stamp)
add_custom_command(
  OUTPUT ${KL_ASSETS_STAMP}
  BYPRODUCTS ${KL_ASSETS_CPP}
  COMMAND ${BASH_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/build-ui.sh ${KL_UI_DIST}
  COMMAND kl-embed-assets ${KL_UI_DIST} ${CMAKE_SOURCE_DIR}/config/icons/32x32.png ${KL_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E touch ${KL_ASSETS_STAMP}
  DEPENDS ${KL_UI_SOURCES} kl-embed-assets
    ${CMAKE_SOURCE_DIR}/scripts/build-ui.sh ${CMAKE_SOURCE_DIR}/scripts/ui-deps.sh
    ${CMAKE_SOURCE_DIR}/config/icons/32x32.png
  COMMENT "Building the page and embedding it"
  VERBATIM)
add_custom_target(kl-page DEPENDS ${KL_ASSETS_STAMP})

# --- The shell without the toolkit: context, assets, bridge, permissions, plugins ----
kl_layer(shell PkgConfig::BROTLI PkgConfig::SODIUM)
target_sources(kl_shell PRIVATE ${KL_ASSETS_CPP})
add_dependencies(kl_shell kl-page)
target_link_libraries(kl_shell PUBLIC CURL::libcurl)

# --- The toolkit adapter: window, page server, drag and drop, dialogs ----------------
kl_layer(gtk PkgConfig::GTK3 PkgConfig::WEBKIT)

# --- The application and its automation-enabled twin --------------------------------
add_executable(kestralune ${CMAKE_SOURCE_DIR}/src/app/main.cpp)
target_link_libraries(kestralune PRIVATE kl_gtk)
set_target_properties(kestralune PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# Driven by WebKitWebDriver in the end-to-end tests; never shipped.
add_executable(kestralune-e2e ${CMAKE_SOURCE_DIR}/src/app/main.cpp ${CMAKE_SOURCE_DIR}/tests/e2e/e2e_hooks.cpp)
target_compile_definitions(kestralune-e2e PRIVATE KL_AUTOMATION=1)
target_include_directories(kestralune-e2e PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(kestralune-e2e PRIVATE kl_gtk)
set_target_properties(kestralune-e2e PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# --- Tests ---------------------------------------------------------------------------
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

file(GLOB KL_SHELL_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/shell/*_test.cpp)
add_executable(kl_shell_tests ${KL_SHELL_TEST_SOURCES} ${CMAKE_SOURCE_DIR}/tests/shell/update_fixtures.cpp)
target_include_directories(kl_shell_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(kl_shell_tests PRIVATE kl_shell OpenSSL::SSL OpenSSL::Crypto GTest::gtest GTest::gtest_main)
# A second process of the update tests: it downloads, then ends or is killed.
add_executable(kl-update-child ${CMAKE_SOURCE_DIR}/tests/shell/update_child.cpp)
target_link_libraries(kl-update-child PRIVATE kl_shell)
add_dependencies(kl_shell_tests kl-update-child)
target_compile_definitions(kl_shell_tests PRIVATE KL_UPDATE_CHILD="$<TARGET_FILE:kl-update-child>")
gtest_discover_tests(kl_shell_tests
  DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "SDL_AUDIODRIVER=dummy")

# X11 helper of the end-to-end tests: window geometry and hints, close requests,
# screenshots, and watching whether a process maps a window.
add_executable(kl-xprobe ${CMAKE_SOURCE_DIR}/tests/e2e/xprobe.cpp)
target_link_libraries(kl-xprobe PRIVATE PkgConfig::X11 PkgConfig::XTST PkgConfig::GDK_PIXBUF)

find_program(XVFB_RUN xvfb-run)
find_program(WEBKIT_WEBDRIVER WebKitWebDriver)
if(XVFB_RUN AND WEBKIT_WEBDRIVER)
  add_test(NAME shell_e2e
    COMMAND ${XVFB_RUN} -a -s "-screen 0 1920x1080x24 -nolisten tcp"
      ${NODE_EXECUTABLE} --test --test-concurrency=1 ${CMAKE_SOURCE_DIR}/tests/e2e/shell.e2e.mjs)
  set_tests_properties(shell_e2e PROPERTIES
    TIMEOUT 600
    ENVIRONMENT "SDL_AUDIODRIVER=dummy;KL_APP=$<TARGET_FILE:kestralune>;KL_E2E_APP=$<TARGET_FILE:kestralune-e2e>;KL_XPROBE=$<TARGET_FILE:kl-xprobe>;KL_INVOKE=$<TARGET_FILE:kl-invoke>;KL_WEBDRIVER=${WEBKIT_WEBDRIVER};KL_E2E_OUT=${CMAKE_BINARY_DIR}/e2e-out")
else()
  message(WARNING "xvfb-run or WebKitWebDriver missing: the end-to-end shell tests are not registered")
endif()
include(${CMAKE_SOURCE_DIR}/cmake/ui_tests.cmake)
