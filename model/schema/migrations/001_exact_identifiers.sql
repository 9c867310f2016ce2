-- Identifiers and IP addresses compare exactly: 'A-NORMAL', 'a-normal ' and
-- 'a-normal' are three ids, and '10.9.9.9 ' is not '10.9.9.9'. The table's
-- collation (utf8mb4_unicode_ci) ignores case, accents and trailing blanks;
-- these four columns take the binary one without padding (trailing blanks
-- count: the plain binary collation pads). No existing row can clash: the
-- old rule was the looser one.
ALTER TABLE `action`
  MODIFY `id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  MODIFY `subject_id` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NULL,
  MODIFY `object_id` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NULL,
  MODIFY `ip` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NULL;
