# Tests of the page: its plain functions under Vitest, the built page in Debian's Chromium
# with a fake bridge (playwright-core), and the page in the real window under Xvfb.
# Included from cmake/shell.cmake, after the page and the windowed builds are defined.

set(KL_UI_DIR ${CMAKE_SOURCE_DIR}/ui)

add_test(NAME ui_logic
  COMMAND ${NODE_EXECUTABLE} ${KL_UI_DIR}/node_modules/vitest/vitest.mjs run --root ${KL_UI_DIR}
  WORKING_DIRECTORY ${KL_UI_DIR})
set_tests_properties(ui_logic PROPERTIES TIMEOUT 300 ENVIRONMENT "CI=true;NO_COLOR=1")

find_program(CHROMIUM_EXECUTABLE chromium PATHS /usr/bin NO_DEFAULT_PATH)
file(GLOB KL_UI_PAGE_TESTS CONFIGURE_DEPENDS ${KL_UI_DIR}/tests/page/*.page.mjs)
if(CHROMIUM_EXECUTABLE)
  add_test(NAME ui_page
    COMMAND ${NODE_EXECUTABLE} --test --test-concurrency=1 ${KL_UI_PAGE_TESTS})
  # A browser with its renderer and raster threads: counted as two processors.
  set_tests_properties(ui_page PROPERTIES
    TIMEOUT 600
    PROCESSORS 2
    ENVIRONMENT "KL_UI_DIST=${KL_UI_DIST};KL_CHROMIUM=${CHROMIUM_EXECUTABLE}")

  # The page benchmark: prints figures, is not a test.
  add_custom_target(bench-page
    COMMAND ${CMAKE_COMMAND} -E env KL_UI_DIST=${KL_UI_DIST} KL_CHROMIUM=${CHROMIUM_EXECUTABLE}
      ${NODE_EXECUTABLE} ${KL_UI_DIR}/bench/page.bench.mjs
    DEPENDS kl-page
    USES_TERMINAL
    VERBATIM)
else()
  message(WARNING "chromium missing: the page tests are not registered")
endif()

# Under Xvfb, with no GPU, WebKitGTK's DMA-BUF renderer paints the view once and then
# rarely again (no animation frames, stale screenshots); its shared-memory path paints.
if(XVFB_RUN AND WEBKIT_WEBDRIVER)
  add_test(NAME ui_e2e
    COMMAND ${XVFB_RUN} -a -s "-screen 0 1920x1080x24 -nolisten tcp"
      ${NODE_EXECUTABLE} --test --test-concurrency=1 ${CMAKE_SOURCE_DIR}/tests/e2e/ui.e2e.mjs ${CMAKE_SOURCE_DIR}/tests/e2e/vault.e2e.mjs)
  set_tests_properties(ui_e2e PROPERTIES
    TIMEOUT 900
    PROCESSORS 2
    ENVIRONMENT "SDL_AUDIODRIVER=dummy;WEBKIT_DISABLE_DMABUF_RENDERER=1;KL_APP=$<TARGET_FILE:kestralune>;KL_E2E_APP=$<TARGET_FILE:kestralune-e2e>;KL_XPROBE=$<TARGET_FILE:kl-xprobe>;KL_INVOKE=$<TARGET_FILE:kl-invoke>;KL_WEBDRIVER=${WEBKIT_WEBDRIVER};KL_E2E_OUT=${CMAKE_BINARY_DIR}/ui-e2e-out;KL_UI_SCREENS=${CMAKE_BINARY_DIR}/ui-screens;KL_MAKE_MUSIC=${CMAKE_SOURCE_DIR}/scripts/make-music-folder.sh")

  # The window at rest: the processor time of the application and its web processes.
  add_test(NAME ui_idle_e2e
    COMMAND ${XVFB_RUN} -a -s "-screen 0 1920x1080x24 -nolisten tcp"
      ${NODE_EXECUTABLE} --test --test-concurrency=1 ${CMAKE_SOURCE_DIR}/tests/e2e/idle.e2e.mjs)
  set_tests_properties(ui_idle_e2e PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "SDL_AUDIODRIVER=dummy;WEBKIT_DISABLE_DMABUF_RENDERER=1;KL_APP=$<TARGET_FILE:kestralune>;KL_E2E_APP=$<TARGET_FILE:kestralune-e2e>;KL_XPROBE=$<TARGET_FILE:kl-xprobe>;KL_INVOKE=$<TARGET_FILE:kl-invoke>;KL_WEBDRIVER=${WEBKIT_WEBDRIVER};KL_E2E_OUT=${CMAKE_BINARY_DIR}/idle-e2e-out")

  # The processor time of every screen at rest and while a file plays: prints figures.
  add_custom_target(bench-idle
    COMMAND ${CMAKE_COMMAND} -E env WEBKIT_DISABLE_DMABUF_RENDERER=1 SDL_AUDIODRIVER=dummy KL_APP=$<TARGET_FILE:kestralune>
      KL_E2E_APP=$<TARGET_FILE:kestralune-e2e> KL_XPROBE=$<TARGET_FILE:kl-xprobe> KL_INVOKE=$<TARGET_FILE:kl-invoke>
      KL_WEBDRIVER=${WEBKIT_WEBDRIVER} KL_E2E_OUT=${CMAKE_BINARY_DIR}/bench-idle-out
      KL_MAKE_MUSIC=${CMAKE_SOURCE_DIR}/scripts/make-music-folder.sh
      ${XVFB_RUN} -a -s "-screen 0 1920x1080x24 -nolisten tcp"
      ${NODE_EXECUTABLE} --test ${CMAKE_SOURCE_DIR}/tests/e2e/idle.bench.mjs
    DEPENDS kestralune-e2e kl-xprobe kl-invoke
    USES_TERMINAL
    VERBATIM)

  # The waveform benchmark in the real window: prints figures, is not a test.
  add_custom_target(bench-waveform
    COMMAND ${CMAKE_COMMAND} -E env WEBKIT_DISABLE_DMABUF_RENDERER=1 KL_APP=$<TARGET_FILE:kestralune>
      KL_E2E_APP=$<TARGET_FILE:kestralune-e2e> KL_XPROBE=$<TARGET_FILE:kl-xprobe> KL_INVOKE=$<TARGET_FILE:kl-invoke>
      KL_WEBDRIVER=${WEBKIT_WEBDRIVER} KL_E2E_OUT=${CMAKE_BINARY_DIR}/bench-waveform-out
      ${XVFB_RUN} -a -s "-screen 0 1920x1080x24 -nolisten tcp"
      ${NODE_EXECUTABLE} --test ${CMAKE_SOURCE_DIR}/tests/e2e/waveform.bench.mjs
    DEPENDS kestralune-e2e kl-xprobe kl-invoke
    USES_TERMINAL
    VERBATIM)
endif()
