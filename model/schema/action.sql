-- The table `action`: one row per recorded action. The service reads and
-- writes it but never creates or changes it; tests and the run command load
-- this file.
--
-- execute_date is text: the API carries it as text both ways, and a DATETIME
-- column in strict mode would refuse values the API accepts, such as
-- "2024-06-30T10:00:00Z".
--
-- subject_id and object_id allow NULL: the store must meet such rows (they
-- fail the read) without a change of schema.
--
-- data is read and written only by our own action service; the API's
-- statements name their columns and never see it.
--
-- The listing statement is one fixed text with "if (? = '', true , col = ?)"
-- for every field, so no index can serve it: every listing scans the table.
-- The index below serves the action service's queries only.
--
-- Identifiers and IP addresses compare exactly (binary collation); the other
-- texts follow the table's utf8mb4_unicode_ci, which ignores case, accents
-- and trailing blanks. Databases made before that rule get it from
-- migrations/001_exact_identifiers.sql; every change after this file is a
-- numbered file there, applied once and recorded in `schema_version`.
CREATE TABLE IF NOT EXISTS `action` (
  `id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  `subject_id` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NULL,
  `subject_name` VARCHAR(255) NULL,
  `subject_description` TEXT NULL,
  `subject_type` VARCHAR(255) NULL,
  `ip` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NULL,
  `subject_action` VARCHAR(255) NULL,
  `object_id` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NULL,
  `object_name` VARCHAR(255) NULL,
  `object_description` TEXT NULL,
  `request_url` TEXT NULL,
  `execute_date` VARCHAR(64) NULL,
  `data` MEDIUMTEXT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_action_ip` (`ip`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
