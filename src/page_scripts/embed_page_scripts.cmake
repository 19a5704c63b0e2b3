# Embeds the two injected page scripts and the sign-in navigation into the program. The service's
# API hosts and the local page origin are written in here; the platform and web origin are filled
# in at run time. The filled copies in PELMORA_SCRIPTS_DIR are also what the page tests load.
string(TOLOWER "api.${PELMORA_FIRST_WEB_DOMAIN}" PELMORA_SCRIPT_FIRST_API_HOST)
string(TOLOWER "api.${PELMORA_SECOND_WEB_DOMAIN}" PELMORA_SCRIPT_SECOND_API_HOST)
set(PELMORA_SCRIPT_LOCAL_APP_SCHEME "${PELMORA_LOCAL_APP_SCHEME}")
set(PELMORA_SCRIPT_LOCAL_APP_HOST "${PELMORA_LOCAL_APP_HOST}")

set(PELMORA_SCRIPTS_DIR ${CMAKE_BINARY_DIR}/generated/scripts CACHE INTERNAL "Injected scripts as embedded")
set(PELMORA_SCRIPT_API_HOSTS "${PELMORA_SCRIPT_FIRST_API_HOST},${PELMORA_SCRIPT_SECOND_API_HOST}"
    CACHE INTERNAL "API hosts written into the platform script")
set(PELMORA_SCRIPT_LOCAL_APP_ORIGIN "${PELMORA_LOCAL_APP_ORIGIN}"
    CACHE INTERNAL "Local page origin written into the error reporter")

pelmora_embed_js(TARGET pelmora_shell NAMES platform_init local_page_error_reporter login_navigation
                 SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR} OUT_DIR ${PELMORA_SCRIPTS_DIR}
                 HEADER injected_script_texts.h NAMESPACE pelmora_desktop::detail
                 SOURCE_NOTE src/page_scripts/)
