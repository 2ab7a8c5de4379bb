// The editor of the gateway account's own authorized SSH key.
#pragma once

// Shows the account's authorized_keys file over the menu and replaces it
// with one key that the user types; ESC cancels.
void edit_authorized_key();
