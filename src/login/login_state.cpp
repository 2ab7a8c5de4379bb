#include "login/login_state.h"

#include "common/text.h"
#include "db/servers.h"

#include <cstdlib>
#include <cstring>
#include <string>

time_t prompt_time = 0;
std::atomic<time_t> last_activity{0};
uid_t system_uid = 0;
struct passwd *gateway_account = nullptr;
unsigned long long gwactivity_id = 0;

char client_ip[51] = "NA";
char client_port[6] = "NA";
char server_ip[51] = "NA";
char server_port[6] = "NA";
char client_addr[80] = "NA";
char server_addr[80] = "NA";
char login_mode[80] = "System";

char terminal_type[max_terminal_type_length + 1] = "";
char search_mode_letters[6] = "NSIMD";
char search_mode_names[5][80] = {};
char search_mode = 0;
int search_mode_index = 0;
char next_menu_kind = 'G';
char previous_menu_kind = 0;
int selected_group = 0;
char selected_group_is_super = 'N';
int selected_mexec_list_id = -1;
char selected_name[101] = "";
char exit_requested = 'N';

const char *gateway_login_name()
{
    return gateway_account ? gateway_account->pw_name : nullptr;
}

std::string history_file()
{
    if (!gateway_account || !gateway_account->pw_dir || !gateway_account->pw_dir[0])
        return "";
    return std::string(gateway_account->pw_dir) + "/.history";
}

int load_selected_servers()
{
    if (selected_group < 0)
        return load_servers(0, 'Y', selected_group_is_super, selected_mexec_list_id);
    return load_servers(selected_group, 'N', selected_group_is_super, selected_mexec_list_id);
}

void parse_ssh_connection(const char *value)
{
    set_field(client_ip, "NA");
    set_field(client_port, "NA");
    set_field(server_ip, "NA");
    set_field(server_port, "NA");
    set_field(client_addr, "NA");
    set_field(server_addr, "NA");
    if (!value)
        return;

    // Fields are separated by single blanks; two blanks make an empty field.
    std::string copy(value);
    char *rest = copy.data();
    char *field = strsep(&rest, " ");
    if (!field)
        return;
    set_field(client_ip, field);
    set_field(client_addr, field);
    if (!(field = strsep(&rest, " ")))
        return;
    set_field(client_port, field);
    append_field(client_addr, ":");
    append_field(client_addr, client_port);
    if (!(field = strsep(&rest, " ")))
        return;
    set_field(server_ip, field);
    set_field(server_addr, field);
    if (!(field = strsep(&rest, " ")))
        return;
    set_field(server_port, field);
    append_field(server_addr, ":");
    append_field(server_addr, server_port);
}
