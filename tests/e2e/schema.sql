-- The tables of the end-to-end tests: every column type, values at their
-- limits, texts with control bytes and zero bytes, NULLs in every position,
-- a row far larger than a segment, and a table for an UPDATE of many rows.
-- Loaded by the server's root into a fresh database before any capture.
SET time_zone = '+00:00';
SET NAMES utf8mb4;

CREATE TABLE ints (
  id INT NOT NULL PRIMARY KEY,
  ti TINYINT, tu TINYINT UNSIGNED,
  si SMALLINT, su SMALLINT UNSIGNED,
  mi MEDIUMINT, mu MEDIUMINT UNSIGNED,
  ii INT, iu INT UNSIGNED,
  bi BIGINT, bu BIGINT UNSIGNED
);
INSERT INTO ints VALUES
  (1, -128, 0, -32768, 0, -8388608, 0, -2147483648, 0, -9223372036854775808, 0),
  (2, 127, 255, 32767, 65535, 8388607, 16777215, 2147483647, 4294967295,
   9223372036854775807, 18446744073709551615),
  (3, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1),
  (4, 0, 128, 0, 32768, 0, 8388608, 0, 2147483648, 0, 9223372036854775808),
  (5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);

CREATE TABLE reals (
  id INT NOT NULL PRIMARY KEY,
  f FLOAT, d DOUBLE, dm DECIMAL(10,2), dw DECIMAL(65,30)
);
INSERT INTO reals VALUES
  (1, 1.5, 0.1, 12.50, 0),
  (2, -0.25, -2.5, -99999999.99, -99999999999999999999999999999999999.999999999999999999999999999999),
  (3, 3.14159, 2.718281828459045, 0.01, 99999999999999999999999999999999999.999999999999999999999999999999),
  (4, 0, 1e300, 0, 0.000000000000000000000000000001),
  (5, 1e30, -1.7976931348623157e308, 1, 1),
  (6, 1234567.89, 1e-300, -1, -1),
  (7, NULL, NULL, NULL, NULL);

CREATE TABLE times (
  id INT NOT NULL PRIMARY KEY,
  d DATE, dt DATETIME, dt6 DATETIME(6), t TIME, t6 TIME(6), ts TIMESTAMP NULL, y YEAR
);
INSERT INTO times VALUES
  (1, '2024-02-29', '2024-02-29 23:59:59', '2024-02-29 23:59:59.999999',
   '838:59:59', '-838:59:59.999999', '2038-01-19 03:14:07', 2155),
  (2, '1000-01-01', '1000-01-01 00:00:00', '1000-01-01 00:00:00.000001',
   '-838:59:59', '838:59:59.999999', '1970-01-01 00:00:01', 1901),
  (3, '9999-12-31', '9999-12-31 23:59:59', '9999-12-31 23:59:59.500000',
   '100:00:00', '-25:30:00.5', '2024-03-05 14:30:00', 2024),
  (4, '0000-00-00', '0000-00-00 00:00:00', '0000-00-00 00:00:00.000000',
   '00:00:00', '00:00:00.000000', '0000-00-00 00:00:00', 0),
  (5, '2024-01-02', '2024-01-02 03:04:05', '2024-01-02 03:04:05.000000',
   '-00:00:01', '12:00:00.000000', '2024-01-02 03:04:05', 1970),
  (6, NULL, NULL, NULL, NULL, NULL, NULL, NULL);

CREATE TABLE texts (
  id INT NOT NULL PRIMARY KEY,
  c CHAR(10), vc VARCHAR(400), tx TEXT, bl BLOB,
  e ENUM('small', 'medium', 'large'), s SET('red', 'green', 'blue'),
  b BIT(12), b64 BIT(64), j JSON
) DEFAULT CHARSET = utf8mb4;
INSERT INTO texts VALUES
  (1, 'abc', REPEAT('0123456789', 30), 'plain text', X'00616263',
   'small', 'red,blue', b'101001100001', 18446744073709551615,
   '{"k": [1, 2, "three"], "t": "a\\tb"}'),
  (2, 'x y', CONCAT('line one', CHAR(10), 'tab', CHAR(9), 'esc', CHAR(27), '[31m red', CHAR(13)),
   CONCAT('ctl', CHAR(1), CHAR(31), CHAR(127), 'end'), X'6162006364',
   'large', 'green', b'1', 1, '[]'),
  (3, 'café', CONCAT(REPEAT('a|b ', 74), 'tail'), 'back\\slash | pipe', X'ff80fe00',
   'medium', '', b'0', 0, 'null'),
  (4, '', '', '', '', 'small', 'red,green,blue', b'100000000000', 256, '"text"'),
  (5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);

