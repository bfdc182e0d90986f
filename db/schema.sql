-- Tables of the login guard. scripts/db loads this file into a new database.

-- Accounts, provisioned from outside; the service only reads them.
CREATE TABLE IF NOT EXISTS users (
  id BIGINT NOT NULL AUTO_INCREMENT,
  login VARCHAR(255) NOT NULL,
  password_hash VARCHAR(64) NOT NULL,
  salt VARCHAR(255) NOT NULL,
  PRIMARY KEY (id),
  -- account lookup by login name at every attempt
  KEY login (login)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;

-- One row per login attempt, appended and never changed. login and ip are binary
-- strings of unlimited practical length: whatever bytes a client sends are stored as
-- they are, so no attempt row can be refused for its content.
CREATE TABLE IF NOT EXISTS login_log (
  id BIGINT NOT NULL AUTO_INCREMENT,
  created_at DATETIME(6) NOT NULL,
  user_id BIGINT NULL,
  login LONGBLOB NOT NULL,
  ip LONGBLOB NOT NULL,
  succeeded TINYINT NOT NULL,
  -- The columns below are invisible: SELECT * and inserts without a column list do not
  -- see them.
  -- The key the address was judged by where it is not the address itself (its IPv6
  -- prefix, with QIRO_BAN_IPV6_PREFIX); NULL otherwise.
  ban_key LONGBLOB NULL INVISIBLE,
  -- The trusted device the attempt came from, or the one a success made (with
  -- QIRO_TRUSTED_DEVICES); NULL otherwise.
  device BINARY(16) NULL INVISIBLE,
  -- SHA-256 of the key, kept only in the indexes below: an address is looked up by its
  -- whole value, so no address makes the lookups of others that share a prefix with it
  -- cost more
  ip_hash BINARY(32) AS (UNHEX(SHA2(COALESCE(ban_key, ip), 256))) VIRTUAL INVISIBLE,
  PRIMARY KEY (id),
  -- latest success of an address: ip and succeeded equal, newest id first
  KEY ip_hash_succeeded_id (ip_hash, succeeded, id),
  -- failures of an address after a given id: ip equal, id ranged
  KEY ip_hash_id (ip_hash, id),
  -- latest success of an account: user_id and succeeded equal, newest id first
  KEY user_succeeded_id (user_id, succeeded, id),
  -- failures of an account after a given id: user_id equal, id ranged
  KEY user_id (user_id, id),
  -- the rows of a device, by id
  KEY device_id (device, id)
) ENGINE = InnoDB;

-- Derived state ------------------------------------------------------------------------
-- Everything below is derived from login_log and can be rebuilt from it at any time
-- (CALL qiro_state_rebuild(), or qiro-admin state rebuild). The service installs this
-- part by itself when it finds it missing, or at start when the database holds another
-- version of it (qiro_state_version below).
--
-- One row per client address and per account: the failures since the latest success,
-- and the newest log row accounted for. Every login attempt locks its address row and
-- its account row, decides, appends its log row and updates both rows in one
-- transaction, so attempts on one address or account are decided one after another,
-- by every service process alike, while attempts on others do not wait.

-- A log made by an earlier version looked addresses up by a prefix of 255 bytes: it gets
-- the whole address's hash and its indexes (the column is computed, so this writes no row;
-- the indexes are built while the table stays open to writes).
ALTER TABLE login_log ADD COLUMN IF NOT EXISTS ban_key LONGBLOB NULL INVISIBLE,
  ADD COLUMN IF NOT EXISTS device BINARY(16) NULL INVISIBLE;
ALTER TABLE login_log ADD COLUMN IF NOT EXISTS
  ip_hash BINARY(32) AS (UNHEX(SHA2(COALESCE(ban_key, ip), 256))) VIRTUAL INVISIBLE;
ALTER TABLE login_log ADD KEY IF NOT EXISTS ip_hash_succeeded_id (ip_hash, succeeded, id),
  ADD KEY IF NOT EXISTS ip_hash_id (ip_hash, id), ADD KEY IF NOT EXISTS device_id (device, id),
  DROP KEY IF EXISTS ip_succeeded_id, DROP KEY IF EXISTS ip_id;

CREATE TABLE IF NOT EXISTS ip_state (
  -- SHA-256 of ip: addresses of any length get a key of 32 bytes
  ip_hash BINARY(32) NOT NULL,
  ip LONGBLOB NOT NULL,
  -- rows after the latest success; every row of the address when it never succeeded
  failures BIGINT NOT NULL,
  -- id of the latest success, 0 when there is none
  last_success_id BIGINT NOT NULL,
  -- the newest log row of the address accounted for here, and what it held
  last_id BIGINT NOT NULL,
  last_succeeded TINYINT NOT NULL,
  last_created_at DATETIME(6) NOT NULL,
  PRIMARY KEY (ip_hash),
  -- the report: rows at or over a threshold
  KEY failures (failures),
  -- the newest row accounted for overall
  KEY last_id (last_id)
) ENGINE = InnoDB;

-- One row per trusted device (and per device that presented a valid cookie): its account,
-- the failures since its latest success and the newest log row accounted for. A device is
-- trusted while it has a success (last_success_id > 0). Kept by the attempts alone and
-- recomputed from the log wherever it no longer matches it (its newest row changed or a
-- newer one exists), so no trigger keeps it.
CREATE TABLE IF NOT EXISTS device_state (
  device BINARY(16) NOT NULL,
  user_id BIGINT NOT NULL,
  failures BIGINT NOT NULL,
  last_success_id BIGINT NOT NULL,
  last_id BIGINT NOT NULL,
  last_succeeded TINYINT NOT NULL,
  last_created_at DATETIME(6) NOT NULL,
  PRIMARY KEY (device),
  KEY user_id (user_id)
) ENGINE = InnoDB;

CREATE TABLE IF NOT EXISTS user_state (
  user_id BIGINT NOT NULL,
  failures BIGINT NOT NULL,
  last_success_id BIGINT NOT NULL,
  last_id BIGINT NOT NULL,
  last_succeeded TINYINT NOT NULL,
  last_created_at DATETIME(6) NOT NULL,
  PRIMARY KEY (user_id),
  KEY failures (failures)
) ENGINE = InnoDB;

