-- The tables the store limit (store_limit.cpp) runs against: users and login_log as they
-- were when the anchor was fixed, with their four indexes and nothing else (no triggers,
-- no derived tables), so that the anchor keeps measuring the same statements on the same
-- storage whatever db/schema.sql becomes. scripts/bench loads it into its own database
-- beside the service's.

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
  PRIMARY KEY (id),
  -- latest success of an address: ip and succeeded equal, newest id first
  KEY ip_succeeded_id (ip(255), succeeded, id),
  -- failures of an address after a given id: ip equal, id ranged
  KEY ip_id (ip(255), id),
  -- latest success of an account: user_id and succeeded equal, newest id first
  KEY user_succeeded_id (user_id, succeeded, id),
  -- failures of an account after a given id: user_id equal, id ranged
  KEY user_id (user_id, id)
) ENGINE = InnoDB;
