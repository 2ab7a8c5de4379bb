-- A minimal site for a gateway without the web panel: one user in one
-- group, one server group with one server and its address, the rights that
-- let the user log in and reach the server, and the settings whose
-- defaults surprise. Load it after schema.sql, into a database with no site
-- yet (the ids below are fixed), with the same table prefix:
--
--   sed 's/__PREFIX__/kr_/g' sql/minimal-site.sql | mariadb krsh
--
-- Edit the values of the SET lines first (or the rows afterwards).
--
-- Every login asks a second factor: the security code, unless another
-- factor is turned on below and set up for the user. A user without a code
-- is refused with "Login to Korvessa web panel and set your security
-- code.". The code is stored as crypt() of the SHA-1 hex of kr.keys'
-- log_passphrase followed by the code; without the panel, as root:
--
--   keys=/usr/local/etc/korvessa/kr.keys
--   hex=$( { sed -n 's/^log_passphrase //p' $keys | tr -d '\n'; printf %s 'THE-CODE'; } | sha1sum | cut -c1-40)
--   hash=$(printf %s "$hex" | openssl passwd -6 -stdin)
--   mariadb krsh -e "UPDATE kr_users SET esc='$hash' WHERE username='alice'"
--
-- The server is logged in to as @ssh_user with the gateway's own key
-- (id_key.pub in that account's authorized_keys on the server).

SET @user = 'alice';                    -- the gateway account's login name
SET @email = 'alice@example.org';       -- where the administrator mails go (user 1)
SET @server = 'web-1';                  -- the server's name in the menu
SET @address = '192.0.2.10';            -- its address
SET @ssh_port = 22;
SET @ssh_user = 'root';                 -- the account on the server

-- The settings. A missing row takes the default named here.
INSERT INTO `__PREFIX__settings` (`name`, `value`) VALUES
  -- 'Y' (default): servers are reached by their name, through the
  -- resolver; 'N': by the address rows below (`ips`). A server's own
  -- `use_dns` 'S' follows this setting, 'Y' and 'N' overrule it.
  ('use_dns', 'N'),
  -- 1: refuse a login when no factor other than the security code is set
  -- up for the user; 0 (default): the security code is the fallback.
  ('two_factor_auth', '0'),
  -- the other factors, each 'N' by default: access keyword, TOTP, YubiKey
  -- (with eyc and eys), Duo (with edikey, edskey, edhost, edakey), and the
  -- LDAP password instead of the security code
  ('enable_access_keyword', 'N'),
  ('enable_google_authenticator', 'N'),
  ('enable_yubikey', 'N'),
  ('enable_duo', 'N'),
  ('security_code_ldap', 'N'),
  -- wrong second-factor answers allowed after the first (default 0: one
  -- answer, and a wrong one suspends the account)
  ('sec_code_retry', '2'),
  -- seconds to wait for a server to answer (default 30)
  ('timeout', '30'),
  -- recordings: 0 none, 1 input (default), 2 input and the full session;
  -- encrypt_logs 1 (default) encrypts them with kr.keys' log pass phrase
  ('log_ssh', '1'),
  ('encrypt_logs', '1'),
  -- krinfo, krlist, krexit and krcp inside a session (default 0: off)
  ('internal_cmds', '1'),
  -- servers a command or copy runs on at once (default 100)
  ('mexec_concurrency', '10');

INSERT INTO `__PREFIX__usergroups` (`id`, `name`, `force_tfa`) VALUES
  (1, 'Administrators', 'N');

-- User 1 is the site's first administrator: refusals and notices are
-- mailed to its address.
INSERT INTO `__PREFIX__users` (`id`, `username`, `usergroup_id`, `email`, `status`, `lpwc_ts`) VALUES
  (1, @user, 1, @email, 1, UNIX_TIMESTAMP());

-- The rights krsh knows, by name; a group holds those of usergroup_func_acls.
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

-- krsh: the menu and its sessions; scp and sftp: copies through the
-- gateway; view and view_ip: the server's details and address.
INSERT INTO `__PREFIX__usergroup_func_acls` (`usergroup_id`, `func_id`) VALUES
  (1, 1), (1, 2), (1, 3), (1, 5), (1, 12);

INSERT INTO `__PREFIX__servergroups` (`id`, `name`, `description`) VALUES
  (1, 'Servers', 'Every server of the site');

INSERT INTO `__PREFIX__usergroup_servergroup_acls` (`usergroup_id`, `servergroup_id`) VALUES
  (1, 1);

INSERT INTO `__PREFIX__servers` (`id`, `name`, `description`, `servergroup_id`, `enable_ssh`, `ssh_port`,
    `ssh_user`, `use_dns`) VALUES
  (1, @server, '', 1, 'Y', @ssh_port, @ssh_user, 'S');

-- The server's main address (`main` 1); more rows add further addresses.
INSERT INTO `__PREFIX__ips` (`server_id`, `ip`, `main`) VALUES
  (1, @address, 1);
