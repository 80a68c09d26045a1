<?php

/**
 * @generate-class-entries
 */

/**
 * Base URL of the production fabric (ends in a slash).
 * @var string
 * @cvalue MIRVO_FABRIC_PRODUCTION_URL
 */
const MIRVO_FABRIC_PRODUCTION = UNKNOWN;

/**
 * Base URL of the sandbox fabric (ends in a slash).
 * @var string
 * @cvalue MIRVO_FABRIC_SANDBOX_URL
 */
const MIRVO_FABRIC_SANDBOX = UNKNOWN;

/**
 * Client of the message fabric: posts messages to topics over HTTPS, encodes and
 * decodes Avro records, and looks up onboarding URLs. Not serializable, as PHP's own
 * handle classes: a copy would lack the tokens and connections the client holds.
 * @not-serializable
 */
class Mirvo
{
    /** When true, the next synchronous send records its full trace (see getDebugOutput()). */
    public bool $__debug = false;

    /** TLS checks for sends: 1 = verify the host name, 2 = verify the certificate chain, 3 = both. */
    public int $__sslchecks = 3;

    /**
     * Time limit in seconds of this client's transfers, connecting included: send() and
     * getOnboardingURL() as a whole, each attempt of a sendAsync() message. 0 = none;
     * null = the setting (mirvo.timeout, mirvo.async_timeout). A negative or NaN value
     * gives a warning and the setting applies.
     */
    public ?float $__timeout = null;

    /**
     * @param string|null $fabric_url Fabric base URL, e.g. MIRVO_FABRIC_SANDBOX; trailing slashes are removed.
     * @param string|null $fabric_token Fabric token (stored, not sent).
     * @param string|null $capability_token Sent as the "Authorization" header of every message.
     * Empty or null arguments keep the value set by an earlier call.
     */
    public function __construct(?string $fabric_url = null, ?string $fabric_token = null, ?string $capability_token = null) {}

    /**
     * Posts one message and waits for the answer.
     * @param string $topic Appended to the fabric URL as it stands.
     * @param mixed $message A string (sent as is) or, with $schema, an array or object encoded as Avro.
     * @param string|null $schema Avro schema as JSON text; null or "" sends $message as a string.
     * @param array $headers Extra header lines, name => value.
     * @return int|false The HTTP status (0 when no response arrived: getLastResponseInfo()'s curl_errno
     * and curl_error say why), or false when nothing was sent (a warning says why, except for an empty message).
     * @throws MirvoException On misuse, with nothing sent: no fabric URL (URL_NOT_SET), a schema with a
     * message that is not an array or object (NOT_A_RECORD), an invalid schema (INVALID_SCHEMA).
     */
    public function send(string $topic, mixed $message, ?string $schema = null, array $headers = []): int|false {}

    /**
     * Queues one message for delivery in the background and returns at once.
     * @param string $topic Appended to the fabric URL as it stands.
     * @param mixed $message A string (sent as is) or, with $schema, an array or object encoded as Avro.
     * @param string|null $schema Avro schema as JSON text; null or "" sends $message as a string.
     * @param array $headers Extra header lines, name => value.
     * @return int|false 0 once the message is taken: it is then attempted, and retried under
     * mirvo.async_retry until it is delivered or mirvo.async_deadline has passed. False when nothing
     * will be sent; each such call, and each that throws, counts as rejected in asyncStats().
     * @throws MirvoException On misuse, as send() does.
     */
    public function sendAsync(string $topic, mixed $message, ?string $schema = null, array $headers = []): int|false {}

    /**
     * Waits until no message of this process is queued, in flight or waiting for its next attempt,
     * or until $timeout seconds have passed, handing this thread's delivery reports to its callback
     * meanwhile (see onDelivery()).
     * @return bool True when nothing is left to deliver, false when the time ran out first.
     */
    public static function flush(float $timeout = 30.0): bool {}

    /**
     * Sets this PHP thread's delivery-report callback, or clears it with null. From then on every message
     * sendAsync queues ends in one report, handed to $callback on this thread by poll(), flush() and the end
     * of the request (reports wait in a bounded buffer, mirvo.async_report_buffer; past it the oldest are
     * dropped and counted). Clearing drops the reports waiting. Without a callback nothing is kept.
     * @param callable|null $callback Called with one array per message: id, topic (the URL's path), url,
     * status (0 when no answer came), curl_errno, curl_error, attempts, seconds (from the call), delivered.
     */
    public static function onDelivery(?callable $callback): void {}