-- Log rows written without waiting for their state rows (qiro_refused: a refusal recorded
-- while another session held a state row past the attempt's time), one per key: until it
-- is taken away here, the key's state row may not count that log row, and is recomputed
-- from the log before it is trusted.
CREATE TABLE IF NOT EXISTS ip_pending (
  ip_hash BINARY(32) NOT NULL,
  log_id BIGINT NOT NULL,
  PRIMARY KEY (ip_hash, log_id)
) ENGINE = InnoDB;

CREATE TABLE IF NOT EXISTS user_pending (
  user_id BIGINT NOT NULL,
  log_id BIGINT NOT NULL,
  PRIMARY KEY (user_id, log_id)
) ENGINE = InnoDB;

DELIMITER $$

-- Recomputes the row of one address from the log (removes it when the log holds none).
-- The caller holds the row's lock, or takes none when nothing else can change it.
CREATE OR REPLACE PROCEDURE qiro_ip_refresh(IN p_ip LONGBLOB)
MODIFIES SQL DATA
BEGIN
  DECLARE v_hash BINARY(32) DEFAULT UNHEX(SHA2(p_ip, 256));
  DECLARE v_success BIGINT DEFAULT 0;
  DECLARE v_last BIGINT DEFAULT NULL;
  DECLARE v_succeeded TINYINT DEFAULT 0;
  DECLARE v_at DATETIME(6) DEFAULT NULL;
  DECLARE v_failures BIGINT DEFAULT 0;
  DECLARE CONTINUE HANDLER FOR NOT FOUND BEGIN END;
  SELECT id INTO v_success FROM login_log
    WHERE ip_hash = v_hash AND succeeded = 1 ORDER BY id DESC LIMIT 1;
  SELECT id, succeeded, created_at INTO v_last, v_succeeded, v_at FROM login_log
    WHERE ip_hash = v_hash ORDER BY id DESC LIMIT 1;
  IF v_last IS NULL THEN
    DELETE FROM ip_state WHERE ip_hash = v_hash;
  ELSE
    SELECT COUNT(1) INTO v_failures FROM login_log WHERE ip_hash = v_hash AND id > v_success;
    INSERT INTO ip_state (ip_hash, ip, failures, last_success_id, last_id, last_succeeded,
                          last_created_at)
      VALUES (v_hash, p_ip, v_failures, v_success, v_last, v_succeeded, v_at)
      ON DUPLICATE KEY UPDATE failures = v_failures, last_success_id = v_success,
        last_id = v_last, last_succeeded = v_succeeded, last_created_at = v_at;
  END IF;
END$$

-- The same for one account.
CREATE OR REPLACE PROCEDURE qiro_user_refresh(IN p_user BIGINT)
MODIFIES SQL DATA
BEGIN
  DECLARE v_success BIGINT DEFAULT 0;
  DECLARE v_last BIGINT DEFAULT NULL;
  DECLARE v_succeeded TINYINT DEFAULT 0;
  DECLARE v_at DATETIME(6) DEFAULT NULL;
  DECLARE v_failures BIGINT DEFAULT 0;
  DECLARE CONTINUE HANDLER FOR NOT FOUND BEGIN END;
  SELECT id INTO v_success FROM login_log
    WHERE user_id = p_user AND succeeded = 1 ORDER BY id DESC LIMIT 1;
  SELECT id, succeeded, created_at INTO v_last, v_succeeded, v_at FROM login_log
    WHERE user_id = p_user ORDER BY id DESC LIMIT 1;
  IF v_last IS NULL THEN
    DELETE FROM user_state WHERE user_id = p_user;
  ELSE
    SELECT COUNT(1) INTO v_failures FROM login_log WHERE user_id = p_user AND id > v_success;
    INSERT INTO user_state (user_id, failures, last_success_id, last_id, last_succeeded,
                            last_created_at)
      VALUES (p_user, v_failures, v_success, v_last, v_succeeded, v_at)
      ON DUPLICATE KEY UPDATE failures = v_failures, last_success_id = v_success,
        last_id = v_last, last_succeeded = v_succeeded, last_created_at = v_at;
  END IF;
END$$

-- The same for one device of account p_user.
CREATE OR REPLACE PROCEDURE qiro_device_refresh(IN p_device BINARY(16), IN p_user BIGINT)
MODIFIES SQL DATA
BEGIN
  DECLARE v_success BIGINT DEFAULT 0;
  DECLARE v_last BIGINT DEFAULT NULL;
  DECLARE v_succeeded TINYINT DEFAULT 0;
  DECLARE v_at DATETIME(6) DEFAULT NULL;
  DECLARE v_failures BIGINT DEFAULT 0;
  DECLARE CONTINUE HANDLER FOR NOT FOUND BEGIN END;
  SELECT id INTO v_success FROM login_log
    WHERE device = p_device AND succeeded = 1 ORDER BY id DESC LIMIT 1;
  SELECT id, succeeded, created_at INTO v_last, v_succeeded, v_at FROM login_log
    WHERE device = p_device ORDER BY id DESC LIMIT 1;
  IF v_last IS NULL THEN
    DELETE FROM device_state WHERE device = p_device;
  ELSE
    SELECT COUNT(1) INTO v_failures FROM login_log WHERE device = p_device AND id > v_success;
    INSERT INTO device_state (device, user_id, failures, last_success_id, last_id,
                              last_succeeded, last_created_at)
      VALUES (p_device, p_user, v_failures, v_success, v_last, v_succeeded, v_at)
      ON DUPLICATE KEY UPDATE failures = v_failures, last_success_id = v_success,
        last_id = v_last, last_succeeded = v_succeeded, last_created_at = v_at;
  END IF;
END$$

-- Accounts one log row written by anyone but the attempt functions to its address (unless
-- p_ip is NULL) and to its account (unless p_user is NULL): added to a row that is still
-- sound when the log row is newer than what the row has seen, else the key is recomputed
-- from the log. An attempt's statement opens every table of every routine the triggers of
-- its insert may call, so this one routine does it all, recomputing as qiro_ip_refresh and
-- qiro_user_refresh do without calling them (four routines fewer to open per attempt).
CREATE OR REPLACE PROCEDURE qiro_log_added(IN p_id BIGINT, IN p_ip LONGBLOB, IN p_user BIGINT,
                                           IN p_succeeded TINYINT, IN p_at DATETIME(6))
MODIFIES SQL DATA
BEGIN
  DECLARE v_hash BINARY(32) DEFAULT NULL;
  DECLARE v_last BIGINT DEFAULT NULL;
  DECLARE v_sound INT DEFAULT 0;
  DECLARE v_success BIGINT DEFAULT 0;
  DECLARE v_succeeded TINYINT DEFAULT 0;
  DECLARE v_at DATETIME(6) DEFAULT NULL;
  DECLARE v_failures BIGINT DEFAULT 0;
  DECLARE CONTINUE HANDLER FOR NOT FOUND BEGIN END;
  IF p_ip IS NOT NULL THEN
    SET v_hash = UNHEX(SHA2(p_ip, 256));
    -- The row is made first where it is missing, so that its lock is a row lock: locking
    -- the gap where it would go makes two writers of new keys wait for each other.
    INSERT INTO ip_state (ip_hash, ip, failures, last_success_id, last_id, last_succeeded,
                          last_created_at)
      VALUES (v_hash, p_ip, 0, 0, 0, 0, p_at) ON DUPLICATE KEY UPDATE last_id = last_id;
    SELECT s.last_id, EXISTS (SELECT 1 FROM login_log l WHERE l.id = s.last_id
             AND l.succeeded = s.last_succeeded AND l.created_at = s.last_created_at
             AND COALESCE(l.ban_key, l.ip) = s.ip)
      INTO v_last, v_sound FROM ip_state s WHERE s.ip_hash = v_hash FOR UPDATE;
    IF v_last IS NOT NULL AND v_sound AND p_id > v_last THEN
      UPDATE ip_state SET failures = IF(p_succeeded = 1, 0, failures + 1),
          last_success_id = IF(p_succeeded = 1, p_id, last_success_id), last_id = p_id,
          last_succeeded = p_succeeded, last_created_at = p_at
        WHERE ip_hash = v_hash;
    ELSE
      SET v_success = 0, v_last = NULL;
      SELECT id INTO v_success FROM login_log
        WHERE ip_hash = v_hash AND succeeded = 1 ORDER BY id DESC LIMIT 1;
      SELECT id, succeeded, created_at INTO v_last, v_succeeded, v_at FROM login_log
        WHERE ip_hash = v_hash ORDER BY id DESC LIMIT 1;
      SELECT COUNT(1) INTO v_failures FROM login_log WHERE ip_hash = v_hash AND id > v_success;
      UPDATE ip_state SET failures = v_failures, last_success_id = v_success,
          last_id = v_last, last_succeeded = v_succeeded, last_created_at = v_at
        WHERE ip_hash = v_hash;
    END IF;
  END IF;
  IF p_user IS NOT NULL THEN
    SET v_last = NULL, v_sound = 0;
    INSERT INTO user_state (user_id, failures, last_success_id, last_id, last_succeeded,
                            last_created_at)
      VALUES (p_user, 0, 0, 0, 0, p_at) ON DUPLICATE KEY UPDATE last_id = last_id;
    SELECT s.last_id, EXISTS (SELECT 1 FROM login_log l WHERE l.id = s.last_id
             AND l.succeeded = s.last_succeeded AND l.created_at = s.last_created_at
             AND l.user_id = s.user_id)
      INTO v_last, v_sound FROM user_state s WHERE s.user_id = p_user FOR UPDATE;
    IF v_last IS NOT NULL AND v_sound AND p_id > v_last THEN
      UPDATE user_state SET failures = IF(p_succeeded = 1, 0, failures + 1),
          last_success_id = IF(p_succeeded = 1, p_id, last_success_id), last_id = p_id,
          last_succeeded = p_succeeded, last_created_at = p_at
        WHERE user_id = p_user;
    ELSE
      SET v_success = 0, v_last = NULL;
      SELECT id INTO v_success FROM login_log
        WHERE user_id = p_user AND succeeded = 1 ORDER BY id DESC LIMIT 1;
      SELECT id, succeeded, created_at INTO v_last, v_succeeded, v_at FROM login_log
        WHERE user_id = p_user ORDER BY id DESC LIMIT 1;
      SELECT COUNT(1) INTO v_failures FROM login_log
        WHERE user_id = p_user AND id > v_success;
      UPDATE user_state SET failures = v_failures, last_success_id = v_success,
          last_id = v_last, last_succeeded = v_succeeded, last_created_at = v_at
        WHERE user_id = p_user;
    END IF;
  END IF;
END$$

-- Takes one log row away from its address. A failure between the latest success and the
-- newest row only lowers the count; a row older than the latest success changes
-- nothing; anything else recomputes the address.
CREATE OR REPLACE PROCEDURE qiro_ip_remove(IN p_id BIGINT, IN p_ip LONGBLOB,
                                           IN p_succeeded TINYINT)
MODIFIES SQL DATA
BEGIN
  DECLARE v_hash BINARY(32) DEFAULT UNHEX(SHA2(p_ip, 256));
  DECLARE v_success BIGINT DEFAULT NULL;
  DECLARE v_last BIGINT DEFAULT NULL;
  DECLARE CONTINUE HANDLER FOR NOT FOUND BEGIN END;
  SELECT last_success_id, last_id INTO v_success, v_last FROM ip_state
    WHERE ip_hash = v_hash FOR UPDATE;
  IF v_last IS NOT NULL THEN
    IF p_id > v_success AND p_id < v_last AND p_succeeded = 0 THEN
      UPDATE ip_state SET failures = failures - 1 WHERE ip_hash = v_hash;
    ELSEIF p_id >= v_success THEN
      CALL qiro_ip_refresh(p_ip);
    END IF;
  END IF;
END$$

-- The same for one account.
CREATE OR REPLACE PROCEDURE qiro_user_remove(IN p_id BIGINT, IN p_user BIGINT,
                                             IN p_succeeded TINYINT)
MODIFIES SQL DATA
BEGIN
  DECLARE v_success BIGINT DEFAULT NULL;
  DECLARE v_last BIGINT DEFAULT NULL;
  DECLARE CONTINUE HANDLER FOR NOT FOUND BEGIN END;
  SELECT last_success_id, last_id INTO v_success, v_last FROM user_state
    WHERE user_id = p_user FOR UPDATE;
  IF v_last IS NOT NULL THEN
    IF p_id > v_success AND p_id < v_last AND p_succeeded = 0 THEN
      UPDATE user_state SET failures = failures - 1 WHERE user_id = p_user;
    ELSEIF p_id >= v_success THEN
      CALL qiro_user_refresh(p_user);
    END IF;
  END IF;
END$$

-- What the state rows must hold, computed from the log alone into two temporary tables
-- of the session: qiro_ip_truth and qiro_user_truth, with the columns of the state tables.
CREATE OR REPLACE PROCEDURE qiro_state_compute()
MODIFIES SQL DATA
BEGIN
  DROP TEMPORARY TABLE IF EXISTS qiro_ip_truth;
  DROP TEMPORARY TABLE IF EXISTS qiro_user_truth;
  -- Keyed, so that the rebuild's comparisons with the state rows are lookups, not scans.
  CREATE TEMPORARY TABLE qiro_ip_truth (PRIMARY KEY (ip_hash)) ENGINE = InnoDB AS
    SELECT g.ip_hash, COALESCE(l.ban_key, l.ip) AS ip,
           (SELECT COUNT(1) FROM login_log c WHERE c.ip_hash = g.ip_hash AND c.id > g.success)
             AS failures,
           g.success AS last_success_id, g.last AS last_id, l.succeeded AS last_succeeded,
           l.created_at AS last_created_at
    FROM (SELECT ip_hash, MAX(id) AS last, IFNULL(MAX(IF(succeeded = 1, id, NULL)), 0) AS success
          FROM login_log GROUP BY ip_hash) AS g
    JOIN login_log l ON l.id = g.last;
  CREATE TEMPORARY TABLE qiro_user_truth (PRIMARY KEY (user_id)) ENGINE = InnoDB AS
    SELECT g.user_id,
           (SELECT COUNT(1) FROM login_log c WHERE c.user_id = g.user_id AND c.id > g.success)
             AS failures,
           g.success AS last_success_id, g.last AS last_id, l.succeeded AS last_succeeded,
           l.created_at AS last_created_at
    FROM (SELECT user_id, MAX(id) AS last, IFNULL(MAX(IF(succeeded = 1, id, NULL)), 0) AS success
          FROM login_log WHERE user_id IS NOT NULL GROUP BY user_id) AS g
    JOIN login_log l ON l.id = g.last;
END$$

-- Recomputes every row that differs from the log, one key at a time, so that attempts go on
-- while it runs: what the rows must hold is computed from the log as it is at the start,
-- with no lock taken (READ COMMITTED: a locking read of the whole log would hold every
-- attempt's insert back); then each address and account whose row differs, that has no
-- row or whose row the log no longer backs, and each one with pending rows, is recomputed
-- under its own lock from the log as it is then, in a transaction of its own. A row that
-- an attempt changed since the start differs too, and is recomputed to the same values.
CREATE OR REPLACE PROCEDURE qiro_state_rebuild()
MODIFIES SQL DATA
BEGIN
  DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
      SET SESSION tx_isolation = IFNULL(@qiro_isolation, @@SESSION.tx_isolation);
      RESIGNAL;
    END;
  SET @qiro_isolation = @@SESSION.tx_isolation;
  SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED;
  CALL qiro_state_compute();
  DROP TEMPORARY TABLE IF EXISTS qiro_ip_redo;
  DROP TEMPORARY TABLE IF EXISTS qiro_user_redo;
  CREATE TEMPORARY TABLE qiro_ip_redo ENGINE = InnoDB AS
    SELECT t.ip FROM qiro_ip_truth t LEFT JOIN ip_state s ON s.ip_hash = t.ip_hash
      WHERE NOT (s.failures <=> t.failures AND s.last_success_id <=> t.last_success_id
                 AND s.last_id <=> t.last_id AND s.last_succeeded <=> t.last_succeeded
                 AND s.last_created_at <=> t.last_created_at)
    UNION ALL
    SELECT s.ip FROM ip_state s LEFT JOIN qiro_ip_truth t ON t.ip_hash = s.ip_hash
      WHERE t.ip_hash IS NULL
    UNION ALL
    SELECT COALESCE(l.ban_key, l.ip) AS ip FROM ip_pending p JOIN login_log l ON l.id = p.log_id;
  CREATE TEMPORARY TABLE qiro_user_redo ENGINE = InnoDB AS
    SELECT t.user_id FROM qiro_user_truth t LEFT JOIN user_state s ON s.user_id = t.user_id
      WHERE NOT (s.failures <=> t.failures AND s.last_success_id <=> t.last_success_id
                 AND s.last_id <=> t.last_id AND s.last_succeeded <=> t.last_succeeded
                 AND s.last_created_at <=> t.last_created_at)
    UNION
    SELECT s.user_id FROM user_state s LEFT JOIN qiro_user_truth t ON t.user_id = s.user_id
      WHERE t.user_id IS NULL
    UNION
    SELECT user_id FROM user_pending;
  SET SESSION tx_isolation = @qiro_isolation;
  -- Device rows are recomputed by the next attempt that names one.
  DELETE FROM device_state;
  DROP TEMPORARY TABLE IF EXISTS qiro_ip_truth;
  DROP TEMPORARY TABLE IF EXISTS qiro_user_truth;
  CALL qiro_repair_listed();
END$$

-- Recomputes the row of one address under its lock, for a reader that found it unsound or
-- pending rows of it. The pending rows are taken away first, before the first plain read:
-- the recomputation then sees each of their log rows, and one written meanwhile waits for
-- this transaction and stays pending.
CREATE OR REPLACE PROCEDURE qiro_ip_repair(IN p_ip LONGBLOB)
MODIFIES SQL DATA
BEGIN
  DECLARE v_hash BINARY(32) DEFAULT UNHEX(SHA2(p_ip, 256));
  DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN ROLLBACK; RESIGNAL; END;
  START TRANSACTION;
  INSERT INTO ip_state (ip_hash, ip, failures, last_success_id, last_id, last_succeeded,
                        last_created_at)
    VALUES (v_hash, p_ip, 0, 0, 0, 0, NOW(6)) ON DUPLICATE KEY UPDATE last_id = last_id;
  DELETE FROM ip_pending WHERE ip_hash = v_hash;
  CALL qiro_ip_refresh(p_ip);
  COMMIT;
END$$

CREATE OR REPLACE PROCEDURE qiro_user_repair(IN p_user BIGINT)
MODIFIES SQL DATA
BEGIN
  DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN ROLLBACK; RESIGNAL; END;
  START TRANSACTION;
  INSERT INTO user_state (user_id, failures, last_success_id, last_id, last_succeeded,
                          last_created_at)
    VALUES (p_user, 0, 0, 0, 0, NOW(6)) ON DUPLICATE KEY UPDATE last_id = last_id;
  DELETE FROM user_pending WHERE user_id = p_user;
  CALL qiro_user_refresh(p_user);
  COMMIT;
END$$

-- Recomputes, one key at a time (qiro_ip_repair, qiro_user_repair), the addresses in the
-- session's temporary table qiro_ip_redo and the accounts in qiro_user_redo, then drops
-- both tables.
CREATE OR REPLACE PROCEDURE qiro_repair_listed()
MODIFIES SQL DATA
BEGIN
  DECLARE v_done INT DEFAULT 0;
  DECLARE v_ip LONGBLOB;
  DECLARE v_user BIGINT;
  DECLARE c_ip CURSOR FOR SELECT ip FROM qiro_ip_redo;
  DECLARE c_user CURSOR FOR SELECT user_id FROM qiro_user_redo;
  DECLARE CONTINUE HANDLER FOR NOT FOUND SET v_done = 1;
  OPEN c_ip;
  ips: LOOP
    FETCH c_ip INTO v_ip;
    IF v_done THEN
      LEAVE ips;
    END IF;
    CALL qiro_ip_repair(v_ip);
  END LOOP;
  CLOSE c_ip;
  SET v_done = 0;
  OPEN c_user;
  users: LOOP
    FETCH c_user INTO v_user;
    IF v_done THEN
      LEAVE users;
    END IF;
    CALL qiro_user_repair(v_user);
  END LOOP;
  CLOSE c_user;
  DROP TEMPORARY TABLE IF EXISTS qiro_ip_redo;
  DROP TEMPORARY TABLE IF EXISTS qiro_user_redo;
END$$

-- Recomputes every address and account that has pending rows: the report does, before it
-- reads the rows over a threshold. Pending rows whose log row is gone name no address;
-- nothing counts them any more, and they go.
CREATE OR REPLACE PROCEDURE qiro_repair_pending()
MODIFIES SQL DATA
pending: BEGIN
  -- The usual case, at every report: nothing is pending, and no table is made for it.
  IF NOT EXISTS (SELECT 1 FROM ip_pending) AND NOT EXISTS (SELECT 1 FROM user_pending) THEN
    LEAVE pending;
  END IF;
  DROP TEMPORARY TABLE IF EXISTS qiro_ip_redo;
  DROP TEMPORARY TABLE IF EXISTS qiro_user_redo;
  CREATE TEMPORARY TABLE qiro_ip_redo ENGINE = InnoDB AS
    SELECT COALESCE(l.ban_key, l.ip) AS ip FROM ip_pending p JOIN login_log l ON l.id = p.log_id;
  CREATE TEMPORARY TABLE qiro_user_redo ENGINE = InnoDB AS
    SELECT DISTINCT user_id FROM user_pending;
  CALL qiro_repair_listed();
  DELETE p FROM ip_pending p LEFT JOIN login_log l ON l.id = p.log_id WHERE l.id IS NULL;
END$$

-- Records a refused attempt without waiting for its address's or account's state row,
-- which another session may hold (an operator's transaction, a stuck client): the log row
-- and one pending row per key are written in one transaction, and whoever next decides on
-- that key recomputes it from the log first. The attempt functions' callers use it when
-- the attempt's time ran out, or its decision failed, so that its row is never lost to a
-- held lock.
CREATE OR REPLACE PROCEDURE qiro_refused(IN p_ip LONGBLOB, IN p_key LONGBLOB,
                                         IN p_login LONGBLOB, IN p_user BIGINT,
                                         IN p_at DATETIME(6))
MODIFIES SQL DATA
BEGIN
  DECLARE v_id BIGINT;
  DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN SET @qiro_attempt = NULL; ROLLBACK; RESIGNAL; END;
  START TRANSACTION;
  -- The triggers leave this row to the pending rows below.
  SET @qiro_attempt = 1;
  INSERT INTO login_log (created_at, user_id, login, ip, succeeded, ban_key)
    VALUES (p_at, p_user, p_login, p_ip, 0, p_key);
  SET v_id = LAST_INSERT_ID();
  SET @qiro_attempt = NULL;
  INSERT INTO ip_pending (ip_hash, log_id) VALUES (UNHEX(SHA2(COALESCE(p_key, p_ip), 256)), v_id);
  IF p_user IS NOT NULL THEN
    INSERT INTO user_pending (user_id, log_id) VALUES (p_user, v_id);
  END IF;
  COMMIT;
END$$

-- The answers of the attempt functions below. A decision answers its verdict; where nothing
-- was decided and no row written, an answer below zero says why. The service knows each by
-- the same number (Verdict and StoreAnswer in src/login/attempt_log.hpp; a test compares
-- this table with them):
--   verdict LookupFailed 0
--   verdict Banned 1
--   verdict Locked 2
--   verdict NoAccount 3
--   verdict WrongPassword 4
--   verdict Granted 5
--   verdict AccountChanged 6
--   verdict DeviceRefused 7
--   answer NotBanned -1
--   answer AccountChanged -2
--   answer StateOutOfStep -3

-- Decides one login attempt and records it, as one statement (one transaction).
--   p_ip: the client address, as the row stores it; p_key: the key its ban is counted by
--   when that is not the address itself (an IPv6 prefix), else NULL.
--   p_verdict: what the attempt comes to when neither its address nor its account is
--   refused: 0 the account lookup failed, 3 no such account, 4 wrong password, 5 right;
--   6 when the account read in the calling statement is not the one the verdict was
--   computed from (its caller read it earlier and kept it).
--   p_ip_cooloff, p_user_cooloff: microseconds after its latest failure at which a ban or
--   a lock no longer stands (its count stays), 0 for never.
--   p_device: the device a valid device cookie of account p_user names, else NULL; while
--   it is trusted (it has a success) the account's lock does not refuse the attempt, but
--   p_device_limit failures of the device since its latest success do. p_new_device: the
--   device a success without one makes (the row records it), else NULL.
--   Returns 1 banned address, 2 locked account, 7 refused by its device's failures, -2 for
--   verdict 6 (nothing locked, nothing written: the caller reads the account again and
--   decides anew), else p_verdict.
-- The address is tested before the account; an attempt whose lookup failed is refused
-- whatever the two tests say. The row is written with succeeded = 1 only for 5.
CREATE OR REPLACE FUNCTION qiro_attempt(p_ip LONGBLOB, p_key LONGBLOB, p_login LONGBLOB,
                                        p_user BIGINT, p_verdict TINYINT, p_at DATETIME(6),
                                        p_ip_limit BIGINT, p_user_limit BIGINT,
                                        p_ip_cooloff BIGINT, p_user_cooloff BIGINT,
                                        p_device BINARY(16), p_new_device BINARY(16),
                                        p_device_limit BIGINT)
RETURNS TINYINT
MODIFIES SQL DATA
BEGIN
  DECLARE v_key LONGBLOB DEFAULT COALESCE(p_key, p_ip);
  DECLARE v_hash BINARY(32) DEFAULT UNHEX(SHA2(COALESCE(p_key, p_ip), 256));
  DECLARE v_device BINARY(16) DEFAULT IF(p_user IS NULL, NULL, p_device);
  DECLARE v_ip_failures BIGINT DEFAULT 0;
  DECLARE v_ip_success BIGINT DEFAULT 0;
  DECLARE v_ip_at DATETIME(6) DEFAULT NULL;
  DECLARE v_user_failures BIGINT DEFAULT 0;
  DECLARE v_user_success BIGINT DEFAULT 0;
  DECLARE v_user_at DATETIME(6) DEFAULT NULL;
  DECLARE v_device_failures BIGINT DEFAULT 0;
  DECLARE v_device_success BIGINT DEFAULT 0;
  DECLARE v_newest BIGINT DEFAULT NULL;
  DECLARE v_new_ip INT DEFAULT 0;
  DECLARE v_new_user INT DEFAULT 0;
  DECLARE v_new_device INT DEFAULT 0;
  DECLARE v_ip_pending INT DEFAULT 0;
  DECLARE v_user_pending INT DEFAULT 0;
  DECLARE v_sound INT DEFAULT 0;
  DECLARE v_outcome TINYINT DEFAULT p_verdict;
  DECLARE v_succeeded TINYINT DEFAULT 0;
  DECLARE v_id BIGINT;
  DECLARE CONTINUE HANDLER FOR NOT FOUND BEGIN END;
  DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN SET @qiro_attempt = NULL; RESIGNAL; END;

  IF p_verdict = 6 THEN
    RETURN -2;
  END IF;
  -- Every lock first, address before account before device as every writer takes them;
  -- only then the first plain read, so that it sees every attempt decided before this one.
  INSERT INTO ip_state (ip_hash, ip, failures, last_success_id, last_id, last_succeeded,
                        last_created_at)
    VALUES (v_hash, v_key, 0, 0, 0, 0, p_at) ON DUPLICATE KEY UPDATE last_id = last_id;
  SET v_new_ip = ROW_COUNT() = 1;
  IF p_user IS NOT NULL THEN
    INSERT INTO user_state (user_id, failures, last_success_id, last_id, last_succeeded,
                            last_created_at)
      VALUES (p_user, 0, 0, 0, 0, p_at) ON DUPLICATE KEY UPDATE last_id = last_id;
    SET v_new_user = ROW_COUNT() = 1;
  END IF;
  IF v_device IS NOT NULL THEN
    INSERT INTO device_state (device, user_id, failures, last_success_id, last_id,
                              last_succeeded, last_created_at)
      VALUES (v_device, p_user, 0, 0, 0, 0, p_at) ON DUPLICATE KEY UPDATE last_id = last_id;
    SET v_new_device = ROW_COUNT() = 1;
  END IF;
  -- Pending rows (qiro_refused) are taken away before the first plain read, which then
  -- sees their log rows: the key is recomputed below.
  DELETE FROM ip_pending WHERE ip_hash = v_hash;
  SET v_ip_pending = ROW_COUNT() > 0;
  IF p_user IS NOT NULL THEN
    DELETE FROM user_pending WHERE user_id = p_user;
    SET v_user_pending = ROW_COUNT() > 0;
  END IF;

  -- A row is trusted while the log row it last accounted for is still there, unchanged,
  -- and no log row of its key is pending; one the state has not held before, while the log
  -- has no row of its key either. Else (TRUNCATE, a restore, state rows lost, a refusal
  -- recorded past a held lock) the key is recomputed from the log.
  IF v_new_ip THEN
    SELECT id INTO v_newest FROM login_log WHERE ip_hash = v_hash ORDER BY id DESC LIMIT 1;
    SET v_sound = v_newest IS NULL;
  ELSE
    SELECT s.failures, s.last_success_id, s.last_created_at,
           EXISTS (SELECT 1 FROM login_log l WHERE l.id = s.last_id
                   AND l.succeeded = s.last_succeeded AND l.created_at = s.last_created_at
                   AND COALESCE(l.ban_key, l.ip) = v_key)
      INTO v_ip_failures, v_ip_success, v_ip_at, v_sound FROM ip_state s
      WHERE s.ip_hash = v_hash;
  END IF;
  IF NOT v_sound OR v_ip_pending THEN
    CALL qiro_ip_refresh(v_key);
    SET v_ip_failures = 0, v_ip_success = 0;
    SELECT failures, last_success_id, last_created_at INTO v_ip_failures, v_ip_success, v_ip_at
      FROM ip_state WHERE ip_hash = v_hash;
  END IF;
  IF p_verdict <> 0 AND v_ip_failures >= p_ip_limit
     AND (p_ip_cooloff = 0 OR v_ip_at >= p_at - INTERVAL p_ip_cooloff MICROSECOND) THEN
    SET v_outcome = 1;
  END IF;

  IF p_user IS NOT NULL THEN
    SET v_newest = NULL, v_sound = 0;
    IF v_new_user THEN
      SELECT id INTO v_newest FROM login_log WHERE user_id = p_user ORDER BY id DESC LIMIT 1;
      SET v_sound = v_newest IS NULL;
    ELSE
      SELECT s.failures, s.last_success_id, s.last_created_at,
             EXISTS (SELECT 1 FROM login_log l WHERE l.id = s.last_id
                     AND l.succeeded = s.last_succeeded AND l.created_at = s.last_created_at
                     AND l.user_id = p_user)
        INTO v_user_failures, v_user_success, v_user_at, v_sound FROM user_state s
        WHERE s.user_id = p_user;
    END IF;
    IF NOT v_sound OR v_user_pending THEN
      CALL qiro_user_refresh(p_user);
      SET v_user_failures = 0, v_user_success = 0;
      SELECT failures, last_success_id, last_created_at
        INTO v_user_failures, v_user_success, v_user_at
        FROM user_state WHERE user_id = p_user;
    END IF;
  END IF;

  IF v_device IS NOT NULL THEN
    -- Only attempts that hold this row write rows of the device: its newest row is the
    -- one accounted for unless the log was changed from outside.
    SET v_newest = NULL, v_sound = 0;
    IF v_new_device THEN
      SELECT id INTO v_newest FROM login_log WHERE device = v_device ORDER BY id DESC LIMIT 1;
      SET v_sound = v_newest IS NULL;
    ELSE
      SELECT s.failures, s.last_success_id,
             EXISTS (SELECT 1 FROM login_log l WHERE l.id = s.last_id
                     AND l.succeeded = s.last_succeeded AND l.created_at = s.last_created_at
                     AND l.device = v_device)
             AND NOT EXISTS (SELECT 1 FROM login_log n WHERE n.device = v_device
                             AND n.id > s.last_id)
        INTO v_device_failures, v_device_success, v_sound FROM device_state s
        WHERE s.device = v_device;
    END IF;
    IF NOT v_sound THEN
      CALL qiro_device_refresh(v_device, p_user);
      SET v_device_failures = 0, v_device_success = 0;
      SELECT failures, last_success_id INTO v_device_failures, v_device_success
        FROM device_state WHERE device = v_device;
    END IF;
  END IF;

  IF v_outcome = p_verdict AND p_verdict <> 0 AND p_user IS NOT NULL THEN
    IF v_device_success > 0 THEN
      -- A trusted device is judged by its own failures instead of the account's lock.
      IF v_device_failures >= p_device_limit THEN
        SET v_outcome = 7;
      END IF;
    ELSEIF v_user_failures >= p_user_limit
           AND (p_user_cooloff = 0 OR v_user_at >= p_at - INTERVAL p_user_cooloff MICROSECOND) THEN
      SET v_outcome = 2;
    END IF;
  END IF;

  IF v_outcome = 5 THEN
    SET v_succeeded = 1, v_ip_failures = -1, v_user_failures = -1, v_device_failures = -1;
  END IF;
  -- The triggers leave this row to the writes below.
  SET @qiro_attempt = 1;
  INSERT INTO login_log (created_at, user_id, login, ip, succeeded, ban_key, device)
    VALUES (p_at, p_user, p_login, p_ip, v_succeeded, p_key,
            IF(v_device IS NOT NULL, v_device,
               IF(v_succeeded = 1 AND p_user IS NOT NULL, p_new_device, NULL)));
  SET v_id = LAST_INSERT_ID();
  SET @qiro_attempt = NULL;
  IF v_succeeded = 1 THEN
    SET v_ip_success = v_id, v_user_success = v_id, v_device_success = v_id;
  END IF;
  INSERT INTO ip_state (ip_hash, ip, failures, last_success_id, last_id, last_succeeded,
                        last_created_at)
    VALUES (v_hash, v_key, v_ip_failures + 1, v_ip_success, v_id, v_succeeded, p_at)
    ON DUPLICATE KEY UPDATE failures = VALUES(failures),
      last_success_id = VALUES(last_success_id), last_id = VALUES(last_id),
      last_succeeded = VALUES(last_succeeded), last_created_at = VALUES(last_created_at);
  IF p_user IS NOT NULL THEN
    INSERT INTO user_state (user_id, failures, last_success_id, last_id, last_succeeded,
                            last_created_at)
      VALUES (p_user, v_user_failures + 1, v_user_success, v_id, v_succeeded, p_at)
      ON DUPLICATE KEY UPDATE failures = VALUES(failures),
        last_success_id = VALUES(last_success_id), last_id = VALUES(last_id),
        last_succeeded = VALUES(last_succeeded), last_created_at = VALUES(last_created_at);
  END IF;
  IF v_device IS NOT NULL THEN
    UPDATE device_state SET failures = v_device_failures + 1, last_success_id = v_device_success,
        last_id = v_id, last_succeeded = v_succeeded, last_created_at = p_at
      WHERE device = v_device;
  END IF;
  RETURN v_outcome;
END$$

-- The same decision in fewer steps, for the usual attempt: its address's row and its
-- account's row are there and match the log, and it names no device. One locking read
-- takes both rows (address first, as every writer takes them) with their checks; the log
-- row and both counts follow. Takes what qiro_attempt takes and returns what it returns,
-- or -3 having written nothing when a row is missing or does not match the log, or the
-- attempt names a device: the caller then sends the attempt to qiro_attempt, which makes
-- or recomputes the rows. (A missing row is left at once, as this read locks the gap where
-- it would go: a new address is not made here, where two of them would wait for each
-- other.)
CREATE OR REPLACE FUNCTION qiro_attempt_fast(p_ip LONGBLOB, p_key LONGBLOB, p_login LONGBLOB,
                                             p_user BIGINT, p_verdict TINYINT,
                                             p_at DATETIME(6), p_ip_limit BIGINT,
                                             p_user_limit BIGINT, p_ip_cooloff BIGINT,
                                             p_user_cooloff BIGINT, p_device BINARY(16),
                                             p_new_device BINARY(16), p_device_limit BIGINT)
RETURNS TINYINT
MODIFIES SQL DATA
BEGIN
  DECLARE v_key LONGBLOB DEFAULT COALESCE(p_key, p_ip);
  DECLARE v_hash BINARY(32) DEFAULT UNHEX(SHA2(COALESCE(p_key, p_ip), 256));
  DECLARE v_ip_failures BIGINT DEFAULT NULL;
  DECLARE v_ip_at DATETIME(6) DEFAULT NULL;
  DECLARE v_ip_sound INT DEFAULT 0;
  DECLARE v_user_failures BIGINT DEFAULT 0;
  DECLARE v_user_at DATETIME(6) DEFAULT NULL;
  DECLARE v_user_sound INT DEFAULT 1;
  DECLARE v_outcome TINYINT DEFAULT p_verdict;
  DECLARE v_id BIGINT;
  DECLARE CONTINUE HANDLER FOR NOT FOUND BEGIN END;
  DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN SET @qiro_attempt = NULL; RESIGNAL; END;

  IF p_verdict = 6 THEN
    RETURN -2;
  END IF;
  IF p_device IS NOT NULL AND p_user IS NOT NULL THEN
    RETURN -3;
  END IF;
  -- The checks are plain reads made once both locks are held, so they see every attempt
  -- decided before this one.
  -- A key with pending rows (qiro_refused) is left to qiro_attempt, which recomputes it.
  IF p_user IS NULL THEN
    SELECT s.failures, s.last_created_at, EXISTS (SELECT 1 FROM login_log l
             WHERE l.id = s.last_id AND l.succeeded = s.last_succeeded
             AND l.created_at = s.last_created_at AND COALESCE(l.ban_key, l.ip) = v_key)
             AND NOT EXISTS (SELECT 1 FROM ip_pending p WHERE p.ip_hash = v_hash)
      INTO v_ip_failures, v_ip_at, v_ip_sound FROM ip_state s WHERE s.ip_hash = v_hash
      FOR UPDATE;
  ELSE
    SELECT s.failures, s.last_created_at, EXISTS (SELECT 1 FROM login_log l
             WHERE l.id = s.last_id AND l.succeeded = s.last_succeeded
             AND l.created_at = s.last_created_at AND COALESCE(l.ban_key, l.ip) = v_key)
             AND NOT EXISTS (SELECT 1 FROM ip_pending p WHERE p.ip_hash = v_hash),
           u.failures, u.last_created_at, EXISTS (SELECT 1 FROM login_log k
             WHERE k.id = u.last_id AND k.succeeded = u.last_succeeded
             AND k.created_at = u.last_created_at AND k.user_id = p_user)
             AND NOT EXISTS (SELECT 1 FROM user_pending q WHERE q.user_id = p_user)
      INTO v_ip_failures, v_ip_at, v_ip_sound, v_user_failures, v_user_at, v_user_sound
      FROM ip_state s STRAIGHT_JOIN user_state u ON u.user_id = p_user
      WHERE s.ip_hash = v_hash FOR UPDATE;
  END IF;
  IF v_ip_failures IS NULL OR NOT v_ip_sound OR NOT v_user_sound THEN
    RETURN -3;
  END IF;
  IF p_verdict <> 0 AND v_ip_failures >= p_ip_limit
     AND (p_ip_cooloff = 0 OR v_ip_at >= p_at - INTERVAL p_ip_cooloff MICROSECOND) THEN
    SET v_outcome = 1;
  ELSEIF p_verdict <> 0 AND p_user IS NOT NULL AND v_user_failures >= p_user_limit
         AND (p_user_cooloff = 0 OR v_user_at >= p_at - INTERVAL p_user_cooloff MICROSECOND) THEN
    SET v_outcome = 2;
  END IF;

  -- The triggers leave this row to the updates below.
  SET @qiro_attempt = 1;
  INSERT INTO login_log (created_at, user_id, login, ip, succeeded, ban_key, device)
    VALUES (p_at, p_user, p_login, p_ip, v_outcome = 5, p_key,
            IF(v_outcome = 5 AND p_user IS NOT NULL, p_new_device, NULL));
  SET v_id = LAST_INSERT_ID();
  SET @qiro_attempt = NULL;
  UPDATE ip_state SET failures = IF(v_outcome = 5, 0, failures + 1),
      last_success_id = IF(v_outcome = 5, v_id, last_success_id), last_id = v_id,
      last_succeeded = v_outcome = 5, last_created_at = p_at
    WHERE ip_hash = v_hash;
  IF p_user IS NOT NULL THEN
    UPDATE user_state SET failures = IF(v_outcome = 5, 0, failures + 1),
        last_success_id = IF(v_outcome = 5, v_id, last_success_id), last_id = v_id,
        last_succeeded = v_outcome = 5, last_created_at = p_at
      WHERE user_id = p_user;
  END IF;
  RETURN v_outcome;
END$$

-- Decides an attempt from an address the caller saw banned, without waiting for the
-- address's row while the ban stands: the row is read as it was committed, and only the
-- log row's count is added to it at the end, so that the attempts of an attack from one
-- banned address do not wait for each other's whole decision. The account is not tested
-- (the ban comes first) but counts the row: its row is locked before the log row is
-- written, as by qiro_attempt, so that its count stays exact for the lock test.
-- Takes what qiro_attempt takes. Returns 1 (banned) once the row is written; -1, having
-- written nothing, when the address is not banned after all (its cool-off ran out), the
-- attempt names a device, p_verdict is 0, or a state row is missing or does not match the
-- log: the attempt then goes through qiro_attempt; -2 for p_verdict 6, as qiro_attempt.
CREATE OR REPLACE FUNCTION qiro_attempt_banned(p_ip LONGBLOB, p_key LONGBLOB, p_login LONGBLOB,
                                               p_user BIGINT, p_verdict TINYINT,
                                               p_at DATETIME(6), p_ip_limit BIGINT,
                                               p_user_limit BIGINT, p_ip_cooloff BIGINT,
                                               p_user_cooloff BIGINT, p_device BINARY(16),
                                               p_new_device BINARY(16), p_device_limit BIGINT)
RETURNS TINYINT
MODIFIES SQL DATA
BEGIN
  DECLARE v_key LONGBLOB DEFAULT COALESCE(p_key, p_ip);
  DECLARE v_hash BINARY(32) DEFAULT UNHEX(SHA2(COALESCE(p_key, p_ip), 256));
  DECLARE v_banned INT DEFAULT NULL;
  DECLARE v_user_last BIGINT DEFAULT NULL;
  DECLARE v_user_succeeded TINYINT DEFAULT NULL;
  DECLARE v_user_at DATETIME(6) DEFAULT NULL;
  DECLARE v_user_sound INT DEFAULT 0;
  DECLARE v_id BIGINT;
  DECLARE CONTINUE HANDLER FOR NOT FOUND BEGIN END;
  DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN SET @qiro_attempt = NULL; RESIGNAL; END;

  IF p_verdict = 6 THEN
    RETURN -2;
  END IF;
  IF p_verdict = 0 OR (p_device IS NOT NULL AND p_user IS NOT NULL) THEN
    RETURN -1;
  END IF;
  SELECT s.failures >= p_ip_limit
         AND (p_ip_cooloff = 0 OR s.last_created_at >= p_at - INTERVAL p_ip_cooloff MICROSECOND)
         AND EXISTS (SELECT 1 FROM login_log l WHERE l.id = s.last_id
                     AND l.succeeded = s.last_succeeded AND l.created_at = s.last_created_at
                     AND COALESCE(l.ban_key, l.ip) = v_key)
    INTO v_banned FROM ip_state s WHERE s.ip_hash = v_hash;
  IF v_banned IS NULL OR NOT v_banned THEN
    RETURN -1;
  END IF;
  IF p_user IS NOT NULL THEN
    -- Read under its lock, as it is now, and checked against the log as it is now (a
    -- locking read: the plain one would see the log as of the address's read above, older
    -- than the row whenever another attempt of the account committed since); a row that
    -- does not match is left to qiro_attempt.
    SELECT last_id, last_succeeded, last_created_at
      INTO v_user_last, v_user_succeeded, v_user_at
      FROM user_state WHERE user_id = p_user FOR UPDATE;
    IF v_user_last IS NULL THEN
      RETURN -1;
    END IF;
    SELECT COUNT(1) INTO v_user_sound FROM login_log
      WHERE id = v_user_last AND succeeded = v_user_succeeded AND created_at = v_user_at
        AND user_id = p_user LOCK IN SHARE MODE;
    IF v_user_sound = 0 THEN
      RETURN -1;
    END IF;
  END IF;

  SET @qiro_attempt = 1;
  INSERT INTO login_log (created_at, user_id, login, ip, succeeded, ban_key)
    VALUES (p_at, p_user, p_login, p_ip, 0, p_key);
  SET v_id = LAST_INSERT_ID();
  SET @qiro_attempt = NULL;
  -- A failure after the latest success counts; the newest row is the one accounted for.
  -- (The columns are assigned in order, each seeing the ones before: last_id goes last.)
  IF p_user IS NOT NULL THEN
    UPDATE user_state SET failures = failures + (v_id > last_success_id),
        last_succeeded = IF(v_id > last_id, 0, last_succeeded),
        last_created_at = IF(v_id > last_id, p_at, last_created_at),
        last_id = GREATEST(last_id, v_id)
      WHERE user_id = p_user;
  END IF;
  UPDATE ip_state SET failures = failures + (v_id > last_success_id),
      last_succeeded = IF(v_id > last_id, 0, last_succeeded),
      last_created_at = IF(v_id > last_id, p_at, last_created_at),
      last_id = GREATEST(last_id, v_id)
    WHERE ip_hash = v_hash;
  IF ROW_COUNT() = 0 THEN
    -- The address's row went away meanwhile (its log rows were deleted): decided again.
    SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213,
      MESSAGE_TEXT = 'the address state changed while a banned attempt was recorded';
  END IF;
  RETURN 1;
END$$

-- Settles an attempt whose answer was lost (its connection broke, or the server failed once
-- its outcome was sent): under the locks of its address and account, which wait for the
-- attempt while it still runs on this server, its row says what it came to. An attempt
-- that left no row is decided now, with the verdict, device and limits it was sent with,
-- and so can no longer be carried out: on a cluster this decision and the lost attempt
-- change the same state rows, so at most one of them commits, and a settle that meets the
-- other fails with a deadlock and is sent again (and then finds the other's row). Where
-- the account is no longer the one the verdict was computed from (p_verdict 6 from the
-- caller's check), the attempt is recorded as refused. Returns 2 when the attempt's row
-- records a success, 1 a refusal, 16 plus the verdict when it had none and was decided now,
-- 0 when it had none and its refusal was written now.
CREATE OR REPLACE FUNCTION qiro_settle(p_ip LONGBLOB, p_key LONGBLOB, p_login LONGBLOB,
                                       p_user BIGINT, p_verdict TINYINT, p_at DATETIME(6),
                                       p_ip_limit BIGINT, p_user_limit BIGINT,
                                       p_ip_cooloff BIGINT, p_user_cooloff BIGINT,
                                       p_device BINARY(16), p_new_device BINARY(16),
                                       p_device_limit BIGINT)
RETURNS TINYINT
MODIFIES SQL DATA
BEGIN
  DECLARE v_hash BINARY(32) DEFAULT UNHEX(SHA2(COALESCE(p_key, p_ip), 256));
  DECLARE v_succeeded TINYINT DEFAULT NULL;
  DECLARE v_outcome TINYINT DEFAULT NULL;
  DECLARE CONTINUE HANDLER FOR NOT FOUND BEGIN END;
  INSERT INTO ip_state (ip_hash, ip, failures, last_success_id, last_id, last_succeeded,
                        last_created_at)
    VALUES (v_hash, COALESCE(p_key, p_ip), 0, 0, 0, 0, p_at)
    ON DUPLICATE KEY UPDATE last_id = last_id;
  IF p_user IS NOT NULL THEN
    INSERT INTO user_state (user_id, failures, last_success_id, last_id, last_succeeded,
                            last_created_at)
      VALUES (p_user, 0, 0, 0, 0, p_at) ON DUPLICATE KEY UPDATE last_id = last_id;
  END IF;
  SELECT succeeded INTO v_succeeded FROM login_log
    WHERE ip_hash = v_hash AND ip = p_ip AND created_at = p_at AND login = p_login
      AND user_id <=> p_user
    ORDER BY id DESC LIMIT 1;
  IF v_succeeded IS NOT NULL THEN
    RETURN IF(v_succeeded = 1, 2, 1);
  END IF;
  -- A row made by the locks above holds nothing yet: qiro_attempt finds it unsound and
  -- computes it from the log.
  IF p_verdict <> 6 AND p_verdict <> 0 THEN
    SET v_outcome = qiro_attempt(p_ip, p_key, p_login, p_user, p_verdict, p_at, p_ip_limit,
                                 p_user_limit, p_ip_cooloff, p_user_cooloff, p_device,
                                 p_new_device, p_device_limit);
    IF v_outcome >= 0 THEN
      RETURN 16 + v_outcome;
    END IF;
  END IF;
  RETURN qiro_attempt(p_ip, p_key, p_login, p_user, 0, p_at, p_ip_limit, p_user_limit,
                      p_ip_cooloff, p_user_cooloff, NULL, NULL, 0) * 0;
END$$

-- Changes made to the log by anyone but qiro_attempt keep the state in step.
-- A bulk load may set @qiro_bulk_load in its session to leave the state alone, and CALL
-- qiro_state_rebuild() once it is done.
CREATE OR REPLACE TRIGGER login_log_state_insert AFTER INSERT ON login_log FOR EACH ROW
BEGIN
  IF @qiro_attempt IS NULL AND @qiro_bulk_load IS NULL THEN
    CALL qiro_log_added(NEW.id, COALESCE(NEW.ban_key, NEW.ip), NEW.user_id, NEW.succeeded,
                        NEW.created_at);
  END IF;
END$$

CREATE OR REPLACE TRIGGER login_log_state_delete AFTER DELETE ON login_log FOR EACH ROW
BEGIN
  IF @qiro_bulk_load IS NULL THEN
    CALL qiro_ip_remove(OLD.id, COALESCE(OLD.ban_key, OLD.ip), OLD.succeeded);
    IF OLD.user_id IS NOT NULL THEN
      CALL qiro_user_remove(OLD.id, OLD.user_id, OLD.succeeded);
    END IF;
  END IF;
END$$

-- An update moves the row between keys only where it changed what they count, so that
-- detaching an account's failures leaves their address as it is.
CREATE OR REPLACE TRIGGER login_log_state_update AFTER UPDATE ON login_log FOR EACH ROW
BEGIN
  DECLARE v_same INT DEFAULT OLD.id <=> NEW.id AND OLD.succeeded <=> NEW.succeeded
                            AND OLD.created_at <=> NEW.created_at;
  IF @qiro_bulk_load IS NULL THEN
    IF NOT (v_same AND OLD.ip <=> NEW.ip AND OLD.ban_key <=> NEW.ban_key) THEN
      CALL qiro_ip_remove(OLD.id, COALESCE(OLD.ban_key, OLD.ip), OLD.succeeded);
      CALL qiro_log_added(NEW.id, COALESCE(NEW.ban_key, NEW.ip), NULL, NEW.succeeded,
                          NEW.created_at);
    END IF;
    IF NOT (v_same AND OLD.user_id <=> NEW.user_id) THEN
      IF OLD.user_id IS NOT NULL THEN
        CALL qiro_user_remove(OLD.id, OLD.user_id, OLD.succeeded);
      END IF;
      IF NEW.user_id IS NOT NULL THEN
        CALL qiro_log_added(NEW.id, NULL, NEW.user_id, NEW.succeeded, NEW.created_at);
      END IF;
    END IF;
  END IF;
END$$

-- Routines of earlier versions, gone once nothing above calls them.
DROP PROCEDURE IF EXISTS qiro_ip_add$$
DROP PROCEDURE IF EXISTS qiro_user_add$$

DELIMITER ;

CALL qiro_state_rebuild();

-- The version of this part, raised whenever a routine or trigger above changes: qiro-web
-- compares it at start with the one built into it and installs its own when they differ.
-- It is written last, so that an install cut short leaves the older version in place and
-- the next start installs again.
CREATE OR REPLACE FUNCTION qiro_state_version() RETURNS INT DETERMINISTIC NO SQL RETURN 8;
