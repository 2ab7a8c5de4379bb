// A notice over the posted menu that waits for one key.
#pragma once

// Shows an already translated text in a framed window and waits for a key.
// On a screen too small for the window it shows nothing and returns.
void show_message_box(const char *text);
