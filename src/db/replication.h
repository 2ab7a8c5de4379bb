// Keeping the other node of a two-node installation in step.
#pragma once

struct node_settings {
    int timeout;
    int node_ssh_port;
    int remote_dbport;
    char local_changes;
    char connected;
    char node_su[33];
    char remote_ip[46];
    char remote_dbhost[101];
    char node_eskp[257];
    char remote_fp[41];
    char local_fp[41];
};

int load_node_settings(node_settings &ns);
// Call after a write to users, servers or authlogs succeeded locally.
void replicate_statement(const char *stmt);
int set_local_fingerprint(const char *fp);
int set_remote_fingerprint(const char *fp);
