# Font data embedding (display).
set(UISVR_GENERATED_SOURCES "")