-- Twenty columns; row k holds a NULL in column k, row 20 in all but the
-- key, row 21 none.
CREATE TABLE wide (
  c01 INT, c02 VARCHAR(20), c03 DOUBLE, c04 DATE, c05 BIGINT UNSIGNED,
  c06 TIME, c07 DECIMAL(8,3), c08 TINYINT, c09 DATETIME(6), c10 BLOB,
  c11 SMALLINT, c12 FLOAT, c13 YEAR, c14 CHAR(4), c15 MEDIUMINT,
  c16 ENUM('a', 'b'), c17 TIMESTAMP NULL, c18 BIT(8), c19 TEXT,
  c20 INT NOT NULL PRIMARY KEY
);
INSERT INTO wide
  SELECT IF(seq = 1 OR seq = 20, NULL, seq), IF(seq = 2 OR seq = 20, NULL, CONCAT('v', seq)),
    IF(seq = 3 OR seq = 20, NULL, seq / 4), IF(seq = 4 OR seq = 20, NULL, '2024-05-01' + INTERVAL seq DAY),
    IF(seq = 5 OR seq = 20, NULL, 18446744073709551615 - seq),
    IF(seq = 6 OR seq = 20, NULL, SEC_TO_TIME(seq * 3601)),
    IF(seq = 7 OR seq = 20, NULL, seq + 0.125), IF(seq = 8 OR seq = 20, NULL, -seq),
    IF(seq = 9 OR seq = 20, NULL, TIMESTAMP('2024-05-01 10:00:00') + INTERVAL seq * 1001 MICROSECOND),
    IF(seq = 10 OR seq = 20, NULL, UNHEX(REPEAT('ab', seq))), IF(seq = 11 OR seq = 20, NULL, seq * 1000),
    IF(seq = 12 OR seq = 20, NULL, seq / 8), IF(seq = 13 OR seq = 20, NULL, 2000 + seq),
    IF(seq = 14 OR seq = 20, NULL, LEFT(CONCAT('w', seq, 'xyz'), 4)),
    IF(seq = 15 OR seq = 20, NULL, -seq * 100000), IF(seq = 16 OR seq = 20, NULL, IF(seq % 2, 'a', 'b')),
    IF(seq = 17 OR seq = 20, NULL, TIMESTAMP('2024-05-01 00:00:00') + INTERVAL seq HOUR),
    IF(seq = 18 OR seq = 20, NULL, seq), IF(seq = 19 OR seq = 20, NULL, REPEAT('t', seq)),
    seq
  FROM seq_1_to_21;

-- One row of 200000 bytes: many segments, and frames of more than 16500
-- bytes on the loopback interface.
CREATE TABLE big (id INT NOT NULL PRIMARY KEY, body LONGBLOB);
INSERT INTO big VALUES (1, REPEAT('0123456789abcdef', 12500));

CREATE TABLE counters (id INT NOT NULL PRIMARY KEY, n INT NOT NULL);
INSERT INTO counters SELECT seq, 0 FROM seq_1_to_500;

-- A procedure with an OUT parameter, and one with two result sets.
DELIMITER //
CREATE PROCEDURE count_upto(IN k INT, OUT total INT)
BEGIN
  SELECT COUNT(*) INTO total FROM counters WHERE id <= IFNULL(k, 7);
END//
CREATE PROCEDURE two_sets()
BEGIN
  SELECT id, c, bl FROM texts ORDER BY id;
  SELECT COUNT(*) AS orders_count FROM counters;
END//
DELIMITER ;
