// SSH_CONNECTION as sshd sets it ("client-ip client-port server-ip
// server-port"); a user can set it too, for a login through another tool.
#include "login/login_state.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

template <size_t N>
void check_field(const char (&field)[N])
{
    if (strnlen(field, N) >= N)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    std::string value(text, strnlen(text, size));
    parse_ssh_connection(value.c_str());
    // every address text stays a terminated field, cut where it is too long
    check_field(client_ip);
    check_field(client_port);
    check_field(server_ip);
    check_field(server_port);
    check_field(client_addr);
    check_field(server_addr);
    if (strncmp(client_addr, client_ip, strlen(client_ip)) != 0)
        abort();
    return 0;
}
