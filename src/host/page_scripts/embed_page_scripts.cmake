# Embeds the host's own page scripts: the bridge, the window label and the link handling. The filled copies in
# PELMORA_HOST_PAGE_SCRIPTS_DIR are also what the page tests load. (The seven page API scripts are
# texts of the host too, but the application context carries them: config embeds those. The six
# namespace scripts among them hold only their body, with `api` and `invoke` in scope, defining
# `namespace`; api_namespace_frame.js.in adds the guard and the define-once around it.)
set(PELMORA_PAGE_LOCAL_APP_ORIGIN "${PELMORA_LOCAL_APP_ORIGIN}")
set(PELMORA_HOST_PAGE_SCRIPTS_DIR ${CMAKE_BINARY_DIR}/generated/host_page_scripts
    CACHE INTERNAL "The host's page scripts as embedded")
pelmora_embed_js(TARGET pelmora_host PUBLIC NAMES bridge window_label link_handling
                 SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR} OUT_DIR ${PELMORA_HOST_PAGE_SCRIPTS_DIR}
                 HEADER host_page_script_texts.h NAMESPACE pelmora_desktop::host::page::detail
                 SOURCE_NOTE src/host/page_scripts/)