    /**
     * Hands the reports waiting to the delivery-report callback, after waiting up to $timeout seconds for a
     * first one. Returns 0 at once without a callback. An exception the callback throws ends the call; the
     * reports not yet handed over stay for the next one.
     * @return int The number of reports handed over.
     */
    public static function poll(float $timeout = 0.0): int {}

    /**
     * Counters of this process's background deliveries since it started (a forked child starts from zero).
     * @return array{queued: int, in_flight: int, delivered: int, failed: int, rejected: int, retried: int, waiting: int, reports_dropped: int}
     * queued, in_flight and waiting (between two attempts) as they are now; delivered: a 2xx answer arrived;
     * failed: given up (an answer or error not worth retrying, or the deadline passed); retried: attempts
     * after a message's first; rejected: sendAsync calls that took no message: it returned false (an empty
     * message, a record that cannot be encoded, a header that cannot be sent, the queue or the spool full,
     * no worker could be started, out of memory, shutting down) or threw a MirvoException; reports_dropped:
     * delivery reports dropped because a report buffer was full.
     */
    public static function asyncStats(): array {}

    /**
     * Encodes the members of $msg (array keys, or an object's public properties) as one Avro record datum under $schema.
     * @return string|false The Avro binary encoding (no container or header), or false with a warning naming
     * the field (a member missing where the schema has no default and no null, or one that cannot be encoded).
     * @throws MirvoException INVALID_SCHEMA when $schema is not a valid schema.
     */
    public function encode(array|object $msg, string $schema): string|false {}

    /**
     * decode(): timestamps, local timestamps and dates as DateTimeImmutable in UTC, decimals as numeric strings.
     * @var int
     */
    public const DECODE_LOGICAL_TYPES = 1;

    /**
     * Decodes one Avro record datum into a new object.
     * @param string $schema The schema the datum was written with.
     * @param string|null $reader_schema The schema to read it as (schema resolution); null or "": $schema.
     * @param int $flags 0 or Mirvo::DECODE_LOGICAL_TYPES.
     * @return stdClass|false The record's fields as properties, or false when $msg does not fit $schema
     * or cannot be read as $reader_schema.
     * @throws MirvoException INVALID_SCHEMA when $schema or $reader_schema is not a valid schema.
     */
    public function decode(string $msg, string $schema, ?string $reader_schema = null, int $flags = 0): stdClass|false {}

    /** @return string|null Body of the last synchronous send, or null before the first one. */
    public function getLastResponse(): ?string {}

    /**
     * @return array|false Status, sizes and timings of the last synchronous send or onboarding request, ending
     * with curl_errno and curl_error (libcurl's code and message, 0 and "" on success); false before the first one.
     */
    public function getLastResponseInfo(): array|false {}

    /** @return string|null Raw trace of the last synchronous send made with $__debug on, or null. */
    public function getDebugOutput(): ?string {}

    /**
     * @return string|null The id of the message this client's last sendAsync took (a UUIDv7, sent
     * as its Idempotency-Key), or null before one and after a sendAsync that was refused.
     */
    public function getLastMessageId(): ?string {}

    /**
     * Asks the developer portal where a merchant signs up for a capability.
     * @return string|false|null The signup URL; null when the portal gave none; false when the request failed
     * (getLastResponseInfo() then says why).
     */
    public function getOnboardingURL(string $capability_name, string $agreement_url): string|false|null {}

    /** Releases the fabric URL and tokens; safe to call more than once. */
    public function __destruct() {}
}

/** Thrown on misuse that the caller must fix; the code tells the kind. */
class MirvoException extends Exception
{
    /**
     * The client has no fabric URL.
     * @var int
     */
    public const URL_NOT_SET = 1;
    /**
     * A schema was given with a message that is not an array or object.
     * @var int
     */
    public const NOT_A_RECORD = 2;
    /**
     * The schema text is not a valid schema.
     * @var int
     */
    public const INVALID_SCHEMA = 3;
}
