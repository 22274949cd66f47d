// Placeholder definitions until the command dispatch lands.
#include "core/commands.h"
void uiconn_do_command(uiconn_rec *, unsigned char, owned_buffer, int) {}
