# Embeds the host's page-side scripts (the bridge, host_api_global and its six namespaces, the
# link handling). The filled copies in PELMORA_HOST_PAGE_SCRIPTS_DIR are also what the page tests
# load.
set(PELMORA_PAGE_LOCAL_APP_ORIGIN "${PELMORA_LOCAL_APP_ORIGIN}")
set(PELMORA_HOST_PAGE_SCRIPTS_DIR ${CMAKE_BINARY_DIR}/generated/host_page_scripts
    CACHE INTERNAL "The host's page scripts as embedded")
pelmora_embed_js(NAMES bridge api_global api_deep_link api_dialog api_log api_notification api_opener
                       api_updater link_handling
                 SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR} OUT_DIR ${PELMORA_HOST_PAGE_SCRIPTS_DIR}
                 HEADER host_page_script_texts.h NAMESPACE pelmora_desktop::host::page::detail
                 SOURCE_NOTE src/host/page/)
