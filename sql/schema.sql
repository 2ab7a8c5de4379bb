-- Tables of the product database that the shell reads and writes; the web
-- panel owns the rest of the database. __PREFIX__ stands for the table
-- prefix of kr.conf (db_prefix) and is replaced before loading, e.g.
--   sed 's/__PREFIX__/kr_/g' sql/schema.sql | mariadb DBNAME
-- Every NOT NULL column has a default, so that a row inserted with only
-- some columns (as the shell's writers do) is accepted in strict mode.

-- ---------------------------------------------------------------------------
-- Site settings and installation state
-- ---------------------------------------------------------------------------

-- Site-wide options as name/value rows, including the cluster keys of a
-- two-node installation (remote_ip, connected, local_changes, ...).
CREATE TABLE `__PREFIX__settings` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(64) NOT NULL DEFAULT '',
  `value` MEDIUMTEXT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `name` (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Statements queued for the other node while it cannot take them.
CREATE TABLE `__PREFIX__qlogs` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `qstring` MEDIUMTEXT NULL,
  `created` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Directory (LDAP) definitions; the connection fields are encrypted.
CREATE TABLE `__PREFIX__ldap` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(127) NULL,
  `timeout` INT NULL DEFAULT 10,
  `starttls` CHAR(1) NULL DEFAULT 'N',
  `uris` TEXT NULL,
  `binddn` TEXT NULL,
  `bindpass` TEXT NULL,
  `basedn` TEXT NULL,
  `filter` TEXT NULL,
  `uidattr` VARCHAR(79) NULL,
  `active` CHAR(1) NOT NULL DEFAULT 'Y',
  `rank` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------------------
-- Users, groups and rights
-- ---------------------------------------------------------------------------

-- Gateway users. Secrets (epw, ssh_private_key, ssh_passphrase, eak, egs,
-- eyk, eyk2, ews, saml_auth) are encrypted; esc holds the hashed security
-- code. Times in *_ts, last_activity and wse are seconds since the epoch.
CREATE TABLE `__PREFIX__users` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `username` VARCHAR(64) NOT NULL DEFAULT '',
  `usergroup_id` INT NOT NULL DEFAULT 0,
  `email` VARCHAR(255) NOT NULL DEFAULT '',
  `status` INT NOT NULL DEFAULT 1,
  `suspend_reason` VARCHAR(255) NULL,
  `priv` INT NOT NULL DEFAULT 0,
  `ip_enable` CHAR(1) NOT NULL DEFAULT 'N',
  `jail` VARCHAR(8) NOT NULL DEFAULT '0',
  `change_pw` VARCHAR(8) NOT NULL DEFAULT '0',
  `expiry` DATETIME NULL,
  `created` DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  `lpwc_ts` BIGINT NULL,
  `commandgroup_id` INT NOT NULL DEFAULT 0,
  `command_guard_type` CHAR(1) NOT NULL DEFAULT 'A',
  `ldap_id` INT NULL,
  `ssh_user_id` INT NULL,
  `user_pass_through` CHAR(1) NULL DEFAULT 'S',
  `esc` VARCHAR(1024) NULL,
  `eak` TEXT NULL,
  `egs` TEXT NULL,
  `eyk` TEXT NULL,
  `eyk2` TEXT NULL,
  `ews` TEXT NULL,
  `saml_auth` TEXT NULL,
  `wse` BIGINT NULL,
  `last_tfa` INT NULL DEFAULT 0,
  `gac_last` VARCHAR(1024) NOT NULL DEFAULT '',
  `gac_ts` BIGINT NOT NULL DEFAULT 0,
  `set_duo` INT NOT NULL DEFAULT 0,
  `epw` TEXT NULL,
  `ssh_private_key` TEXT NULL,
  `ssh_passphrase` TEXT NULL,
  `last_login_at` DATETIME NULL,
  `last_login_from` VARCHAR(255) NULL,
  `last_login_type` CHAR(1) NULL,
  `last_activity` BIGINT NULL,
  PRIMARY KEY (`id`),
  KEY `username` (`username`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- User groups; force_tfa 'Y' refuses a login that has no second factor.
CREATE TABLE `__PREFIX__usergroups` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(100) NOT NULL DEFAULT '',
  `force_tfa` CHAR(1) NOT NULL DEFAULT 'N',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Per-user options and menu keys as name/value rows.
CREATE TABLE `__PREFIX__preferences` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `user_id` INT NOT NULL DEFAULT 0,
  `name` VARCHAR(64) NOT NULL DEFAULT '',
  `value` TEXT NULL,
  PRIMARY KEY (`id`),
  KEY `user_id` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Addresses a user may log in from, when the user's ip_enable is 'Y'.
CREATE TABLE `__PREFIX__user_ips` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `user_id` INT NOT NULL DEFAULT 0,
  `ip` VARCHAR(255) NULL,
  PRIMARY KEY (`id`),
  KEY `user_id` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Named functions that can be granted (krsh, scp, view, ...) per module.
CREATE TABLE `__PREFIX__acl_functions` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `module_id` INT NOT NULL DEFAULT 0,
  `name` VARCHAR(64) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Functions granted to a user group.
CREATE TABLE `__PREFIX__usergroup_func_acls` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `usergroup_id` INT NOT NULL DEFAULT 0,
  `func_id` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `usergroup_id` (`usergroup_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A user's own grant ('Y') or refusal (other) of a function.
CREATE TABLE `__PREFIX__user_func_acls` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `user_id` INT NOT NULL DEFAULT 0,
  `func_id` INT NOT NULL DEFAULT 0,
  `access` CHAR(1) NULL DEFAULT 'Y',
  PRIMARY KEY (`id`),
  KEY `user_id` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------------------
-- Servers and who may reach them
-- ---------------------------------------------------------------------------

-- Server groups.
CREATE TABLE `__PREFIX__servergroups` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(100) NOT NULL DEFAULT '',
  `description` VARCHAR(255) NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Supergroups: named sets of server groups.
CREATE TABLE `__PREFIX__supergroups` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(100) NOT NULL DEFAULT '',
  `description` VARCHAR(255) NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Members of a supergroup.
CREATE TABLE `__PREFIX__supergroup_servergroups` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `supergroup_id` INT NOT NULL DEFAULT 0,
  `servergroup_id` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `supergroup_id` (`supergroup_id`),
  KEY `servergroup_id` (`servergroup_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Target servers. password, switch_pass, ssh_key and passphrase are
-- encrypted; fingerprint is the SHA-1 of the host key in hex, stored at the
-- first connection. host_id names the host node of a container (0: none).
CREATE TABLE `__PREFIX__servers` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(100) NOT NULL DEFAULT '',
  `description` VARCHAR(255) NULL,
  `servergroup_id` INT NULL,
  `host_id` INT NOT NULL DEFAULT 0,
  `hostnode` CHAR(1) NOT NULL DEFAULT 'N',
  `ignore_subssh` CHAR(1) NOT NULL DEFAULT 'N',
  `enable_ssh` CHAR(1) NULL DEFAULT 'Y',
  `ssh_port` INT NULL,
  `ssh_user` VARCHAR(64) NULL,
  `password` TEXT NULL,
  `keep_password` CHAR(1) NULL DEFAULT 'Y',
  `ssh_key` TEXT NULL,
  `passphrase` TEXT NULL,
  `ssh_private_key_id` INT NULL,
  `switch_user` VARCHAR(64) NULL,
  `switch_pass` TEXT NULL,
  `switch_sudo` CHAR(1) NULL DEFAULT 'N',
  `prompt1` VARCHAR(100) NULL,
  `prompt2` VARCHAR(100) NULL,
  `prompt3` VARCHAR(100) NULL,
  `tunnel_host` VARCHAR(255) NULL,
  `use_dns` CHAR(1) NULL DEFAULT 'S',
  `fingerprint` VARCHAR(64) NULL,
  `comments` TEXT NULL,
  `rackid` VARCHAR(64) NULL,
  `machineid` VARCHAR(64) NULL,
  `controlpanel_id` INT NULL,
  `datacenter_id` INT NULL,
  PRIMARY KEY (`id`),
  KEY `servergroup_id` (`servergroup_id`),
  KEY `name` (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Addresses of a server; main 1 marks the one connections use.
CREATE TABLE `__PREFIX__ips` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `server_id` INT NOT NULL DEFAULT 0,
  `ip` VARCHAR(255) NOT NULL DEFAULT '',
  `main` TINYINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `server_id` (`server_id`),
  KEY `ip` (`ip`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Saved SSH private keys (encrypted) that servers can refer to.
CREATE TABLE `__PREFIX__ssh_private_keys` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(100) NOT NULL DEFAULT '',
  `ssh_key` TEXT NULL,
  `passphrase` TEXT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Control-panel login forms of servers.
CREATE TABLE `__PREFIX__controlpanels` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(100) NOT NULL DEFAULT '',
  `protocol` VARCHAR(16) NULL,
  `port` VARCHAR(16) NULL,
  `request_uri` VARCHAR(255) NULL,
  `request_method` VARCHAR(16) NULL,
  `user_field` VARCHAR(100) NULL,
  `username` VARCHAR(100) NULL,
  `passwd_field` VARCHAR(100) NULL,
  `extra_vars` VARCHAR(1024) NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Data centres.
CREATE TABLE `__PREFIX__datacenters` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(100) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Custom server fields and their values per server.
CREATE TABLE `__PREFIX__server_fields` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(100) NOT NULL DEFAULT '',
  `type` VARCHAR(32) NOT NULL DEFAULT 'text',
  `encrypted` TINYINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE `__PREFIX__server_field_values` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `server_id` INT NOT NULL DEFAULT 0,
  `server_field_id` INT NOT NULL DEFAULT 0,
  `value` TEXT NULL,
  PRIMARY KEY (`id`),
  KEY `server_id` (`server_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Server groups granted to a user group.
CREATE TABLE `__PREFIX__usergroup_servergroup_acls` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `usergroup_id` INT NOT NULL DEFAULT 0,
  `servergroup_id` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `usergroup_id` (`usergroup_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Server groups granted ('Y') or denied ('N') to a user.
CREATE TABLE `__PREFIX__user_servergroup_acls` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `user_id` INT NOT NULL DEFAULT 0,
  `servergroup_id` INT NOT NULL DEFAULT 0,
  `access` CHAR(1) NOT NULL DEFAULT 'Y',
  PRIMARY KEY (`id`),
  KEY `user_id` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Single servers granted ('Y') or denied ('N') to a user.
CREATE TABLE `__PREFIX__user_server_acls` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `user_id` INT NOT NULL DEFAULT 0,
  `server_id` INT NOT NULL DEFAULT 0,
  `access` CHAR(1) NOT NULL DEFAULT 'Y',
  PRIMARY KEY (`id`),
  KEY `user_id` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Multi-server (mExec) lists: a user's own, or public ones.
CREATE TABLE `__PREFIX__mexeclists` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `user_id` INT NOT NULL DEFAULT 0,
  `name` VARCHAR(100) NOT NULL DEFAULT '',
  `description` VARCHAR(255) NULL,
  `public` CHAR(1) NOT NULL DEFAULT 'N',
  PRIMARY KEY (`id`),
  KEY `user_id` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Servers of an mExec list (a server may appear more than once).
CREATE TABLE `__PREFIX__mexeclist_servers` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `mexeclist_id` INT NOT NULL DEFAULT 0,
  `server_id` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `mexeclist_id` (`mexeclist_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------------------
-- SSH users (credentials that replace a server's own)
-- ---------------------------------------------------------------------------

-- SSH users; an unmanaged one ('Y') has one set of credentials for every
-- server, a managed one has credentials per server. Secrets are encrypted.
CREATE TABLE `__PREFIX__ssh_users` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `username` VARCHAR(64) NULL,
  `password` TEXT NULL,
  `ssh_private_key` TEXT NULL,
  `ssh_passphrase` TEXT NULL,
  `unmanaged` CHAR(1) NOT NULL DEFAULT 'N',
  PRIMARY KEY (`id`),
  KEY `username` (`username`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Credentials of a managed SSH user on one server (secrets encrypted, the
-- public key as stored).
CREATE TABLE `__PREFIX__ssh_user_credentials` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `server_id` INT NOT NULL DEFAULT 0,
  `ssh_user_id` INT NOT NULL DEFAULT 0,
  `password` TEXT NULL,
  `ssh_private_key` TEXT NULL,
  `ssh_public_key` TEXT NULL,
  `ssh_passphrase` TEXT NULL,
  PRIMARY KEY (`id`),
  KEY `ssh_user_server` (`ssh_user_id`, `server_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- SSH user assigned to the members of a user group on a server group.
CREATE TABLE `__PREFIX__usergroup_servergroup_sshuser` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `usergroup_id` INT NOT NULL DEFAULT 0,
  `servergroup_id` INT NOT NULL DEFAULT 0,
  `ssh_user_id` INT NULL,
  PRIMARY KEY (`id`),
  KEY `usergroup_servergroup` (`usergroup_id`, `servergroup_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------------------
-- Command rules
-- ---------------------------------------------------------------------------

-- Command groups that users are bound to (users.commandgroup_id).
CREATE TABLE `__PREFIX__commandgroups` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(100) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Command rules: a base64 regular expression, or (hashed 'Y') the stored
-- hash of an exact command line.
CREATE TABLE `__PREFIX__commands` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(255) NOT NULL DEFAULT '',
  `regex` TEXT NULL,
  `hashed` CHAR(1) NOT NULL DEFAULT 'N',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Rules of a command group.
CREATE TABLE `__PREFIX__commandgroup_commands` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `commandgroup_id` INT NOT NULL DEFAULT 0,
  `command_id` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `commandgroup_id` (`commandgroup_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------------------
-- Activity and audit
-- ---------------------------------------------------------------------------

-- One row per login to the gateway. Ports are text: "NA" when unknown.
CREATE TABLE `__PREFIX__gwactivity_logs` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `uid` INT UNSIGNED NOT NULL DEFAULT 0,
  `user_id` INT NOT NULL DEFAULT 0,
  `remote_ip` VARCHAR(255) NOT NULL DEFAULT '',
  `remote_port` VARCHAR(16) NOT NULL DEFAULT '',
  `local_ip` VARCHAR(255) NOT NULL DEFAULT '',
  `local_port` VARCHAR(16) NOT NULL DEFAULT '',
  `status` VARCHAR(255) NOT NULL DEFAULT '',
  `login_time` DATETIME NULL,
  `idle_time` INT NOT NULL DEFAULT 0,
  `remote_time` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `user_id` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per server login or copy ('SHELL' or 'SCP') of a gateway login.
CREATE TABLE `__PREFIX__serveractivity_logs` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `user_id` INT NOT NULL DEFAULT 0,
  `server_id` INT NOT NULL DEFAULT 0,
  `gwactivity_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `type` VARCHAR(16) NOT NULL DEFAULT '',
  `status` VARCHAR(255) NOT NULL DEFAULT '',
  `login_time` DATETIME NULL,
  `input_idle_time` INT NOT NULL DEFAULT 0,
  `output_idle_time` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `gwactivity_id` (`gwactivity_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per session recording or output file ('input', 'output', 'full',
-- 'copy', 'rcopy'); mexecid names the parallel run it belongs to.
CREATE TABLE `__PREFIX__sshlogs` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `user_id` INT NOT NULL DEFAULT 0,
  `server_id` INT NOT NULL DEFAULT 0,
  `serveractivity_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `ssh_user` VARCHAR(64) NOT NULL DEFAULT '',
  `type` VARCHAR(16) NOT NULL DEFAULT '',
  `status` VARCHAR(16) NOT NULL DEFAULT '',
  `file` VARCHAR(4096) NOT NULL DEFAULT '',
  `encryption` INT NOT NULL DEFAULT 0,
  `mexecid` VARCHAR(255) NOT NULL DEFAULT '',
  `created` DATETIME NULL,
  PRIMARY KEY (`id`),
  KEY `serveractivity_id` (`serveractivity_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per file copy (to, from or between servers).
CREATE TABLE `__PREFIX__scplogs` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `user_id` INT NOT NULL DEFAULT 0,
  `src_server_id` INT NOT NULL DEFAULT 0,
  `dst_server_id` INT NOT NULL DEFAULT 0,
  `gwactivity_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `src_file_path` VARCHAR(4096) NOT NULL DEFAULT '',
  `dst_file_path` VARCHAR(4096) NOT NULL DEFAULT '',
  `bytes` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `status` VARCHAR(255) NOT NULL DEFAULT '',
  `start_time` DATETIME NULL,
  PRIMARY KEY (`id`),
  KEY `gwactivity_id` (`gwactivity_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Audit rows of logins and logouts of every interface; a column that the
-- writer does not give stays NULL.
CREATE TABLE `__PREFIX__authlogs` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `interface` VARCHAR(16) NOT NULL DEFAULT '',
  `created` DATETIME NULL,
  `uid` INT UNSIGNED NULL,
  `username` VARCHAR(255) NULL,
  `user_id` INT NULL,
  `usergroup_id` INT NULL,
  `email` VARCHAR(255) NULL,
  `type` VARCHAR(64) NULL,
  `status` VARCHAR(255) NULL,
  `expiry` DATETIME NULL,
  `reason` TEXT NULL,
  `mode` VARCHAR(255) NULL,
  `client_addr` VARCHAR(255) NULL,
  `server_addr` VARCHAR(255) NULL,
  `node` VARCHAR(64) NULL,
  `nodestate` VARCHAR(64) NULL,
  PRIMARY KEY (`id`),
  KEY `user_id` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The web panel's own change log (object, action, parameters).
CREATE TABLE `__PREFIX__blogs` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `object` VARCHAR(255) NOT NULL DEFAULT '',
  `action` VARCHAR(255) NOT NULL DEFAULT '',
  `param` TEXT NULL,
  `created` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
