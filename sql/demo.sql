-- Sample data of the demo installation, loaded after schema.sql.
-- __PREFIX__ is the table prefix; __DEMO_SSH_PORT__ and __DEMO_SSH_USER__
-- name the demo's SSH daemon and its account (see the servers below), and
-- __DEMO_ACCOUNT__ the gateway account. Encrypted and hashed columns stay
-- empty here: the demo script fills them (the demo user's security code).

-- Site settings: no second factor, input and full recordings kept in
-- plain files, servers reached by address.
INSERT INTO `__PREFIX__settings` (`name`, `value`) VALUES
  ('timeout', '30'),
  ('default_ssh_port', '22'),
  ('default_ssh_user', 'root'),
  ('use_dns', 'N'),
  ('log_ssh', '2'),
  ('encrypt_logs', '0'),
  ('internal_cmds', '1'),
  ('cmd_ctrl', '1'),
  ('cmd_guard', '0'),
  ('mexec_concurrency', '10'),
  ('sec_code_retry', '3'),
  ('two_factor_auth', '0'),
  ('googlekey_reuse', '0'),
  ('hide_server_details', 'N'),
  ('sakep', ''),
  ('sakepo', ''),
  ('term_title', 'krsh demo'),
  ('shell_access_notify', '0'),
  ('web_auth', ''),
  ('env_vars', ''),
  ('default_lang', 'en_US'),
  ('nologin_days', '0'),
  ('eyc', ''),
  ('eys', ''),
  ('pwexp_days', '0'),
  ('edikey', ''),
  ('edskey', ''),
  ('edhost', ''),
  ('edakey', ''),
  ('duo_email_user', 'N'),
  ('shell_activity_timeout', '0'),
  ('shell_activity_server', '0'),
  ('login_fail_notification', '0'),
  ('change_notifications', '0'),
  ('user_pass_through', 'N'),
  ('enable_duo', 'N'),
  ('enable_yubikey', 'N'),
  ('enable_google_authenticator', 'N'),
  ('enable_access_keyword', 'N'),
  ('security_code_ldap', 'N'),
  ('motd', 'Welcome to the krsh demo gateway.'),
  ('tunnel_allow_all', 'N'),
  ('skip_2fa_saml', 'N'),
  ('skip_ldap_user_verify', 'N'),
  ('mexeclist_group_menu', 'N'),
  ('nodestate', 'single'),
  ('web_logout_shell', 'N'),
  -- a single node: no other node to replicate to
  ('node_su', 'root'),
  ('node_ssh_port', '22'),
  ('remote_ip', ''),
  ('remote_dbhost', ''),
  ('remote_dbport', '3306'),
  ('connected', 'N'),
  ('local_changes', 'N'),
  ('node_eskp', ''),
  ('remote_fp', ''),
  ('local_fp', '');

INSERT INTO `__PREFIX__usergroups` (`id`, `name`, `force_tfa`) VALUES
  (1, 'Administrators', 'N');

-- User 1 receives the administrator mail; user 2 is the gateway account
-- of the demo.
INSERT INTO `__PREFIX__users` (`id`, `username`, `usergroup_id`, `email`, `status`, `ip_enable`, `jail`,
    `change_pw`, `user_pass_through`, `lpwc_ts`) VALUES
  (1, 'admin', 1, 'admin@example.test', 1, 'N', '0', '0', 'N', UNIX_TIMESTAMP()),
  (2, '__DEMO_ACCOUNT__', 1, 'demo@example.test', 1, 'N', '0', '0', 'N', UNIX_TIMESTAMP());

INSERT INTO `__PREFIX__acl_functions` (`id`, `module_id`, `name`) VALUES
  (1, 1, 'krsh'),
  (2, 1, 'scp'),
  (3, 1, 'sftp'),
  (4, 1, 'mosh'),
  (5, 1, 'view'),
  (6, 1, 'view_encrypted_fields'),
  (7, 1, 'view_password'),
  (8, 1, 'view_privatekey_passphrase'),
  (9, 1, 'allow_mexec'),
  (10, 1, 'ssh_tunnel'),
  (11, 1, 'supergroups'),
  (12, 1, 'view_ip');

-- Group 1 may use the shell, copy, see details and addresses, run
-- commands on many servers and open tunnels; secrets stay hidden.
INSERT INTO `__PREFIX__usergroup_func_acls` (`usergroup_id`, `func_id`) VALUES
  (1, 1), (1, 2), (1, 3), (1, 5), (1, 9), (1, 10), (1, 11), (1, 12);

INSERT INTO `__PREFIX__servergroups` (`id`, `name`, `description`) VALUES
  (1, 'Web', 'Web front ends'),
  (2, 'Database', 'Database hosts'),
  (3, 'Lab', 'Test machines');

INSERT INTO `__PREFIX__supergroups` (`id`, `name`, `description`) VALUES
  (1, 'Production', 'Web and database');
INSERT INTO `__PREFIX__supergroup_servergroups` (`supergroup_id`, `servergroup_id`) VALUES
  (1, 1), (1, 2);

INSERT INTO `__PREFIX__usergroup_servergroup_acls` (`usergroup_id`, `servergroup_id`) VALUES
  (1, 1), (1, 2), (1, 3);

-- The demo servers are the demo's SSH daemon, which listens on a loopback
-- address of each server's own (the demo script names them
-- <server>.demo.test in /etc/hosts, for locate by domain); each is logged
-- in to as __DEMO_SSH_USER__ with the gateway's own key.
INSERT INTO `__PREFIX__servers` (`id`, `name`, `description`, `servergroup_id`, `enable_ssh`, `ssh_port`,
    `ssh_user`, `keep_password`, `switch_sudo`, `use_dns`, `comments`, `rackid`, `machineid`) VALUES
  (1, 'web-1', 'First web server', 1, 'Y', __DEMO_SSH_PORT__, '__DEMO_SSH_USER__', 'Y', 'N', 'N', 'Serves the demo site', 'R1', 'M-101'),
  (2, 'web-2', 'Second web server', 1, 'Y', __DEMO_SSH_PORT__, '__DEMO_SSH_USER__', 'Y', 'N', 'N', NULL, 'R1', 'M-102'),
  (3, 'db-1', 'Primary database', 2, 'Y', __DEMO_SSH_PORT__, '__DEMO_SSH_USER__', 'Y', 'N', 'N', 'Backups run at 02:00\nReplica: db-2', 'R2', 'M-201'),
  (4, 'lab-1', 'Scratch machine in Zürich', 3, 'Y', __DEMO_SSH_PORT__, '__DEMO_SSH_USER__', 'Y', 'N', 'N', NULL, NULL, NULL);

INSERT INTO `__PREFIX__ips` (`server_id`, `ip`, `main`) VALUES
  (1, '127.0.0.11', 1),
  (2, '127.0.0.12', 1),
  (3, '127.0.0.13', 1),
  (3, '127.0.0.23', 0),
  (4, '127.0.0.14', 1);

INSERT INTO `__PREFIX__mexeclists` (`id`, `user_id`, `name`, `description`, `public`) VALUES
  (1, 0, 'Web servers', 'Both web servers', 'Y');
INSERT INTO `__PREFIX__mexeclist_servers` (`mexeclist_id`, `server_id`) VALUES
  (1, 1), (1, 2);
