-- Tables of the SQL pool's tests.
CREATE TABLE item (
  id VARCHAR(64) NOT NULL PRIMARY KEY,
  name TEXT NULL,
  owner VARCHAR(255) NULL
) DEFAULT CHARSET = utf8mb4;
