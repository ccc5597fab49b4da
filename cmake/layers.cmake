# The layers of the core, one folder of src/ each, listed bottom up with the layers each
# may use directly. A layer may include what those use in turn; nothing else. The build
# links each layer's library to the ones named here, and the include check
# (cmake/check_layers.cmake, run by CTest) reads this same table.
#
# config/ (the compiled-in configuration, headers only) may be included from every layer.
set(KL_LAYERS base platform store media analysis player scan vault api shell gtk app)
set(KL_LAYER_USES_base "")
set(KL_LAYER_USES_platform base)
set(KL_LAYER_USES_store base)
set(KL_LAYER_USES_media base)
set(KL_LAYER_USES_analysis media)
set(KL_LAYER_USES_player media platform)
set(KL_LAYER_USES_scan analysis store platform)
set(KL_LAYER_USES_vault media store platform)
set(KL_LAYER_USES_api scan vault player analysis media store platform)
set(KL_LAYER_USES_shell api)
set(KL_LAYER_USES_gtk shell)
set(KL_LAYER_USES_app gtk shell api)
# Folders outside src/ that a layer may include besides config/: the automation-enabled
# test build of the application takes its hooks from tests/e2e.
set(KL_LAYER_EXTRA_app e2e)
